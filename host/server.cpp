#include "host/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "foundation/AESRoutines.h"
#include "foundation/FrennUtils.h"
#include "foundation/base64.h"
#include "foundation/crc32.h"
#include "foundation/rsamd5.h"
#include "host/orvexconsts.h"

namespace orvex {

namespace {

constexpr const char* kListener = "Listener";

void PutLe16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
void PutLe32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint16_t GetLe16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t GetLe32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Builds framed messages in a fixed 1024-byte array: header, fields, then
// Finish() patches the size and appends the trailer. Writes past the capacity
// are refused (the message is then marked bad and not sent).
class TFrameWriter {
 public:
  TFrameWriter(std::uint16_t msgId, std::int64_t clientId) {
    TServerDataHeader h;
    h.msgId = msgId;
    h.clientId = clientId;
    EncodeServerDataHeader(h, FBuf, sizeof FBuf);
    FLen = kFrameHeaderSize;
  }
  void Bytes(const void* p, std::size_t n) {
    if (FBad || FLen + n + 4 > sizeof FBuf) {
      FBad = true;
      return;
    }
    std::memcpy(FBuf + FLen, p, n);
    FLen += n;
  }
  void U16(std::uint16_t v) {
    std::uint8_t b[2];
    PutLe16(b, v);
    Bytes(b, 2);
  }
  void U64(std::uint64_t v) {
    std::uint8_t b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
    Bytes(b, 8);
  }
  void CString(const std::string& s) {
    Bytes(s.data(), s.size());
    const std::uint8_t zero = 0;
    Bytes(&zero, 1);
  }
  // The whole message, or 0 when it did not fit.
  std::size_t Finish() {
    if (FBad) return 0;
    PutLe16(FBuf + 2, static_cast<std::uint16_t>(FLen + 4));
    std::uint32_t crc = 0;
    CRC32Update(FBuf, FLen, crc);
    PutLe32(FBuf + FLen, crc);
    FLen += 4;
    return FLen;
  }
  const std::uint8_t* Data() const { return FBuf; }

 private:
  std::uint8_t FBuf[kPlayerBufferSize] = {};
  std::size_t FLen = 0;
  bool FBad = false;
};

// Reads the fields of a received message within its length; a field that
// runs past the end reads as empty or 0.
class TFrameReader {
 public:
  TFrameReader(const std::uint8_t* p, std::size_t len) : FP(p), FLen(len), FPos(kFrameHeaderSize) {}
  std::uint8_t U8() { return Have(1) ? FP[FPos++] : (FPos = FLen, 0); }
  std::uint16_t U16() {
    if (!Have(2)) return FPos = FLen, 0;
    std::uint16_t v = GetLe16(FP + FPos);
    FPos += 2;
    return v;
  }
  std::uint32_t U32() {
    if (!Have(4)) return FPos = FLen, 0;
    std::uint32_t v = GetLe32(FP + FPos);
    FPos += 4;
    return v;
  }
  void Raw(void* out, std::size_t n) {
    if (!Have(n)) {
      std::memset(out, 0, n);
      FPos = FLen;
      return;
    }
    std::memcpy(out, FP + FPos, n);
    FPos += n;
  }
  // Up to the next 0 byte; a string without one ends at the payload's end.
  std::string CString() {
    std::size_t start = FPos;
    while (FPos < FLen && FP[FPos] != 0) ++FPos;
    std::string s(reinterpret_cast<const char*>(FP + start), FPos - start);
    if (FPos < FLen) ++FPos;
    return s;
  }

 private:
  bool Have(std::size_t n) const { return FPos + n <= FLen; }
  const std::uint8_t* FP;
  std::size_t FLen;  // without the trailer
  std::size_t FPos;
};

std::atomic<std::int64_t> gNextClientId{1};

}  // namespace

std::int64_t SteadyClockMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool ClientIdAccepted(std::int64_t playerId, std::uint16_t msgId, std::int64_t headerClientId) {
  if (playerId != 0 && playerId == headerClientId) return true;
  return msgId == kMsgHello && headerClientId == 0;
}

TWatchdogVerdict WatchdogVerdict(std::uint8_t softwareId, std::uint16_t relayPort, std::int64_t connectedMs,
                                 std::int64_t lastPingMs, std::int64_t nowMs) {
  const std::int64_t sinceConnect = (nowMs - connectedMs) / 1000;
  if (softwareId == 0) return sinceConnect >= 5 ? TWatchdogVerdict::wvRanOff : TWatchdogVerdict::wvKeep;
  if (relayPort == 0) return sinceConnect >= 60 ? TWatchdogVerdict::wvRanOff : TWatchdogVerdict::wvKeep;
  return (nowMs - lastPingMs) / 1000 >= 300 ? TWatchdogVerdict::wvTimedOut : TWatchdogVerdict::wvKeep;
}

std::int64_t NewClientId() { return gNextClientId.fetch_add(1); }

std::string SanitizeForLog(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) c = '?';
  }
  return out;
}

