#pragma once

// How a writer of the configuration file finds a game server's section in the file as it is now: other
// writers (the daemon, other Server Managers, an operator's editor) may have moved, deleted or changed the
// sections since the writer read them, so a number read earlier names no server. A server is named by its
// ID; one without an ID by the name and ports that the writer read from its section or last wrote there.
// A section that holds an ID is never taken for a server without one.
//
// Threads: free functions over objects the caller owns.

#include <string>
#include <vector>

namespace orvex {

class TFrennIniFile;

// What a writer knows of a game server's section: the ID it holds there (empty for none), and the name
// and ports it read from it or last wrote to it.
struct TServerSectionMark {
  std::string id;
  std::string name;
  int tcpPort = 0;
  int relayPort = 0;

  bool operator==(const TServerSectionMark&) const = default;
};

// Whether section Server<k> of ini is the server that mark names: it holds mark's ID; or, for a mark
// without one, it holds no ID and mark's name (blanks at both ends aside) and ports.
bool IsServerSection(const TFrennIniFile& ini, int k, const TServerSectionMark& mark);

// The numbers of every section Server<k> that is the server mark names, in order. A section within
// NumServers is its server's; a section beyond NumServers only when none within holds the server (the
// count lowered by hand): a parked copy, kept above the count as a backup, never stands in for it.
std::vector<int> FindServerSections(const TFrennIniFile& ini, const TServerSectionMark& mark);

// A loaded server's sections in ini, from one look at the file. mark is the identity the daemon loaded
// the server with (or last wrote): a section that holds mark's ID is that server when it also holds its
// name or its ports; one that holds the ID with another server's name and ports (IDs swapped by hand) is
// another server, never written as this one.
struct TServerSectionLookup {
  std::vector<int> own;  // FindServerSections less any section that is another server under the ID
  int other = 0;         // the first section that is another server under mark's ID; 0 for none
};
TServerSectionLookup LookUpLoadedServer(const TFrennIniFile& ini, const TServerSectionMark& mark);

}  // namespace orvex
