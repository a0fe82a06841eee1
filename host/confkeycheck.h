#pragma once

#include <string>
#include <vector>

namespace orvex {

class TFrennIniFile;

// The keys of the configuration file, per section: those the program reads, those it writes itself
// (registration IDs, the access token, the voice key pair, the Server Manager's mark) and the old keys a
// load converts. The numbered sections are named "Server<n>" and "ACServer<n>". The operator's guide
// documents the same table (tests/docs_keys_test.cpp holds the two together).
struct TConfSectionKeys {
  const char* section;
  std::vector<const char*> keys;
};
const std::vector<TConfSectionKeys>& KnownConfKeys();

// The mistakes in a configuration as read, one sentence each (no final full stop), in file order: a
// section the program does not read, a key its section does not have (with the closest key of that
// section when one is within two edits, or the section the key belongs to), and a game-server section
// above NumServers, which is not loaded. The file itself is left as it is. Any thread.
std::vector<std::string> ConfMistakes(const TFrennIniFile& ini);

}  // namespace orvex
