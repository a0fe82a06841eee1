#pragma once
// The connection limits that a load applies to the game-server sections, one section after another, and
// the plan of a load worked out from the configuration file alone. The host's load admits its sections
// through TServerLoadLimits; the Server Manager uses the same limits (PlanServerLoad) to tell at which
// maximum the daemon runs a section, since a load may have lowered it.
// Threads: not thread safe; one thread uses an object.

#include <functional>
#include <string>
#include <vector>

namespace orvex {

class TFrennIniFile;

inline constexpr int TOTAL_MAX_CLIENTS = 512;

class TServerLoadLimits {
 public:
  // totalMaxClients: the most connections of all loaded game servers together; totalMaxAudioChatClients:
  // the most of those that use voice (0 while audio chat is off).
  TServerLoadLimits(int totalMaxClients, int totalMaxAudioChatClients);

  // What becomes of one section: whether it may load, at which maximum, and whether with voice.
  struct TAdmission {
    bool load = false;
    int maxConnections = 0;
    bool voice = false;
  };
  // Section `index`, which asks for maxConnections (and voice when `voice`), within what the servers
  // counted so far leave. Every reduction and refusal is told to `log` (may be empty) as its log line.
  TAdmission Admit(int index, int maxConnections, bool voice,
                   const std::function<void(const std::string&)>& log) const;
  // A server that was admitted and started: it counts against the sections after it.
  void Count(const TAdmission& admission);

  int Total() const { return FTotal; }
  int AudioTotal() const { return FAudioTotal; }

 private:
  int FTotalMaxClients;
  int FTotalMaxAudioChatClients;
  int FTotal = 0;       // kept in 16 bits, as a load counts
  int FAudioTotal = 0;  // kept in 16 bits, as a load counts
};

// The number of game-server sections a load walks: NumServers, but none past the last Server<n> section.
int SectionsToLoad(const TFrennIniFile& ini);

// For each section 1 .. SectionsToLoad (element 0 unused): the maximum connections at which a load of this
// file would run it, or 0 when the load would skip it. Applies the connection limits, the voice limit
// (audio chat as the file sets it, when voiceKitStarts; a kit that fails to start turns audio chat off for
// the load, and so does voiceKitStarts false), the skip of a section without ports, and the port clashes
// with the sections loaded before it that have an ID. A server whose ports another process holds cannot be
// foreseen here and is taken to start. Reads the file as it is (no migration, nothing written).
std::vector<int> PlanServerLoad(const TFrennIniFile& ini, bool voiceKitStarts = true);

}  // namespace orvex
