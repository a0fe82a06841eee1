// The web side of the registry: registrations, the access token, update checks and audio chat.

#include <cerrno>
#include <cstdlib>
#include <iostream>

#include "foundation/FrennFileLock.h"
#include "foundation/FrennIniFile.h"
#include "foundation/FrennTypes.h"
#include "foundation/FrennUtils.h"
#include "host/confstore.h"
#include "host/orvexconfig.h"
#include "host/orvexservers.h"
#include "host/orvexservers_internal.h"
#include "host/server.h"
#include "host/serverloadplan.h"
#include "host/ts3server.h"

namespace orvex {

TOrvexServers::TRegistrationPlace TOrvexServers::PlaceRegistration(const TFrennIniFile* now,
                                                                   TSectionMark& mark) {
  if (now == nullptr || !mark.id.empty() || !FindServerSections(*now, mark).empty())
    return TRegistrationPlace::rpSection;
  // The section without an ID that has the server's ports: another writer renamed it meanwhile.
  std::vector<int> samePorts;
  for (const std::string& name : now->ReadSections()) {
    if (name.size() <= 6 || !SameText(name.substr(0, 6), "Server")) continue;
    const int k = std::atoi(name.c_str() + 6);
    if (k < 1 || !SameText(name, ServerSectionName(k))) continue;
    TSectionMark renamed{"", now->ReadString(name, "Name", ""), mark.tcpPort, mark.relayPort};
    if (IsServerSection(*now, k, renamed)) samePorts.push_back(k);
  }
  if (samePorts.size() > 1) return TRegistrationPlace::rpSection;  // not one: the write says so
  if (samePorts.empty()) return TRegistrationPlace::rpRemoved;
  mark.name = now->ReadString(ServerSectionName(samePorts.front()), "Name", "");
  return TRegistrationPlace::rpRenamed;
}

void TOrvexServers::DeleteRemovedRegistrations(const std::vector<TOrvexServer*>& removed) {
  // Outside the host lock: each waits for the web service.
  for (TOrvexServer* server : removed) {
    const bool deleted = server->OrvexDelete();
    Log(Format("Server #%d: its section was removed from the configuration file while it registered: its "
               "registration %s.  It runs until the servers are reloaded.",
               server->ServerIndex(),
               deleted ? "was deleted at the web service" : "could not be deleted at the web service"),
        kMinimal);
  }
}

void TOrvexServers::SaveLoadChanges(const TFrennIniFile& ini, std::vector<TKeptChange> changes) {
  bool waiting = false;
  std::vector<TOrvexServer*> removed;
  {
    std::lock_guard lock(FCS);
    waiting = FWriter->HasKept();
    // The file as it is now: another writer may have renamed or removed a section while its server
    // registered (the web calls of the load hold no lock).
    std::unique_ptr<TFrennIniFile> now;
    for (const auto& server : FServers) {
      TSectionMark& mark = FMarks[server.get()];
      if (!((server->Registered() && server->ID() != mark.id) || server->AlreadyRegistered())) continue;
      if (!now && mark.id.empty()) now = ReadConfOrNull();
      switch (PlaceRegistration(server->Registered() ? now.get() : nullptr, mark)) {
        case TRegistrationPlace::rpSection:
          changes.push_back(RegistrationChange(ini, *server, mark));
          break;
        case TRegistrationPlace::rpRenamed:
          changes.push_back(RegistrationChange(*now, *server, mark));
          break;
        case TRegistrationPlace::rpRemoved:
          removed.push_back(server.get());
          break;
      }
    }
  }
  DeleteRemovedRegistrations(removed);
  // A change kept earlier waited for the lock already: this write only tries it once more, briefly.
  FWriter->LoadChanges(nullptr, std::move(changes),
                       waiting ? TConfWriter::kRetryWaitMs : TFrennFileLock::kDefaultWaitMs, true);
}

TOrvexServers::TKeptChange TOrvexServers::RegistrationChange(const TFrennIniFile& ini, TOrvexServer& server,
                                                             TSectionMark& mark) {
  const TSectionMark loaded = mark;
  const int index = server.ServerIndex();
  const bool registered = server.Registered();
  const bool known = server.AlreadyRegistered();
  const std::string id = server.ID();
  // What the host runs on holds the section the mark names, as the file will once the kept changes before
  // this one are written: its values are what this change expects to find.
  const std::vector<int> found = FindServerSections(ini, loaded);
  const std::string section = found.size() == 1 ? ServerSectionName(found.front()) : std::string();
  auto key = [&](const char* name, std::string wanted) {
    TConfKey k;
    k.section = TConfSection::Server(loaded);
    k.key = name;
    if (!section.empty() && ini.ValueExists(section, name)) k.seen = ini.ReadString(section, name, "");
    k.wanted = std::move(wanted);
    return k;
  };
  TKeptChange change;
  change.change.what = Format("the registration ID [%s] of server %d", id.c_str(), index);
  if (registered) {
    change.change.keys.push_back(key("ID", id));
    mark.id = id;
  }
  if (known) {
    change.change.keys.push_back(key("Host", server.Host()));
    change.change.keys.push_back(key("Name", server.Name()));
    change.change.keys.push_back(key("NoPlayerRooms", server.NoPlayerRooms() ? "1" : "0"));
    mark.name = server.Name();
  }
  // Kept for later, it still finds a section without an ID that another writer renamed meanwhile, by the
  // ports its server runs on; the values stay those decided here.
  if (loaded.id.empty()) {
    change.onNotFound = [this](TConfChange& kept) {
      if (kept.keys.empty()) return false;
      TSectionMark moved = kept.keys.front().section.server;
      const std::unique_ptr<TFrennIniFile> now = ReadConfOrNull();
      if (PlaceRegistration(now.get(), moved) != TRegistrationPlace::rpRenamed) return false;
      for (TConfKey& k : kept.keys) k.section.server = moved;
      Log("The game server of " + kept.what +
              " was renamed in the configuration file meanwhile: its section is "
              "the one with its ports, \"" +
              TrimText(moved.name) + "\".",
          kMinimal);
      return true;
    };
  }
  return change;
}

void TOrvexServers::SaveRegistration(TOrvexServer& server) {
  std::unique_lock lock(FCS);
  const auto it = FMarks.find(&server);
  if (it == FMarks.end() || !server.Registered() || server.ID() == it->second.id) return;
  std::unique_ptr<TFrennIniFile> now = it->second.id.empty() ? ReadConfOrNull() : nullptr;
  const TRegistrationPlace place = PlaceRegistration(now.get(), it->second);
  if (place == TRegistrationPlace::rpRemoved) {
    lock.unlock();
    DeleteRemovedRegistrations({&server});
    return;
  }
  TKeptChange change = RegistrationChange(
      place == TRegistrationPlace::rpRenamed ? *now : *FWriter->KnownCopy(), server, it->second);
  const TConfWriteResult written = FWriter->Write({change}, TFrennFileLock::kDefaultWaitMs);
  if (!written.Ok()) {
    FWriter->Keep({std::move(change)}, TConfWriter::WriteFailure(written));
    return;
  }
  const TConfChangeResult& r = written.changes.front();
  if (r.status == TConfChangeStatus::crConflict || r.status == TConfChangeStatus::crNotFound)
    FWriter->LogDropped(change.change, r);
}

bool TOrvexServers::CheckForUpdates(bool fromCmdLine) {
  FCommandLineUpdateCheck = fromCmdLine;
  PrintOrLog("Checking for updates...", fromCmdLine);
  // The service's address and trusted authorities are read at each check: the operator may edit them.
  std::unique_ptr<TFrennIniFile> ini = GetIniFile();
  FUpdater->SetUpdateHost(ReadUpdateHost(*ini));
  FUpdater->SetCAFile(ReadWebServiceSettings(*ini).caFile);
  if (FUpdater->DoUpdateCheck(false)) return true;
  const std::string failure = "Update check failed! Reason=[" + FUpdater->LastError() + "]";
  if (fromCmdLine) {
    std::cout.flush();
    std::cerr << failure << std::endl;
  } else {
    Log(failure, TFrennLoggerLogLevel::llMinimal);
  }
  return false;
}

void TOrvexServers::UpdaterUpdateAvailable(bool& download) {
  FUpdateFilename.clear();
  download = false;  // an update is never downloaded
  Log(Format("WARNING: %s",
             "Update is available!  You must update so your servers will be available to other players."),
      kMinimal);
}

void TOrvexServers::UpdaterDownloadStarted(const std::string& fileName, int /*fileSize*/) {
  FUpdateFilename = fileName;
  PrintOrLog("Update will be saved to [" + FUpdateFilename + "]", FCommandLineUpdateCheck);
  PrintOrLog("Downloading update...", FCommandLineUpdateCheck);
}

void TOrvexServers::UpdaterStatus(TUpdateMessage msg) {
  if (msg == TUpdateMessage::umNoUpdate)
    PrintOrLog("No updates available.", ProcessHasConsole.load());
  else if (msg == TUpdateMessage::umDownloadComplete)
    PrintOrLog("Download complete!", FCommandLineUpdateCheck);
  else if (msg == TUpdateMessage::umNotSupported)
    Log("WARNING: This version is not supported by the update service.", TFrennLoggerLogLevel::llMinimal);
}

void TOrvexServers::ObtainAccessToken(TFrennIniFile& ini, const std::string& username,
                                      const std::string& password) {
  TOrvexHoviServerClient client(FWebService, FVersion);
  client.SetLogoutOnFree(false);
  Log(Format("Connecting to Orvex [%s]...", FWebService.url.c_str()), kMinimal);
  if (client.getSession()) {
    Log("Connection established.", kMinimal);
    Log("Logging in...", kMinimal);
    // A reply without an access token is no login: the operator's credentials stay in place.
    if (client.login(username, password, FOrvexRestrictToIP) && !TrimText(client.AccessToken()).empty()) {
      Log("Login successful!", kMinimal);
      Log("Saving access token...", kMinimal);
      FOrvexAccessToken = TrimText(client.AccessToken());
      // One that cannot be written now is used all the same, and written later. Credentials or a token
      // that the operator saves meanwhile win: the next load logs in with what the file holds.
      const std::vector<TConfChangeStatus> saved = FWriter->LoadChanges(
          &ini,
          {{AccessTokenChange(ini, FOrvexAccessToken),
            [this](const TConfChangeResult&) {
              Log("The access token was not stored: the operator changed section Login of the configuration "
                  "file "
                  "meanwhile.  The running servers keep it; the next load logs in with what the file holds.",
                  kMinimal);
            },
            false}},
          TFrennFileLock::kDefaultWaitMs);
      if (saved.front() == TConfChangeStatus::crApplied || saved.front() == TConfChangeStatus::crAlready)
        Log("Access token saved.", kMinimal);
    } else {
      const std::string reason = StripControlChars(client.Status().description);
      Log("[ERROR] Login failed.  Reason=[" + reason + "]", kMinimal);
      NoteStartProblem(
          Format("The Orvex web service at %s refused the login (%s): the game servers are not "
                 "listed for players",
                 FWebService.url.c_str(), reason.c_str()));
    }
  } else {
    const std::string reason = StripControlChars(client.Status().description);
    Log("[ERROR] Connection failed.  Reason=[" + reason + "]", kMinimal);
    NoteStartProblem(
        Format("The Orvex web service at %s could not be reached (%s): the game servers are not "
               "listed for players",
               FWebService.url.c_str(), reason.c_str()));
  }
  client.logout();
}

void TOrvexServers::LoadAudioChat(TFrennIniFile& ini, const std::string& username) {
  const TAudioChatSettings audio = ReadAudioChatSettingsAsIs(ini);
  for (const TRefusedValue& r : audio.refused)
    StartProblem(RefusalText(r) +
                 Format(": the default %d is used",
                        r.key == "Port" ? DEFAULT_AUDIO_CHAT_PORT : DEFAULT_AUDIO_CHAT_MAX_CONNECTIONS));
  FAudioChatEnabled = audio.enabled;
  FTotalMaxClients = TOTAL_MAX_CLIENTS;
  FTotalMaxAudioChatClients = 0;
  FAudioChatServer = nullptr;
  FACServer.reset();
  if (!FAudioChatEnabled) {
    Log("Audio chat server is disabled.", kMinimal);
    return;
  }
  // Every kit log line goes to the logging event; the kit writes no log files of its own.
  FACServer = std::make_unique<TTS3Server>(ini, std::nullopt, std::vector<int>{4});
  FACServer->OnUserLoggingMessageEvent = [this](TTS3Server&, const std::string& logMessage, int,
                                                const std::string&, uint64_t, const std::string&,
                                                const std::string&) { AudioChatServerLog(logMessage); };
  if (!FACServer->Initialize()) {
    FAudioChatEnabled = false;
    Log("Audio chat server failed to initialize!", kMinimal);
    StartProblem(
        "Audio chat not started: the voice kit failed to initialize; the game servers run without voice");
    return;
  }
  FTotalMaxAudioChatClients = static_cast<uint16_t>(audio.maxConnections);
  const std::string earlierError = FACServer->LastError();
  try {
    FAudioChatServer =
        FACServer->CreateVirtualServer(static_cast<unsigned>(audio.port), FLocalAddress,
                                       Format("OrvexAudioChatServer-%s-%d", username.c_str(), audio.port),
                                       SECTION_AUDIO_CHAT, FTotalMaxAudioChatClients);
  } catch (const std::exception& e) {
    // The start fails as before; the failure names the port.
    const std::string failure =
        Format("Audio chat port %d (UDP) of section AudioChat could not be opened: %s", audio.port, e.what());
    Log("[ERROR] " + failure, kMinimal);
    throw std::runtime_error(failure);
  }
  // The kit's new key pair is a change of this load like any other: written through the host's store after
  // the kept changes, or kept with them, and applied to the copy the load goes on with.
  if (!FACServer->NewKeyPair().empty())
    FWriter->LoadChanges(&ini, {{KeyPairChange(ini, FACServer->NewKeyPair()), {}, false}},
                         TFrennFileLock::kDefaultWaitMs);
  else if (FACServer->LastError() != earlierError)
    Log("WARNING: Audio chat key pair not saved: " + FACServer->LastError(), kMinimal);
  Log(Format("Audio chat server is initialized on port: %d.", audio.port), kMinimal);
  Log(Format("Audio chat server max connections: %d.", FTotalMaxAudioChatClients), kMinimal);
}

void TOrvexServers::AudioChatServerLog(const std::string& logMessage) {
  // Kit lines can quote names that players chose (a channel is named by its room's network ID): they
  // stay on one line.
  Log("Audio Chat: " + StripControlChars(logMessage), kMinimal);
}

}  // namespace orvex
