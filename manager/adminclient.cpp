/*
 * Speaks to the daemon's admin port for the menus, and writes the configuration file through a
 * TManagerConfWriter when the daemon cannot be reached or cannot be told which server is meant. A
 * request runs through Exchange and Request: connect, write a header carrying the password and
 * server ID, write optional fields, send, and wait. The ReadReply handler then fills
 * FResponseCode, FServerID, FMaxClients and FReplyReason, and DecodeReply turns the code into
 * FLastError. A server without an ID is named to the daemon only when NameWithoutId judges, from
 * connection limits, that the daemon's first ID-less server is this one. Operations set FOperation
 * before their requests so that timeout and failure texts name what was asked, and FPendingIndex
 * remembers a saved limit the daemon has not applied yet.
 */
#include "manager/adminclient.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <exception>
#include <vector>

#include "foundation/FrennBuffer.h"
#include "foundation/FrennData.h"
#include "foundation/FrennFileLock.h"
#include "foundation/FrennIniFile.h"
#include "foundation/FrennSockets.h"
#include "foundation/FrennUtils.h"
#include "host/clients.h"
#include "host/orvexconfig.h"
#include "host/orvexconsts.h"
#include "host/serverloadplan.h"
#include "host/serversection.h"
#include "manager/managerconfwriter.h"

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
// Used when the daemon refuses with the section-changed code but sends no reason text of its own.
constexpr const char* kSectionChanged =
    "The daemon did not save or delete this server: the configuration file no longer holds its section as "
    "the daemon loaded it (game servers were added, deleted or changed there without the daemon). Reload "
    "Servers loads every server again from the configuration file.";
constexpr const char* kReloadToRetry =
    "  Reload Servers loads every server again from the configuration file.";
// RefuseNaming's text when another section in the file also lacks an ID.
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
// The Start and End pieces are joined around NamingReason's text, which begins in lower case so it
// continues the sentence.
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
// The one operation that changes nothing at the daemon.
constexpr const char* kStatusOperation = "tell this server's status";

// Applied to the log path before it is sent and to reason texts received from the daemon.
std::string Clean(const std::string& text) { return StripControlChars(text); }

}  // namespace

TOrvexAdminClient::TOrvexAdminClient(const std::string& confFilename)
    : TFrennTcpCli(2, false), FWriter(std::make_unique<TManagerConfWriter>(confFilename)) {
  // The writer holds the parsed file. Ports and address are read from it once, here, so later
  // edits to these keys apply only to a new client.
  const TFrennIniFile& conf = FWriter->Conf();
  int port = conf.ReadInteger(SECTION_ORVEX_SERVER, "AdminPort", DEFAULT_ADMIN_PORT);
  // A port outside 1..65535 falls back to the default; e.g. AdminPort=70000 uses
  // DEFAULT_ADMIN_PORT.
  if (port < 1 || port > 65535) port = DEFAULT_ADMIN_PORT;
  FPingPort = conf.ReadInteger(SECTION_ORVEX_SERVER, "PingPort", DEFAULT_PING_PORT);
  if (FPingPort < 1 || FPingPort > 65535) FPingPort = DEFAULT_PING_PORT;
  std::string address = ReadLocalAddress(conf);
  // Only a valid IPv4 text is used; anything else, including an empty text, gives the loopback
  // address.
  if (!IsValidIPv4Address(address)) address = "127.0.0.1";
  SetHost(address);
  SetPort(static_cast<uint16_t>(port));
  SetConnectTimeout(kConnectTimeoutMs);
  // Each read on the admin connection is parsed by ReadReply into the reply fields, which
  // DecodeReply and AskStatus read after WaitForResponse returns.
  SetOnRead([this](TFrennTcpCli&, TTcpClient*, TFrennSocketBuffer& readBuffer, bool&) { ReadReply(readBuffer); });
  // The reason a connection failed (refused, no route, ...), for the operator.
  SetOnConnecting([this](TFrennTcpCli&, TTcpClient* socket) {
    // Cleared on each attempt so an error from an earlier connect is not reported for this one. 0
    // leaves the reason out of SetNotReached's message.
    FConnectError = 0;
    if (socket != nullptr) socket->SetOnError([this](TBaseSocket&, int error) { FConnectError = error; });
  });
}

TOrvexAdminClient::~TOrvexAdminClient() {
  Disconnect();
  FWriter.reset();
}

void TOrvexAdminClient::SetReplyTimeouts(int replyTimeoutMs, int reloadTimeoutMs) {
  FReplyTimeoutMs = replyTimeoutMs;
  FReloadTimeoutMs = reloadTimeoutMs;
}

