#include "host/tcpclientthread.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <stdexcept>

#include "foundation/AESRoutines.h"
#include "foundation/FrennData.h"
#include "foundation/FrennUtils.h"
#include "foundation/base64.h"
#include "foundation/rsamd5.h"
#include "host/networks.h"
#include "host/orvexconsts.h"
#include "host/server.h"

namespace orvex {

namespace {

std::atomic<std::int64_t> gNextClientId{1};

// The size field of a buffer holding at least a whole header.
std::uint16_t SizeField(TFrennBuffer& message) {
  message.SetPosition(kFrameSizeFieldPos);
  return message.ReadUInt16();
}

// How many bytes the message being assembled needs: its header first, then
// what its size field says, at most the buffer's capacity.
std::uint16_t WantedBytes(TFrennBuffer& message) {
  if (message.Size() < kFrameHeaderSize) return kFrameHeaderSize;
  return std::clamp(SizeField(message), kFrameHeaderSize, kPlayerBufferSize);
}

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
                                 std::int64_t lastPingMs, std::int64_t nowMs, std::int64_t answeredMs,
                                 bool waiting) {
  const std::int64_t sinceConnect = (nowMs - connectedMs) / 1000;
  if (softwareId == 0) return sinceConnect >= 5 ? TWatchdogVerdict::wvRanOff : TWatchdogVerdict::wvKeep;
  if (relayPort == 0) {
    // Credentials waiting for their check are not the client's delay: a login has its whole time to
    // register from its answer 200, and a player answered after a wait its whole time to try again.
    if (waiting) return TWatchdogVerdict::wvKeep;
    const std::int64_t since = (nowMs - std::max(connectedMs, answeredMs)) / 1000;
    return since >= kLoginTimeMs / 1000 ? TWatchdogVerdict::wvRanOff : TWatchdogVerdict::wvKeep;
  }
  return (nowMs - lastPingMs) / 1000 >= 300 ? TWatchdogVerdict::wvTimedOut : TWatchdogVerdict::wvKeep;
}

std::int64_t WatchdogAnsweredMs(const TOrvexServerClient* client) {
  return std::max(client->authenticated ? client->loginMs : 0, client->waitAnsweredMs);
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

TFrameCheck CheckFrame(TFrennSocketBuffer& message, std::uint16_t sizeField) {
  TFrameCheck r;
  r.sizeMismatch = message.Size() != sizeField;
  r.tooShort = sizeField < kFrameMinSize;
  message.CheckCRC();
  r.crcFail = !message.CRCPassed();
  return r;
}

void BeginMessage(TFrennBuffer& buffer, std::uint16_t msgId, std::int64_t clientId) {
  buffer.Clear();
  buffer.WriteUInt16(msgId);
  buffer.WriteUInt16(0);  // the size, patched when the message is sent
  buffer.WriteInt64(clientId);
}

bool SendWholeMessage(TFrennSocketBuffer& message, TCustomIpClient* socket) {
  if (socket == nullptr || socket->Handle() < 0) {
    message.Clear();
    return false;
  }
  const int len = int{message.Size()} + 4;  // with the trailer
  const int n = message.SendNoWait(socket, true, true);
  if (n == len) return true;
  if (n > 0) ::shutdown(socket->Handle(), SHUT_RDWR);
  return false;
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
  return ParsePlayerCredentials(plain);
}

TPlayerCredentials ParsePlayerCredentials(const std::string& json) {
  // Read with the data tree's conversions: a number where text is expected reads as its digits, text
  // holding a number as that number, a number beyond the integer range clamps.
  TFrennData doc(json);
  TPlayerCredentials out;
  out.user = doc.GetStringValue("User");
  out.password = doc.GetStringValue("Password");
  out.name = doc.GetStringValue("Name");
  out.country = doc.GetStringValue("Country");
  out.game = doc.GetStringValue("Game");
  out.userId = doc.GetIntValue("UserID");
  out.os = doc.GetInt64Value("OS");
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

// ---- TTcpClientThread ----------------------------------------------------------

TTcpClientThread::TTcpClientThread(TOrvexServer* server)
    : srvObj(server),
      FWakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      FHeldLeaving(::epoll_create1(EPOLL_CLOEXEC)),
      FStrangerLines(server->FStrangerLogLimit) {}

TTcpClientThread::~TTcpClientThread() {
  Stop();
  if (FWakeFd >= 0) ::close(FWakeFd);
  if (FHeldLeaving >= 0) ::close(FHeldLeaving);
}

void TTcpClientThread::Hold(TOrvexServerClient* c, bool first) {
  c->credentialsHeld = true;
  const std::int64_t dueMs = FPasswordChecks.NextTokenMs(c->peerAddrNet, srvObj->Now());
  if (first) {
    FPaced.PushFront(c->peerAddrNet, c, dueMs);
  } else {
    c->lineSeq = ++FLineSeq;
    FPaced.Push(c->peerAddrNet, c, dueMs);
  }
  epoll_event ev{};
  ev.events = EPOLLRDHUP;
  ev.data.ptr = c;
  ::epoll_ctl(FHeldLeaving, EPOLL_CTL_ADD, c->Fd(), &ev);
}

void TTcpClientThread::WaitAgain(TOrvexServerClient* c) {
  // The whole message read is still in the read buffer: back into the client's, unread.
  TFrennSocketBuffer& m = c->recvBuffer;
  m.SetSize(0);
  m.SetPosition(0);
  m.Write(readBuffer.Buffer(), FReadBytes);
  Hold(c, true);
}

void TTcpClientThread::Unhold(TOrvexServerClient* c) {
  c->credentialsHeld = false;
  if (c->Fd() >= 0) ::epoll_ctl(FHeldLeaving, EPOLL_CTL_DEL, c->Fd(), nullptr);
}

void TTcpClientThread::DropLeavingHeld() {
  epoll_event events[64];
  const int n = ::epoll_wait(FHeldLeaving, events, 64, 0);
  for (int i = 0; i < n; ++i) {
    // Removed from the set before it is freed, so a client reported here is alive.
    auto* client = static_cast<TOrvexServerClient*>(events[i].data.ptr);
    if (client->Fd() < 0 || !client->credentialsHeld) continue;
    // Its peer has gone: its credentials are dropped unchecked and cost its address nothing.
    FStrangerLines.Begin();
    client->recvBuffer.SetSize(0);
    DisconnectClient(client);
  }
}

void TTcpClientThread::Start() {
  FThread = std::thread([this] { Execute(); });
}

void TTcpClientThread::Stop() {
  FTerminate = true;
  Wake();
  if (FThread.joinable()) FThread.join();
}

void TTcpClientThread::Wake() {
  FNoClientIdleEvent.Set();
  if (FWakeFd >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t r = ::write(FWakeFd, &one, sizeof one);
  }
}

void TTcpClientThread::Log(const std::string& msg, const TOrvexServerClient* client, int level) {
  srvObj->Log(msg, kListener, client, level);
}

void TTcpClientThread::Execute() {
  TClients& clients = *srvObj->clients;
  while (!FTerminate.load() && srvObj->ListenerActive()) {
    EnforcePreLoginBounds();
    if (clients.Count() == 0) {
      FNoClientIdleEvent.Reset();
      if (clients.Count() == 0) FNoClientIdleEvent.WaitFor(1000);
      FIdleMs += 1000;
      bool hostEmpty;
      {
        std::lock_guard lock(srvObj->FCS);  // the web registration may change the host
        hostEmpty = srvObj->FSettings.host.empty();
      }
      if (!FTerminate.load() && srvObj->ListenerActive() && hostEmpty && FIdleMs >= 86400000) {
        srvObj->WebUpdateServerHost();
        FIdleMs = 0;
      }
    } else {
      FIdleMs = 0;
      Pass();
    }
    Watchdog();
  }
}

void TTcpClientThread::EnforcePreLoginBounds() {
  const std::uint64_t accepted = srvObj->FAccepted.load(std::memory_order_acquire);
  const std::int64_t now = srvObj->Now();
  if (accepted == FBoundsAccepted && now - FBoundsCheckedMs < 1000) return;
  FBoundsAccepted = accepted;
  FBoundsCheckedMs = now;
  TClients& clients = *srvObj->clients;
  const int total = srvObj->PreLoginBound();
  for (;;) {
    int holding = 0;
    TOrvexServerClient* victim = clients.PreLoginEviction(kPreLoginPerAddress, total, now, holding);
    if (victim == nullptr) break;
    if (srvObj->LogAllowed(srvObj->FEvictionLogLimit, kListener))
      Log(Format("Too many connections before login (%d per address, %d in all): closing one of "
                 "%s, which holds %d.",
                 kPreLoginPerAddress, total, victim->peerHostText.c_str(), holding),
          nullptr, 1);
    FStrangerLines.Begin();
    DisconnectClient(victim);
  }
}

int TTcpClientThread::OtherLogins(const TOrvexServerClient* c) {
  TClients& clients = *srvObj->clients;
  std::lock_guard lock(clients.Mutex());
  return clients.LoginCount() - (c->authenticated || c->relayPort != 0 ? 1 : 0);
}

bool TTcpClientThread::RoomForLogin(TOrvexServerClient* c, int maxConnections, bool evict, int replacing) {
  TClients& clients = *srvObj->clients;
  std::lock_guard lock(clients.Mutex());
  const int others = OtherLogins(c) - replacing;
  if (others < maxConnections) return true;
  if (others > maxConnections) return false;  // a lowered maximum: no room until enough have left
  TOrvexServerClient* victim = clients.LoginEviction(c, srvObj->Now());
  if (victim == nullptr) return false;
  if (evict) {
    if (srvObj->LogAllowed(srvObj->FEvictionLogLimit, kListener))
      Log(Format("Server full: closing the oldest login not registered for %d s, of %s.",
                 static_cast<int>(kLoginRegistrationGraceMs / 1000), victim->peerHostText.c_str()),
          nullptr, 1);
    DisconnectClient(victim);
  }
  return true;
}

void TTcpClientThread::Serve(TOrvexServerClient* client, bool expired) {
  try {
    if (expired) {
      client->recvBuffer.SetSize(0);
      DisconnectClient(client);
    } else {
      ReadClientMessage(client);
    }
  } catch (const std::exception& e) {
    StrangerLog(Format("[ERROR] Unhandled exception in Server.ClientThread.Execute(): [%s]", e.what()),
                client, 3);
    DisconnectClient(client);
  } catch (...) {
    StrangerLog("[ERROR] Unhandled exception in Server.ClientThread.Execute(): [unknown]", client, 3);
    DisconnectClient(client);
  }
}

bool TTcpClientThread::CredentialsPaced(const TOrvexServerClient* c) {
  // Credentials that end the connection unread (a second login, no hello) need no check, and those whose
  // turn has come are read.
  if (c == FReleased || c->authenticated || c->softwareId != kPlayerClientType) return false;
  const std::uint8_t* b = c->recvBuffer.Buffer();
  const auto msgId = static_cast<std::uint16_t>(b[0] | b[1] << 8);
  return msgId == kMsgCredentials &&
         (FPaced.Waiting(c->peerAddrNet) || FPasswordChecks.Available(c->peerAddrNet, srvObj->Now()) == 0);
}

void TTcpClientThread::ReleaseHeldCredentials() {
  std::uint32_t address = 0;
  for (;;) {
    const std::int64_t now = srvObj->Now();
    TOrvexServerClient* client = FPaced.PopDue(now, address);
    if (client == nullptr) break;
    Unhold(client);
    FStrangerLines.Begin();
    FReleased = client;
    Serve(client, false);
    FReleased = nullptr;
    // A wrong password took the address's check; a right one cost nothing, and the next is read at once.
    FPaced.Reschedule(address, FPasswordChecks.NextTokenMs(address, srvObj->Now()));
  }
}

void TTcpClientThread::Pass() {
  TClients& clients = *srvObj->clients;
  FPollFds.clear();
  FPollClients.clear();
  const std::int64_t now = srvObj->Now();
  {
    std::lock_guard lock(clients.Mutex());
    const int count = clients.Count();
    for (int i = 0; i < count; ++i) {
      TOrvexServerClient* c = clients.At(i);
      // A client whose credentials wait for their turn is not read (what it sends meanwhile waits in the
      // socket); its peer's leaving is seen through FHeldLeaving, so it costs the poll nothing.
      if (c->Fd() < 0 || c->credentialsHeld) continue;
      c->pollIndex = static_cast<int>(FPollClients.size());
      FPollFds.push_back({c->Fd(), POLLIN, 0});
      FPollClients.push_back(c);
    }
  }
  FPollFds.push_back({FHeldLeaving, POLLIN, 0});
  FPollFds.push_back({FWakeFd, POLLIN, 0});
  const std::int64_t dueMs = FPaced.NextDueMs();
  const int timeoutMs = static_cast<int>(
      std::clamp<std::int64_t>(dueMs == TPacedCredentials::kNeverMs ? 1000 : dueMs - now, 0, 1000));
  int ready = ::poll(FPollFds.data(), FPollFds.size(), timeoutMs);
  if (FPollFds.back().revents & POLLIN) {
    std::uint64_t drain;
    while (::read(FWakeFd, &drain, sizeof drain) > 0) {
    }
    --ready;
  }
  if (FTerminate.load()) return;
  if (FPollFds[FPollFds.size() - 2].revents & POLLIN) {
    --ready;
    DropLeavingHeld();
  }
  int handled = 0;
  for (std::size_t k = FPollClients.size(); k-- > 0 && handled < ready;) {
    const short revents = FPollFds[k].revents;
    // Clients are freed only by this thread: one freed during this pass (a duplicate login, a bound) left
    // a null entry and is skipped.
    TOrvexServerClient* client = FPollClients[k];
    if (!(revents & (POLLIN | POLLHUP | POLLERR))) continue;
    ++handled;
    if (client == nullptr || client->Fd() < 0 || client->credentialsHeld) continue;
    FStrangerLines.Begin();
    bool expired = false;
    {
      std::lock_guard lock(clients.Mutex());
      expired =
          WatchdogVerdict(client->softwareId, client->relayPort, client->dtConnectedMs, 0, srvObj->Now(),
                          WatchdogAnsweredMs(client), false) == TWatchdogVerdict::wvRanOff;
    }
    Serve(client, expired);
  }
  if (FPaced.Size() > 0) ReleaseHeldCredentials();
}

void TTcpClientThread::ReadClientMessage(TOrvexServerClient* c) {
  // A message may arrive in pieces: it is assembled in the player's buffer up
  // to the buffer's size, and the checks run once it is whole (or the peer
  // ended it early).
  // The header first, then (in the same pass, when it has arrived) the rest its size field announces.
  TFrennSocketBuffer& m = c->recvBuffer;
  std::uint16_t want = WantedBytes(m);
  bool closed = false;
  for (int part = 0; part < 2 && !closed && m.Size() < want; ++part, want = WantedBytes(m)) {
    const int n = c->tcpClient->ReceiveBuf(m.Buffer() + m.Size(), want - m.Size(), MSG_DONTWAIT);
    if (n == 0) {
      closed = true;
    } else if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        if (m.Size() < kFrameHeaderSize) return;
        break;  // the header is whole: it is checked below
      }
      closed = true;
    } else {
      m.SetSize(static_cast<std::uint16_t>(m.Size() + n));
      if (m.Size() < kFrameHeaderSize) break;
    }
  }
  if (closed) {
    const int lvl = PacketErrorLevel(c);
    const int got = m.Size();
    if (got == 0 || !StrangerLineAllowed(c)) {
      // nothing to say, or said too often
    } else if (got < kFrameHeaderSize) {
      Log(Format("[ERROR] Packet size < header size, bytes read=[%d]", got), c, 2);
    } else if (got >= kFrameHeaderSize) {
      const TFrameCheck check = CheckFrame(m, SizeField(m));
      if (check.sizeMismatch) Log(Format("[ERROR] Packet size mismatch, bytes read=[%d]", got), c, lvl);
      if (check.crcFail) Log(Format("[ERROR] Packet CRC fail, bytes read=[%d]", got), c, lvl);
    }
    m.SetSize(0);
    DisconnectClient(c);
    return;
  }
  if (m.Size() < kFrameHeaderSize) return;
  if (SizeField(m) > kPlayerBufferSize) {
    // A message larger than the buffer can never be whole: a size mismatch at once, counting what has
    // arrived of it up to the buffer's size.
    if (m.Size() < kPlayerBufferSize) {
      const int n =
          c->tcpClient->ReceiveBuf(m.Buffer() + m.Size(), kPlayerBufferSize - m.Size(), MSG_DONTWAIT);
      if (n > 0) m.SetSize(static_cast<std::uint16_t>(m.Size() + n));
    }
    if (StrangerLineAllowed(c))
      Log(Format("[ERROR] Packet size mismatch, bytes read=[%d]", int{m.Size()}), c, PacketErrorLevel(c));
    m.SetSize(0);
    DisconnectClient(c);
    return;
  }
  want = WantedBytes(m);
  if (m.Size() < want) return;
  if (CredentialsPaced(c)) {
    // Whole in its buffer; read once the credentials of its address that came before have been, and its
    // address has a check.
    Hold(c);
    return;
  }

  // The message is whole: it moves to the thread's read buffer. A size field
  // below the header counts only its own bytes.
  const std::uint16_t sizeField = SizeField(m);
  const std::uint16_t bytesRead = sizeField < kFrameHeaderSize ? sizeField : want;
  TFrennSocketBuffer& r = readBuffer;
  r.SetSize(0);
  r.SetPosition(0);
  r.Write(m.Buffer(), bytesRead);
  FReadBytes = bytesRead;
  m.SetSize(0);
  const TFrameCheck check = CheckFrame(r, sizeField);
  if (!check.Accepted()) {
    const int lvl = PacketErrorLevel(c);
    if (!StrangerLineAllowed(c)) {
      DisconnectClient(c);
      return;
    }
    if (check.sizeMismatch)
      Log(Format("[ERROR] Packet size mismatch, bytes read=[%d]", int{bytesRead}), c, lvl);
    if (check.crcFail) Log(Format("[ERROR] Packet CRC fail, bytes read=[%d]", int{bytesRead}), c, lvl);
    DisconnectClient(c);
    return;
  }
  r.SetPosition(0);
  const std::uint16_t msgId = r.ReadUInt16();
  r.ReadUInt16();  // the size, checked above
  const std::int64_t clientId = r.ReadInt64();
  r.SetSize(static_cast<std::uint16_t>(bytesRead - 4));  // the fields end at the trailer
  if (!ClientIdAccepted(c->id, msgId, clientId)) {
    if (clientId != 0 && StrangerLineAllowed(c))
      Log(Format("[ERROR] Packet client id mismatch, id=[%lld]", static_cast<long long>(clientId)), c,
          PacketErrorLevel(c));
    DisconnectClient(c);
    return;
  }
  switch (msgId) {
    case kMsgCredentials:
      ProcessCredentials(c);
      break;
    case kMsgHello:
      ProcessClientType(c);
      break;
    case kMsgPing:
      ProcessPing(c);
      break;
    default:
      DisconnectClient(c);
      break;
  }
}

bool TTcpClientThread::StrangerLineAllowed(const TOrvexServerClient* client) {
  if (client != nullptr && client->authenticated) return true;
  std::uint64_t suppressed = 0;
  const bool allowed = FStrangerLines.Allow(srvObj->Now(), suppressed);
  if (suppressed > 0) srvObj->LogSuppressed(suppressed, kListener);
  return allowed;
}

void TTcpClientThread::StrangerLog(const std::string& msg, const TOrvexServerClient* client, int level) {
  if (StrangerLineAllowed(client)) Log(msg, client, level);
}

void TTcpClientThread::SendBare(TOrvexServerClient* client, std::uint16_t msgId) {
  BeginMessage(sendBuffer, msgId, client->id);
  SendWholeMessage(sendBuffer, client->tcpClient.get());
}

void TTcpClientThread::ProcessClientType(TOrvexServerClient* c) {
  StrangerLog("Client sending client type...", c, 1);
  const std::uint8_t softwareId = readBuffer.ReadUInt8();
  {
    // The relay thread counts players (under this lock) while the client thread answers hello.
    std::lock_guard lock(srvObj->clients->Mutex());
    c->softwareId = softwareId;
  }
  if (softwareId != kPlayerClientType) {
    StrangerLog("Invalid client.", c, 1);
    DisconnectClient(c);
    return;
  }
  if (!RoomForLogin(c, srvObj->MaxConnections(), false)) {
    StrangerLog("Server full", c, 1);
    SendBare(c, kMsgServerFull);
  } else {
    StrangerLog("Requesting login credentials...", c, 1);
    SendBare(c, kMsgHelloAccepted);
  }
}

void TTcpClientThread::ProcessCredentials(TOrvexServerClient* c) {
  // A connection logs in once: its client has nothing more to send after answer 200. Credentials from a
  // player already accepted would move it to another network or log it out unseen, so they end its
  // connection instead, before they change anything: the disconnect reports its leave for the network it
  // logged in to. Credentials come after the hello: from a connection that has not said it, they end it
  // like any message out of order, so no login escapes the count (LoginCount counts client type '$').
  // (Both fields are written by this thread alone, so read here without the lock.)
  if (c->authenticated || c->softwareId != kPlayerClientType) {
    DisconnectClient(c);
    return;
  }
  TFrennSocketBuffer& r = readBuffer;
  const std::string networkId = r.ReadAnsiString();
  const std::string block = r.ReadAnsiString();
  std::uint8_t options[SERVER_AUDIO_CHAT_OPTIONS_SIZE] = {};
  r.Read(options, sizeof options);
  const std::int32_t gameServerId = r.ReadInt32();
  const std::int16_t maxNodes = r.ReadInt16();
  TServerAudioChatOptions audio;
  DecodeAudioChatOptions(options, sizeof options, audio);
  TClients& clients = *srvObj->clients;
  {
    std::lock_guard lock(clients.Mutex());
    c->networkId = networkId;
    c->audioChatOptions = audio;
    c->gameServerId = gameServerId;
    c->maxNodes = maxNodes;
  }
  const TPlayerCredentials cred = DecodePlayerCredentials(srvObj->FLink.playerBaseKey, networkId, block);
  {
    std::lock_guard lock(clients.Mutex());
    c->DisplayName = cred.name;
    c->Country = cred.country;
    c->UserID = cred.userId;
    c->authenticated = false;  // the latest answer counts
  }
  const TOrvexServerSettings settings = srvObj->Settings();  // an admin update may change them meanwhile
  const bool valid = cred.user == kPlayerUserName && cred.password == settings.password;
  const std::int64_t now = srvObj->Now();
  // Each wrong password costs its address a check (its own, or that of the place it shares beyond the
  // record of addresses); one that finds none left is not answered: its credentials wait again, first of
  // their address, for the next check (a place shared with another address may have given it away).
  if (!valid && !FPasswordChecks.Take(c->peerAddrNet, now)) {
    WaitAgain(c);
    return;
  }
  // Credentials that waited for their turn are answered now: the client has its whole time from here.
  if (c == FReleased) c->waitAnsweredMs = now;
  const std::string countryLine =
      Format("Country=[%s], OS=[%s], Game=[%s]", SanitizeForLog(cred.country).c_str(),
             OsName(cred.os).c_str(), SanitizeForLog(cred.game).c_str());
  const char* const receivedLine = "Received client credentials.  Validating...";
  if (!valid) {
    StrangerLog(countryLine, c, 1);
    StrangerLog(receivedLine, c, 1);
    StrangerLog("Client authentication failed.", c, 1);
    SendBare(c, kMsgLoginRefused);
    // With no check left, the address's next credentials wait for their turn (CredentialsPaced).
    if (FPasswordChecks.Available(c->peerAddrNet, now) == 0 && srvObj->LogAllowed(FPacingLogLimit, kListener))
      Log(Format("Wrong passwords from %s: its logins wait for one check every %d s.",
                 c->peerHostText.c_str(), static_cast<int>(kPasswordRefillMs / 1000)),
          nullptr, 1);
    CountRefusal(c);
    return;
  }
  // Every login counts toward MaxConnections, whatever its user ID, also when it said hello while there
  // was room: checked and marked under one hold of the lock. A login of the same user in the same room as
  // an older login, registered or not, replaces it (CollectDuplicates) and takes its place, whether the
  // game server is full or not, but only from the older login's address or once its connection is gone:
  // nobody claiming a live player's UserID from elsewhere takes its place. The lines of a login are all
  // written; those of a refused one are a stranger's.
  enum class TOutcome { oAccepted, oClaimRefused, oFull } outcome = TOutcome::oAccepted;
  {
    std::lock_guard lock(clients.Mutex());
    if (!CollectDuplicates(c))
      outcome = TOutcome::oClaimRefused;
    else if (!RoomForLogin(c, settings.maxConnections, true, static_cast<int>(FDuplicates.size())))
      outcome = TOutcome::oFull;
    if (outcome == TOutcome::oAccepted) {
      c->authenticated = true;  // from now on its UDP registration may bind
      c->loginMs = srvObj->Now();
      Log(countryLine, c, 1);
      Log(receivedLine, c, 1);
      Log("Client authenticated.", c, 1);
      clients.CountLogin();
      DropDuplicateClients(c);
    }
    FDuplicates.clear();
  }
  if (outcome != TOutcome::oAccepted) {
    StrangerLog(countryLine, c, 1);
    StrangerLog(receivedLine, c, 1);
    StrangerLog(outcome == TOutcome::oFull
                    ? "Server full"
                    : "Login refused: its user is logged in to this room from another address.",
                c, 1);
    SendBare(c, kMsgLoginRefused);
    CountRefusal(c);
    return;
  }
  BeginMessage(sendBuffer, kMsgLoginAccepted, c->id);
  sendBuffer.WriteUInt16(settings.relayPort);
  sendBuffer.Write(&c->peerAddrNet, 4);  // network order: first octet first
  sendBuffer.WriteUInt16(c->peerPort);
  sendBuffer.WriteAnsiString(Base64Encode(settings.welcomeMessage));
  SendWholeMessage(sendBuffer, c->tcpClient.get());
}

namespace {

// `other` is an older login of the same user in the same room, registered on the relay or not: the login
// of `c` may replace it. The UserID is the client's claim, as it always was for this rule. A UserID of 0 or
// less is no account and names nobody: players without one never replace each other.
bool IsDuplicateLogin(const TOrvexServerClient* other, const TOrvexServerClient* c) {
  return other != nullptr && other != c && c->UserID > 0 && other->UserID == c->UserID &&
         other->networkId == c->networkId && (other->authenticated || other->relayPort != 0) &&
         other->softwareId == kPlayerClientType && other->id > 0 && other->Fd() >= 0;
}

// Whether the connection's peer has closed or reset it, or the transport found it dead (keep-alive
// probes or data unanswered), though the client thread has not read that yet.
bool ConnectionGone(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// The login of `c` replaces its user's login `other` (IsDuplicateLogin) only from other's IPv4 address
// (the player back from where it plays), or once other's connection is gone: closed or reset by its
// client, or found dead by the transport (host/connectionlimits.h). How long other has been silent does
// not count: a client inside the watchdog's time is alive. Anyone else claiming a live player's UserID is
// refused, full server or not.
bool MayReplaceLogin(const TOrvexServerClient* other, const TOrvexServerClient* c) {
  return other->peerAddrNet == c->peerAddrNet || ConnectionGone(other->Fd());
}

}  // namespace

bool TTcpClientThread::CollectDuplicates(const TOrvexServerClient* c) {
  TClients& clients = *srvObj->clients;
  std::lock_guard lock(clients.Mutex());
  FDuplicates.clear();
  for (int i = clients.Count() - 1; i >= 0; --i) {
    TOrvexServerClient* other = clients.At(i);
    if (!IsDuplicateLogin(other, c)) continue;
    if (!MayReplaceLogin(other, c)) {
      FDuplicates.clear();
      return false;
    }
    FDuplicates.push_back(other);
  }
  return true;
}

void TTcpClientThread::DropDuplicateClients(TOrvexServerClient* c) {
  TClients& clients = *srvObj->clients;
  std::lock_guard lock(clients.Mutex());
  for (TOrvexServerClient* other : FDuplicates) {
    Log("Dropping existing client connection...", c, 1);
    DisconnectClient(other);
  }
  FDuplicates.clear();
}

void TTcpClientThread::CountRefusal(TOrvexServerClient* c) {
  if (++c->refusals < kRefusedLoginsPerConnection) {
    c->refusedMs = srvObj->Now();
    c->lineSeq = ++FLineSeq;
    return;
  }
  StrangerLog("Too many refused logins: the connection is closed.", c, 1);
  DisconnectClient(c);
}

void TTcpClientThread::ProcessPing(TOrvexServerClient* c) {
  c->lastPingMs = srvObj->Now();
  if (!srvObj->HidePings())
    StrangerLog(Format("Sending PING response back to %s:%s, %s", c->peerHostText.c_str(),
                       c->peerPortText.c_str(), SanitizeForLog(c->DisplayName).c_str()),
                c, 1);
  SendBare(c, kMsgPing);
}

void TTcpClientThread::Watchdog() {
  TClients& clients = *srvObj->clients;
  std::lock_guard lock(clients.Mutex());
  const std::int64_t now = srvObj->Now();
  for (int i = clients.Count() - 1; i >= 0; --i) {
    TOrvexServerClient* c = clients.At(i);
    if (c == nullptr) continue;
    switch (WatchdogVerdict(c->softwareId, c->relayPort, c->dtConnectedMs, c->lastPingMs, now,
                            WatchdogAnsweredMs(c), c->credentialsHeld)) {
      case TWatchdogVerdict::wvKeep:
        break;
      case TWatchdogVerdict::wvRanOff:
        FStrangerLines.Begin();
        StrangerLog("Watchdog ran 'em off!", c, 3);
        DisconnectClient(c);
        break;
      case TWatchdogVerdict::wvTimedOut:
        Log("Dropping timed-out client...", c, 1);
        DisconnectClient(c);
        break;
    }
  }
}

void TTcpClientThread::DisconnectClient(TOrvexServerClient* c) {
  TClients& clients = *srvObj->clients;
  try {
    std::lock_guard lock(clients.Mutex());
    if (c->Fd() < 0) return;
    // A member of its room was reported there when it registered.
    const bool member = c->networkPtr != nullptr;
    if (c->relayPort != 0) {
      Log(Format("Disconnect from %s:%s RelayPort(%d:%s)", c->peerHostText.c_str(), c->peerPortText.c_str(),
                 c->relayPort, RelayProtocolToString(srvObj->RelayType()).c_str()),
          c, 1);
      srvObj->RemoveGameClient(c);
    } else {
      StrangerLog(Format("Disconnect from %s:%s", c->peerHostText.c_str(), c->peerPortText.c_str()), c, 3);
    }
    const std::string networkId = c->networkId;
    const std::int32_t userId = c->UserID;
    // A player whose node was taken was reported when it left its network.
    const bool report = c->authenticated && !c->leaveReported;
    if (c->credentialsHeld) {
      FPaced.Remove(c->peerAddrNet, c);
      Unhold(c);
    }
    if (c->pollIndex >= 0 && static_cast<std::size_t>(c->pollIndex) < FPollClients.size() &&
        FPollClients[static_cast<std::size_t>(c->pollIndex)] == c)
      FPollClients[static_cast<std::size_t>(c->pollIndex)] = nullptr;
    clients.Remove(c);  // closes the socket and frees the player
    // Queued; the web worker reads the counts when it sends it. Only a player whose login was accepted.
    if (report) srvObj->QueueLeave(networkId, userId, member);
  } catch (const std::exception& e) {
    Log(Format("[ERROR] Unhandled exception in Server.TcpClientThread.DisconnectClient(): [%s]", e.what()),
        nullptr, 3);
  }
}

}  // namespace orvex
