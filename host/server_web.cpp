// Web registration of a game server at the Orvex web service: session at start, login with the host's
// access token, registration or update, online status, host refresh, connection counts and deletion.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <utility>

#include "foundation/FrennData.h"
#include "foundation/FrennUtils.h"
#include "host/server.h"

namespace orvex {

namespace {

constexpr const char* kListenerComponent = "Listener";

// A copy of a value that the lock guards, taken under the lock.
template <class T>
T CopyUnderLock(std::mutex& cs, const T& value) {
  std::lock_guard lock(cs);
  return value;
}

// The dotted IPv4 address that the machine's host name resolves to; empty when it does not resolve.
std::string LocalHostAddress() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* res = nullptr;
  if (::getaddrinfo(name, nullptr, &hints, &res) != 0 || res == nullptr) return {};
  char text[INET_ADDRSTRLEN] = {};
  const auto* sa = reinterpret_cast<const sockaddr_in*>(res->ai_addr);
  std::string result = ::inet_ntop(AF_INET, &sa->sin_addr, text, sizeof text) ? text : "";
  ::freeaddrinfo(res);
  return result;
}

}  // namespace

void TOrvexServer::WebStart() {
  TWebServiceSettings web = FLink.webService;
  if (!FSettings.site.empty()) web.url = FSettings.site;
  if (web.url.empty()) return;  // no web service configured
  FClient = std::make_unique<TOrvexHoviServerClient>(web, FSettings.version);
  FClient->SetLogoutOnFree(false);  // Stop logs out itself
  FClient->SetTimeoutsMs(FLink.webConnectTimeoutMs, FLink.webResponseTimeoutMs);
  FWebFailure.clear();
  Log(Format("Connecting to Orvex [%s]...", web.url.c_str()), kListenerComponent, nullptr, 1);
  if (FClient->getSession()) {
    Log("Connection established.", kListenerComponent, nullptr, 1);
  } else {
    const std::string reason = StripControlChars(FClient->Status().description);
    Log(Format("[ERROR] Connection failed!  This server will not be able to update its online status.  "
               "Reason=[%s]",
               reason.c_str()),
        kListenerComponent, nullptr, 1);
    FWebFailure = Format("the web service at %s could not be reached (%s)", web.url.c_str(), reason.c_str());
  }
}

std::string TOrvexServer::WebFailure() const { return FWebFailure; }

void TOrvexServer::WebAfterStart() {
  if (!FClient || !FClient->Connected()) return;
  if (!FClient->LoggedIn() && !WebLogin(FLink.accessToken, FLink.restrictToIP))
    FWebFailure = Format("the web service refused the login (%s)",
                         StripControlChars(FClient->Status().description).c_str());
  if (!FClient->LoggedIn()) return;
  const bool ok = CopyUnderLock(FCS, FSettings.id).empty() ? RegisterServer() : UpdateServer();
  if (ok) {
    FWentOnline = true;
    FWebWorker.Post([this] { UpdateOnlineStatus(true); });
  } else {
    FWebFailure = Format("its registration at the web service failed (%s)",
                         StripControlChars(FClient->Status().description).c_str());
  }
}

void TOrvexServer::WebStop() {
  if (!FClient) {
    FWebWorker.Stop();
    return;
  }
  if (FWebStopBegun) return;  // a deferred stop that FinishWebStop ends
  FWebStopBegun = true;
  // Only a server that went online reports itself offline: one whose start failed (its ports held by
  // another process, perhaps a running instance with the same ID) must not mark that one offline.
  const bool wentOnline = FWentOnline;
  FWentOnline = false;
  LogDroppedCounts();  // those dropped since the last such line
  // The call in progress is cut short and updates still queued are dropped: the service learns that
  // the server went offline. The OFFLINE status and the logout go last, each within the request limits
  // and, in a deferred stop, within the limit FinishWebStop gives them.
  FClient->AbortRequests(true);
  {
    std::lock_guard lock(FWebLastCS);
    FWebLastFinished = false;
    FWebLastCut = false;
    FWebLastOnline = wentOnline;
    FWebOfflineSent = false;
  }
  const bool queued = FWebWorker.BeginStop([this, wentOnline] {
    {
      // Not once FinishWebStop has cut the last calls short: they fail at once then.
      std::lock_guard lock(FWebLastCS);
      if (!FWebLastCut) FClient->AbortRequests(false);
    }
    const bool sent = wentOnline && UpdateOnlineStatus(false);
    FClient->logout();
    {
      std::lock_guard lock(FWebLastCS);
      FWebOfflineSent = sent;
      FWebLastFinished = true;
    }
    FWebLastDone.notify_all();
  });
  if (!queued) {
    std::lock_guard lock(FWebLastCS);
    FWebLastFinished = true;
  }
  if (!FWebStopDeferred) EndWebStop();
}

