// The admin port's requests: carried out on the admin thread, each command against the registry.

#include <cerrno>
#include <chrono>
#include <exception>
#include <stdexcept>
#include <utility>

#include "foundation/FrennUtils.h"
#include "host/adminserver.h"
#include "host/adminserver_internal.h"
#include "host/orvexconfig.h"
#include "host/orvexservers.h"
#include "host/orvexservers_internal.h"  // FolderExists
#include "host/server.h"

namespace orvex {

namespace {

// The reason a 406 or 500 reply of a failed save carries stays well within the reply's buffer.
constexpr size_t kReplyReasonMaxBytes = 900;
constexpr const char* kSectionChanged =
    "The configuration file no longer holds this server's section as it was loaded.  Reload the servers.";

}  // namespace

void TAdminServer::CarryOut(TAdminClient* client, TFrennSocketBuffer& readBuffer, TFrennSocketBuffer& reply) {
  const std::string address = client->FTCPClient->RemoteHost();
  try {
    const TAdminRequest request = DecodeAdminRequest(readBuffer);
    const int64_t nowMs = SteadyClockMs();
    bool local = false;
    bool accepted = false;
    const bool lockedOut = FLockout.LockedMs(address, nowMs) > 0;
    if (lockedOut) {
      // No password check for a locked-out address, and no line (its lock had one). The local password
      // still serves a local request, so no program on this machine can lock out the Server Manager.
      Authenticate(request.password, address, local);
      accepted = local;
    } else {
      accepted = Authenticate(request.password, address, local);
    }
    if (!accepted) {
      FIsLocal.store(false);
      if (!lockedOut) {
        StrangerLog(Format("Admin user connected from [%s]", address.c_str()), kAdminMinimal, client);
        StrangerLog("Authenticating...", kAdminMinimal, client);
        StrangerLog("Authentication failed!", kAdminMinimal, client);
        const int64_t lockMs = FLockout.Failed(address, nowMs);
        if (lockMs > 0 && FLockout.Holds(address))
          StrangerLog(
              Format("Too many failed authentications from [%s]: its requests are refused for %lld s.",
                     address.c_str(), static_cast<long long>(lockMs / 1000)),
              kAdminMinimal, client);
        // The shared lock shuts out every address the table has no room for, so its one line per lock is
        // written even when the flood that started it has used up the rate limit of strangers' lines.
        if (const int64_t sharedMs = FLockout.TakeSharedLockStart(); sharedMs > 0)
          Log(Format("Too many failed authentications from addresses the lockout table has no room "
                     "for: their requests are refused for %lld s.",
                     static_cast<long long>(sharedMs / 1000)),
              kAdminMinimal);
      }
      reply.Clear();
      WriteReply(reply, ADMIN_AUTH_FAILED, "");
      SendReply(client, reply);
      return;
    }
    client->authenticated = true;
    FLockout.Succeeded(address);
    Log(Format("Admin user connected from [%s]", address.c_str()), kAdminMinimal);
    Log("Authenticating...", kAdminMinimal);
    FIsLocal.store(local);
    Log("Authenticated.", kAdminMinimal);
    // Commands never overlap a load or an unload of the host; a stop in progress makes this one give up.
    std::unique_lock lock(FServers->OperationsLock(), std::defer_lock);
    while (!lock.try_lock()) {
      if (FStopping.load()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (FStopping.load()) return;
    // A client that closed its connection before the command was taken up (the Server Manager stops
    // waiting after its time-out and tells the operator so) gave the request up: it is not carried out.
    if (PeerClosed(*client)) {
      Log(Format("Request %d was not carried out: its connection was closed before the daemon took it up.",
                 request.code),
          kAdminMinimal);
      DisconnectClient(client);
      return;
    }
    RunCommand(client, request, reply);
  } catch (const std::exception& e) {
    // The reply says why, as the log does: a 500 never goes out without its reason.
    Log(std::string("[ERROR] Unhandled exception: [") + e.what() + "]", kAdminMinimal);
    reply.Clear();
    WriteReply(reply, ADMIN_UNHANDLED_EXCEPTION, "");
    reply.WriteAnsiString(std::string(e.what()).substr(0, kReplyReasonMaxBytes));
    SendReply(client, reply);
  }
}

bool TAdminServer::PeerClosed(TAdminClient& client) {
  if (!client.FTCPClient) return true;
  // One request per connection: after it, the peer sends nothing more. A read of 0 bytes is its FIN; a
  // reset connection is gone as well.
  char byte = 0;
  const ssize_t n = ::recv(client.FTCPClient->Handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return true;
  return n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

void TAdminServer::LogMaxConnections(int oldTotal, int newTotal, int oldAudioTotal, int newAudioTotal) {
  Log(Format("Max connections updated: Server [%d => %d], Audio Chat [%d => %d]", oldTotal, newTotal,
             oldAudioTotal, newAudioTotal),
      kAdminMinimal);
}

void TAdminServer::RunCommand(TAdminClient* client, const TAdminRequest& request, TFrennSocketBuffer& reply) {
  reply.Clear();
  TOrvexServer* server = nullptr;
  const uint16_t code = request.code;
  const bool looksUp = code == ADMIN_START_SERVER || code == ADMIN_STOP_SERVER || code == ADMIN_DELETE_SERVER ||
                       code == ADMIN_UPDATE_SERVER || code == ADMIN_GET_SERVER_STATUS;
  if (looksUp) server = FServers->GetServer(request.serverId);
  const bool known = code == ADMIN_ADD_SERVER || code == ADMIN_RELOAD_SERVERS || code == ADMIN_UPDATE_LOG_SETTINGS;
  if (!known && server == nullptr) {
    Log("Server not found!", kAdminMinimal);
    WriteReply(reply, ADMIN_SERVER_NOT_FOUND, "");
    SendReply(client, reply);
    return;
  }

  if (code == ADMIN_START_SERVER || code == ADMIN_STOP_SERVER) {
    // The ID names the server the daemon runs under it; a client that took the ID from a file whose IDs were
    // swapped by hand means another server.
    const char* outcome = code == ADMIN_START_SERVER ? "nothing was started" : "nothing was stopped";
    if (std::string other = FServers->OtherServerNamedBy(server, outcome); !other.empty()) {
      Log(Format("Server #%d: %s", server->ServerIndex(), other.c_str()), kAdminMinimal);
      WriteReply(reply, ADMIN_SERVER_SECTION_CHANGED, request.serverId);
      reply.WriteAnsiString(other.substr(0, kReplyReasonMaxBytes));
      SendReply(client, reply);
      return;
    }
  }

  switch (code) {
    case ADMIN_START_SERVER: {
      int n = server->ServerIndex();
      Log(Format("Requesting to start server #%d...", n), kAdminMinimal);
      if (server->Stopped()) {
        server->Stop();  // what a failed start left behind (quiet); nothing after a clean stop
        if (server->ReloadConfig()) FServers->ReloadServer(server);
        n = server->ServerIndex();
        const bool started = server->Start();
        Log(Format(started ? "Server #%d started." : "Server #%d failed to start!", n), kAdminMinimal);
        if (started) FServers->SaveRegistration(*server);
      } else {
        Log(Format("Server #%d is already started.", n), kAdminMinimal);
      }
      WriteReply(reply, ADMIN_SERVER_STARTED, request.serverId);
      break;
    }
    case ADMIN_STOP_SERVER: {
      const int n = server->ServerIndex();
      Log(Format("Requesting to stop server #%d...", n), kAdminMinimal);
      if (server->Stopped()) {
        Log(Format("Server #%d is already stopped.", n), kAdminMinimal);
      } else {
        server->Stop();
        Log(Format(server->Stopped() ? "Server #%d stopped." : "Server #%d failed to stop!", n), kAdminMinimal);
      }
      WriteReply(reply, ADMIN_SERVER_STOPPED, request.serverId);
      break;
    }
    case ADMIN_DELETE_SERVER: {
      const int n = server->ServerIndex();
      Log(Format("Requesting to delete server #%d...", n), kAdminMinimal);
      const int oldTotal = FServers->MaxConnections();
      const int oldAudioTotal = FServers->MaxAudioChatConnections();
      // The section goes first, checked and deleted under one hold of the locks; only a server whose section
      // is gone loses its registration and stops. One whose section the file no longer holds as loaded, or
      // whose file lost what the daemon knew, is left running and registered.
      TOrvexServers::TSaveResult deleted;
      std::unique_ptr<TOrvexServer> removed = FServers->DeleteServer(server, deleted);
      if (!removed) {
        Log(Format("Server #%d was not deleted!  %s", n, deleted.reason.c_str()), kAdminMinimal);
        WriteReply(reply,
                   deleted.outcome == TOrvexServers::TSaveOutcome::soFailed ? ADMIN_UNHANDLED_EXCEPTION
                                                                            : ADMIN_SERVER_SECTION_CHANGED,
                   request.serverId);
        reply.WriteAnsiString(deleted.reason.substr(0, kReplyReasonMaxBytes));
        break;
      }
      if (FIsLocal.load()) removed->OrvexDelete();
      if (!removed->Stopped()) removed->Stop();
      removed.reset();
      Log(Format("Server #%d has been deleted successfully!", n), kAdminMinimal);
      LogMaxConnections(oldTotal, FServers->MaxConnections(), oldAudioTotal,
                        FServers->MaxAudioChatConnections());
      WriteReply(reply, ADMIN_SERVER_DELETED, request.serverId);
      break;
    }
    case ADMIN_UPDATE_SERVER: {
      const int n = server->ServerIndex();
      Log(Format("Requesting to update server #%d...", n), kAdminMinimal);
      const int oldTotal = FServers->MaxConnections();
      const int oldAudioTotal = FServers->MaxAudioChatConnections();
      const uint16_t result = ServerSettings(server, false, request.record, reply);
      if (result == ADMIN_SERVER_UPDATED) {
        Log(Format("Server #%d has been updated successfully!", n), kAdminMinimal);
        if (oldTotal != FServers->MaxConnections() || oldAudioTotal != FServers->MaxAudioChatConnections())
          LogMaxConnections(oldTotal, FServers->MaxConnections(), oldAudioTotal,
                            FServers->MaxAudioChatConnections());
      } else {
        Log(Format("Server #%d has not been updated!", n), kAdminMinimal);
      }
      break;
    }
    case ADMIN_ADD_SERVER: {
      Log("Requesting to add a new server...", kAdminMinimal);
      const int oldTotal = FServers->MaxConnections();
      const int oldAudioTotal = FServers->MaxAudioChatConnections();
      const uint16_t result = ServerSettings(server, true, request.record, reply);
      if (result == ADMIN_SERVER_ADDED) {
        Log(Format("Server #%d has been added successfully!", server->ServerIndex()), kAdminMinimal);
        LogMaxConnections(oldTotal, FServers->MaxConnections(), oldAudioTotal, FServers->MaxAudioChatConnections());
      } else {
        Log("Server was not added!", kAdminMinimal);
      }
      break;
    }
    case ADMIN_GET_SERVER_STATUS: {
      Log(Format("Requesting status of server #%d...", server->ServerIndex()), kAdminMinimal);
      WriteReply(reply, ADMIN_SERVER_STATUS, request.serverId);
      reply.WriteBool(!server->Stopped());
      reply.WriteUInt16(static_cast<uint16_t>(server->MaxConnections() & 0xFFFF));
      reply.WriteUInt16(static_cast<uint16_t>(server->LoginCount()));  // the count the limit uses
      reply.WriteUInt16(static_cast<uint16_t>(server->NetworkCount()));
      break;
    }
    case ADMIN_RELOAD_SERVERS: {
      Log("Requesting to reload all servers...", kAdminMinimal);
      // A reload needs a file it can read: without one, every running server keeps running.
      std::string why;
      if (!FServers->Reload(why)) {
        Log("[ERROR] Reload failed: " + why, kAdminMinimal);
        WriteReply(reply, ADMIN_UNHANDLED_EXCEPTION, "");
        reply.WriteAnsiString(why.substr(0, kReplyReasonMaxBytes));
        SendReply(client, reply);
        return;
      }
      WriteReply(reply, ADMIN_SERVERS_RELOADED, "");
      SendReply(client, reply);
      Log("Reload complete.", kAdminMinimal);
      return;
    }
    case ADMIN_UPDATE_LOG_SETTINGS: {
      Log("Requesting to update log settings...", kAdminMinimal);
      UpdateLogSettings(request);
      WriteReply(reply, ADMIN_LOG_SETTINGS_UPDATED, "");
      SendReply(client, reply);
      Log("Log settings updated.", kAdminMinimal);
      return;
    }
    default:
      break;
  }
  SendReply(client, reply);
}

uint16_t TAdminServer::ServerSettings(TOrvexServer*& server, bool isNew, const TAdminServerRecord& sent,
                                      TFrennSocketBuffer& reply) {
  // Texts that go into the configuration file stay on one line: no request can add keys or sections.
  TAdminServerRecord r = sent;
  r.name = StripControlChars(r.name);
  r.host = StripControlChars(r.host);
  r.password = StripControlChars(r.password);
  r.welcomeMessage = CutToChars(TrimText(StripControlChars(r.welcomeMessage)), WELCOME_MESSAGE_MAX_CHARS);
  // A section with a port of 0 is skipped by every load: refused like a relay type no server can be
  // made for (reply 500), before anything is counted or written.
  if (r.tcpPort == 0 || r.relayPort == 0)
    throw std::invalid_argument(Format("Invalid ports: TCP port %d, relay port %d.", r.tcpPort, r.relayPort));

  uint16_t code = 0;
  int number = 0;
  std::string why;  // what was not saved and why, after the ID of a 406 or 500 reply
  TOrvexServers::TRecordRefusal refusal = TOrvexServers::TRecordRefusal::rrNone;
  if (!isNew) {
    // One call: the record checked, written to the server's section, and the totals then changed.
    const TOrvexServers::TUpdateResult updated =
        FServers->UpdateServer(*server, r, FRequestConfSeen ? &*FRequestConfSeen : nullptr);
    refusal = updated.refusal;
    if (refusal == TOrvexServers::TRecordRefusal::rrNone) {
      if (updated.saved.outcome == TOrvexServers::TSaveOutcome::soSaved) {
        code = ADMIN_SERVER_UPDATED;
      } else {
        code = updated.saved.outcome == TOrvexServers::TSaveOutcome::soFailed ? ADMIN_UNHANDLED_EXCEPTION
                                                                              : ADMIN_SERVER_SECTION_CHANGED;
        why = updated.saved.reason;
      }
    }
  } else {
    refusal = FServers->CheckRecord(r, nullptr);
  }
  switch (refusal) {
    case TOrvexServers::TRecordRefusal::rrTCPPortInUse:
      code = ADMIN_TCP_PORT_IN_USE;
      break;
    case TOrvexServers::TRecordRefusal::rrRelayPortInUse:
      code = ADMIN_RELAY_PORT_IN_USE;
      break;
    case TOrvexServers::TRecordRefusal::rrMaxConnectionsExceeded:
      code = ADMIN_MAX_CONNECTIONS_EXCEEDED;
      break;
    case TOrvexServers::TRecordRefusal::rrMaxConnectionsTooLow:
      code = ADMIN_MAX_CONNECTIONS_TOO_LOW;
      break;
    case TOrvexServers::TRecordRefusal::rrAudioChatMaxExceeded:
      code = ADMIN_AUDIO_CHAT_MAX_EXCEEDED;
      break;
    case TOrvexServers::TRecordRefusal::rrNone:
      break;
  }

  if (code == 0 && isNew) {
    const bool voice = FServers->AudioChatEnabled() && FServers->AudioChatServer() != nullptr && r.audioChat;
    number = ReadNumServers(*FServers->GetIniFile()) + 1;
    std::unique_ptr<TOrvexServer> created = FServers->CreateServer(
        "", number, r.relayType, r.name, r.host, FServers->LocalAddress(), r.tcpPort, r.relayPort, r.maxConnections,
        r.password, r.noPlayerRooms, r.friendPrivateAccess, r.friendRooms, r.welcomeMessage, r.hidePings,
        voice ? FServers->AudioChatServer() : nullptr, r.maxCodec, r.maxCodecQuality);
    if (!created) throw std::runtime_error(Format("No server of relay type %d can be created.", r.relayType));
    if (created->Start()) {
      server = created.get();
      FServers->AddServer(std::move(created));
      TAdminServerRecord added = r;
      added.audioChat = voice;
      const TOrvexServers::TSaveResult saved = FServers->SaveServerConfig(*server, added, true);
      if (saved.outcome == TOrvexServers::TSaveOutcome::soSaved) {
        number = server->ServerIndex();  // the file's next number when it was written
        code = ADMIN_SERVER_ADDED;
      } else {
        // A server that is not in the file does not run: its start is undone, registration included, so
        // the same add succeeds once the file can be written.
        UndoAdd(server, saved.reason);
        server = nullptr;
        code = saved.outcome == TOrvexServers::TSaveOutcome::soFailed ? ADMIN_UNHANDLED_EXCEPTION
                                                                      : ADMIN_SERVER_SECTION_CHANGED;
        why = "Server was not added: its configuration could not be saved (" + saved.reason + ").";
      }
    } else {
      Log(Format("Server #%d will not be added because one or more of its ports are in use by another running "
                 "process.",
                 number),
          kAdminMinimal);
      created.reset();  // stops what the failed start left and frees it
      code = ADMIN_SERVER_NOT_STARTED;
    }
  }

  WriteReply(reply, code, server != nullptr ? server->ID() : std::string());
  if (code == ADMIN_MAX_CONNECTIONS_EXCEEDED) reply.WriteUInt16(static_cast<uint16_t>(FServers->TotalMaxClients()));
  if (code == ADMIN_AUDIO_CHAT_MAX_EXCEEDED)
    reply.WriteUInt16(static_cast<uint16_t>(FServers->TotalMaxAudioChatClients()));
  if (code == ADMIN_SERVER_ADDED) reply.WriteUInt16(static_cast<uint16_t>(number));
  if (!why.empty()) reply.WriteAnsiString(why.substr(0, kReplyReasonMaxBytes));

  switch (code) {
    case ADMIN_SERVER_NOT_STARTED:
      Log("Server not added as it failed to start.\\nMake sure ports are not in use by another process.",
          kAdminMinimal);
      break;
    case ADMIN_MAX_CONNECTIONS_EXCEEDED:
      Log(Format("Max connections exceeds server maximum (%d).", FServers->TotalMaxClients()), kAdminMinimal);
      break;
    case ADMIN_MAX_CONNECTIONS_TOO_LOW:
      Log("Max connections must be set to at least 2.", kAdminMinimal);
      break;
    case ADMIN_TCP_PORT_IN_USE:
      Log("TCP Port is in use by another server.", kAdminMinimal);
      break;
    case ADMIN_RELAY_PORT_IN_USE:
      Log("Relay port is in use by another server.", kAdminMinimal);
      break;
    case ADMIN_AUDIO_CHAT_MAX_EXCEEDED:
      Log(Format("Max connections exceeds server audio chat maximum (%d).", FServers->TotalMaxAudioChatClients()),
          kAdminMinimal);
      break;
    case ADMIN_SERVER_SECTION_CHANGED:
      Log(why.empty() ? std::string(kSectionChanged) : why, kAdminMinimal);
      break;
    default:
      break;
  }
  return code;
}

void TAdminServer::UndoAdd(TOrvexServer* server, const std::string& why) {
  std::unique_ptr<TOrvexServer> taken = FServers->TakeServer(server);
  if (!taken) return;
  const bool registered = taken->Registered();
  const bool deleted = registered && taken->OrvexDelete();
  if (!taken->Stopped()) taken->Stop();
  taken.reset();
  Log(Format("Server was not added: its configuration could not be saved (%s).  It was stopped%s.",
             why.c_str(),
             !registered ? ""
             : deleted   ? " and its registration deleted"
                         : ", but its registration could not be deleted"),
      kAdminMinimal);
}

void TAdminServer::UpdateLogSettings(const TAdminRequest& request) {
  TFrennLogger& logger = FServers->Logger();
  // The folder stays on one line in the log and in the logger's file name.
  std::string path = TrimText(StripControlChars(request.logPath));
  if (path.empty()) {
    path = FServers->AppPath() + "log/";
    if (!FolderExists(path)) path = "/var/log/";
  }
  path = NormalizePath(path, true);
  if (path != logger.GetFilePath()) {
    Log("New log path: " + path, kAdminMinimal);
    logger.SetFilePath(path);
  }
  const int level = request.logLevel;
  if (level != static_cast<int>(logger.GetLogLevel())) {
    Log(Format("New log level: %d", level), TFrennLoggerLogLevel::llNone);
    logger.SetLogLevel(static_cast<TFrennLoggerLogLevel>(level));
  }
}

}  // namespace orvex