std::string TOrvexAdminClient::HostPort() const { return Host() + ":" + std::to_string(Port()); }

void TOrvexAdminClient::SetNotReached() {
  FLastError = "Could not connect to the server at [" + HostPort() + "].  Make sure it is running.";
  if (FConnectError != 0) FLastError += "  Reason=[" + ConnectErrorText() + "]";
}

std::string TOrvexAdminClient::ConnectErrorText() const {
  return FConnectError == 0 ? std::string("no connection in time")
                            : std::string(std::strerror(FConnectError));
}

void TOrvexAdminClient::SetNoReply() {
  FLastError = "The server at [" + HostPort() + "] did not reply in time.";
  // The connection is closed when the wait ends (Request): the daemon does not take up a request whose
  // connection closed, so what the operator asked for is given up unless it was under way already.
  if (!FOperation.empty() && FOperation != kStatusOperation)
    FLastError +=
        "  The daemon did not answer: this Server Manager stopped waiting and closed the "
        "connection, so the daemon does not " +
        FOperation +
        " unless it had begun already (its log says which).  The list of game servers shows the "
        "configuration file as it is now.";
}

void TOrvexAdminClient::BeginBudget(int budgetMs) {
  // While a budget is active, Request takes every connect and wait timeout from this one deadline
  // and stops sending after the first failure.
  FBudgetActive = true;
  FBudgetEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(budgetMs);
  // rrReply here means no failure yet. Request stores the first other result and returns it for
  // every later request until EndBudget.
  FBudgetFailed = TRequestResult::rrReply;
}

void TOrvexAdminClient::EndBudget() {
  FBudgetActive = false;
  // Restores the full connect timeout that Request shortened to the time left.
  SetConnectTimeout(kConnectTimeoutMs);
}

int TOrvexAdminClient::BudgetLeftMs() const {
  // Without a budget this is INT_MAX, so the min() calls against it keep the normal timeouts.
  if (!FBudgetActive) return INT_MAX;
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(FBudgetEnd - std::chrono::steady_clock::now()).count();
  // Clamped at 0 once the deadline has passed, and callers treat 0 as out of time.
  return left > 0 ? static_cast<int>(left) : 0;
}

bool TOrvexAdminClient::CanNameServer(TFrennData& server) {
  // Cleared first so a flag from an earlier question does not stay on a server that can be named.
  server.SetBoolValue("ReloadNeeded", false);
  // A server with an ID is always addressed by that ID; only ID-less servers need the naming
  // check.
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
    // A copy of its own: the writer keeps what the operator's menu read, which the next write is judged
    // against.
    const std::unique_ptr<TFrennIniFile> read = FWriter->ReadCopy();
    const TFrennIniFile& conf = *read;
    const int count = conf.ReadInteger(SECTION_ORVEX_SERVER, kNumServers, 0);
    int withoutId = 0;
    int which = 0;
    for (int k = 1; k <= count; ++k) {
      const std::string section = ServerSectionName(k);
      // Counts the sections that exist and have a blank ID, remembering the last one. Missing
      // sections are skipped, not counted.
      if (!conf.SectionExists(section) || !TrimText(conf.ReadString(section, "ID", "")).empty()) continue;
      ++withoutId;
      which = k;
    }
    // Only when exactly one section lacks an ID, and it is this server's index, can an empty ID
    // mean this server. Sections 2 and 5 both without an ID, or only section 3 when index is 2,
    // are both refused.
    if (withoutId != 1 || which != index) return TNaming::nmOtherUnregistered;
    sectionMax = conf.ReadInteger(ServerSectionName(index), "MaxConnections", 0);
    // Whether the daemon's voice kit started is not told over the admin port, and it changes the limits
    // of the load when the file enables audio chat: either plan may be the one the daemon ran.
    const std::vector<int> plan = PlanServerLoad(conf, true);
    const std::vector<int> planWithoutKit = PlanServerLoad(conf, false);
    // The plan is indexed by section number. An index beyond it leaves both load limits at 0,
    // which planned() never matches.
    if (index < static_cast<int>(plan.size())) {
      loadMax = plan[static_cast<size_t>(index)];
      loadMaxWithoutKit = planWithoutKit[static_cast<size_t>(index)];
    }
    serversChanged = conf.ReadBool(SECTION_ORVEX_SERVER, KEY_SERVERS_CHANGED, false);
  } catch (...) {
    // Any failure while reading the copy or planning the load counts as not nameable instead of
    // being thrown to the menu.
    return TNaming::nmOtherUnregistered;
  }
  // The file's changed-servers mark means the daemon's list may not match the sections, so no
  // status is asked at all.
  if (serversChanged) return TNaming::nmServersChanged;
  // An empty ID asks about the daemon's first server without an ID, and the reply fills status.
  res = AskStatus("", status);
  if (res == TRequestResult::rrNoReply) return TNaming::nmNoReply;
  // Not reached, or no server without ID at the host: no other server can be taken for this one.
  if (res != TRequestResult::rrReply || status.code != ADMIN_SERVER_STATUS) return TNaming::nmNamed;
  // The host runs the section at what its load left of the section's maximum, or at the section's own
  // maximum once a start re-read it.
  const bool pending = FPendingIndex == index && status.maxConnections == FPendingMaxConnections;
  const auto planned = [&status](int max) { return max > 0 && status.maxConnections == max; };
  // Matching any one of these counts as this server. For example, with section 20, plans 16 and
  // 20, and the daemon reporting 16, the server is named.
  if (planned(loadMax) || planned(loadMaxWithoutKit) || status.maxConnections == sectionMax || pending)
    return TNaming::nmNamed;
  // Kept for NamingReason's message.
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
  // Example: section 20 with loads 16 and 20. 16 is kept and 20 equals the section, so the text
  // reads "this server's section has 20 (16 within the daemon's total connection limit)".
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
      // Both cases mark the server as needing a reload, besides setting the refusal text.
      server.SetBoolValue("ReloadNeeded", true);
      return;
  }
}

