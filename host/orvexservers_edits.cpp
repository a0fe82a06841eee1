// Server edits from the admin port: saves, reloads and deletes of one game server, and the look-up of
// its section in the configuration file.

#include <algorithm>
#include <cerrno>

#include "foundation/FrennFileLock.h"
#include "foundation/FrennIniFile.h"
#include "foundation/FrennUtils.h"
#include "host/adminserver.h"
#include "host/confstore.h"
#include "host/orvexconfig.h"
#include "host/orvexconsts.h"
#include "host/orvexservers.h"
#include "host/orvexservers_internal.h"
#include "host/server.h"

namespace orvex {

namespace {

std::string ServerText(const std::string& name, int tcpPort, int relayPort) {
  return Format("\"%s\" (TCP port %d, relay port %d)", TrimText(name).c_str(), tcpPort, relayPort);
}

}  // namespace

std::string TOrvexServers::OtherServerText(const TFrennIniFile& ini, const TSectionMark& mark, int k,
                                           const std::string& outcome) {
  if (k == 0) return {};
  const std::string section = ServerSectionName(k);
  return Format(
      "The configuration file's section [%s] holds the ID \"%s\" with the game server %s, not "
      "the game server %s that this daemon runs under that ID: %s.  Reload the "
      "servers to run them as the file holds them now.",
      section.c_str(), mark.id.c_str(),
      ServerText(ini.ReadString(section, "Name", ""), ini.ReadInteger(section, "TCPPort", 0),
                 ini.ReadInteger(section, "RelayPort", 0))
          .c_str(),
      ServerText(mark.name, mark.tcpPort, mark.relayPort).c_str(), outcome.c_str());
}

std::string TOrvexServers::OtherServerNamedBy(TOrvexServer* server, const std::string& outcome) {
  TSectionMark mark;
  {
    std::lock_guard lock(FCS);
    auto it = FMarks.find(server);
    if (it == FMarks.end()) return {};
    mark = it->second;
  }
  const std::unique_ptr<TFrennIniFile> now = ReadConfOrNull();
  return now ? OtherServerText(*now, mark, LookUpLoadedServer(*now, mark).other, outcome) : std::string();
}

void TOrvexServers::TakeSectionNumbers() {
  const TFrennIniFile& known = FWriter->Known();
  for (const auto& server : FServers) {
    const auto mark = FMarks.find(server.get());
    if (mark == FMarks.end()) continue;
    const std::vector<int> found = LookUpLoadedServer(known, mark->second).own;
    if (found.size() == 1 && found.front() != server->ServerIndex()) server->SetServerIndex(found.front());
  }
}

void TOrvexServers::UpdateMaxConnections(TOrvexServer& server, int newMaxConnections, bool allowAudioChat) {
  std::lock_guard lock(FCS);
  const TCountedLimits counted = CountedLimits(server);
  const int old = counted.maxConnections;
  FMaxConnections = FMaxConnections - old + newMaxConnections;
  const bool voice = counted.voice;
  FCounted[&server] = {newMaxConnections, allowAudioChat};
  if (allowAudioChat && voice)
    FMaxAudioChatConnections = FMaxAudioChatConnections - old + newMaxConnections;
  else if (allowAudioChat)
    FMaxAudioChatConnections += newMaxConnections;
  else if (voice)
    FMaxAudioChatConnections -= old;
}

TOrvexServers::TRecordRefusal TOrvexServers::CheckRecord(const TAdminServerRecord& r,
                                                         const TOrvexServer* server) {
  std::lock_guard lock(FCS);
  // An update counts from what the totals hold for the server (its saved settings when an earlier update
  // waits for its next start).
  const TCountedLimits counted = server == nullptr ? TCountedLimits{} : CountedLimits(*server);
  const int old = counted.maxConnections & 0xFFFF;
  const TOrvexServerPortError clash =
      CheckPorts(r.tcpPort, r.relayPort, r.relayType, server == nullptr ? std::string() : server->ID());
  const int audioTotal = counted.voice ? MaxAudioChatConnections() - old + r.maxConnections
                                       : MaxAudioChatConnections() + r.maxConnections;
  if (clash._type == TOrvexServerPortErrorType::peTCP) return TRecordRefusal::rrTCPPortInUse;
  if (clash._type == TOrvexServerPortErrorType::peRelay) return TRecordRefusal::rrRelayPortInUse;
  if (MaxConnections() - old + r.maxConnections > TotalMaxClients())
    return TRecordRefusal::rrMaxConnectionsExceeded;
  if (r.maxConnections < 2) return TRecordRefusal::rrMaxConnectionsTooLow;
  if (r.audioChat && AudioChatEnabled() && audioTotal > TotalMaxAudioChatClients())
    return TRecordRefusal::rrAudioChatMaxExceeded;
  return TRecordRefusal::rrNone;
}

TOrvexServers::TUpdateResult TOrvexServers::UpdateServer(TOrvexServer& server,
                                                         const TAdminServerRecord& record,
                                                         const std::string* seenText) {
  std::lock_guard lock(FCS);
  TUpdateResult result;
  result.refusal = CheckRecord(record, &server);
  if (result.refusal != TRecordRefusal::rrNone) return result;
  // Saved first: the totals change only when the server's own section took the new settings.
  result.saved = SaveServerConfig(server, record, false, seenText);
  if (result.saved.outcome == TSaveOutcome::soSaved)
    UpdateMaxConnections(server, record.maxConnections, record.audioChat);
  return result;
}

TOrvexServers::TSaveResult TOrvexServers::SaveServerConfig(TOrvexServer& server,
                                                           const TAdminServerRecord& record, bool isNew,
                                                           const std::string* seenText) {
  std::lock_guard lock(FCS);
  const std::string& name = record.name;
  const int port = record.tcpPort;
  const int relayPort = record.relayPort;
  auto flag = [](bool value) { return std::string(value ? "1" : "0"); };
  // Texts from outside stay on one line, so they can never add a key or a section.
  const std::vector<std::pair<std::string, std::string>> values = {
      {"Name", StripControlChars(name)},
      {"Host", StripControlChars(record.host)},
      {"TCPPort", std::to_string(port)},
      {"RelayPort", std::to_string(relayPort)},
      {"RelayType", RelayTypeToKey(record.relayType)},
      {"MaxConnections", std::to_string(record.maxConnections)},
      {"Password", StripControlChars(record.password)},
      {"HidePings", flag(record.hidePings)},
      {"NoPlayerRooms", flag(record.noPlayerRooms)},
      {"FriendPrivateAccess", flag(record.friendPrivateAccess)},
      {"FriendRooms", flag(record.friendRooms)},
      {"WelcomeMessage", TrimText(StripControlChars(record.welcomeMessage))},
      {"AudioChat", flag(record.audioChat)},
      {"MaxCodec", std::to_string(record.maxCodec)},
      {"MaxCodecQuality", std::to_string(record.maxCodecQuality)},
  };
  TSectionMark& mark = FMarks[&server];
  std::unique_ptr<TFrennIniFile> known = FWriter->KnownCopy();
  int n = server.ServerIndex();
  TConfChange change;
  if (isNew) {
    // The next number of the file as it is when written: a section another writer added meanwhile stays.
    n = ReadNumServers(*known) + 1;
    change.what = "the new server's section";
    change.kind = TConfChangeKind::ckAddServer;
    TConfKey id;
    id.key = "ID";
    id.wanted = server.ID();
    change.keys.push_back(id);
  } else {
    const std::vector<int> found = LookUpLoadedServer(*known, mark).own;
    if (found.size() == 1) n = found.front();
    change.what = Format("the settings of server %d", n);
  }
  // Each key expects what the server's section holds as the host decides: an update carries the whole
  // record, and its sender (the Server Manager) checked the operator's fields against what its menu read
  // and sent the file's values for the others, so what the host sees is the section as the file holds it
  // now (with the kept changes that go first in the same write), not as it last loaded or wrote it: a
  // field saved by hand since then is no conflict. A key another writer changes before the write is never
  // overwritten. Whether the file is whole is still judged against what the host knew (the store).
  std::unique_ptr<TFrennIniFile> seenIn;
  int seenAt = n;
  if (!isNew) {
    std::string why;
    seenIn = ReadConf(why);
    if (!why.empty()) {
      TSaveResult failed;
      failed.reason = why + ".  Nothing was written.";
      Log(Format("Server %d: [ERROR] Configuration not saved: %s", n, failed.reason.c_str()), kMinimal);
      return failed;
    }
    // The section that holds the server's ID must still be the server the daemon loaded under it: the
    // record would otherwise go over another server's section. The keys below expect the name and ports
    // read here, so an edit between this read and the write is a conflict.
    const TServerSectionLookup now = LookUpLoadedServer(*seenIn, mark);
    if (now.other != 0) {
      TSaveResult refused;
      refused.outcome = TSaveOutcome::soChanged;
      refused.reason = OtherServerText(*seenIn, mark, now.other);
      Log(Format("Server %d: Configuration not updated.  %s", n, refused.reason.c_str()), kMinimal);
      return refused;
    }
    // A request that waited for another write was decided on the file as it stood when it arrived.
    std::unique_ptr<TFrennIniFile> arrived;
    std::vector<int> arrivedAt;
    if (seenText != nullptr) {
      arrived = std::make_unique<TFrennIniFile>(std::string());
      arrived->SetText(*seenText);
      arrivedAt = FindServerSections(*arrived, mark);
    }
    if (arrivedAt.size() == 1) {
      seenIn = std::move(arrived);
      seenAt = arrivedAt.front();
    } else if (now.own.size() == 1 && !TConfStore::LooksCutShort(*known, *seenIn)) {
      // A save under way is no view of the section: what the host knows is (the store waits for the rest).
      seenAt = now.own.front();
    } else {
      seenIn = std::move(known);  // not there as one section: the write finds out and says so
    }
  }
  const std::string seenSection = ServerSectionName(seenAt);
  for (const auto& [key, value] : values) {
    TConfKey k;
    k.section = TConfSection::Server(mark);
    k.key = key;
    if (!isNew && seenIn->ValueExists(seenSection, key)) k.seen = seenIn->ReadString(seenSection, key, "");
    k.wanted = value;
    // The record's field as the file held it when the request arrived: the sender did not change it.
    if (seenText != nullptr && k.seen && TFrennIniFile::AsWritten(*k.seen) == TFrennIniFile::AsWritten(value))
      continue;
    change.keys.push_back(std::move(k));
  }
  Log(Format(isNew ? "Server %d: Saving configutation..." : "Server %d: Updating configutation...", n),
      kMinimal);
  const TConfWriteResult written = FWriter->Write({{change, {}, false}}, TFrennFileLock::kDefaultWaitMs);
  TSaveResult result;
  if (!written.Ok()) {
    result = TConfWriter::SaveFailure(written);
    Log(Format("Server %d: [ERROR] Configuration not saved: %s", n, result.reason.c_str()), kMinimal);
    return result;
  }
  const TConfChangeResult r = written.changes.empty() ? TConfChangeResult{} : written.changes.front();
  if (r.status == TConfChangeStatus::crConflict) {
    std::string fields;
    for (size_t k = 0; k < change.keys.size() && k < r.fileValues.size(); ++k)
      if (r.fileValues[k] != change.keys[k].seen && r.fileValues[k] != change.keys[k].wanted)
        fields += (fields.empty() ? "" : ", ") + change.keys[k].key;
    result.outcome = TSaveOutcome::soChanged;
    result.reason =
        "Another writer changed " + (fields.empty() ? std::string("this server's section") : fields) +
        " of this server in the configuration file meanwhile: nothing was saved.  Open the server "
        "again to see the file's values.";
    Log(Format("Server %d: Configuration not updated.  %s", n, result.reason.c_str()), kMinimal);
    return result;
  }
  if (r.status != TConfChangeStatus::crApplied && r.status != TConfChangeStatus::crAlready) {
    result.outcome = TSaveOutcome::soChanged;
    result.reason =
        isNew ? "Nothing was written: " + r.reason + "."
              : "The configuration file no longer holds this server's section as it was loaded; the servers "
                "must be reloaded.";
    Log(Format("Server %d: Configuration not updated.  %s", n, result.reason.c_str()), kMinimal);
    return result;
  }
  if (r.serverIndex > 0) n = r.serverIndex;
  server.SetServerIndex(n);
  server.SetReloadConfig(!isNew);
  if (isNew) mark.id = server.ID();
  mark.name = StripControlChars(name);
  mark.tcpPort = port;
  mark.relayPort = relayPort;
  if (isNew) {
    Log(Format("Server %d: Configuration saved.", n), kMinimal);
  } else {
    Log(Format("Server %d: Configuration updated.", n), kMinimal);
    Log(Format("Server %d: WARNING - Server will need to be restarted for changes to take effect!", n), kMinimal);
  }
  result.outcome = TSaveOutcome::soSaved;
  return result;
}

void TOrvexServers::ReloadServer(TOrvexServer*& server) {
  std::lock_guard lock(FCS);
  auto it = std::find_if(FServers.begin(), FServers.end(), [&](const auto& s) { return s.get() == server; });
  if (it == FServers.end()) return;
  std::unique_ptr<TFrennIniFile> ini = ReadConf();
  if (FindServerSection(*ini, *server) == 0) {
    Log(Format("Server %d: Configuration not reloaded.  The configuration file no longer holds this server's "
               "section as it was loaded; it starts with the settings it has.",
               server->ServerIndex()),
        kMinimal);
    return;
  }
  const int n = server->ServerIndex();
  Log(Format("Server %d: Reloading configutation...", n), kMinimal);
  const TServerConfig sc = ReadServerSectionForReload(*ini, n);
  {
    TSectionMark& mark = FMarks[server];
    mark.name = sc.name;
    mark.tcpPort = sc.tcpPort;
    mark.relayPort = sc.relayPort;
  }
  // A section without an address of its own keeps the host's: a reload never widens where a game server
  // listens.
  const std::string localAddress = TrimText(sc.localAddress).empty() ? FLocalAddress : sc.localAddress;
  TTS3VirtualServer* voice = sc.audioChat && FAudioChatEnabled ? FAudioChatServer : nullptr;
  if (server->RelayType() != sc.relayType) {
    Log(Format("Server %d: Relay type changed.  Recreating server...", n), kMinimal);
    std::unique_ptr<TOrvexServer> replacement = CreateServer(
        server->ID(), n, sc.relayType, sc.name, sc.host, localAddress, static_cast<uint16_t>(sc.tcpPort),
        static_cast<uint16_t>(sc.relayPort), static_cast<uint16_t>(sc.maxConnections), sc.password,
        sc.noPlayerRooms, sc.friendPrivateAccess, sc.friendRooms, sc.welcomeMessage, sc.hidePings, voice,
        sc.maxCodec, sc.maxCodecQuality);
    if (auto counted = FCounted.find(server); counted != FCounted.end()) {
      FCounted[replacement.get()] = counted->second;
      FCounted.erase(counted);
    }
    if (auto mark = FMarks.find(server); mark != FMarks.end()) {
      FMarks[replacement.get()] = mark->second;
      FMarks.erase(mark);
    }
    server = replacement.get();
    it->swap(replacement);  // the old server stops and is freed here
    replacement.reset();
    Log(Format("Server %d: Server recreated.", n), kMinimal);
  } else {
    Log(Format("Server %d: Updating configuration...", n), kMinimal);
    TOrvexServerSettings s;
    s.name = sc.name;
    s.host = sc.host;
    s.localAddress = localAddress;
    s.password = sc.password;
    s.tcpPort = static_cast<uint16_t>(sc.tcpPort);
    s.relayPort = static_cast<uint16_t>(sc.relayPort);
    s.maxConnections = static_cast<uint16_t>(sc.maxConnections);
    s.relayType = server->RelayType();
    s.noPlayerRooms = sc.noPlayerRooms;
    s.friendRooms = sc.friendRooms;
    s.friendPrivateAccess = sc.friendPrivateAccess;
    s.hidePings = sc.hidePings;
    s.welcomeMessage = sc.welcomeMessage;
    s.maxCodec = sc.maxCodec;
    s.maxCodecQuality = sc.maxCodecQuality;
    server->Update(s, voice);
    Log(Format("Server %d: Configuration updated.", n), kMinimal);
  }
  Log(Format("Server %d: Configuration reloaded.", n), kMinimal);
}

std::unique_ptr<TOrvexServer> TOrvexServers::DeleteServer(TOrvexServer* server, TSaveResult& result) {
  // Nothing in memory changes before the file is written: the store finds the section, checks it and
  // deletes it under one hold of the file's lock.
  std::lock_guard lock(FCS);
  result = TSaveResult{};
  result.outcome = TSaveOutcome::soChanged;
  result.reason = "The server is not loaded.";
  auto it = std::find_if(FServers.begin(), FServers.end(), [&](const auto& s) { return s.get() == server; });
  if (it == FServers.end()) return nullptr;
  const TSectionMark mark = FMarks[server];
  const std::vector<int> found = LookUpLoadedServer(*FWriter->KnownCopy(), mark).own;
  int n = found.size() == 1 ? found.front() : server->ServerIndex();
  std::string why;
  const std::unique_ptr<TFrennIniFile> now = ReadConf(why);
  if (!why.empty()) {
    result.outcome = TSaveOutcome::soFailed;
    result.reason = why + ".  Nothing was written.";
    Log(Format("[ERROR] Server #%d was not deleted: %s", n, result.reason.c_str()), kMinimal);
    return nullptr;
  }
  // The section that holds the server's ID must still be the server the daemon loaded under it (IDs edited
  // by hand): otherwise the other server's section would go while this server stops.
  const TServerSectionLookup own = LookUpLoadedServer(*now, mark);
  if (own.other != 0) {
    result.reason = OtherServerText(*now, mark, own.other);
    Log(Format("Server #%d was not deleted: %s", n, result.reason.c_str()), kMinimal);
    return nullptr;
  }
  TConfChange change;
  change.what = Format("the deletion of server %d", n);
  change.kind = TConfChangeKind::ckDeleteServer;
  change.server = mark;
  // The name and ports of the section as read now, unchanged: an edit of them before the write drops the
  // deletion, as the section may then be another server's.
  if (!mark.id.empty() && own.own.size() == 1) {
    const std::string section = ServerSectionName(own.own.front());
    for (const char* name : {"Name", "TCPPort", "RelayPort"}) {
      TConfKey key;
      key.section = TConfSection::Server(mark);
      key.key = name;
      if (now->ValueExists(section, name)) key.seen = now->ReadString(section, name, "");
      key.wanted = key.seen;
      change.keys.push_back(std::move(key));
    }
  }
  const TConfWriteResult written = FWriter->Write({{change, {}, false}}, TFrennFileLock::kDefaultWaitMs);
  if (!written.Ok()) {
    result = TConfWriter::SaveFailure(written);
    Log(Format(result.outcome == TSaveOutcome::soChanged ? "Server #%d was not deleted: %s"
                                                         : "[ERROR] Server #%d was not deleted: %s",
               n, result.reason.c_str()),
        kMinimal);
    return nullptr;
  }
  const TConfChangeResult r = written.changes.empty() ? TConfChangeResult{} : written.changes.front();
  if (r.status != TConfChangeStatus::crApplied) {
    // The file no longer holds the server's section as loaded (another writer moved, changed or deleted
    // it): the server stays, running and registered.
    result.reason =
        "The configuration file no longer holds this server's section as it was loaded.  Reload the "
        "servers.";
    return nullptr;
  }
  if (r.serverIndex > 0) n = r.serverIndex;
  const int stored = ReadNumServers(FWriter->Known()) + 1;  // NumServers before the delete
  Log(Format("Server #%d has been deleted.", n), kMinimal);
  Log("Updating configuration...", kMinimal);
  // The servers above it took their new numbers with the write (TakeSectionNumbers).
  std::unique_ptr<TOrvexServer> removed = TakeServer(server);
  for (int j = n + 1; j <= stored; ++j) Log(Format("Server #%d is now Server #%d", j, j - 1), kMinimal);
  Log("Configuration updated.", kMinimal);
  result.outcome = TSaveOutcome::soSaved;
  result.reason.clear();
  return removed;
}

int TOrvexServers::FindServerSection(const TFrennIniFile& ini, TOrvexServer& server) {
  const auto it = FMarks.find(&server);
  if (it == FMarks.end()) return 0;
  const int k = FindSectionByMark(ini, it->second, server.ServerIndex());
  if (k != 0 && server.ServerIndex() != k) server.SetServerIndex(k);
  return k;
}

int TOrvexServers::FindSectionByMark(const TFrennIniFile& ini, const TSectionMark& mark, int n) {
  // Also a section beyond NumServers (lowered by hand while the host runs) is still the server's own.
  if (!mark.id.empty()) {
    const std::vector<int> found = LookUpLoadedServer(ini, mark).own;
    return found.empty() ? 0 : found.front();
  }
  // Without an ID, only at its number: the host's numbers are its servers' order in the file.
  return IsServerSection(ini, n, mark) ? n : 0;
}

bool TOrvexServers::HasServerSection(TOrvexServer& server) {
  std::lock_guard lock(FCS);
  std::unique_ptr<TFrennIniFile> ini = ReadConf();
  return FindServerSection(*ini, server) != 0;
}

}  // namespace orvex
