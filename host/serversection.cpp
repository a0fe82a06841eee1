#include "host/serversection.h"

#include <algorithm>

#include "foundation/FrennIniFile.h"
#include "foundation/FrennUtils.h"
#include "host/orvexconfig.h"

namespace orvex {

bool IsServerSection(const TFrennIniFile& ini, int k, const TServerSectionMark& mark) {
  const std::string section = ServerSectionName(k);
  if (k < 1 || !ini.SectionExists(section)) return false;
  const std::string id = TrimText(ini.ReadString(section, "ID", ""));
  if (!mark.id.empty()) return id == mark.id;
  return id.empty() && TrimText(ini.ReadString(section, "Name", "")) == TrimText(mark.name) &&
         ini.ReadInteger(section, "TCPPort", 0) == mark.tcpPort &&
         ini.ReadInteger(section, "RelayPort", 0) == mark.relayPort;
}

std::vector<int> FindServerSections(const TFrennIniFile& ini, const TServerSectionMark& mark) {
  std::vector<int> found;
  const int count = std::max(ReadNumServers(ini), LastNumberedSection(ini, "Server"));
  for (int k = 1; k <= count; ++k)
    if (IsServerSection(ini, k, mark)) found.push_back(k);
  return found;
}

}  // namespace orvex