void TOrvexAdminClient::MarkReloadNeeded(TFrennData& server) {
  const std::string kept = FLastError;  // the caller's result, which this question does not change
  // An empty ID asks about the daemon's first server without an ID.
  const TRequestResult res = Exchange(ADMIN_GET_SERVER_STATUS, "", nullptr, FReplyTimeoutMs, false);
  FLastError = kept;
  // A reload is flagged when the daemon may still run an ID-less server: it answered with a
  // status, or it was reached but gave no reply, or the exchange failed. Not reached, or any other
  // code, clears the flag.
  const bool mayRun = res == TRequestResult::rrNoReply || res == TRequestResult::rrFailed ||
                      (res == TRequestResult::rrReply && FResponseCode == ADMIN_SERVER_STATUS);
  server.SetBoolValue("ReloadNeeded", mayRun);
}

int TOrvexAdminClient::ProbeGameServer(int tcpPort) {
  // Results: 1 for a game server, 0 for none, -1 for unknown. A port outside 1..65535 counts as no
  // server.
  if (tcpPort < 1 || tcpPort > 65535) return 0;
  // With the budget spent, the answer is unknown and no connection is tried.
  if (BudgetLeftMs() <= 0) return -1;
  TFrennTcpCli probe(2, false);
  probe.SetHost(Host());
  probe.SetPort(static_cast<uint16_t>(tcpPort));
  // Both the connect and the wait take the smaller of their usual timeout and the budget left.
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
        // Reads a reply of at least 12 bytes (two 16-bit fields and the 64-bit client ID) and
        // takes its first field as the answer code. Anything shorter leaves code at 0.
        if (reply.ReadFromSocket(cli.ClientSocket(), -1, true) >= 12) code = reply.ReadUInt16();
      },
      true);
  probe.Disconnect();
  if (!replied) return -1;
  // Accepted and full both mean a game server is listening. Any other code means something else
  // holds the port.
  return code == kPlayerHelloAccepted || code == kPlayerServerFull ? 1 : 0;
}

bool TOrvexAdminClient::Answered(TRequestResult res) {
  // Sets FLastError for the two transport failures. rrFailed already carries Exchange's exception
  // text.
  if (res == TRequestResult::rrNotConnected) SetNotReached();
  if (res == TRequestResult::rrNoReply) SetNoReply();
  return res == TRequestResult::rrReply;
}

bool TOrvexAdminClient::Ask(uint16_t code, const std::string& id, int waitMs) {
  // The reply is decoded only when one arrived; DecodeReply then sets or clears FLastError from
  // the code.
  return Answered(Exchange(code, id, nullptr, waitMs, false)) && DecodeReply();
}