void TOrvexServer::EndWebStop() {
  FWebWorker.Stop();
  FClient.reset();
  FWebStopBegun = false;
  std::lock_guard lock(FWebRoomsCS);
  FWebCountedRooms.clear();  // the next start counts its networks anew
}

void TOrvexServer::SetWebStopDeferred(bool value) { FWebStopDeferred = value; }

bool TOrvexServer::FinishWebStop(std::chrono::steady_clock::time_point deadline, int limitSeconds) {
  FWebStopDeferred = false;
  if (!FClient) return true;
  bool inTime = true;
  bool offlineOwed = false;
  {
    std::unique_lock lock(FWebLastCS);
    inTime = FWebLastDone.wait_until(lock, deadline, [this] { return FWebLastFinished; });
    if (!inTime) {
      FWebLastCut = true;
      FClient->AbortRequests(true);
      offlineOwed = FWebLastOnline && !FWebOfflineSent;
    }
  }
  if (!inTime)
    Log(Format("[ERROR] The web service did not answer within the stop's limit of %d s: %s", limitSeconds,
               offlineOwed ? "the OFFLINE status did not go out." : "the logout did not go out."),
        kListenerComponent, nullptr, 1);
  EndWebStop();
  return inTime;
}

void TOrvexServer::WebUpdateServerHost() {
  FWebWorker.Post([this] { UpdateServerHost(); });
}

void TOrvexServer::QueueConnectionCount(bool disconnect, const std::string& networkId, std::int32_t userId,
                                        bool named) {
  if (!FClient || networkId.empty()) return;
  // The counts are read when the update is sent, so the last update of the server and of each network
  // carries the counts of its time, whichever turn it took. A network's updates go out in order. A
  // registration names no one the service must hear of: it takes the place of the network's last waiting
  // update when that one may be replaced. A disconnect names the player who left: it is kept (never
  // replaced, later updates wait behind it) while the network's kept disconnects, and those of all
  // networks, are within their limits; beyond them it becomes the network's replaceable last update.
  // Either kind supersedes a waiting registration. An update of a network with nothing waiting is dropped
  // when too many networks wait already, and so is a disconnect that a newer update replaced: both are
  // counted.
  // But an update of a network whose last update sent counted players is taken whatever the number of
  // networks waiting, or the service would count those players on: such networks have players (or are
  // forgotten once many are remembered), so a stranger cannot make many.
  // A player without an account (user ID 0 or less) is never named to the service, yet a network's count
  // includes it while it is a member: when it leaves a network that the service counts players in, the
  // network's counts go out naming no one, like a registration's, or the service would count it on.
  // The leave of an account that must name no one (QueueLeave: `named` false) goes the same way, whether
  // or not the service counts players in the network, since the game server's count changed with it.
  const bool reported = userId > 0 && named;
  if (!reported && !disconnect) return;
  TFrennWorker::TPostResult queued;
  {
    std::lock_guard lock(FWebRoomsCS);
    const bool counted = FWebCountedRooms.count(networkId) > 0;
    if (!reported) {
      if (!counted && userId <= 0) return;
      queued = FWebWorker.PostLatest(
          networkId, [this, networkId] { SendConnectionCount(false, networkId, 0); }, counted);
    } else {
      auto work = [this, disconnect, networkId, userId] {
        UpdateConnectionCount(disconnect, networkId, userId);
      };
      queued = disconnect ? FWebWorker.PostKept(networkId, std::move(work), counted)
                          : FWebWorker.PostLatest(networkId, std::move(work), counted);
    }
  }
  if (queued != TFrennWorker::TPostResult::prOverflow && queued != TFrennWorker::TPostResult::prDisplaced)
    return;
  FWebCountsDropped.fetch_add(1);
  std::uint64_t ignored = 0;
  if (FWebDropLogLimit.Allow(Now(), ignored)) LogDroppedCounts();
}

