// Names the mistakes an operator makes in the configuration file: a misspelt key, a key put in the wrong
// section, a game-server section the load never reaches. Such a file loads as before; only the lines
// are new.
#include "host/confkeycheck.h"

#include <algorithm>
#include <cctype>
#include <cstddef>

#include "foundation/FrennIniFile.h"
#include "foundation/FrennUtils.h"
#include "host/orvexconfig.h"

namespace orvex {

namespace {

constexpr std::size_t kCloseEdits = 2;

bool SameName(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Edits (insert, delete, replace one letter, case ignored) that turn a into b.
std::size_t EditDistance(const std::string& a, const std::string& b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      const bool same = std::tolower(static_cast<unsigned char>(a[i - 1])) ==
                        std::tolower(static_cast<unsigned char>(b[j - 1]));
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The table's name of a section ("Server<n>" for Server3) and its number (0 for an unnumbered one);
// nullptr when the program reads no such section.
const TConfSectionKeys* SectionOf(const std::string& section, int& number) {
  number = 0;
  for (const TConfSectionKeys& entry : KnownConfKeys()) {
    std::string name = entry.section;
    const std::size_t numbered = name.find("<n>");
    if (numbered == std::string::npos) {
      if (SameName(name, section)) return &entry;
      continue;
    }
    name.erase(numbered);
    if (section.size() <= name.size() || !SameName(section.substr(0, name.size()), name)) continue;
    const std::string digits = section.substr(name.size());
    if (digits.size() > 6 || digits.find_first_not_of("0123456789") != std::string::npos) continue;
    number = std::stoi(digits);
    if (number <= 0) continue;
    return &entry;
  }
  return nullptr;
}

bool HasKey(const TConfSectionKeys& entry, const std::string& key) {
  return std::any_of(entry.keys.begin(), entry.keys.end(), [&](const char* k) { return SameName(k, key); });
}

// What the operator may have meant by a key that section does not have; empty when nothing is close.
std::string Hint(const TConfSectionKeys& entry, const std::string& key) {
  std::string closest;
  std::size_t best = kCloseEdits + 1;
  for (const char* k : entry.keys) {
    const std::size_t d = EditDistance(key, k);
    if (d < best) {
      best = d;
      closest = k;
    }
  }
  if (!closest.empty()) return Format(" (did you mean %s?)", closest.c_str());
  std::vector<std::string> owners;
  for (const TConfSectionKeys& other : KnownConfKeys())
    if (&other != &entry && HasKey(other, key)) owners.push_back(other.section);
  if (owners.empty()) return std::string();
  std::string text = " (a key of section " + owners.front();
  for (std::size_t i = 1; i < owners.size(); ++i) text += " or " + owners[i];
  return text + ")";
}

}  // namespace

const std::vector<TConfSectionKeys>& KnownConfKeys() {
  static const std::vector<TConfSectionKeys> keys = {
      {"OrvexServer",
       {"LogPath", "LogLevel", "PingPort", "AdminPort", "LocalAddress", "Password", "LocalPassword",
        "NumServers", "ServersChangedSinceLoad", "PlayerBaseKey", "WebServiceURL", "UpdateHost", "CAFile",
        "ConsumerKey", "ConsumerSecret", "LocalAdminPort"}},
      {"Login", {"Username", "Password", "RestrictToIP", "AccessToken"}},
      {"AudioChat", {"Enabled", "Port", "MaxConnections", "KeyPair", "NumServers"}},
      {"ACServer<n>", {"Port", "KeyPair"}},
      {"Server<n>",
       {"ID",
        "RelayType",
        "Name",
        "Host",
        "LocalAddress",
        "TCPPort",
        "RelayPort",
        "GamePort",
        "UDPPort",
        "MaxConnections",
        "Password",
        "HidePings",
        "AudioChat",
        "ACServer",
        "MaxCodec",
        "MaxCodecQuality",
        "NoPlayerRooms",
        "FriendRooms",
        "FriendPrivateAccess",
        "WelcomeMessage"}},
  };
  return keys;
}

std::vector<std::string> ConfMistakes(const TFrennIniFile& ini) {
  std::vector<std::string> mistakes;
  const int numServers = std::max(ReadNumServers(ini), 0);
  std::vector<std::string> seen;
  for (const std::string& section : ini.ReadSections()) {
    // A section that stands twice is read as one: named once.
    if (std::any_of(seen.begin(), seen.end(), [&](const std::string& s) { return SameName(s, section); }))
      continue;
    seen.push_back(section);
    int number = 0;
    const TConfSectionKeys* entry = SectionOf(section, number);
    if (entry == nullptr) {
      mistakes.push_back(
          Format("Configuration: section [%s] is not one the program reads: its keys are ignored",
                 StripControlChars(section).c_str()));
      continue;
    }
    if (number > 0 && SameName(entry->section, "Server<n>") && number > numServers) {
      mistakes.push_back(Format("Configuration: section [%s] not loaded: above NumServers=%d",
                                StripControlChars(section).c_str(), numServers));
      continue;  // parked: its keys are the operator's business until it is loaded
    }
    std::vector<std::string> keysSeen;
    for (const std::string& key : ini.ReadSection(section)) {
      if (HasKey(*entry, key)) continue;
      if (std::any_of(keysSeen.begin(), keysSeen.end(),
                      [&](const std::string& k) { return SameName(k, key); }))
        continue;
      keysSeen.push_back(key);
      mistakes.push_back(Format(
          "Configuration: key %s of section [%s] is not one the program reads: it is "
          "ignored%s",
          StripControlChars(key).c_str(), StripControlChars(section).c_str(), Hint(*entry, key).c_str()));
    }
  }
  return mistakes;
}

}  // namespace orvex