TOrvexAdminClient::TRequestResult TOrvexAdminClient::AskStatus(const std::string& id, TStatusReply& status) {
  status = TStatusReply{};
  // keepReply keeps the connection open so the status fields can be read from ReadBuffer after the
  // code; the connection is closed below.
  const TRequestResult res = Exchange(ADMIN_GET_SERVER_STATUS, id, nullptr, FReplyTimeoutMs, true);
  if (res != TRequestResult::rrReply) return res;
  status.code = FResponseCode;
  // The fields follow the header that ReadReply already consumed, in wire order: online, then
  // three 16-bit counts.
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

const std::string& TOrvexAdminClient::ConfigFilename() const { return FWriter->ConfigFilename(); }
const std::string& TOrvexAdminClient::StartWarning() const { return FWriter->StartWarning(); }
const std::string& TOrvexAdminClient::WriteError() const { return FWriter->WriteError(); }

std::unique_ptr<TFrennData> TOrvexAdminClient::GetOrvexCredentials() {
  return FWriter->GetOrvexCredentials();
}

bool TOrvexAdminClient::Saved(bool written) {
  // Clears FLastError on success so a message from an earlier request is not shown after a save.
  FLastError = written ? std::string() : FWriter->WriteError();
  return written;
}

bool TOrvexAdminClient::UpdateOrvexCredentials(TFrennData& creds) {
  return Saved(FWriter->UpdateOrvexCredentials(creds));
}

std::unique_ptr<TFrennData> TOrvexAdminClient::GetAudioChatSettings() {
  return FWriter->GetAudioChatSettings();
}

bool TOrvexAdminClient::UpdateAudioChatSettings(TFrennData& settings) {
  return Saved(FWriter->UpdateAudioChatSettings(settings));
}

std::unique_ptr<TFrennData> TOrvexAdminClient::GetRemoteAdminServerSettings() {
  return FWriter->GetRemoteAdminServerSettings();
}

bool TOrvexAdminClient::UpdateRemoteAdminServerSettings(TFrennData& settings) {
  return Saved(FWriter->UpdateRemoteAdminServerSettings(settings));
}

std::unique_ptr<TFrennData> TOrvexAdminClient::GetLogSettings() { return FWriter->GetLogSettings(); }

bool TOrvexAdminClient::UpdateLogSettings(TFrennData& settings) {
  FLastError.clear();
  // Control characters are removed from the path that is sent to the daemon.
  const std::string path = Clean(settings.GetStringValue("LogPath"));
  const int level = settings.GetIntValue("LogLevel");
  if (!Saved(FWriter->UpdateLogSettings(settings))) return false;
  // Set only after the file write succeeded, so a timeout message names this change.
  FOperation = "apply the new log settings (they are stored in the configuration file)";
  const TRequestResult res = Exchange(
      ADMIN_UPDATE_LOG_SETTINGS, "",
      [&](TFrennSocketBuffer& buffer) {
        buffer.WriteAnsiString(path);
        buffer.WriteInt8(static_cast<int8_t>(level));
      },
      FReplyTimeoutMs, false);
  // rrFailed keeps Exchange's error text. A daemon that is not reached, or does not reply, still
  // counts as success.
  if (res == TRequestResult::rrFailed) return false;
  // The file is stored: a host that is not running reads it at its next start.
  if (res != TRequestResult::rrReply) return true;
  return DecodeReply();
}

std::unique_ptr<TFrennData> TOrvexAdminClient::GetServerIDs() { return FWriter->GetServerIDs(); }

std::unique_ptr<TFrennData> TOrvexAdminClient::GetServer(int index) { return FWriter->GetServer(index); }

// ---- requests ----

void TOrvexAdminClient::WriteRequestHeader(uint16_t code, const std::string& id) {
  TFrennSocketBuffer& buffer = Buffer();
  // Layout: the code, a size the send fills in, a zero client ID, then the local password and the
  // server ID as strings.
  buffer.Clear();
  buffer.WriteUInt16(code);
  buffer.WriteUInt16(0);  // size: patched by the send
  buffer.WriteInt64(0);   // clientId
  buffer.WriteAnsiString(FWriter->Password());
  buffer.WriteAnsiString(id);
}

void TOrvexAdminClient::WriteServerRequestHeader(TFrennData& server, uint16_t code) {
  WriteRequestHeader(code, server.GetStringValue("ID"));
}

void TOrvexAdminClient::WriteServerSettings(TFrennSocketBuffer& buffer, TFrennData& server) {
  // AddServer and UpdateServer both send this same field list after the header.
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
  // Any std::exception from Request, such as the oversized-request error, becomes rrFailed with
  // its text in FLastError.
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
  // The reply fields are cleared first so a request that gets no reply does not leave the previous
  // reply's code for DecodeReply.
  FResponseCode = 0;
  FServerID.clear();
  FMaxClients = 0;
  FReplyReason.clear();
  if (FBudgetActive) {
    // After a failure within the budget, later requests return the same result without connecting.
    if (FBudgetFailed != TRequestResult::rrReply) return FBudgetFailed;
    // Running out sets the sticky result to rrNoReply, so the remaining requests of the budget all
    // report no reply.
    if (BudgetLeftMs() <= 0) return FBudgetFailed = TRequestResult::rrNoReply;
    SetConnectTimeout(static_cast<uint32_t>(std::min<int>(kConnectTimeoutMs, BudgetLeftMs())));
  }
  // A generated password the file did not take yet: the daemon knows only the file's.
  FWriter->RetryPassword();
  if (!Connect()) {
    if (FBudgetActive) FBudgetFailed = TRequestResult::rrNotConnected;
    return TRequestResult::rrNotConnected;
  }
  // At least 1 ms, so a nearly spent budget still waits briefly instead of passing 0.
  if (FBudgetActive) waitMs = std::max(1, std::min(waitMs, BudgetLeftMs()));
  WriteRequestHeader(code, id);
  // The fields are written after the header, into the same send buffer.
  if (writeFields) writeFields(Buffer());
  if (Buffer().Overflowed()) {
    // Sending what fits would be a different request.
    Disconnect();
    throw std::runtime_error("The request is too large to be sent to the server.");
  }
  Buffer().Send(true, true, 0);
  const bool replied = WaitForResponse(waitMs, nullptr, !keepReply);
  // Without keepReply, or without a reply, the connection is closed here. With keepReply the
  // caller reads further fields and disconnects itself.
  if (!replied || !keepReply) Disconnect();
  if (!replied && FBudgetActive) FBudgetFailed = TRequestResult::rrNoReply;
  return replied ? TRequestResult::rrReply : TRequestResult::rrNoReply;
}

void TOrvexAdminClient::ReadReply(TFrennSocketBuffer& readBuffer) {
  // Nothing was read, so the reply fields keep the values Request cleared.
  if (readBuffer.ReadFromSocket(ClientSocket(), -1, true) < 1) return;
  const uint16_t msgId = readBuffer.ReadUInt16();
  // The frame's size field bounds the reason text below.
  const uint16_t size = readBuffer.ReadUInt16();
  readBuffer.ReadInt64();  // clientId
  FResponseCode = msgId;
  FServerID = readBuffer.ReadAnsiString();
  // Only the two limit codes carry a 16-bit maximum after the ID.
  if (FResponseCode == ADMIN_MAX_CONNECTIONS_EXCEEDED || FResponseCode == ADMIN_AUDIO_CHAT_MAX_EXCEEDED)
    FMaxClients = readBuffer.ReadUInt16();
  // A refused or failed write names what was not written and why, in a text after the ID (a host that
  // sends none leaves it empty). It ends before the trailer of the frame as received.
  if (FResponseCode == ADMIN_SERVER_SECTION_CHANGED || FResponseCode == ADMIN_UNHANDLED_EXCEPTION) {
    constexpr int kTrailerBytes = 4;
    // The reason ends at the smaller of the declared size and the bytes received, less a 4-byte
    // trailer; e.g. size 40 with 40 bytes received ends it at 36.
    const int end = std::min<int>(size, readBuffer.Size()) - kTrailerBytes;
    if (readBuffer.Position() < end) {
      const std::string reason = readBuffer.ReadAnsiString();
      // A malformed string, or one running past that end, leaves FReplyReason empty, so the
      // generic message is used.
      if (!readBuffer.Malformed() && readBuffer.Position() <= end) FReplyReason = TrimText(Clean(reason));
    }
  }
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
      // A password not yet written to the file may explain the refusal, so the writer's warning is
      // added.
      if (FWriter->PasswordPending()) FLastError += "  " + FWriter->StartWarning();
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
      // Without a reason text the generic message is used. An add gets no reload hint; any other
      // operation gets one.
      FLastError = FReplyReason.empty() ? std::string(kSectionChanged)
                   : FOperation == "add this server"
                       ? "The daemon did not add this server: " + FReplyReason  // a reload never helps
                       : "The daemon did not save or delete this server: " + FReplyReason + kReloadToRetry;
      return false;
    case ADMIN_UNHANDLED_EXCEPTION:
      FLastError = FailedOnHostText();
      return false;
    default:
      // Any unlisted code, including 0 when nothing was parsed, is a communication error.
      // UpdateServer and AddServer test for this exact text to fall back to the file.
      FLastError = kCommunicationError;
      return false;
  }
}

