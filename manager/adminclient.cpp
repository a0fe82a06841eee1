#include "manager/adminclient.h"

#include <algorithm>
#include <climits>
#include <exception>
#include <set>
#include <vector>

#include "foundation/FrennBuffer.h"
#include "foundation/FrennData.h"
#include "foundation/FrennIniFile.h"
#include "foundation/FrennSockets.h"
#include "foundation/FrennUtils.h"
#include "host/clients.h"
#include "host/orvexconfig.h"
#include "host/orvexconsts.h"
#include "host/serverloadplan.h"
#include "host/serversection.h"

namespace orvex {

namespace {

constexpr const char* kDirectSaved =
    "Server configuration has been saved directly to the configuration file and will take effect once the "
    "server has been started.";
constexpr const char* kDirectSaveFailed =
    "An attempt was made to save server configuration directly to the configuration file, but it failed.";
constexpr const char* kDirectDeleteFailed =
    "An attempt was made to delete the server configuration directly from the configuration file, but it "
    "failed.";
constexpr const char* kCommunicationError = "Communication error with server!";
constexpr const char* kSectionChanged =
    "The daemon did not save or delete this server: the configuration file no longer holds its section as "
    "the daemon loaded it (game servers were added, deleted or changed there without the daemon). Reload "
    "Servers loads every server again from the configuration file.";
constexpr const char* kCannotName =
    "This server cannot be named to the daemon: it is not registered (it has no ID), and neither is another "
    "game server. Reload Servers restarts every server with the configuration file's settings.";
constexpr const char* kSavedReloadNeeded =
    "Server configuration has been saved to the configuration file. This server is not registered (it has no "
    "ID), and neither is another game server, so the daemon cannot be asked to restart it alone: the changes "
    "take effect when the servers are reloaded.";
// The beginnings and ends of the messages for a server without ID that the host may take for another.
constexpr const char* kRefusedStart =
    "This server cannot be named to the daemon: it is not registered (it has no ID), and ";
constexpr const char* kRefusedEnd = " Reload Servers loads every server again from the configuration file.";
constexpr const char* kSavedStart =
    "Server configuration has been saved to the configuration file. This server is not registered (it has no "
    "ID), and ";
constexpr const char* kSavedEnd =
    " So the daemon was not asked to apply it: the changes take effect when the servers are reloaded.";
constexpr const char* kDeletedStart =
    "Server deleted from the configuration file. It is not registered (it has no ID), and ";
constexpr const char* kDeletedEnd =
    " So the daemon was not asked to stop it: it may keep running until the servers are reloaded.";
constexpr const char* kDeletedReloadNeeded =
    "Server deleted from the configuration file. It is not registered (it has no ID), and neither is another "
    "game server, so the daemon cannot be asked to stop it alone: it keeps running until the servers are "
    "reloaded.";

// The player protocol's hello and the game server's answers to it (accepted, or full).
constexpr uint16_t kPlayerHello = 104;
constexpr uint16_t kPlayerHelloAccepted = 100;
constexpr uint16_t kPlayerServerFull = 300;

constexpr const char* kNumServers = "NumServers";
// The members of a server object that name its section (TServerSectionMark; see the header).
constexpr const char* kSectionName = "SectionName";
constexpr const char* kSectionTCPPort = "SectionTCPPort";
constexpr const char* kSectionRelayPort = "SectionRelayPort";

std::string Clean(const std::string& text) { return StripControlChars(text); }

}  // namespace

TOrvexAdminClient::TOrvexAdminClient(const std::string& confFilename)
    : TFrennTcpCli(2, false), FConfigFilename(confFilename), FConf(OpenIniFile(confFilename)) {
  int port = FConf->ReadInteger(SECTION_ORVEX_SERVER, "AdminPort", DEFAULT_ADMIN_PORT);
  if (port < 1 || port > 65535) port = DEFAULT_ADMIN_PORT;
  FPingPort = FConf->ReadInteger(SECTION_ORVEX_SERVER, "PingPort", DEFAULT_PING_PORT);
  if (FPingPort < 1 || FPingPort > 65535) FPingPort = DEFAULT_PING_PORT;
  FPassword = ReadLocalAdminPassword(*FConf, [] { return NewGUIDString(false); });
  std::string address = ReadLocalAddress(*FConf);
  if (!IsValidIPv4Address(address)) address = "127.0.0.1";
  SetHost(address);
  SetPort(static_cast<uint16_t>(port));
  SetConnectTimeout(kConnectTimeoutMs);
  SetOnRead([this](TFrennTcpCli&, TTcpClient*, TFrennSocketBuffer& readBuffer, bool&) { ReadReply(readBuffer); });
}

TOrvexAdminClient::~TOrvexAdminClient() {
  Disconnect();
  FConf.reset();
}

void TOrvexAdminClient::SetReplyTimeouts(int replyTimeoutMs, int reloadTimeoutMs) {
  FReplyTimeoutMs = replyTimeoutMs;
  FReloadTimeoutMs = reloadTimeoutMs;
}

std::string TOrvexAdminClient::HostPort() const { return Host() + ":" + std::to_string(Port()); }

void TOrvexAdminClient::SetNotReached() {
  FLastError = "Could not connect to the server at [" + HostPort() + "].  Make sure it is running.";
}

void TOrvexAdminClient::SetNoReply() { FLastError = "The server at [" + HostPort() + "] did not reply in time."; }

void TOrvexAdminClient::BeginBudget(int budgetMs) {
  FBudgetActive = true;
  FBudgetEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(budgetMs);
  FBudgetFailed = TRequestResult::rrReply;
}

void TOrvexAdminClient::EndBudget() {
  FBudgetActive = false;
  SetConnectTimeout(kConnectTimeoutMs);
}

int TOrvexAdminClient::BudgetLeftMs() const {
  if (!FBudgetActive) return INT_MAX;
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(FBudgetEnd - std::chrono::steady_clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

bool TOrvexAdminClient::CanNameServer(TFrennData& server) {
  server.SetBoolValue("ReloadNeeded", false);
  if (!TrimText(server.GetStringValue("ID")).empty()) return true;
  TRequestResult res = TRequestResult::rrNotConnected;
  TStatusReply status;
  const TNaming naming = NameWithoutId(server, res, status);
  if (naming == TNaming::nmNamed) return true;
  RefuseNaming(server, naming);
  return false;
}

TOrvexAdminClient::TNaming TOrvexAdminClient::NameWithoutId(TFrennData& server, TRequestResult& res,
                                                            TStatusReply& status) {
  res = TRequestResult::rrNotConnected;
  status = TStatusReply{};
  const int index = server.GetIntValue("Index");
  int sectionMax = 0;
  int loadMax = 0;
  int loadMaxWithoutKit = 0;
  bool serversChanged = false;
  try {
    // A copy of its own: FConf keeps what the operator's menu read, which the next write is judged against.
    const TFrennIniFile conf(FConfigFilename);
    const int count = conf.ReadInteger(SECTION_ORVEX_SERVER, kNumServers, 0);
    int withoutId = 0;
    int which = 0;
    for (int k = 1; k <= count; ++k) {
      const std::string section = ServerSectionName(k);
      if (!conf.SectionExists(section) || !TrimText(conf.ReadString(section, "ID", "")).empty()) continue;
      ++withoutId;
      which = k;
    }
    if (withoutId != 1 || which != index) return TNaming::nmOtherUnregistered;
    sectionMax = conf.ReadInteger(ServerSectionName(index), "MaxConnections", 0);
    // Whether the daemon's voice kit started is not told over the admin port, and it changes the limits
    // of the load when the file enables audio chat: either plan may be the one the daemon ran.
    const std::vector<int> plan = PlanServerLoad(conf, true);
    const std::vector<int> planWithoutKit = PlanServerLoad(conf, false);
    if (index < static_cast<int>(plan.size())) {
      loadMax = plan[static_cast<size_t>(index)];
      loadMaxWithoutKit = planWithoutKit[static_cast<size_t>(index)];
    }
    serversChanged = conf.ReadBool(SECTION_ORVEX_SERVER, KEY_SERVERS_CHANGED, false);
  } catch (...) {
    return TNaming::nmOtherUnregistered;
  }
  if (serversChanged) return TNaming::nmServersChanged;
  res = AskStatus("", status);
  if (res == TRequestResult::rrNoReply) return TNaming::nmNoReply;
  // Not reached, or no server without ID at the host: no other server can be taken for this one.
  if (res != TRequestResult::rrReply || status.code != ADMIN_SERVER_STATUS) return TNaming::nmNamed;
  // The host runs the section at what its load left of the section's maximum, or at the section's own
  // maximum once a start re-read it.
  const bool pending = FPendingIndex == index && status.maxConnections == FPendingMaxConnections;
  const auto planned = [&status](int max) { return max > 0 && status.maxConnections == max; };
  if (planned(loadMax) || planned(loadMaxWithoutKit) || status.maxConnections == sectionMax || pending)
    return TNaming::nmNamed;
  FHostMaxConnections = status.maxConnections;
  FSectionMaxConnections = sectionMax;
  FLoadMaxConnections = loadMax;
  FLoadMaxConnectionsWithoutKit = loadMaxWithoutKit;
  return TNaming::nmSettingsDiffer;
}

std::string TOrvexAdminClient::NamingReason(TNaming naming) const {
  if (naming == TNaming::nmServersChanged)
    return "game servers were added or deleted in the configuration file since the daemon loaded its "
           "servers, so the daemon's first server without an ID, which it would take for this one, may be "
           "another server.";
  // A section that the host's connection limits lower is described as a load takes it.
  std::string section = Format("this server's section has %d", FSectionMaxConnections);
  std::vector<int> limited;  // what the load makes of it with and without the voice kit, where that differs
  for (int max : {FLoadMaxConnections, FLoadMaxConnectionsWithoutKit})
    if (max > 0 && max != FSectionMaxConnections && std::find(limited.begin(), limited.end(), max) == limited.end())
      limited.push_back(max);
  if (limited.size() == 1)
    section += Format(" (%d within the daemon's total connection limit)", limited[0]);
  else if (limited.size() == 2)
    section += Format(" (%d or %d within the daemon's connection limits, as its voice kit runs or not)", limited[0],
                      limited[1]);
  return Format(
      "the daemon's first server without an ID, which it would take for this one, has Max Connections %d "
      "where %s, so it may be another server.",
      FHostMaxConnections, section.c_str());
}

void TOrvexAdminClient::RefuseNaming(TFrennData& server, TNaming naming) {
  switch (naming) {
    case TNaming::nmNamed:
      return;
    case TNaming::nmNoReply:
      SetNoReply();
      return;
    case TNaming::nmOtherUnregistered:
      FLastError = kCannotName;
      return;
    case TNaming::nmServersChanged:
    case TNaming::nmSettingsDiffer:
      FLastError = kRefusedStart + NamingReason(naming) + kRefusedEnd;
      server.SetBoolValue("ReloadNeeded", true);
      return;
  }
}

void TOrvexAdminClient::MarkReloadNeeded(TFrennData& server) {
  const std::string kept = FLastError;  // the caller's result, which this question does not change
  const TRequestResult res = Exchange(ADMIN_GET_SERVER_STATUS, "", nullptr, FReplyTimeoutMs, false);
  FLastError = kept;
  const bool mayRun = res == TRequestResult::rrNoReply || res == TRequestResult::rrFailed ||
                      (res == TRequestResult::rrReply && FResponseCode == ADMIN_SERVER_STATUS);
  server.SetBoolValue("ReloadNeeded", mayRun);
}

int TOrvexAdminClient::ProbeGameServer(int tcpPort) {
  if (tcpPort < 1 || tcpPort > 65535) return 0;
  if (BudgetLeftMs() <= 0) return -1;
  TFrennTcpCli probe(2, false);
  probe.SetHost(Host());
  probe.SetPort(static_cast<uint16_t>(tcpPort));
  probe.SetConnectTimeout(static_cast<uint32_t>(std::min<int>(kConnectTimeoutMs, BudgetLeftMs())));
  if (!probe.Connect()) return 0;
  TFrennSocketBuffer& hello = probe.Buffer();
  hello.Clear();
  hello.WriteUInt16(kPlayerHello);
  hello.WriteUInt16(0);  // size: patched by the send
  hello.WriteInt64(0);   // clientId
  hello.WriteUInt8(kPlayerClientType);
  hello.Send(true, true, 0);
  uint16_t code = 0;
  const bool replied = probe.WaitForResponse(
      std::max(1, std::min(FReplyTimeoutMs, BudgetLeftMs())),
      [&code](TFrennTcpCli& cli, TTcpClient*, TFrennSocketBuffer& reply, bool&) {
        if (reply.ReadFromSocket(cli.ClientSocket(), -1, true) >= 12) code = reply.ReadUInt16();
      },
      true);
  probe.Disconnect();
  if (!replied) return -1;
  return code == kPlayerHelloAccepted || code == kPlayerServerFull ? 1 : 0;
}

bool TOrvexAdminClient::Answered(TRequestResult res) {
  if (res == TRequestResult::rrNotConnected) SetNotReached();
  if (res == TRequestResult::rrNoReply) SetNoReply();
  return res == TRequestResult::rrReply;
}

bool TOrvexAdminClient::Ask(uint16_t code, const std::string& id, int waitMs) {
  return Answered(Exchange(code, id, nullptr, waitMs, false)) && DecodeReply();
}

TOrvexAdminClient::TRequestResult TOrvexAdminClient::AskStatus(const std::string& id, TStatusReply& status) {
  status = TStatusReply{};
  const TRequestResult res = Exchange(ADMIN_GET_SERVER_STATUS, id, nullptr, FReplyTimeoutMs, true);
  if (res != TRequestResult::rrReply) return res;
  status.code = FResponseCode;
  if (FResponseCode == ADMIN_SERVER_STATUS) {
    TFrennSocketBuffer& reply = ReadBuffer();
    status.online = reply.ReadBool();
    status.maxConnections = reply.ReadUInt16();
    status.numConnections = reply.ReadUInt16();
    status.numGameRooms = reply.ReadUInt16();
  }
  Disconnect();
  return res;
}

// ---- configuration operations ----

std::unique_ptr<TFrennData> TOrvexAdminClient::GetOrvexCredentials() {
  FConf->Reload();
  auto result = std::make_unique<TFrennData>();
  result->SetStringValue("Username", FConf->ReadString(SECTION_LOGIN, "Username", ""));
  result->SetStringValue("Password", FConf->ReadString(SECTION_LOGIN, "Password", ""));
  result->SetBoolValue("RestrictToIP", FConf->ReadBool(SECTION_LOGIN, "RestrictToIP", false));
  return result;
}

bool TOrvexAdminClient::ChangeConf(const std::function<bool()>& change) {
  FWriteError.clear();
  try {
    // Under the file's lock, from the file as it is: the daemon and other Managers write it too.
    return FConf->Edit([&change](TFrennIniFile&) { return change(); });
  } catch (const std::exception& e) {
    FLastError = e.what();
    FWriteError = e.what();
  } catch (...) {
  }
  return false;
}

bool TOrvexAdminClient::UpdateOrvexCredentials(TFrennData& creds) {
  return ChangeConf([&] {
    FConf->WriteString(SECTION_LOGIN, "Username", Clean(creds.GetStringValue("Username")));
    FConf->WriteString(SECTION_LOGIN, "Password", Clean(creds.GetStringValue("Password")));
    FConf->WriteBool(SECTION_LOGIN, "RestrictToIP", creds.GetBoolValue("RestrictToIP"));
    return true;
  });
}

std::unique_ptr<TFrennData> TOrvexAdminClient::GetAudioChatSettings() {
  FConf->Reload();
  auto result = std::make_unique<TFrennData>();
  result->SetBoolValue("Enabled", FConf->ReadBool(SECTION_AUDIO_CHAT, "Enabled", true));
  result->SetIntValue("Port", FConf->ReadInteger(SECTION_AUDIO_CHAT, "Port", DEFAULT_AUDIO_CHAT_PORT));
  return result;
}

bool TOrvexAdminClient::UpdateAudioChatSettings(TFrennData& settings) {
  return ChangeConf([&] {
    FConf->WriteBool(SECTION_AUDIO_CHAT, "Enabled", settings.GetBoolValue("Enabled"));
    FConf->WriteInteger(SECTION_AUDIO_CHAT, "Port", settings.GetIntValue("Port"));
    return true;
  });
}

std::unique_ptr<TFrennData> TOrvexAdminClient::GetRemoteAdminServerSettings() {
  FConf->Reload();
  auto result = std::make_unique<TFrennData>();
  result->SetIntValue("Port", FConf->ReadInteger(SECTION_ORVEX_SERVER, "AdminPort", DEFAULT_ADMIN_PORT));
  result->SetStringValue("Password", FConf->ReadString(SECTION_ORVEX_SERVER, "Password", ""));
  return result;
}

bool TOrvexAdminClient::UpdateRemoteAdminServerSettings(TFrennData& settings) {
  return ChangeConf([&] {
    FConf->WriteString(SECTION_ORVEX_SERVER, "Password", Clean(settings.GetStringValue("Password")));
    FConf->WriteInteger(SECTION_ORVEX_SERVER, "AdminPort", settings.GetIntValue("Port"));
    return true;
  });
}

std::unique_ptr<TFrennData> TOrvexAdminClient::GetLogSettings() {
  FConf->Reload();
  auto result = std::make_unique<TFrennData>();
  result->SetStringValue("LogPath", FConf->ReadString(SECTION_ORVEX_SERVER, "LogPath", ""));
  result->SetIntValue("LogLevel", FConf->ReadInteger(SECTION_ORVEX_SERVER, "LogLevel", DEFAULT_LOG_LEVEL));
  return result;
}

bool TOrvexAdminClient::UpdateLogSettings(TFrennData& settings) {
  FLastError.clear();
  const std::string path = Clean(settings.GetStringValue("LogPath"));
  const int level = settings.GetIntValue("LogLevel");
  const bool stored = ChangeConf([&] {
    FConf->WriteString(SECTION_ORVEX_SERVER, "LogPath", path);
    FConf->WriteInteger(SECTION_ORVEX_SERVER, "LogLevel", level);
    return true;
  });
  if (!stored) return false;
  const TRequestResult res = Exchange(
      ADMIN_UPDATE_LOG_SETTINGS, "",
      [&](TFrennSocketBuffer& buffer) {
        buffer.WriteAnsiString(path);
        buffer.WriteInt8(static_cast<int8_t>(level));
      },
      FReplyTimeoutMs, false);
  if (res == TRequestResult::rrFailed) return false;
  // The file is stored: a host that is not running reads it at its next start.
  if (res != TRequestResult::rrReply) return true;
  return DecodeReply();
}

std::unique_ptr<TFrennData> TOrvexAdminClient::GetServerIDs() {
  FConf->Reload();
  auto result = std::make_unique<TFrennData>();
  result->Add(true);
  const int count = FConf->ReadInteger(SECTION_ORVEX_SERVER, kNumServers, 0);
  for (int i = 1; i <= count; ++i) {
    const std::string section = ServerSectionName(i);
    TFrennData* entry = result->Add();
    entry->SetIntValue("Index", i);
    entry->SetStringValue("ID", TrimText(FConf->ReadString(section, "ID", "")));
    entry->SetStringValue("Name", TrimText(FConf->ReadString(section, "Name", "")));
    entry->SetIntValue("TCPPort", FConf->ReadInteger(section, "TCPPort", 0));
  }
  return result;
}

std::unique_ptr<TFrennData> TOrvexAdminClient::GetServer(int index) {
  FConf->Reload();
  const std::string section = ServerSectionName(index);
  if (!FConf->SectionExists(section)) return nullptr;
  auto server = std::make_unique<TFrennData>();
  server->SetIntValue("Index", index);
  server->SetStringValue("ID", TrimText(FConf->ReadString(section, "ID", "")));
  server->SetStringValue("Name", TrimText(FConf->ReadString(section, "Name", "")));
  server->SetStringValue("Host", TrimText(FConf->ReadString(section, "Host", "")));
  server->SetIntValue("RelayType", RELAY_TYPE_IPX);
  server->SetIntValue("TCPPort", FConf->ReadInteger(section, "TCPPort", 0));
  server->SetIntValue("RelayPort", FConf->ReadInteger(section, "RelayPort", 0));
  server->SetIntValue("MaxConnections", FConf->ReadInteger(section, "MaxConnections", 0));
  server->SetStringValue("Password", TrimText(FConf->ReadString(section, "Password", "")));
  server->SetBoolValue("NoPlayerRooms", FConf->ReadBool(section, "NoPlayerRooms", false));
  server->SetBoolValue("FriendPrivateAccess", FConf->ReadBool(section, "FriendPrivateAccess", false));
  server->SetBoolValue("FriendRooms", FConf->ReadBool(section, "FriendRooms", false));
  server->SetStringValue("WelcomeMessage", TrimText(FConf->ReadString(section, "WelcomeMessage", "")));
  server->SetBoolValue("AudioChat", FConf->ReadBool(section, "AudioChat", true));
  server->SetIntValue("MaxCodec", FConf->ReadInteger(section, "MaxCodec", 0));
  server->SetIntValue("MaxCodecQuality", FConf->ReadInteger(section, "MaxCodecQuality", 0));
  server->SetBoolValue("HidePings", FConf->ReadBool(section, "HidePings", true));
  SetSectionMark(*server);
  return server;
}

// ---- requests ----

void TOrvexAdminClient::WriteRequestHeader(uint16_t code, const std::string& id) {
  TFrennSocketBuffer& buffer = Buffer();
  buffer.Clear();
  buffer.WriteUInt16(code);
  buffer.WriteUInt16(0);  // size: patched by the send
  buffer.WriteInt64(0);   // clientId
  buffer.WriteAnsiString(FPassword);
  buffer.WriteAnsiString(id);
}

void TOrvexAdminClient::WriteServerRequestHeader(TFrennData& server, uint16_t code) {
  WriteRequestHeader(code, server.GetStringValue("ID"));
}

void TOrvexAdminClient::WriteServerSettings(TFrennSocketBuffer& buffer, TFrennData& server) {
  buffer.WriteAnsiString(server.GetStringValue("Name"));
  buffer.WriteAnsiString(server.GetStringValue("Host"));
  buffer.WriteAnsiString(server.GetStringValue("Password"));
  buffer.WriteUInt16(static_cast<uint16_t>(server.GetIntValue("TCPPort")));
  buffer.WriteUInt16(static_cast<uint16_t>(server.GetIntValue("RelayPort")));
  buffer.WriteInt8(static_cast<int8_t>(server.GetIntValue("RelayType")));
  buffer.WriteUInt16(static_cast<uint16_t>(server.GetIntValue("MaxConnections")));
  buffer.WriteBool(server.GetBoolValue("NoPlayerRooms"));
  buffer.WriteBool(server.GetBoolValue("FriendRooms"));
  buffer.WriteBool(server.GetBoolValue("FriendPrivateAccess"));
  buffer.WriteBool(server.GetBoolValue("HidePings"));
  buffer.WriteAnsiString(server.GetStringValue("WelcomeMessage"));
  buffer.WriteBool(server.GetBoolValue("AudioChat"));
  buffer.WriteUInt8(static_cast<uint8_t>(server.GetIntValue("MaxCodec")));
  buffer.WriteUInt8(static_cast<uint8_t>(server.GetIntValue("MaxCodecQuality")));
}

TOrvexAdminClient::TRequestResult TOrvexAdminClient::Exchange(uint16_t code, const std::string& id,
                                                              const TFieldWriter& writeFields, int waitMs,
                                                              bool keepReply) {
  try {
    return Request(code, id, writeFields, waitMs, keepReply);
  } catch (const std::exception& e) {
    Disconnect();
    FLastError = e.what();
    return TRequestResult::rrFailed;
  }
}

TOrvexAdminClient::TRequestResult TOrvexAdminClient::Request(uint16_t code, const std::string& id,
                                                             const TFieldWriter& writeFields, int waitMs,
                                                             bool keepReply) {
  FResponseCode = 0;
  FServerID.clear();
  FMaxClients = 0;
  if (FBudgetActive) {
    if (FBudgetFailed != TRequestResult::rrReply) return FBudgetFailed;
    if (BudgetLeftMs() <= 0) return FBudgetFailed = TRequestResult::rrNoReply;
    SetConnectTimeout(static_cast<uint32_t>(std::min<int>(kConnectTimeoutMs, BudgetLeftMs())));
  }
  if (!Connect()) {
    if (FBudgetActive) FBudgetFailed = TRequestResult::rrNotConnected;
    return TRequestResult::rrNotConnected;
  }
  if (FBudgetActive) waitMs = std::max(1, std::min(waitMs, BudgetLeftMs()));
  WriteRequestHeader(code, id);
  if (writeFields) writeFields(Buffer());
  if (Buffer().Overflowed()) {
    // Sending what fits would be a different request.
    Disconnect();
    throw std::runtime_error("The request is too large to be sent to the server.");
  }
  Buffer().Send(true, true, 0);
  const bool replied = WaitForResponse(waitMs, nullptr, !keepReply);
  if (!replied || !keepReply) Disconnect();
  if (!replied && FBudgetActive) FBudgetFailed = TRequestResult::rrNoReply;
  return replied ? TRequestResult::rrReply : TRequestResult::rrNoReply;
}

void TOrvexAdminClient::ReadReply(TFrennSocketBuffer& readBuffer) {
  if (readBuffer.ReadFromSocket(ClientSocket(), -1, true) < 1) return;
  const uint16_t msgId = readBuffer.ReadUInt16();
  readBuffer.ReadUInt16();  // size
  readBuffer.ReadInt64();   // clientId
  FResponseCode = msgId;
  FServerID = readBuffer.ReadAnsiString();
  if (FResponseCode == ADMIN_MAX_CONNECTIONS_EXCEEDED || FResponseCode == ADMIN_AUDIO_CHAT_MAX_EXCEEDED)
    FMaxClients = readBuffer.ReadUInt16();
}

bool TOrvexAdminClient::DecodeReply() {
  FLastError.clear();
  switch (FResponseCode) {
    case 256:
    case ADMIN_SERVER_STOPPED:
    case ADMIN_SERVER_STARTED:
    case ADMIN_SERVER_DELETED:
    case ADMIN_SERVER_UPDATED:
    case ADMIN_SERVER_ADDED:
    case ADMIN_SERVER_STATUS:
    case ADMIN_SERVERS_RELOADED:
    case ADMIN_LOG_SETTINGS_UPDATED:
      return true;
    case ADMIN_SERVER_NOT_STARTED:
      FLastError =
          "Server not added as it failed to start.\\nMake sure ports are not in use by another process.";
      return false;
    case ADMIN_SERVER_NOT_FOUND:
      FLastError = "Server not found.";
      return false;
    case ADMIN_AUTH_FAILED:
      FLastError = "Authentication failed!";
      return false;
    case ADMIN_MAX_CONNECTIONS_EXCEEDED:
      FLastError = Format("Max connections exceeds server maximum (%d).", FMaxClients);
      return false;
    case ADMIN_MAX_CONNECTIONS_TOO_LOW:
      FLastError = "Max connections must be set to at least 2.";
      return false;
    case ADMIN_TCP_PORT_IN_USE:
      FLastError = "TCP Port is in use by another server.";
      return false;
    case ADMIN_RELAY_PORT_IN_USE:
      FLastError = "Relay port is in use by another server.";
      return false;
    case ADMIN_AUDIO_CHAT_MAX_EXCEEDED:
      FLastError = Format("Max connections exceeds server audio chat maximum (%d).", FMaxClients);
      return false;
    case ADMIN_SERVER_SECTION_CHANGED:
      FLastError = kSectionChanged;
      return false;
    case ADMIN_UNHANDLED_EXCEPTION:
      FLastError = "Unhandled exception occurred!";
      return false;
    default:
      FLastError = kCommunicationError;
      return false;
  }
}

bool TOrvexAdminClient::DirectUpdateResult(bool written, bool& flag, TFrennData& server, const char* flagName) {
  FLastError = written ? kDirectSaved : kDirectSaveFailed;
  if (!written && !FWriteError.empty()) FLastError += "  " + FWriteError;  // why, e.g. the lock was held
  flag = written;
  if (written) server.SetBoolValue(flagName, true);
  return written;
}

bool TOrvexAdminClient::UpdateServer(TFrennData& server) {
  FResponseCode = 0;
  FLastError.clear();
  server.SetBoolValue("Updated", false);
  server.SetBoolValue("ReloadNeeded", false);
  bool flag = false;
  const std::string id = server.GetStringValue("ID");
  int hostMax = -1;  // for a server without ID: what the host holds for it now
  if (id.empty()) {
    TRequestResult res = TRequestResult::rrNotConnected;
    TStatusReply status;
    const TNaming naming = NameWithoutId(server, res, status);
    if (naming == TNaming::nmNoReply) {
      SetNoReply();
      return false;
    }
    // A server that cannot be named to the host goes to the file; the host may have to reload to use it.
    if (naming != TNaming::nmNamed) {
      if (!DirectUpdateResult(UpdateServerInFile(server), flag, server, "Updated")) return false;
      if (naming == TNaming::nmOtherUnregistered) {
        MarkReloadNeeded(server);
        if (server.GetBoolValue("ReloadNeeded")) FLastError = kSavedReloadNeeded;
      } else {
        server.SetBoolValue("ReloadNeeded", true);
        FLastError = kSavedStart + NamingReason(naming) + kSavedEnd;
      }
      return true;
    }
    if (status.code == ADMIN_SERVER_STATUS) hostMax = status.maxConnections;
  }
  const TRequestResult res = Exchange(
      ADMIN_UPDATE_SERVER, id, [&](TFrennSocketBuffer& buffer) { WriteServerSettings(buffer, server); },
      FReplyTimeoutMs, false);
  if (res == TRequestResult::rrFailed) return false;
  if (res == TRequestResult::rrNotConnected)
    return DirectUpdateResult(UpdateServerInFile(server), flag, server, "Updated");
  if (res == TRequestResult::rrNoReply) {
    SetNoReply();
    return false;
  }
  const bool ok = DecodeReply();
  // A server without ID that the host does not run takes the file's settings when it starts.
  const bool notRunning = id.empty() && FResponseCode == ADMIN_SERVER_NOT_FOUND;
  if (!ok && (FLastError == kCommunicationError || notRunning))
    return DirectUpdateResult(UpdateServerInFile(server), flag, server, "Updated");
  if (FResponseCode == ADMIN_SERVER_SECTION_CHANGED) server.SetBoolValue("ReloadNeeded", true);
  if (FResponseCode == ADMIN_SERVER_UPDATED) SetSectionMark(server);  // the host wrote its section
  // The host keeps the server's running settings until it restarts it.
  if (ok && hostMax >= 0) {
    FPendingIndex = server.GetIntValue("Index");
    FPendingMaxConnections = hostMax;
  }
  server.SetBoolValue("Updated", true);
  return ok;
}

bool TOrvexAdminClient::AddServer(TFrennData& server) {
  FResponseCode = 0;
  FLastError.clear();
  bool flag = false;
  const TRequestResult res = Exchange(
      ADMIN_ADD_SERVER, "", [&](TFrennSocketBuffer& buffer) { WriteServerSettings(buffer, server); },
      FReplyTimeoutMs, true);
  if (res == TRequestResult::rrFailed) return false;
  if (res == TRequestResult::rrNotConnected)
    return DirectUpdateResult(AddServerToFile(server), flag, server, "Added");
  if (res == TRequestResult::rrNoReply) {
    SetNoReply();
    return false;
  }
  const bool ok = DecodeReply();
  if (!ok && FLastError == kCommunicationError) {
    Disconnect();
    // The host runs, but did not add the server: its list and the file's differ until a reload.
    return DirectUpdateResult(AddServerToFile(server), flag, server, "Added");
  }
  if (FResponseCode == ADMIN_SERVER_ADDED) {
    server.SetStringValue("ID", FServerID);
    server.SetIntValue("Index", ReadBuffer().ReadUInt16());
    SetSectionMark(server);
  }
  server.SetBoolValue("Added", true);
  Disconnect();
  return ok;
}

namespace {

void SetRunState(TFrennData& server, bool online) {
  server.SetBoolValue("Online", online);
  server.SetIntValue("NumConnections", 0);
  server.SetIntValue("NumGameRooms", 0);
}

}  // namespace

bool TOrvexAdminClient::StopServer(TFrennData& server) { return RunStateRequest(server, ADMIN_STOP_SERVER, false); }

bool TOrvexAdminClient::StartServer(TFrennData& server) { return RunStateRequest(server, ADMIN_START_SERVER, true); }

bool TOrvexAdminClient::RunStateRequest(TFrennData& server, uint16_t code, bool online) {
  FResponseCode = 0;
  FLastError.clear();
  if (!CanNameServer(server)) return false;
  if (!Ask(code, server.GetStringValue("ID"), FReplyTimeoutMs)) return false;
  SetRunState(server, online);
  return true;
}

bool TOrvexAdminClient::DeleteServer(TFrennData& server) {
  FResponseCode = 0;
  FLastError.clear();
  server.SetBoolValue("ReloadNeeded", false);
  const std::string id = server.GetStringValue("ID");
  // Sections move down behind a deleted one (below, on every success): a pending value no longer belongs
  // to its number.
  if (id.empty()) {
    TRequestResult res = TRequestResult::rrNotConnected;
    TStatusReply status;
    const TNaming naming = NameWithoutId(server, res, status);
    if (naming == TNaming::nmNoReply) {
      SetNoReply();
      return false;
    }
    if (naming == TNaming::nmNamed) {
      // The host deletes the server it runs; one it does not run (not reached, or not found) is only in
      // the file.
      res = Exchange(ADMIN_DELETE_SERVER, "", nullptr, FReplyTimeoutMs, false);
      if (res == TRequestResult::rrFailed) return false;
      if (res == TRequestResult::rrNoReply) {
        SetNoReply();
        return false;
      }
      if (res == TRequestResult::rrReply) {
        const bool ok = DecodeReply();
        if (FResponseCode != ADMIN_SERVER_NOT_FOUND) {
          if (ok) FPendingIndex = 0;
          if (FResponseCode == ADMIN_SERVER_SECTION_CHANGED) server.SetBoolValue("ReloadNeeded", true);
          return ok;
        }
        FLastError.clear();
      }
    }
    if (!DeleteServerFromFile(server)) {
      FLastError = kDirectDeleteFailed;
      if (!FWriteError.empty()) FLastError += "  " + FWriteError;
      return false;
    }
    FPendingIndex = 0;
    if (naming == TNaming::nmOtherUnregistered) {
      MarkReloadNeeded(server);
      if (server.GetBoolValue("ReloadNeeded")) FLastError = kDeletedReloadNeeded;
    } else if (naming != TNaming::nmNamed) {
      server.SetBoolValue("ReloadNeeded", true);
      FLastError = kDeletedStart + NamingReason(naming) + kDeletedEnd;
    }
    return true;
  }
  if (!Ask(ADMIN_DELETE_SERVER, id, FReplyTimeoutMs)) {
    if (FResponseCode == ADMIN_SERVER_SECTION_CHANGED) server.SetBoolValue("ReloadNeeded", true);
    return false;
  }
  FPendingIndex = 0;
  return true;
}

bool TOrvexAdminClient::GetServerStatus(TFrennData& server) {
  FResponseCode = 0;
  FLastError.clear();
  server.SetBoolValue("StatusUnknown", false);
  server.SetBoolValue("NotNamed", false);
  server.SetBoolValue("ReloadNeeded", false);
  const std::string id = server.GetStringValue("ID");
  TRequestResult res = TRequestResult::rrNotConnected;
  TStatusReply status;
  if (TrimText(id).empty()) {
    // The question whether the host's first server without ID is this one is its status request too.
    const TNaming naming = NameWithoutId(server, res, status);
    if (naming != TNaming::nmNamed && naming != TNaming::nmNoReply) {
      RefuseNaming(server, naming);
      server.SetBoolValue("NotNamed", true);
      server.SetBoolValue("StatusUnknown", true);
      return false;
    }
  } else {
    res = AskStatus(id, status);
  }
  if (res == TRequestResult::rrNoReply) server.SetBoolValue("StatusUnknown", true);
  if (!Answered(res)) return false;
  const bool ok = DecodeReply();
  if (status.code == ADMIN_SERVER_STATUS) {
    server.SetBoolValue("Online", status.online);
    server.SetIntValue("MaxConnections", status.maxConnections);
    server.SetIntValue("NumConnections", status.numConnections);
    server.SetIntValue("NumGameRooms", status.numGameRooms);
  } else {
    SetRunState(server, false);
  }
  return ok;
}

bool TOrvexAdminClient::ReloadServers() {
  FResponseCode = 0;
  FLastError.clear();
  if (!Ask(ADMIN_RELOAD_SERVERS, "", FReloadTimeoutMs)) return false;
  // The host loaded every server from the file again (its load removed the file's mark of changed
  // servers): its list and its settings are the file's.
  FPendingIndex = 0;
  return true;
}

bool TOrvexAdminClient::PingServer(const std::string& /*serverId*/) {
  TOrvexServerPingClient ping;
  if (!ping.Connect(Host(), static_cast<uint16_t>(FPingPort), 1024)) return false;
  bool alive = false;
  int elapsed = 0;
  do {
    TFrennSocketBuffer& buffer = *ping.Buffer();
    buffer.Clear();
    buffer.WriteUInt16(255);
    buffer.WriteUInt16(0);
    buffer.WriteInt64(0);
    buffer.Send(true, true, 0);
    if (ping.WaitForResponse(100, nullptr, true))
      alive = ping.ReadBuffer()->ReadFromSocket(ping.ClientSocket(), -1, true) >= 1;
    elapsed += 100;
  } while (!alive && elapsed < 2000);
  ping.Disconnect();
  return alive;
}

// ---- direct file operations ----

int TOrvexAdminClient::FindServerSection(TFrennData& server) {
  TServerSectionMark mark;
  mark.id = TrimText(server.GetStringValue("ID"));
  mark.name = server.GetStringValue(kSectionName);
  mark.tcpPort = server.GetIntValue(kSectionTCPPort);
  mark.relayPort = server.GetIntValue(kSectionRelayPort);
  const std::vector<int> found = FindServerSections(*FConf, mark);
  if (found.size() == 1) return found[0];
  // Never a number read earlier: another writer may have moved the sections since.
  if (found.empty())
    FWriteError =
        "The configuration file no longer holds this server's section as it was when the server was opened "
        "(game servers were added, deleted or changed there meanwhile), so nothing was written. Open the "
        "server again from the game servers list.";
  else
    FWriteError = Format(
        "The configuration file holds %d sections that could be this server's (%s), so nothing was written.",
        static_cast<int>(found.size()),
        mark.id.empty() ? "without an ID, with its name and ports" : "with its ID");
  return 0;
}

void TOrvexAdminClient::SetSectionMark(TFrennData& server) {
  server.SetStringValue(kSectionName, TrimText(Clean(server.GetStringValue("Name"))));
  server.SetIntValue(kSectionTCPPort, server.GetIntValue("TCPPort"));
  server.SetIntValue(kSectionRelayPort, server.GetIntValue("RelayPort"));
}

void TOrvexAdminClient::WriteServerKeys(int index, TFrennData& server) {
  const std::string section = ServerSectionName(index);
  FConf->WriteString(section, "Name", Clean(server.GetStringValue("Name")));
  FConf->WriteString(section, "Host", Clean(server.GetStringValue("Host")));
  FConf->WriteInteger(section, "TCPPort", server.GetIntValue("TCPPort"));
  FConf->WriteInteger(section, "RelayPort", server.GetIntValue("RelayPort"));
  FConf->WriteString(section, "RelayType", RelayTypeToKey(server.GetIntValue("RelayType")));
  FConf->WriteInteger(section, "MaxConnections", server.GetIntValue("MaxConnections"));
  FConf->WriteString(section, "Password", Clean(server.GetStringValue("Password")));
  FConf->WriteBool(section, "HidePings", server.GetBoolValue("HidePings"));
  FConf->WriteBool(section, "NoPlayerRooms", server.GetBoolValue("NoPlayerRooms"));
  FConf->WriteBool(section, "FriendPrivateAccess", server.GetBoolValue("FriendPrivateAccess"));
  FConf->WriteBool(section, "FriendRooms", server.GetBoolValue("FriendRooms"));
  FConf->WriteString(section, "WelcomeMessage", Clean(server.GetStringValue("WelcomeMessage")));
  FConf->WriteBool(section, "AudioChat", server.GetBoolValue("AudioChat"));
  FConf->WriteInteger(section, "MaxCodec", server.GetIntValue("MaxCodec"));
  FConf->WriteInteger(section, "MaxCodecQuality", server.GetIntValue("MaxCodecQuality"));
}

void TOrvexAdminClient::MarkServersChanged() {
  // The daemon's servers and the file's differ until its next load, which removes the key: every Server
  // Manager (this run or a later one) then knows that the daemon's numbers and its first server without
  // ID may not be the file's.
  FConf->WriteBool(SECTION_ORVEX_SERVER, KEY_SERVERS_CHANGED, true);
  FPendingIndex = 0;
}

bool TOrvexAdminClient::AddServerToFile(TFrennData& server) {
  const bool added = ChangeConf([&] {
    const int n = FConf->ReadInteger(SECTION_ORVEX_SERVER, kNumServers, 0) + 1;
    // A section left beyond the count must not lend its keys (an ID above all) to the new server.
    FConf->EraseSection(ServerSectionName(n));
    server.SetIntValue("Index", n);
    FConf->WriteInteger(SECTION_ORVEX_SERVER, kNumServers, n);
    WriteServerKeys(n, server);
    MarkServersChanged();
    return true;
  });
  if (added) SetSectionMark(server);
  return added;
}

bool TOrvexAdminClient::UpdateServerInFile(TFrennData& server) {
  int index = 0;
  const bool written = ChangeConf([&] {
    index = FindServerSection(server);
    if (index == 0) return false;
    WriteServerKeys(index, server);
    return true;
  });
  if (!written) return false;
  server.SetIntValue("Index", index);
  SetSectionMark(server);  // what the section holds now
  return true;
}

bool TOrvexAdminClient::DeleteServerFromFile(TFrennData& server) {
  return ChangeConf([&] {
    const int n = FConf->ReadInteger(SECTION_ORVEX_SERVER, kNumServers, 0);
    const int i = FindServerSection(server);
    if (i == 0) return false;
    // A section beyond NumServers (lowered by hand) goes alone; the count and the others stay.
    if (i <= n) FConf->WriteInteger(SECTION_ORVEX_SERVER, kNumServers, std::max(n - 1, 0));
    if (i < n) {
      for (int k = i + 1; k <= n; ++k) {
        const std::string upper = ServerSectionName(k);
        const std::string lower = ServerSectionName(k - 1);
        const std::vector<std::string> keys = FConf->ReadSection(upper);
        // The lower section becomes the upper one: a key only it had (such as the ID of the deleted
        // server) must not stay behind and be taken for the moved server's.
        std::set<std::string> upperKeys;
        for (const std::string& key : keys) upperKeys.insert(AsciiLower(key));
        for (const std::string& key : FConf->ReadSection(lower))
          if (!upperKeys.count(AsciiLower(key))) FConf->DeleteKey(lower, key);
        for (const std::string& key : keys) FConf->WriteString(lower, key, FConf->ReadString(upper, key, ""));
      }
      FConf->EraseSection(ServerSectionName(n));
    } else {
      FConf->EraseSection(ServerSectionName(i));
    }
    MarkServersChanged();
    return true;
  });
}

}  // namespace orvex
