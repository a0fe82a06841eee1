// INI text parser: parsing never fails, and writing the parsed content back and parsing it again
// gives the same text (a write-back must not change what a later reader sees). A text that parses whole
// is written back whole, so a writer's own write never makes the next one take the file for half written.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "foundation/FrennIniFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  orvex::TFrennIniFile ini("/nonexistent/fuzz.conf");
  ini.SetText(std::string(reinterpret_cast<const char*>(data), size));
  for (const std::string& section : ini.ReadSections()) {
    for (const std::string& key : ini.ReadSection(section)) {
      (void)ini.ReadInteger(section, key, 0);
      (void)ini.ReadBool(section, key, false);
    }
  }
  const bool whole = ini.ParsesWhole();
  const std::string first = ini.GetText();
  ini.SetText(first);
  if (ini.GetText() != first) std::abort();
  if (whole && !ini.ParsesWhole()) std::abort();
  return 0;
}