std::string TOrvexAdminClient::FailedOnHostText() const {
  std::string text = "The daemon could not " +
                     (FOperation.empty() ? std::string("do what was asked") : FOperation) + " (reply 500).";
  // A reason sent by the daemon replaces the lock probe below.
  if (!FReplyReason.empty()) return text + " " + FReplyReason;
  // The common cause: the daemon could not write the configuration file because another program holds
  // its lock (an operator's flock, another Server Manager).
  try {
    // Taking the lock briefly tells whether another program holds it now. The probe releases it
    // when the try block ends.
    const TFrennFileLock probe(ConfigFilename(), 0);
  } catch (const TFileLockBusy&) {
    return text + " Another program holds the configuration file's lock (" +
           TFrennFileLock::LockFileName(ConfigFilename()) +
           ") right now, so the daemon could not write the file: try again once it is free.";
  } catch (const std::exception& e) {
    return text + " The configuration file's lock cannot be taken (" + e.what() +
           "), so the daemon could not write the file.";
  }
  // The lock was free, so the cause cannot be told here.
  return text + " It could not write the configuration file, or failed otherwise; the daemon's log says why.";
}

bool TOrvexAdminClient::DirectUpdateResult(bool written, bool& flag, TFrennData& server, const char* flagName) {
  // The menu gets a saved or a failed text either way. flag follows written, but the server's
  // flagName field is set only on success.
  FLastError = written ? kDirectSaved : kDirectSaveFailed;
  if (!written && !FWriter->WriteError().empty())
    FLastError += "  " + FWriter->WriteError();  // why, e.g. the lock was held
  flag = written;
  if (written) server.SetBoolValue(flagName, true);
  return written;
}

