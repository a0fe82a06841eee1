#include "host/serversection.h"

#include <algorithm>
#include <charconv>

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
  // Every numbered section lies within the greater of NumServers and the last number: the sections are
  // looked at, not the numbers (NumServers may be any number an editor typed).
  std::vector<int> found;
  for (const std::string& name : ini.ReadSections()) {
    if (name.size() <= 6 || !SameText(name.substr(0, 6), "Server")) continue;
    int k = 0;
    const auto [ptr, ec] = std::from_chars(name.data() + 6, name.data() + name.size(), k);
    if (ec != std::errc() || ptr != name.data() + name.size() || !SameText(name, ServerSectionName(k)))
      continue;
    if (IsServerSection(ini, k, mark)) found.push_back(k);
  }
  std::sort(found.begin(), found.end());
  // A parked copy (a backup kept above the count) never stands in for a running server: a counted section
  // is the server's; one above the count only when no counted section holds it (a count lowered by hand).
  const int count = ReadNumServers(ini);
  if (!found.empty() && found.front() <= count)
    found.erase(std::remove_if(found.begin(), found.end(), [count](int k) { return k > count; }),
                found.end());
  return found;
}

namespace {

// Whether section Server<k>, which holds mark's ID, holds the name or the ports mark knows.
bool HoldsLoadedServer(const TFrennIniFile& ini, int k, const TServerSectionMark& mark) {
  const std::string section = ServerSectionName(k);
  const bool sameName = TrimText(ini.ReadString(section, "Name", "")) == TrimText(mark.name);
  const bool samePorts = ini.ReadInteger(section, "TCPPort", 0) == mark.tcpPort &&
                         ini.ReadInteger(section, "RelayPort", 0) == mark.relayPort;
  return sameName || samePorts;
}

}  // namespace

TServerSectionLookup LookUpLoadedServer(const TFrennIniFile& ini, const TServerSectionMark& mark) {
  TServerSectionLookup result;
  for (const int k : FindServerSections(ini, mark)) {
    if (mark.id.empty() || HoldsLoadedServer(ini, k, mark))
      result.own.push_back(k);
    else if (result.other == 0)
      result.other = k;
  }
  return result;
}

}  // namespace orvex