void TOrvexServer::QueueLeave(const std::string& networkId, std::int32_t userId, bool member) {
  QueueConnectionCount(true, networkId, userId, member && !clients->UserInRoom(userId, networkId));
}

bool TOrvexServer::ReadConnectionCounts(const std::string& networkId, int& count, int& networkCount) {
  std::lock_guard stopping(FWebCountsCS);
  if (!FWebCountsOpen) return false;  // stopping: the players and networks are being freed
  std::lock_guard lock(clients->Mutex());
  count = ConnectionCount();
  networkCount = GetNetworkConnectionCount(networkId);
  std::lock_guard rooms(FWebRoomsCS);
  if (networkCount <= 0) {
    FWebCountedRooms.erase(networkId);
  } else if (FWebCountedRooms.count(networkId) == 0) {
    if (FWebCountedRooms.size() >= FWebCountedRoomsLimit) ForgetEmptyCountedRooms();
    if (FWebCountedRooms.size() < FWebCountedRoomsLimit) FWebCountedRooms.insert(networkId);
  }
  return true;
}

void TOrvexServer::ForgetEmptyCountedRooms() {
  for (auto it = FWebCountedRooms.begin(); it != FWebCountedRooms.end();) {
    if (GetNetworkConnectionCount(*it) <= 0)
      it = FWebCountedRooms.erase(it);
    else
      ++it;
  }
}

void TOrvexServer::LogDroppedCounts() {
  const std::uint64_t dropped = FWebCountsDropped.exchange(0);
  if (dropped == 0) return;
  Log(Format("WARNING: The web service is slow: %llu connection count updates were dropped.",
             static_cast<unsigned long long>(dropped)),
      kListenerComponent, nullptr, 1);
}

bool TOrvexServer::WebLogin(const std::string& accessToken, bool restrictToIP) {
  if (!FClient) return false;
  Log("Logging into Orvex...", kListenerComponent, nullptr, 1);
  const bool ok = FClient->login(accessToken, restrictToIP);
  Log(ok ? std::string("Login successful.")
         : Format("Login failed!  Check your configuration.  Reason=[%s]",
                  StripControlChars(FClient->Status().description).c_str()),
      kListenerComponent, nullptr, 1);
  return ok;
}

namespace {

// The server record of the registration and the update; members as the web service names them.
void FillServerRecord(TFrennData& data, const TOrvexServerSettings& s, const TOrvexServerHostLink& link,
                      const std::string& version) {
  data.SetStringValue("Name", s.name);
  data.SetStringValue("Host", s.host);
  data.SetIntValue("TCPPort", s.tcpPort);
  data.SetIntValue("RelayPort", s.relayPort);
  data.SetIntValue("RelayType", s.relayType);
  data.SetIntValue("MaxConnections", s.maxConnections);
  data.SetStringValue("Password", s.password);
  data.SetBoolValue("AudioChatEnabled", link.audioChatEnabled);
  data.SetIntValue("MaxCodec", s.maxCodec + 1);
  data.SetIntValue("MaxCodecQuality", s.maxCodecQuality + 1);
  data.SetBoolValue("NoPlayerRooms", s.noPlayerRooms);
  data.SetBoolValue("FriendPrivateAccess", s.friendPrivateAccess);
  data.SetBoolValue("FriendRooms", s.friendRooms);
  data.SetBoolValue("AllowAudioChat", link.audioChatServer != nullptr);
  data.SetStringValue("LocalAddress", s.localAddress.empty() ? LocalHostAddress() : s.localAddress);
  data.SetIntValue("OS", 2);
  data.SetStringValue("Version", version);
  data.SetIntValue("AdminPort", link.adminPort);
  data.SetIntValue("PingPort", link.pingPort);
  data.SetStringValue("AdminPassword", link.adminPassword);
  data.SetBoolValue("HidePings", s.hidePings);
  data.SetStringValue("WelcomeMessage", s.welcomeMessage);
}

// A reason from the web service as one log line.
std::string Reason(const TOrvexHoviServerClient& client) {
  return StripControlChars(client.Status().description);
}

}  // namespace