bool TOrvexAdminClient::UpdateServer(TFrennData& server) {
  FResponseCode = 0;
  FLastError.clear();
  FOperation = "save this server";
  // Both flags are cleared first so the server object reports only this attempt.
  server.SetBoolValue("Updated", false);
  server.SetBoolValue("ReloadNeeded", false);
  bool flag = false;
  const std::string id = server.GetStringValue("ID");
  // -1 means there is nothing to remember, which stays so for a server with an ID.
  int hostMax = -1;  // for a server without ID: what the host holds for it now
  if (id.empty()) {
    TRequestResult res = TRequestResult::rrNotConnected;
    TStatusReply status;
    const TNaming naming = NameWithoutId(server, res, status);
    // With no reply, the file is not written either.
    if (naming == TNaming::nmNoReply) {
      SetNoReply();
      return false;
    }
    // A server that cannot be named to the host goes to the file; the host may have to reload to use it.
    if (naming != TNaming::nmNamed) {
      if (!DirectUpdateResult(UpdateServerInFile(server), flag, server, "Updated")) return false;
      // When another ID-less server exists, a reload is flagged only if the daemon may still run
      // such a server, and only then is the saved message replaced.
      if (naming == TNaming::nmOtherUnregistered) {
        MarkReloadNeeded(server);
        if (server.GetBoolValue("ReloadNeeded")) FLastError = kSavedReloadNeeded;
      } else {
        server.SetBoolValue("ReloadNeeded", true);
        FLastError = kSavedStart + NamingReason(naming) + kSavedEnd;
      }
      return true;
    }
    // The daemon's current limit for this server, remembered below once the save succeeds.
    if (status.code == ADMIN_SERVER_STATUS) hostMax = status.maxConnections;
  }
  // The operator's fields, and the file's values of every other field.
  std::unique_ptr<TFrennData> record = server.Clone();
  // RecordForDaemon sets FLastError itself when it fails, and nothing is sent then.
  if (!FWriter->RecordForDaemon(server, *record, FLastError)) return false;
  const TRequestResult res = Exchange(
      ADMIN_UPDATE_SERVER, id, [&](TFrennSocketBuffer& buffer) { WriteServerSettings(buffer, *record); },
      FReplyTimeoutMs, false);
  if (res == TRequestResult::rrFailed) return false;
  // A daemon that is not reached leaves the change to the file alone.
  if (res == TRequestResult::rrNotConnected)
    return DirectUpdateResult(UpdateServerInFile(server), flag, server, "Updated");
  if (res == TRequestResult::rrNoReply) {
    SetNoReply();
    return false;
  }
  const bool ok = DecodeReply();
  // A server without ID that the host does not run takes the file's settings when it starts.
  const bool notRunning = id.empty() && FResponseCode == ADMIN_SERVER_NOT_FOUND;
  // A garbled reply, or a daemon that does not run this ID-less server, falls back to the file.
  // Other refusals, such as a port in use, are reported.
  if (!ok && (FLastError == kCommunicationError || notRunning))
    return DirectUpdateResult(UpdateServerInFile(server), flag, server, "Updated");
  // A section-changed refusal flags a reload.
  if (FResponseCode == ADMIN_SERVER_SECTION_CHANGED) server.SetBoolValue("ReloadNeeded", true);
  if (FResponseCode == ADMIN_SERVER_UPDATED) {
    // The host wrote its section with the record: the server object is what the section holds now.
    FWriter->TakeSavedRecord(server, *record);
  }
  // The host keeps the server's running settings until it restarts it.
  if (ok && hostMax >= 0) {
    // The next naming check accepts the daemon's unchanged limit for this index, until
    // FPendingIndex is reset to 0 by a reload, a delete or an add written to the file.
    FPendingIndex = server.GetIntValue("Index");
    FPendingMaxConnections = hostMax;
  }
  // Updated is set after any decoded reply, whether the daemon accepted the save or refused it.
  server.SetBoolValue("Updated", true);
  return ok;
}