TFrameCheck CheckFrame(const std::uint8_t* data, std::size_t bytesRead, std::uint16_t sizeField) {
  TFrameCheck r;
  r.sizeMismatch = bytesRead != sizeField;
  r.tooShort = sizeField < kFrameMinSize;
  if (bytesRead >= 4) {
    std::uint32_t crc = 0;
    CRC32Update(data, bytesRead - 4, crc);
    r.crcFail = GetLe32(data + bytesRead - 4) != crc;
  } else {
    r.crcFail = true;
  }
  return r;
}

TPlayerCredentials DecodePlayerCredentials(const std::string& baseKey, const std::string& networkId,
                                           const std::string& block) {
  TAesEncryption aes;
  aes.SetKeyString(MD5String(baseKey + networkId));
  const std::string hex = Base64Decode(block);
  // A decoded text that is not hexadecimal pairs cannot be cipher text.
  if (hex.size() % 2 != 0 || !std::all_of(hex.begin(), hex.end(), [](char ch) {
        return std::isxdigit(static_cast<unsigned char>(ch));
      }))
    throw std::runtime_error("Invalid hexadecimal cipher text");
  // One character per decrypted byte (the client encrypts the low byte of each character).
  const std::string plain = aes.DecryptHexCBC(hex, kCredentialsIvText);
  TPlayerCredentials out;
  const nlohmann::json doc = nlohmann::json::parse(plain, nullptr, false);
  if (!doc.is_object()) return out;
  auto text = [&doc](const char* key) {
    auto it = doc.find(key);
    return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auto number = [&doc](const char* key) -> std::int64_t {
    auto it = doc.find(key);
    if (it == doc.end()) return 0;
    if (it->is_number_integer()) return it->get<std::int64_t>();
    if (it->is_number_float()) return static_cast<std::int64_t>(it->get<double>());
    return 0;
  };
  out.user = text("User");
  out.password = text("Password");
  out.name = text("Name");
  out.country = text("Country");
  out.game = text("Game");
  out.userId = static_cast<std::int32_t>(number("UserID"));
  out.os = number("OS");
  return out;
}

std::string OsName(std::int64_t os) {
  switch (os) {
    case 1:
      return "Windows";
    case 2:
      return "Linux";
    case 3:
      return "MacOS";
    default:
      return "";
  }
}

// ---- TOrvexServerClient / TClients ------------------------------------------

TOrvexServerClient::TOrvexServerClient() = default;
TOrvexServerClient::~TOrvexServerClient() {
  if (fd >= 0) {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }
}

TClients::~TClients() {
  std::lock_guard lock(FCS);
  while (!FItems.empty()) FItems.pop_back();
  FByNode.clear();
}

void TClients::Add(std::unique_ptr<TOrvexServerClient> client) {
  std::lock_guard lock(FCS);
  client->seq = FNextSeq++;
  FItems.push_back(std::move(client));
}

void TClients::Remove(TOrvexServerClient* client) {
  std::lock_guard lock(FCS);
  auto it = std::find_if(FItems.begin(), FItems.end(), [client](const auto& p) { return p.get() == client; });
  if (it == FItems.end()) return;
  Unindex(client);
  FItems.erase(it);
}

int TClients::Count() {
  std::lock_guard lock(FCS);
  return static_cast<int>(FItems.size());
}

int TClients::OrvexClientCount() {
  std::lock_guard lock(FCS);
  int n = 0;
  for (const auto& c : FItems)
    if (c->id > 0 && c->softwareId == kPlayerClientType && c->fd >= 0 && c->UserID > 0) ++n;
  return n;
}

TOrvexServerClient* TClients::At(int index) {
  std::lock_guard lock(FCS);
  if (index < 0 || index >= static_cast<int>(FItems.size())) return nullptr;
  return FItems[static_cast<std::size_t>(index)].get();
}

bool TClients::Contains(const TOrvexServerClient* client) {
  std::lock_guard lock(FCS);
  return std::any_of(FItems.begin(), FItems.end(), [client](const auto& p) { return p.get() == client; });
}

void TClients::Unindex(TOrvexServerClient* client) {
  if (!client->indexed) return;
  auto bucket = FByNode.find(client->addr.Key());
  if (bucket != FByNode.end()) {
    auto& v = bucket->second;
    v.erase(std::remove(v.begin(), v.end(), client), v.end());
    if (v.empty()) FByNode.erase(bucket);
  }
  client->indexed = false;
}

void TClients::IndexNode(TOrvexServerClient* client, const TIPXNode& node) {
  std::lock_guard lock(FCS);
  if (client->indexed && client->addr == node) return;
  Unindex(client);
  client->addr = node;
  FByNode[node.Key()].push_back(client);
  client->indexed = true;
}

TOrvexServerClient* TClients::FindByNode(const TIPXNode& node) {
  std::lock_guard lock(FCS);
  auto bucket = FByNode.find(node.Key());
  if (bucket == FByNode.end()) return nullptr;
  TOrvexServerClient* best = nullptr;
  for (TOrvexServerClient* c : bucket->second)
    if (best == nullptr || c->seq > best->seq) best = c;
  return best;
}

// ---- networks ----------------------------------------------------------------

TOrvexNetwork::TOrvexNetwork(std::string id) : FID(std::move(id)) {}
TOrvexNetwork::~TOrvexNetwork() = default;
void TOrvexNetwork::AddClient(TOrvexServerClient* client) { client->networkPtr = this; }

TOrvexNetworkList::~TOrvexNetworkList() {
  std::lock_guard lock(FCS);
  FItems.clear();
}

int TOrvexNetworkList::Add(std::unique_ptr<TOrvexNetwork> network) {
  std::lock_guard lock(FCS);
  FItems.push_back(std::move(network));
  return static_cast<int>(FItems.size()) - 1;
}

TOrvexNetwork* TOrvexNetworkList::GetNetworkById(const std::string& id) {
  std::lock_guard lock(FCS);
  for (const auto& n : FItems)
    if (n->ID() == id) return n.get();
  return nullptr;
}

void TOrvexNetworkList::Remove(TOrvexNetwork* network) {
  std::unique_ptr<TOrvexNetwork> doomed;
  {
    std::lock_guard lock(FCS);
    auto it =
        std::find_if(FItems.begin(), FItems.end(), [network](const auto& p) { return p.get() == network; });
    if (it == FItems.end()) return;
    doomed = std::move(*it);
    FItems.erase(it);
  }
}

int TOrvexNetworkList::Count() {
  std::lock_guard lock(FCS);
  return static_cast<int>(FItems.size());
}

TOrvexNetwork* TOrvexNetworkList::At(int index) {
  std::lock_guard lock(FCS);
  if (index < 0 || index >= static_cast<int>(FItems.size())) return nullptr;
  return FItems[static_cast<std::size_t>(index)].get();
}

// ---- TEvent --------------------------------------------------------------------

void TEvent::Set() {
  std::lock_guard lock(FMutex);
  FSet = true;
  FCond.notify_all();
}
void TEvent::Reset() {
  std::lock_guard lock(FMutex);
  FSet = false;
}
bool TEvent::WaitFor(int timeoutMs) {
  std::unique_lock lock(FMutex);
  return FCond.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return FSet; });
}