bool TOrvexServer::RegisterServer() {
  if (!FClient) return false;
  Log("Registering server with Orvex...", kListenerComponent, nullptr, 1);
  const TOrvexServerSettings settings = CopyUnderLock(FCS, FSettings);
  TFrennData data;
  FillServerRecord(data, settings, FLink, FClient->Version());
  TFrennData reply;
  const bool ok = FClient->registerServer(data, reply);
  if (ok) {
    // Texts from the service go into the configuration file: one line each.
    std::string id = StripControlChars(reply.AsString("ID"));
    const bool already = reply.AsBool("AlreadyRegistered");
    {
      std::lock_guard lock(FCS);
      FSettings.id = id;
      if (already) {
        FSettings.host = StripControlChars(reply.AsString("Host"));
        FSettings.noPlayerRooms = reply.AsBool("NoPlayerRooms");
        FSettings.name = StripControlChars(reply.AsString("Name"));
      }
    }
    FAlreadyRegistered = already;
    Log(Format("Registration successful. ID=[%s]", id.c_str()), kListenerComponent, nullptr, 1);
  } else {
    Log(Format("Registration failed! Reason=[%s]", Reason(*FClient).c_str()), kListenerComponent, nullptr, 1);
  }
  FRegistered = ok;
  return ok;
}

bool TOrvexServer::UpdateServer() {
  if (!FClient) return false;
  Log("Updating server with Orvex...", kListenerComponent, nullptr, 1);
  const TOrvexServerSettings settings = CopyUnderLock(FCS, FSettings);
  TFrennData data;
  data.SetStringValue("ID", settings.id);
  FillServerRecord(data, settings, FLink, FClient->Version());
  const bool ok = FClient->updateServer(data);
  Log(ok ? std::string("Update successful.") : Format("Update failed! Reason=[%s]", Reason(*FClient).c_str()),
      kListenerComponent, nullptr, 1);
  return ok;
}

bool TOrvexServer::UpdateServerHost() {
  if (!FClient) return false;
  Log("Updating server host with Orvex...", kListenerComponent, nullptr, 1);
  const bool ok = FClient->updateServerHost(CopyUnderLock(FCS, FSettings.id));
  Log(ok ? std::string("Host updated.")
         : Format("Failed to update host! Reason=[%s]", Reason(*FClient).c_str()),
      kListenerComponent, nullptr, 1);
  return ok;
}

bool TOrvexServer::UpdateOnlineStatus(bool online) {
  if (!FClient) return false;
  Log(Format("Updating online status to [%s]...", online ? "ONLINE" : "OFFLINE"), kListenerComponent, nullptr,
      1);
  const bool ok = FClient->updateServerOnlineStatus(CopyUnderLock(FCS, FSettings.id), online);
  Log(ok ? std::string("Online status updated.")
         : Format("Failed to update online status!  Reason=[%s]", Reason(*FClient).c_str()),
      kListenerComponent, nullptr, 1);
  return ok;
}

bool TOrvexServer::UpdateConnectionCount(bool disconnect, const std::string& networkId, std::int32_t userId) {
  if (!FClient || networkId.empty() || userId <= 0) return false;
  return SendConnectionCount(disconnect, networkId, userId);
}

bool TOrvexServer::SendConnectionCount(bool disconnect, const std::string& networkId, std::int32_t userId) {
  // Counted now: after a disconnect the player is gone from both, after a registration it is in both.
  if (!FClient || networkId.empty()) return false;
  int count = 0;
  int networkCount = 0;
  if (!ReadConnectionCounts(networkId, count, networkCount)) return false;
  Log(Format("Updating server connection count to [%d] and network connection count to [%d]...", count,
             networkCount),
      kListenerComponent, nullptr, 1);
  const bool ok = FClient->updateServerConnectionCount(CopyUnderLock(FCS, FSettings.id), count, disconnect,
                                                       networkId, networkCount, userId);
  Log(ok ? std::string("Connection count updated.")
         : Format("Failed to update connection count!  Reason=[%s]", Reason(*FClient).c_str()),
      kListenerComponent, nullptr, 1);
  return ok;
}

bool TOrvexServer::OrvexDelete() {
  Log("Deleting server from Orvex...", kListenerComponent, nullptr, 1);
  if (!FClient) {
    // The web session lives from Start to Stop.
    Log("Failed to delete server from Orvex!  Reason=[The server is not running.]", kListenerComponent,
        nullptr, 1);
    return false;
  }
  const bool ok = FClient->deleteServer(CopyUnderLock(FCS, FSettings.id));
  Log(ok ? std::string("Deleted server from Orvex.")
         : Format("Failed to delete server from Orvex!  Reason=[%s]", Reason(*FClient).c_str()),
      kListenerComponent, nullptr, 1);
  return ok;
}

}  // namespace orvex