bool TOrvexAdminClient::AddServer(TFrennData& server) {
  FResponseCode = 0;
  FLastError.clear();
  FOperation = "add this server";
  server.SetBoolValue("ReloadNeeded", false);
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
  server.SetBoolValue("ReloadNeeded", FResponseCode == ADMIN_SERVER_SECTION_CHANGED);
  if (FResponseCode == ADMIN_SERVER_ADDED) {
    server.SetStringValue("ID", FServerID);
    // The 16-bit index follows the ID in the kept reply buffer.
    server.SetIntValue("Index", ReadBuffer().ReadUInt16());
    TManagerConfWriter::SetSectionMark(server);
  }
  server.SetBoolValue("Added", true);
  // Closes the connection that was kept open for the reply.
  Disconnect();
  return ok;
}

namespace {

void SetRunState(TFrennData& server, bool online) {
  // The counts are reset to 0; the next status question fills them again.
  server.SetBoolValue("Online", online);
  server.SetIntValue("NumConnections", 0);
  server.SetIntValue("NumGameRooms", 0);
}

}  // namespace

bool TOrvexAdminClient::StopServer(TFrennData& server) {
  FOperation = "stop this server";
  return RunStateRequest(server, ADMIN_STOP_SERVER, false);
}

bool TOrvexAdminClient::StartServer(TFrennData& server) {
  FOperation = "start this server";
  return RunStateRequest(server, ADMIN_START_SERVER, true);
}

bool TOrvexAdminClient::RunStateRequest(TFrennData& server, uint16_t code, bool online) {
  FResponseCode = 0;
  FLastError.clear();
  // An ID-less server is sent only when the naming check passes; otherwise FLastError explains
  // why.
  if (!CanNameServer(server)) return false;
  // The online flag and the counts change only when the daemon answered with a success code.
  if (!Ask(code, server.GetStringValue("ID"), FReplyTimeoutMs)) return false;
  SetRunState(server, online);
  return true;
}

bool TOrvexAdminClient::DeleteServer(TFrennData& server) {
  FResponseCode = 0;
  FLastError.clear();
  FOperation = "delete this server";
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
        // Not found falls through to the file delete with the error cleared. Any other code is
        // final.
        if (FResponseCode != ADMIN_SERVER_NOT_FOUND) {
          if (ok) FPendingIndex = 0;
          if (FResponseCode == ADMIN_SERVER_SECTION_CHANGED) server.SetBoolValue("ReloadNeeded", true);
          return ok;
        }
        FLastError.clear();
      }
    }
    // Reached for a server that cannot be named, or that the daemon did not reach or did not find.
    if (!DeleteServerFromFile(server)) {
      FLastError = kDirectDeleteFailed;
      if (!FWriter->WriteError().empty()) FLastError += "  " + FWriter->WriteError();
      return false;
    }
    FPendingIndex = 0;
    // As in UpdateServer, a reload is flagged only if the daemon may still run an ID-less server.
    if (naming == TNaming::nmOtherUnregistered) {
      MarkReloadNeeded(server);
      if (server.GetBoolValue("ReloadNeeded")) FLastError = kDeletedReloadNeeded;
    } else if (naming != TNaming::nmNamed) {
      server.SetBoolValue("ReloadNeeded", true);
      FLastError = kDeletedStart + NamingReason(naming) + kDeletedEnd;
    }
    return true;
  }
  // A server with an ID is deleted only by the daemon; there is no file fallback.
  if (!Ask(ADMIN_DELETE_SERVER, id, FReplyTimeoutMs)) {
    if (FResponseCode == ADMIN_SERVER_SECTION_CHANGED) server.SetBoolValue("ReloadNeeded", true);
    return false;
  }
  FPendingIndex = 0;
  return true;
}