// ---- TOrvexServer ---------------------------------------------------------------

TOrvexServer::TOrvexServer(const TOrvexServerSettings& settings, TOrvexServerHostLink link)
    : FSettings(settings), FLink(std::move(link)) {
  if (!FLink.clock) FLink.clock = SteadyClockMs;
  FSettings.maxCodec = std::clamp(FSettings.maxCodec, 0, 2);
  FSettings.maxCodecQuality = std::clamp(FSettings.maxCodecQuality, 0, 10);
  FWakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

TOrvexServer::~TOrvexServer() {
  if (FWakeFd >= 0) ::close(FWakeFd);
}

void TOrvexServer::Update(const TOrvexServerSettings& s) {
  const int index = ServerIndex();
  const std::string id = FSettings.id;
  const std::string site = FSettings.site;
  const std::string version = FSettings.version;
  FSettings = s;
  FSettings.serverIndex = index;
  FSettings.id = id;
  FSettings.site = site;
  FSettings.version = version;
}

int TOrvexServer::ServerIndex() {
  std::lock_guard lock(FCS);
  return FSettings.serverIndex;
}

void TOrvexServer::SetServerIndex(int value) {
  std::lock_guard lock(FCS);
  FSettings.serverIndex = value;
}

int TOrvexServer::ConnectionCount() { return clients ? clients->OrvexClientCount() : 0; }

int TOrvexServer::NetworkCount() { return networks ? networks->Count() : 0; }

int TOrvexServer::GetNetworkConnectionCount(const std::string& networkId) {
  if (!networks) return 0;
  std::lock_guard lock(networks->Mutex());
  TOrvexNetwork* n = networks->GetNetworkById(networkId);
  return n ? n->GetClientCount() : 0;
}

void TOrvexServer::Log(const std::string& msg, const std::string& component, const TOrvexServerClient* client,
                       int level) {
  const int index = ServerIndex();
  std::string line = index > 0 ? "Server " + std::to_string(index) + ": " : std::string("Server: ");
  line += component;
  line += ": ";
  if (client != nullptr && !client->DisplayName.empty())
    line += "User=[" + SanitizeForLog(client->DisplayName) + "], ";
  line += msg;
  if (OnLog) OnLog(line, level);
  if (FLink.log) FLink.log(line, level);
}

bool TOrvexServer::Start() {
  FStopped = true;
  FThreadCount = 0;
  FStartErrorCount = 0;
  FRegistered = false;
  FAlreadyRegistered = false;
  FTerminate = false;
  FIdleMs = 0;
  if (FWakeFd >= 0) {
    std::uint64_t drain;
    while (::read(FWakeFd, &drain, sizeof drain) > 0) {
    }
  }
  networks = std::make_unique<TOrvexNetworkList>();
  if (FSettings.relayType == 1) listenerStarting = std::make_unique<TEvent>();
  clients = std::make_unique<TClients>();
  Log("Logins are being accepted.", kListener, nullptr, 1);
  WebStart();
  FListenerThread = std::thread([this] { ListenerThreadExecute(); });
  FReloadConfig = false;
  return true;
}

bool TOrvexServer::AfterStart() {
  while (FThreadCount.load() <= 1 && FStartErrorCount.load() == 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (FStartErrorCount.load() != 0 || FThreadCount.load() != 2) return false;
  FStopped = false;
  Log("NOT using audio chat server.", kListener, nullptr, 1);
  WebAfterStart();
  return true;
}

void TOrvexServer::WakeClientThread() {
  FNoClientIdleEvent.Set();
  if (FWakeFd >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t r = ::write(FWakeFd, &one, sizeof one);
  }
}

void TOrvexServer::StopThreads() {
  FTerminate = true;
  WakeClientThread();
  if (FListenerThread.joinable()) FListenerThread.join();
  // The listener thread made the client thread; it has ended, so no lock is needed.
  if (FClientThread.joinable()) FClientThread.join();
  const int fd = FListenerFd.exchange(-1);
  FListening = false;
  if (fd >= 0) ::close(fd);
}

void TOrvexServer::Stop() {
  const bool quiet = FStartErrorCount.load() != 0;
  if (!quiet) Log("Stopping server...", kListener, nullptr, 1);
  StopThreads();
  if (clients) {
    if (!quiet) Log("Disconnecting clients...", kListener, nullptr, 1);
    clients.reset();
    if (!quiet) Log("Clients disconnected.", kListener, nullptr, 1);
  }
  WebStop();
  FStopped = true;
}

void TOrvexServer::ListenerThreadExecute() {
  // Open the listener: bind and listen on LocalAddress:TCPPort.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool listening = false;
  if (fd >= 0) {
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(FSettings.tcpPort);
    if (FSettings.localAddress.empty()) {
      sa.sin_addr.s_addr = htonl(INADDR_ANY);
      listening = true;
    } else {
      listening = ::inet_pton(AF_INET, FSettings.localAddress.c_str(), &sa.sin_addr) == 1;
      if (!listening) {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        addrinfo* res = nullptr;
        if (::getaddrinfo(FSettings.localAddress.c_str(), nullptr, &hints, &res) == 0 && res != nullptr) {
          sa.sin_addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
          listening = true;
        }
        if (res) ::freeaddrinfo(res);
      }
    }
    listening =
        listening && ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(fd, 128) == 0;
  }
  if (listening) {
    FListenerFd = fd;
    FListening = true;
    Log(Format("Server started on TCP port: %d, Max Connections: %d...", FSettings.tcpPort,
               FSettings.maxConnections),
        kListener, nullptr, 1);
  } else {
    if (fd >= 0) ::close(fd);
    Log(Format("Failed to start server on TCP port: %d", FSettings.tcpPort), kListener, nullptr, 1);
    FStartErrorCount.fetch_add(1);
  }
  if (listenerStarting) listenerStarting->Set();
  FThreadCount.fetch_add(1);
  if (!listening) return;

  try {
    {
      std::lock_guard lock(FThreadsCS);
      FClientThread = std::thread([this] { ClientThreadExecute(); });
    }
    Log("Waiting for connections...", kListener, nullptr, 1);
    while (!FTerminate.load() && ListenerActive()) {
      pollfd pfd[2] = {{FListenerFd.load(), POLLIN, 0}, {FWakeFd, POLLIN, 0}};
      const int n = ::poll(pfd, 2, 1000);
      if (n <= 0 || FTerminate.load()) continue;
      if (!(pfd[0].revents & POLLIN) || (pfd[0].revents & (POLLERR | POLLNVAL))) continue;
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      const int cfd = ::accept4(FListenerFd.load(), reinterpret_cast<sockaddr*>(&peer), &len,
                                SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (cfd < 0) continue;
      auto client = std::make_unique<TOrvexServerClient>();
      client->id = NewClientId();
      client->fd = cfd;
      client->dtConnectedMs = client->lastPingMs = Now();
      client->peerAddrNet = peer.sin_addr.s_addr;
      client->peerPort = ntohs(peer.sin_port);
      char text[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
      client->peerHostText = text;
      client->peerPortText = std::to_string(client->peerPort);
      Log(Format("Connect from %s:%s", client->peerHostText.c_str(), client->peerPortText.c_str()), kListener,
          nullptr, 3);
      clients->Add(std::move(client));
      WakeClientThread();
    }
  } catch (const std::exception& e) {
    Log(Format("[ERROR] Unhandled exception in Server.TcpListenerThread.Execute(): [%s]", e.what()),
        kListener, nullptr, 3);
  } catch (...) {
    Log("[ERROR] Unhandled exception in Server.TcpListenerThread.Execute(): [unknown]", kListener, nullptr,
        3);
  }
  Log("Server stopped.", kListener, nullptr, 1);
}

void TOrvexServer::ClientThreadExecute() {
  while (!FTerminate.load() && ListenerActive()) {
    if (clients->Count() == 0) {
      FNoClientIdleEvent.Reset();
      if (clients->Count() == 0) FNoClientIdleEvent.WaitFor(1000);
      FIdleMs += 1000;
      bool hostEmpty;
      {
        std::lock_guard lock(FCS);  // the web registration may change the host
        hostEmpty = FSettings.host.empty();
      }
      if (!FTerminate.load() && ListenerActive() && hostEmpty && FIdleMs >= 86400000) {
        WebUpdateServerHost();
        FIdleMs = 0;
      }
    } else {
      FIdleMs = 0;
      ClientPass();
    }
    Watchdog();
  }
}

void TOrvexServer::ClientPass() {
  FPollFds.clear();
  FPollIds.clear();
  {
    std::lock_guard lock(clients->Mutex());
    const int count = clients->Count();
    for (int i = 0; i < count; ++i) {
      TOrvexServerClient* c = clients->At(i);
      if (c->fd < 0) continue;
      FPollFds.push_back({c->fd, POLLIN, 0});
      FPollIds.push_back(c->id);
    }
  }
  FPollFds.push_back({FWakeFd, POLLIN, 0});
  int ready = ::poll(FPollFds.data(), FPollFds.size(), 1000);
  if (FPollFds.back().revents & POLLIN) {
    std::uint64_t drain;
    while (::read(FWakeFd, &drain, sizeof drain) > 0) {
    }
    --ready;
  }
  if (ready <= 0 || FTerminate.load()) return;
  int handled = 0;
  for (std::size_t k = FPollIds.size(); k-- > 0 && handled < ready;) {
    if (!(FPollFds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    ++handled;
    // The player may have been dropped during this pass (a duplicate login).
    TOrvexServerClient* client = nullptr;
    {
      std::lock_guard lock(clients->Mutex());
      const int count = clients->Count();
      for (int i = count - 1; i >= 0; --i) {
        TOrvexServerClient* c = clients->At(i);
        if (c->id == FPollIds[k]) {
          client = c;
          break;
        }
      }
    }
    if (client == nullptr || client->fd < 0) continue;
    bool expired = false;
    {
      std::lock_guard lock(clients->Mutex());
      const std::int64_t sinceConnect = (Now() - client->dtConnectedMs) / 1000;
      expired =
          (client->softwareId == 0 && sinceConnect >= 5) || (client->relayPort == 0 && sinceConnect >= 60);
    }
    try {
      if (expired) {
        client->recvLen = 0;
        DisconnectClient(client);
      } else {
        ReadClientMessage(client);
      }
    } catch (const std::exception& e) {
      Log(Format("[ERROR] Unhandled exception in Server.ClientThread.Execute(): [%s]", e.what()), kListener,
          client, 3);
      DisconnectClient(client);
    } catch (...) {
      Log("[ERROR] Unhandled exception in Server.ClientThread.Execute(): [unknown]", kListener, client, 3);
      DisconnectClient(client);
    }
  }
}

void TOrvexServer::ReadClientMessage(TOrvexServerClient* c) {
  // A message may arrive in pieces: it is assembled up to the buffer's size,
  // and the checks run once it is whole (or the peer ended it early).
  std::size_t want = kFrameHeaderSize;
  std::uint16_t sizeField = 0;
  if (c->recvLen >= kFrameHeaderSize) {
    sizeField = GetLe16(c->recvBuf + 2);
    want = std::min<std::size_t>(std::max<std::size_t>(sizeField, kFrameHeaderSize), kPlayerBufferSize);
  }
  bool closed = false;
  if (c->recvLen < want) {
    const ssize_t n = ::recv(c->fd, c->recvBuf + c->recvLen, want - c->recvLen, MSG_DONTWAIT);
    if (n == 0) {
      closed = true;
    } else if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
      closed = true;
    } else {
      c->recvLen += static_cast<std::size_t>(n);
    }
  }
  if (closed) {
    const int lvl = PacketErrorLevel(c);
    if (c->recvLen > 0 && c->recvLen < kFrameHeaderSize) {
      Log(Format("[ERROR] Packet size < header size, bytes read=[%d]", static_cast<int>(c->recvLen)),
          kListener, c, 2);
    } else if (c->recvLen >= kFrameHeaderSize) {
      const TFrameCheck check = CheckFrame(c->recvBuf, c->recvLen, GetLe16(c->recvBuf + 2));
      if (check.sizeMismatch)
        Log(Format("[ERROR] Packet size mismatch, bytes read=[%d]", static_cast<int>(c->recvLen)), kListener,
            c, lvl);
      if (check.crcFail)
        Log(Format("[ERROR] Packet CRC fail, bytes read=[%d]", static_cast<int>(c->recvLen)), kListener, c,
            lvl);
    }
    c->recvLen = 0;
    DisconnectClient(c);
    return;
  }
  if (c->recvLen < kFrameHeaderSize) return;
  sizeField = GetLe16(c->recvBuf + 2);
  want = std::min<std::size_t>(std::max<std::size_t>(sizeField, kFrameHeaderSize), kPlayerBufferSize);
  if (c->recvLen < want) return;

  // The message is whole. A size field below the header counts only its own bytes.
  const std::size_t bytesRead = sizeField < kFrameHeaderSize ? sizeField : want;
  const TFrameCheck check = CheckFrame(c->recvBuf, bytesRead, sizeField);
  c->recvLen = 0;
  if (!check.Accepted()) {
    const int lvl = PacketErrorLevel(c);
    if (check.sizeMismatch)
      Log(Format("[ERROR] Packet size mismatch, bytes read=[%d]", static_cast<int>(bytesRead)), kListener, c,
          lvl);
    if (check.crcFail)
      Log(Format("[ERROR] Packet CRC fail, bytes read=[%d]", static_cast<int>(bytesRead)), kListener, c, lvl);
    DisconnectClient(c);
    return;
  }
  TServerDataHeader header;
  DecodeServerDataHeader(c->recvBuf, bytesRead, header);
  if (!ClientIdAccepted(c->id, header.msgId, header.clientId)) {
    if (header.clientId != 0)
      Log(Format("[ERROR] Packet client id mismatch, id=[%lld]", static_cast<long long>(header.clientId)),
          kListener, c, PacketErrorLevel(c));
    DisconnectClient(c);
    return;
  }
  const std::size_t payloadEnd = bytesRead - 4;
  switch (header.msgId) {
    case kMsgCredentials:
      ProcessCredentials(c, c->recvBuf, payloadEnd);
      break;
    case kMsgHello:
      ProcessClientType(c, c->recvBuf, payloadEnd);
      break;
    case kMsgPing:
      ProcessPing(c);
      break;
    default:
      DisconnectClient(c);
      break;
  }
}

bool SendWholeMessage(int fd, const std::uint8_t* data, std::size_t len) {
  if (fd < 0 || len == 0) return false;
  ssize_t n;
  do {
    n = ::send(fd, data, len, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(len)) return true;
  if (n > 0) ::shutdown(fd, SHUT_RDWR);
  return false;
}

void TOrvexServer::SendWhole(TOrvexServerClient* client, const std::uint8_t* data, std::size_t len) {
  SendWholeMessage(client->fd, data, len);
}

void TOrvexServer::SendBare(TOrvexServerClient* client, std::uint16_t msgId) {
  TFrameWriter w(msgId, client->id);
  const std::size_t n = w.Finish();
  SendWhole(client, w.Data(), n);
}

void TOrvexServer::ProcessClientType(TOrvexServerClient* c, const std::uint8_t* msg, std::size_t len) {
  Log("Client sending client type...", kListener, c, 1);
  TFrameReader r(msg, len);
  const std::uint8_t softwareId = r.U8();
  {
    // The relay thread counts players (under this lock) while the client thread answers hello.
    std::lock_guard lock(clients->Mutex());
    c->softwareId = softwareId;
  }
  if (softwareId != kPlayerClientType) {
    Log("Invalid client.", kListener, c, 1);
    DisconnectClient(c);
    return;
  }
  if (clients->OrvexClientCount() >= FSettings.maxConnections) {
    Log("Server full", kListener, c, 1);
    SendBare(c, kMsgServerFull);
  } else {
    Log("Requesting login credentials...", kListener, c, 1);
    SendBare(c, kMsgHelloAccepted);
  }
}

void TOrvexServer::ProcessCredentials(TOrvexServerClient* c, const std::uint8_t* msg, std::size_t len) {
  TFrameReader r(msg, len);
  const std::string networkId = r.CString();
  const std::string block = r.CString();
  std::uint8_t options[SERVER_AUDIO_CHAT_OPTIONS_SIZE] = {};
  r.Raw(options, sizeof options);
  const auto gameServerId = static_cast<std::int32_t>(r.U32());
  const auto maxNodes = static_cast<std::int16_t>(r.U16());
  TServerAudioChatOptions audio;
  DecodeAudioChatOptions(options, sizeof options, audio);
  {
    std::lock_guard lock(clients->Mutex());
    c->networkId = networkId;
    c->audioChatOptions = audio;
    c->gameServerId = gameServerId;
    c->maxNodes = maxNodes;
  }
  const TPlayerCredentials cred = DecodePlayerCredentials(FLink.playerBaseKey, networkId, block);
  {
    std::lock_guard lock(clients->Mutex());
    c->DisplayName = cred.name;
    c->Country = cred.country;
    c->UserID = cred.userId;
    c->authenticated = false;  // the latest answer counts
  }
  Log(Format("Country=[%s], OS=[%s], Game=[%s]", SanitizeForLog(cred.country).c_str(),
             OsName(cred.os).c_str(), SanitizeForLog(cred.game).c_str()),
      kListener, c, 1);
  Log("Received client credentials.  Validating...", kListener, c, 1);
  const bool valid = cred.user == kPlayerUserName && cred.password == FSettings.password;
  if (!valid) {
    Log("Client authentication failed.", kListener, c, 1);
    SendBare(c, kMsgLoginRefused);
    return;
  }
  Log("Client authenticated.", kListener, c, 1);
  {
    std::lock_guard lock(clients->Mutex());
    c->authenticated = true;  // from now on its UDP registration may bind
  }
  DropDuplicateClients(c);
  TFrameWriter w(kMsgLoginAccepted, c->id);
  w.U16(FSettings.relayPort);
  w.Bytes(&c->peerAddrNet, 4);  // network order: first octet first
  w.U16(c->peerPort);
  w.CString(Base64Encode(FSettings.welcomeMessage));
  const std::size_t n = w.Finish();
  SendWhole(c, w.Data(), n);
}

void TOrvexServer::DropDuplicateClients(TOrvexServerClient* c) {
  std::lock_guard lock(clients->Mutex());
  for (int i = clients->Count() - 1; i >= 0; --i) {
    TOrvexServerClient* other = clients->At(i);
    if (other == nullptr || other == c) continue;
    if (other->UserID == c->UserID && other->networkId == c->networkId && other->relayPort != 0 &&
        other->softwareId == kPlayerClientType) {
      Log("Dropping existing client connection...", kListener, c, 1);
      DisconnectClient(other);
    }
  }
}

void TOrvexServer::ProcessPing(TOrvexServerClient* c) {
  c->lastPingMs = Now();
  if (!FSettings.hidePings)
    Log(Format("Sending PING response back to %s:%s, %s", c->peerHostText.c_str(), c->peerPortText.c_str(),
               SanitizeForLog(c->DisplayName).c_str()),
        kListener, c, 1);
  SendBare(c, kMsgPing);
}

void TOrvexServer::SendAudioChatInfo(TOrvexServerClient* c, std::uint64_t channelId,
                                     std::uint16_t voicePort) {
  if (!c->audioChatOptions.enabled) return;
  TFrameWriter w(kMsgAudioChatInfo, c->id);
  w.U64(channelId);
  w.U16(voicePort);
  const std::size_t n = w.Finish();
  SendWhole(c, w.Data(), n);
}

void TOrvexServer::Watchdog() {
  if (!clients) return;
  std::lock_guard lock(clients->Mutex());
  const std::int64_t now = Now();
  for (int i = clients->Count() - 1; i >= 0; --i) {
    TOrvexServerClient* c = clients->At(i);
    if (c == nullptr) continue;
    switch (WatchdogVerdict(c->softwareId, c->relayPort, c->dtConnectedMs, c->lastPingMs, now)) {
      case TWatchdogVerdict::wvKeep:
        break;
      case TWatchdogVerdict::wvRanOff:
        Log("Watchdog ran 'em off!", kListener, c, 3);
        DisconnectClient(c);
        break;
      case TWatchdogVerdict::wvTimedOut:
        Log("Dropping timed-out client...", kListener, c, 1);
        DisconnectClient(c);
        break;
    }
  }
}

void TOrvexServer::DisconnectClient(TOrvexServerClient* c) {
  std::string networkId;
  std::int32_t userId = 0;
  try {
    std::lock_guard lock(clients->Mutex());
    if (c->fd < 0) return;
    if (c->relayPort != 0) {
      Log(Format("Disconnect from %s:%s RelayPort(%d:%s)", c->peerHostText.c_str(), c->peerPortText.c_str(),
                 c->relayPort, RelayProtocolToString(FSettings.relayType).c_str()),
          kListener, c, 1);
      RemoveGameClient(c);
    } else {
      Log(Format("Disconnect from %s:%s", c->peerHostText.c_str(), c->peerPortText.c_str()), kListener, c, 3);
    }
    networkId = c->networkId;
    userId = c->UserID;
    clients->Remove(c);  // closes the socket and frees the player
  } catch (const std::exception& e) {
    Log(Format("[ERROR] Unhandled exception in Server.TcpClientThread.DisconnectClient(): [%s]", e.what()),
        kListener, nullptr, 3);
    return;
  }
  if (!networkId.empty() && userId != 0) WebUpdateConnectionCount(true, networkId, userId);
}

}  // namespace orvex
