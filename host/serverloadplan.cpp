/*
 * Admits game-server sections one after another against a cap on all connections and a cap on
 * voice connections, lowering a section's maximum to what is left or refusing it. Admit is const
 * and only judges; Count adds an admitted server to the running totals, so a caller counts each
 * server that really starts before admitting the next. PlanServerLoad runs the same admission over
 * the file's sections and also skips sections without ports or whose ports clash with an earlier
 * loaded section that has an ID.
 */
#include "host/serverloadplan.h"

#include <algorithm>
#include <cstdint>

#include "foundation/FrennIniFile.h"
#include "foundation/FrennUtils.h"
#include "host/orvexconfig.h"

namespace orvex {

TServerLoadLimits::TServerLoadLimits(int totalMaxClients, int totalMaxAudioChatClients)
    : FTotalMaxClients(totalMaxClients), FTotalMaxAudioChatClients(totalMaxAudioChatClients) {}

TServerLoadLimits::TAdmission TServerLoadLimits::Admit(
    int index, int maxConnections, bool voice, const std::function<void(const std::string&)>& log) const {
  auto say = [&log](const std::string& line) {
    if (log) log(line);
  };
  TAdmission result;
  int max = maxConnections;
  // Example: cap 512 with 500 counted and 20 asked gives 512 - 500 = 12, so the section loads at
  // 12; a leftover of 1 refuses it.
  if (FTotal + max > FTotalMaxClients) {
    if (FTotal == FTotalMaxClients) {
      say(Format("Server #%d will not be loaded.  Total combined connection limit reached.", index));
      return result;
    }
    say(Format("Maximum connections (%d) for server #%d exceeds total combined connection limit of %d.", max,
               index, FTotalMaxClients));
    max = FTotalMaxClients - FTotal;
    say(Format("Reducing maximum connections to %d.", max));
    if (max == 1) {
      say(Format("Server #%d will not be loaded.  Server must allow at least 2 connections.", index));
      return result;
    }
  } else if (max <= 1) {
    say(Format("Server #%d will not be loaded.  Server must allow at least 2 connections.", index));
    return result;
  }
  // With the voice cap already full, the section still loads, only without voice; otherwise its
  // maximum drops to the voice leftover, which lowers its whole maximum too.
  if (voice && FAudioTotal + max > FTotalMaxAudioChatClients) {
    if (FAudioTotal == FTotalMaxAudioChatClients) {
      voice = false;
      say(Format(
          "Server #%d will not be loaded with audio chat enabled.  Total combined audio chat connection "
          "limit reached.",
          index));
    } else {
      say(
          Format("Maximum connections (%d) for server #%d exceeds total combined audio chat connection limit "
                 "of %d.",
                 max, index, FTotalMaxAudioChatClients));
      max = FTotalMaxAudioChatClients - FAudioTotal;
      say(Format("Reducing maximum connections to %d.", max));
      if (max == 1) {
        say(Format("Server #%d will not be loaded.  Server must allow at least 2 connections.", index));
        return result;
      }
    }
  }
  result.load = true;
  result.maxConnections = max;
  result.voice = voice;
  return result;
}

void TServerLoadLimits::Count(const TAdmission& admission) {
  // The sums are cut to 16 bits before they are stored.
  FTotal = static_cast<uint16_t>(FTotal + admission.maxConnections);
  if (admission.voice) FAudioTotal = static_cast<uint16_t>(FAudioTotal + admission.maxConnections);
}

int SectionsToLoad(const TFrennIniFile& ini) {
  return std::min(ReadNumServers(ini), LastNumberedSection(ini, "Server"));
}

std::vector<int> PlanServerLoad(const TFrennIniFile& ini, bool voiceKitStarts) {
  const int n = SectionsToLoad(ini);
  // Index i holds section i, so the vector has n + 1 elements; a negative n leaves only the unused
  // element 0.
  std::vector<int> plan(static_cast<size_t>(std::max(n, 0)) + 1, 0);
  // Without a valid player base key every section stays at 0.
  if (!IsValidPlayerBaseKey(ReadPlayerBaseKey(ini))) return plan;
  const TAudioChatSettings audio = ReadAudioChatSettingsAsIs(ini);
  const bool voice = audio.enabled && voiceKitStarts;
  TServerLoadLimits limits(TOTAL_MAX_CLIENTS, voice ? audio.maxConnections : 0);
  struct TLoaded {
    std::string id;
    int tcpPort;
    int relayPort;
  };
  std::vector<TLoaded> loaded;
  for (int i = 1; i <= n; ++i) {
    const TServerConfig sc = ReadServerSectionAsIs(ini, i);
    const TServerLoadLimits::TAdmission admission =
        limits.Admit(i, sc.maxConnections, voice && sc.audioChat, nullptr);
    // A skipped section is never counted, so its share stays free for later sections.
    if (!admission.load || sc.tcpPort <= 0 || sc.relayPort <= 0) continue;
    // The load's port check skips the servers without an ID (it asks with an empty one).
    const bool clash = std::any_of(loaded.begin(), loaded.end(), [&sc](const TLoaded& other) {
      // Earlier loaded sections with an empty ID never count as a clash.
      return !other.id.empty() && (other.tcpPort == sc.tcpPort || other.relayPort == sc.relayPort);
    });
    if (clash) continue;
    limits.Count(admission);
    loaded.push_back({sc.id, sc.tcpPort, sc.relayPort});
    plan[static_cast<size_t>(i)] = admission.maxConnections;
  }
  return plan;
}

}  // namespace orvex