std::string TOrvexAdminClient::PasswordRefusedText() const {
  std::string text =
      "The Orvex Server daemon at [" + HostPort() +
      "] refused the Server Manager's password, so the servers' status is unknown. The daemon uses the "
      "LocalPassword (section OrvexServer of " +
      ConfigFilename() +
      ") that it read when it started; the file now holds another one. Restart the daemon so that it "
      "reads the file's, or put the daemon's own back in the file and start the Server Manager again (it "
      "reads LocalPassword when it starts). Each refused request counts toward locking this address out of "
      "the admin port, so the Server Manager asks the daemon again only when this menu is opened again.";
  if (FWriter->PasswordPending()) text += "  " + FWriter->StartWarning();
  return text;
}

bool TOrvexAdminClient::GetServerStatus(TFrennData& server) {
  FResponseCode = 0;
  FLastError.clear();
  FOperation = kStatusOperation;
  server.SetBoolValue("StatusUnknown", false);
  server.SetBoolValue("NotNamed", false);
  server.SetBoolValue("ReloadNeeded", false);
  if (FPasswordRefused) {
    // Asked no more until the operator acts (see PasswordRefused).
    server.SetBoolValue("StatusUnknown", true);
    FLastError = PasswordRefusedText();
    return false;
  }
  const std::string id = server.GetStringValue("ID");
  TRequestResult res = TRequestResult::rrNotConnected;
  TStatusReply status;
  if (TrimText(id).empty()) {
    // The question whether the host's first server without ID is this one is its status request too.
    const TNaming naming = NameWithoutId(server, res, status);
    // No reply is let through so that Answered reports it below, with StatusUnknown already set.
    if (naming != TNaming::nmNamed && naming != TNaming::nmNoReply) {
      RefuseNaming(server, naming);
      server.SetBoolValue("NotNamed", true);
      server.SetBoolValue("StatusUnknown", true);
      return false;
    }
  } else {
    res = AskStatus(id, status);
  }
  // A timeout leaves the status unknown rather than offline. Not reached returns false below and
  // leaves the server's fields as they were.
  if (res == TRequestResult::rrNoReply) server.SetBoolValue("StatusUnknown", true);
  if (!Answered(res)) return false;
  const bool ok = DecodeReply();
  if (status.code == ADMIN_AUTH_FAILED) {
    // Refused, not offline: what the daemon runs is not known.
    FPasswordRefused = true;
    server.SetBoolValue("StatusUnknown", true);
    FLastError = PasswordRefusedText();
    return false;
  }
  // Any other decoded code, e.g. server not found, marks the server offline with zero counts.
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

void TOrvexAdminClient::CheckDaemon() {
  // Once the password is refused, the daemon is not asked again by this client.
  if (FPasswordRefused) return;
  TStatusReply status;
  if (AskStatus("", status) == TRequestResult::rrReply && status.code == ADMIN_AUTH_FAILED)
    FPasswordRefused = true;
  // The check reports nothing itself; a refusal shows only through FPasswordRefused.
  FLastError.clear();
}

bool TOrvexAdminClient::ReloadServers() {
  FResponseCode = 0;
  FLastError.clear();
  FOperation = "reload the servers";
  // Waits with FReloadTimeoutMs instead of the usual reply timeout.
  if (!Ask(ADMIN_RELOAD_SERVERS, "", FReloadTimeoutMs)) return false;
  // The host loaded every server from the file again (its load removed the file's mark of changed
  // servers): its list and its settings are the file's.
  FPendingIndex = 0;
  return true;
}

bool TOrvexAdminClient::PingServer(const std::string& /*serverId*/) {
  TOrvexServerPingClient ping;
  // The ping connection goes to the configured PingPort on the same host, and the ID argument is
  // not used.
  if (!ping.Connect(Host(), static_cast<uint16_t>(FPingPort), 1024)) return false;
  bool alive = false;
  int elapsed = 0;
  // Sends a ping every 100 ms until any byte comes back, for at most 20 tries (about 2 s).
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

bool TOrvexAdminClient::AddServerToFile(TFrennData& server) {
  if (!FWriter->AddServerToFile(server)) return false;
  // Adding or deleting a section in the file drops the remembered pending limit, while an update
  // in place keeps it.
  FPendingIndex = 0;
  return true;
}

bool TOrvexAdminClient::UpdateServerInFile(TFrennData& server) { return FWriter->UpdateServerInFile(server); }

bool TOrvexAdminClient::DeleteServerFromFile(TFrennData& server) {
  if (!FWriter->DeleteServerFromFile(server)) return false;
  FPendingIndex = 0;
  return true;
}

}  // namespace orvex
