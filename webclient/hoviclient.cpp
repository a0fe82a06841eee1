/*
 * Turns the web platform's account operations into HTTPS requests and keeps the session state they
 * build up. Each THoviClient operation takes the client's recursive lock, builds a JSON request
 * (with WithCustomData or PutSession) and goes through a locked wrapper to
 * THoviHttpInterface::Request. Request sets the URL, the body and the headers, sends, clears the
 * body, hands the reply to ParseResponse and clears the headers again. ParseResponse keeps the
 * reply's status in FStatus and takes the bearer token out of the reply, so SetRequestHeaders
 * sends that token with every later request. The calls build on each other: getSession gives the
 * session ID that replaces the consumer key header, a login fills the keys and the account's ID,
 * and logout clears them. Data trees cross to and from nlohmann JSON only as text.
 */
#include "webclient/hoviclient.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "foundation/FrennData.h"
#include "foundation/FrennHTTPCli.h"
#include "foundation/FrennUtils.h"
#include "foundation/base64.h"
#include "foundation/rsamd5.h"

namespace orvex {

namespace {

using Json = nlohmann::json;

// The JSON text of a data tree, and a data tree from JSON text: the only places where the client
// touches the tree's interface.
std::string TreeToText(TFrennData& data) { return data.AsJSON(); }
void TextToTree(TFrennData& data, const std::string& text) { data.SetAsJSON(text); }

// Base64 as one line (header values carry no line breaks).
std::string Base64OneLine(const std::string& text) {
  // Every CR and LF in Base64Encode's output is dropped, so the encoding fits in a single header
  // value.
  std::string b = Base64Encode(text);
  std::string out;
  out.reserve(b.size());
  for (char c : b)
    if (c != '\r' && c != '\n') out += c;
  return out;
}

// Compact JSON text; bytes that are not UTF-8 are replaced rather than refused.
std::string Dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Gives nullptr when j is not an object or lacks the member. The pointer points into j, so it is
// valid only while j lives and is not changed.
const Json* Member(const Json& j, const char* name) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(name);
  return it == j.end() ? nullptr : &*it;
}

// Reads with the data tree's conversions: a missing member gives 0 / "".
int64_t AsInt64(const Json* v) {
  if (v == nullptr) return 0;
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_unsigned()) return static_cast<int64_t>(v->get<uint64_t>());
  if (v->is_number_float()) return RoundToInt64(v->get<double>());
  if (v->is_boolean()) return v->get<bool>() ? 1 : 0;
  // The whole string must be a decimal number, with at most one leading '+' skipped: "+42" gives
  // 42, "-7" gives -7, while "42x", "", "+" and a number past the int64 range all give 0.
  if (v->is_string()) {
    const std::string& s = v->get_ref<const std::string&>();
    const char* first = s.data() + (!s.empty() && s[0] == '+' ? 1 : 0);
    const char* last = s.data() + s.size();
    int64_t r = 0;
    const auto [ptr, ec] = std::from_chars(first, last, r);
    return ec == std::errc() && ptr == last && first != last ? r : 0;  // out of range: 0
  }
  return 0;
}

// Keeps the low 32 bits of the 64-bit value: 4294967297 (2^32 + 1) gives 1, and 4294967295 gives
// -1.
int AsInt(const Json* v) { return static_cast<int32_t>(static_cast<uint32_t>(AsInt64(v))); }

// Strings come back without quotes and null as the word "null". Numbers, booleans, arrays and
// objects come back as compact JSON, so 5 gives "5" and true gives "true". An absent member gives
// "".
std::string AsText(const Json* v) {
  if (v == nullptr) return {};
  if (v->is_string()) return v->get<std::string>();
  if (v->is_null()) return "null";
  return Dump(*v);
}

}  // namespace

// ---- THoviAccount ----

THoviAccount::THoviAccount() : FCustomData(std::make_unique<TFrennData>()) {}
THoviAccount::~THoviAccount() = default;

// Changes only the local copy: nothing is sent, and the ID, password, avatar fields and custom
// data are left as they are.
void THoviAccount::Update(const std::string& displayName, const std::string& username,
                          const std::string& email, const std::string& firstName, const std::string& lastName,
                          const std::string& homepage, int countryId, int languageId) {
  FDisplayName = displayName;
  FUsername = username;
  FEmail = email;
  FFirstName = firstName;
  FLastName = lastName;
  FHomepage = homepage;
  FCountryId = countryId;
  FLanguageId = languageId;
}

// ---- THoviHttpInterface ----

THoviHttpInterface::THoviHttpInterface(const std::string& userAgent, std::string site, std::string privateKey,
                                       std::string appKey, bool encryptData)
    : FHttp(std::make_unique<TFrennHTTPCli>("", true)),
      FPrivateKey(std::move(privateKey)),
      FAppKey(std::move(appKey)),
      FSite(std::move(site)),
      FEncryptData(encryptData) {
  FHttp->SetUserAgent(userAgent);
}

THoviHttpInterface::~THoviHttpInterface() = default;

// Runs for every request, because Request clears the headers afterwards. The session ID header
// replaces the consumer key as soon as getSession has stored an ID. The bearer header is added
// whenever a token is known, with or without a session.
void THoviHttpInterface::SetRequestHeaders() {
  if (!FSessionID.empty())
    FHttp->SetHeader("hovi-sitesessionid", FSessionID);
  else
    FHttp->SetHeader("X-ConsumerKey", Base64OneLine(FAppKey));
  if (!FToken.empty()) FHttp->SetHeader("Authorization", "Bearer " + Base64OneLine(FToken));
}

void THoviHttpInterface::ParseResponse(const std::string& body, TFrennData* reply) {
  // The parse runs with exceptions turned off, so a body that is not JSON gives a discarded value
  // instead of throwing.
  Json j = Json::parse(body, nullptr, false);
  if (j.is_discarded()) {
    // Not JSON: a success whose members all read as absent.
    if (reply != nullptr) TextToTree(*reply, body);
    return;
  }
  const Json* status = Member(j, "status");
  // Member gives nullptr for a status that is not an object, so {"status": 5} leaves code 0, which
  // counts as a success. {"status": {"code": 3, "description": "x"}} gives code 3, and Request
  // then returns false.
  FReplyHadStatus = status != nullptr && status->is_object();
  if (status != nullptr) {
    FStatus.code = AsInt(Member(*status, "code"));
    FStatus.description = AsText(Member(*status, "description"));
    const Json* errors = Member(*status, "errors");
    // Errors are kept only when they form a non-empty object or array. An empty array or a plain
    // string leaves FStatus.errors empty.
    if (errors != nullptr && (errors->is_object() || errors->is_array()) && !errors->empty())
      FStatus.errors = Dump(*errors);
  }
  const Json* token = Member(j, "token");
  // Only a non-empty string replaces the stored token; an absent or empty one keeps the previous
  // token. The token is erased, so the tree handed to the caller never contains it.
  if (token != nullptr && token->is_string() && !token->get_ref<const std::string&>().empty()) {
    FToken = token->get<std::string>();
    j.erase("token");
  }
  if (reply != nullptr) TextToTree(*reply, Dump(j));
}

bool THoviHttpInterface::Request(TMethod method, const std::string& path, TFrennData* request,
                                 TFrennData* reply) {
  // Resetting here makes Status and LastReplyHadStatus describe only this request. A 200 reply
  // with no "status" keeps code 0.
  FStatus = THoviClientStatus{};
  FReplyHadStatus = false;
  // The check comes before anything touches the HTTP client, so a site that is not https never
  // opens a connection.
  if (!IsHttpsURL(FSite)) {
    FStatus.code = -1;
    FStatus.description = "Refused: the web service address must start with https://";
    return false;
  }
  FHttp->SetURL(FSite + path);
  // Only POST and PUT pass a request tree. GET and DELETE find the body empty because of the
  // clearing below.
  if (request != nullptr) {
    FHttp->SetContentType("application/json");
    FHttp->SetContent(TreeToText(*request));
  }
  SetRequestHeaders();
  int status = -1;
  switch (method) {
    case TMethod::Get:
      status = FHttp->Get();
      break;
    case TMethod::Post:
      status = FHttp->Post();
      break;
    case TMethod::Put:
      status = FHttp->Put();
      break;
    case TMethod::Delete:
      status = FHttp->Delete();
      break;
  }
  // Clearing the body here keeps a later GET or DELETE, which sets none, from sending this
  // request's body.
  FHttp->SetContent({});
  // Any status other than 200 becomes the code, so a 404 gives code 404 with the HTTP client's
  // error text and the request fails. A 200 with an empty body leaves code 0, which is a success
  // with nothing parsed.
  if (status != 200) {
    FStatus.code = status;
    FStatus.description = FHttp->LastError();
  } else if (!FHttp->Response().empty()) {
    if (reply != nullptr) {
      ParseResponse(FHttp->Response(), reply);
    } else {
      // With no reply tree given, the reply is still parsed into a throwaway tree, so its status
      // and token are still taken.
      TFrennData temp;
      ParseResponse(FHttp->Response(), &temp);
    }
  }
  // The headers are cleared so that the next request builds them again from the session and token
  // current at that time.
  FHttp->ClearHeaders();
  // True only for HTTP 200 together with a reply status code of 0 or no status at all.
  return FStatus.code == 0;
}

bool THoviHttpInterface::Get(const std::string& path, TFrennData* reply) {
  return Request(TMethod::Get, path, nullptr, reply);
}
bool THoviHttpInterface::Post(const std::string& path, TFrennData& request, TFrennData* reply) {
  return Request(TMethod::Post, path, &request, reply);
}
bool THoviHttpInterface::Put(const std::string& path, TFrennData& request, TFrennData* reply) {
  return Request(TMethod::Put, path, &request, reply);
}
bool THoviHttpInterface::Delete(const std::string& path, TFrennData* reply) {
  return Request(TMethod::Delete, path, nullptr, reply);
}

// ---- THoviClient ----

THoviClient::THoviClient(const std::string& site, const std::string& appKey, const std::string& privateKey,
                         bool encryptData, const std::string& clientName)
    : FInterface(std::make_unique<THoviHttpInterface>("Mozilla/5.0 (compatible;) " + clientName, site,
                                                      privateKey, appKey, encryptData)),
      FAccount(std::make_unique<THoviAccount>()) {}

// Logs out only when a login is active and FLogoutOnFree is set. A client given a session by
// cloneSession with logoutOnFree false therefore ends without ending that session. Exceptions are
// swallowed so that none leaves the destructor.
THoviClient::~THoviClient() {
  try {
    if (FLoggedIn && FLogoutOnFree) logout();
  } catch (...) {
  }
}

void THoviClient::SetCAFile(const std::string& fileName) {
  std::lock_guard<std::recursive_mutex> lock(FCS);
  FInterface->Http().SetCAFile(fileName);
}

void THoviClient::AbortRequests(bool abort) {
  // No lock: the request in progress holds it. The interface and its HTTP client live as long as this.
  if (abort)
    FInterface->Http().Abort();
  else
    FInterface->Http().ClearAbort();
}

// The lock makes a change of time-outs wait for the request in progress, so it applies from the
// next request.
void THoviClient::SetTimeoutsMs(int connectTimeoutMs, int responseTimeoutMs) {
  std::lock_guard<std::recursive_mutex> lock(FCS);
  FInterface->Http().SetConnectTimeoutMs(connectTimeoutMs);
  FInterface->Http().SetResponseTimeoutMs(responseTimeoutMs);
}

bool THoviClient::GetRequest(const std::string& path, TFrennData* reply) {
  std::lock_guard<std::recursive_mutex> lock(FCS);
  return FInterface->Get(path, reply);
}
bool THoviClient::PostRequest(const std::string& path, TFrennData& request, TFrennData* reply) {
  std::lock_guard<std::recursive_mutex> lock(FCS);
  return FInterface->Post(path, request, reply);
}
bool THoviClient::PutRequest(const std::string& path, TFrennData& request, TFrennData* reply) {
  std::lock_guard<std::recursive_mutex> lock(FCS);
  return FInterface->Put(path, request, reply);
}
bool THoviClient::DeleteRequest(const std::string& path, TFrennData* reply) {
  std::lock_guard<std::recursive_mutex> lock(FCS);
  return FInterface->Delete(path, reply);
}

bool THoviClient::getSession() {
  std::lock_guard<std::recursive_mutex> lock(FCS);
  TFrennData reply;
  if (!GetRequest("/api/session", &reply)) return false;
  // The reply tree is turned back into JSON to read "id" and "RemoteAddress"; missing members give
  // "". From now on the session ID header is sent instead of the consumer key. FConnected is set
  // even when the ID came back empty.
  Json j = Json::parse(TreeToText(reply), nullptr, false);
  FInterface->FSessionID = AsText(Member(j, "id"));
  FInterface->FRemoteAddress = AsText(Member(j, "RemoteAddress"));
  FConnected = true;
  return true;
}

// The caller already holds FCS, and PutRequest takes the recursive lock again. Any successful
// reply counts as logged in, even one without keys, which then read as "" and 0.
bool THoviClient::PutSession(const std::string& requestText) {
  TFrennData request;
  TextToTree(request, requestText);
  TFrennData reply;
  if (!PutRequest("/api/session", request, &reply)) return false;
  Json j = Json::parse(TreeToText(reply), nullptr, false);
  FLoggedIn = true;
  FInterface->FSecretKey = AsText(Member(j, "secretKey"));
  FInterface->FAppAccessToken = AsText(Member(j, "accessToken"));
  const Json* account = Member(j, "account");
  FAccount->FID = account == nullptr ? 0 : AsInt(Member(*account, "id"));
  FAccount->FDisplayName = account == nullptr ? std::string() : AsText(Member(*account, "displayName"));
  return true;
}

bool THoviClient::login(const std::string& username, const std::string& password, bool restrictToIP) {
  std::lock_guard<std::recursive_mutex> lock(FCS);
  // The password is stored in the account only after the service has accepted the login.
  if (!PutSession(Dump(Json{{"username", username}, {"password", password}, {"restrictToIP", restrictToIP}})))
    return false;
  FAccount->FUsername = username;
  FAccount->FPassword = password;
  return true;
}

bool THoviClient::login(const std::string& accessToken, bool restrictToIP) {
  std::lock_guard<std::recursive_mutex> lock(FCS);
  // A token login leaves the stored username and password as they were.
  return PutSession(Dump(Json{{"accessToken", accessToken}, {"restrictToIP", restrictToIP}}));
}

bool THoviClient::logout() {
  std::lock_guard<std::recursive_mutex> lock(FCS);
  // The result of the DELETE is ignored, so the local state is cleared even when the service fails
  // or cannot be reached. The stored username and password are not cleared.
  DeleteRequest("/api/session", nullptr);
  FLoggedIn = false;
  FInterface->FSessionID.clear();
  FInterface->FToken.clear();
  FInterface->FSecretKey.clear();
  FInterface->FAppAccessToken.clear();
  FAccount->FID = 0;
  FAccount->FDisplayName.clear();
  FConnected = false;
  return true;
}

namespace {

// A request object: a copy of customData (when given) with the members laid over it.
std::unique_ptr<TFrennData> WithCustomData(TFrennData* customData, const Json& members) {
  // Custom data that is not a JSON object is dropped. Members override keys of the same name:
  // {"a":1,"email":"x"} with the member email "y" gives {"a":1,"email":"y"}.
  Json base = customData != nullptr ? Json::parse(TreeToText(*customData), nullptr, false) : Json::object();
  if (!base.is_object()) base = Json::object();
  for (auto it = members.begin(); it != members.end(); ++it) base[it.key()] = it.value();
  auto data = std::make_unique<TFrennData>();
  TextToTree(*data, Dump(base));
  return data;
}

}  // namespace

bool THoviClient::changePassword(const std::string& oldPassword, const std::string& newPassword,
                                 const std::string& newPassword2) {
  std::lock_guard<std::recursive_mutex> lock(FCS);
  auto request = WithCustomData(
      nullptr,
      Json{{"OldPassword", oldPassword}, {"NewPassword", newPassword}, {"NewPassword2", newPassword2}});
  // The local password changes only after the service has accepted the new one.
  if (!PutRequest("/api/account/changePassword", *request, nullptr)) return false;
  FAccount->FPassword = newPassword;
  return true;
}

bool THoviClient::changeGlobalHandle(const std::string& oldHandle, const std::string& newHandle,
                                     const std::string& url) {
  std::lock_guard<std::recursive_mutex> lock(FCS);
  auto request = WithCustomData(nullptr, Json{{"OldHandle", oldHandle}, {"NewHandle", newHandle}});
  TFrennData reply;
  // An empty url selects the default path. Any other url is used as a path and is appended to the
  // site like the others.
  if (!PutRequest(url.empty() ? "/api/account/changeGlobalHandle" : url, *request, &reply)) return false;
  // The new display name is read from the reply's "GlobalHandle".
  FAccount->FDisplayName = reply.AsString("GlobalHandle");
  return true;
}

bool THoviClient::createAccount(const std::string& username, const std::string& displayName,
                                const std::string& password, const std::string& passwordConfirm,
                                const std::string& firstName, const std::string& lastName,
                                const std::string& email, int countryId, int languageId,
                                const std::string& homepage, TFrennData* customData) {
  std::lock_guard<std::recursive_mutex> lock(FCS);
  auto request = WithCustomData(customData, Json{{"username", username},
                                                 {"displayname", displayName},
                                                 {"password", password},
                                                 {"password_confirm", passwordConfirm},
                                                 {"email", email},
                                                 {"firstname", firstName},
                                                 {"lastname", lastName},
                                                 {"country_id", countryId},
                                                 {"language_id", languageId},
                                                 {"homepage", homepage}});
  // Creating an account changes neither the local account nor the login state.
  return PostRequest("/api/account", *request, nullptr);
}

bool THoviClient::updateAccount(const std::string& username, const std::string& displayName,
                                const std::string& firstName, const std::string& lastName,
                                const std::string& email, int countryId, int languageId,
                                const std::string& homepage, const std::string& avatarPath, bool updateAvatar,
                                const std::string& avatarFilename, TFrennData* customData) {
  std::lock_guard<std::recursive_mutex> lock(FCS);
  Json members{{"username", username},      {"displayname", displayName}, {"email", email},
               {"firstname", firstName},    {"lastname", lastName},       {"country_id", countryId},
               {"language_id", languageId}, {"homepage", homepage},       {"UpdateAvatar", updateAvatar}};
  // The avatar file is encoded before anything is sent. A read failure ends the call at once, with
  // status -1 and the exception's text.
  if (updateAvatar && !avatarFilename.empty()) {
    try {
      members["AvatarFile"] = Base64EncodeFile(avatarFilename);
    } catch (const std::exception& e) {
      FInterface->FStatus = THoviClientStatus{-1, e.what(), {}};
      return false;
    }
  }
  auto request = WithCustomData(customData, members);
  TFrennData reply;
  if (!PutRequest("/api/account", *request, &reply)) return false;
  // The old avatar file is removed before the new name is taken from the reply. When
  // avatarFilename is empty, no file is copied and the hash stays empty. A failed copy or hash
  // also leaves the hash empty while the call still returns true.
  if (updateAvatar) {
    if (IsPlainFileName(FAccount->FAvatarFilename))
      std::remove((avatarPath + FAccount->FAvatarFilename).c_str());
    FAccount->FAvatarFilename = reply.AsString("AvatarFilename");
    FAccount->FAvatarHash.clear();
    if (!avatarFilename.empty() && IsPlainFileName(FAccount->FAvatarFilename)) {
      const std::string target = avatarPath + FAccount->FAvatarFilename;
      if (CopyFile(avatarFilename, target)) {
        try {
          FAccount->FAvatarHash = MD5File(target);
        } catch (const std::exception&) {
        }
      }
    }
  }
  return true;
}

bool THoviClient::getAccount(const std::string& avatarPath) {
  std::lock_guard<std::recursive_mutex> lock(FCS);
  TFrennData reply;
  if (!GetRequest("/api/account", &reply)) return false;
  FAccount->FDisplayName = reply.AsString("DisplayName");
  FAccount->FUsername = reply.AsString("UserName");
  FAccount->FEmail = reply.AsString("Email");
  FAccount->FFirstName = reply.AsString("FirstName");
  FAccount->FLastName = reply.AsString("LastName");
  FAccount->FHomepage = reply.AsString("Homepage");
  FAccount->FCountryId = reply.AsInteger("CountryID");
  FAccount->FLanguageId = reply.AsInteger("LanguageID");
  FAccount->FAvatarFilename = reply.AsString("AvatarFilename");
  // The reply's "CustomData" object replaces the account's custom data.
  FAccount->FCustomData->Assign(*reply.AsObject("CustomData"));
  FAccount->FAvatarHash.clear();
  // The avatar is written only under a plain file name. A decode or hash failure leaves the hash
  // empty, and the call still reports success.
  if (IsPlainFileName(FAccount->FAvatarFilename)) {
    const std::string target = avatarPath + FAccount->FAvatarFilename;
    try {
      Base64DecodeToFile(reply.AsString("AvatarFile"), target);
      FAccount->FAvatarHash = MD5File(target);
    } catch (const std::exception&) {
    }
  }
  return true;
}

void THoviClient::cloneSession(const THoviClient* client, bool logoutOnFree) {
  std::lock_guard<std::recursive_mutex> lock(FCS);
  // Cloning from null or from itself copies nothing and only sets the logout flag. This client's
  // lock is taken first, then the other client's.
  if (client != nullptr && client != this) {
    std::lock_guard<std::recursive_mutex> other(client->FCS);
    FInterface->FSessionID = client->FInterface->FSessionID;
    FInterface->FRemoteAddress = client->FInterface->FRemoteAddress;
    FConnected = client->FConnected;
    FLoggedIn = client->FLoggedIn;
    FInterface->FSecretKey = client->FInterface->FSecretKey;
    FInterface->FAppAccessToken = client->FInterface->FAppAccessToken;
    FAccount->FID = client->FAccount->FID;
    FAccount->FDisplayName = client->FAccount->FDisplayName;
    FAccount->FUsername = client->FAccount->FUsername;
    FAccount->FPassword = client->FAccount->FPassword;
  }
  FLogoutOnFree = logoutOnFree;
}

bool THoviClient::LoggedIn() const {
  std::lock_guard<std::recursive_mutex> lock(FCS);
  return FLoggedIn;
}
bool THoviClient::Connected() const {
  std::lock_guard<std::recursive_mutex> lock(FCS);
  return FConnected;
}
// Gives a copy taken under the lock, so the copy cannot change while the caller reads it.
THoviClientStatus THoviClient::Status() const {
  std::lock_guard<std::recursive_mutex> lock(FCS);
  return FInterface->FStatus;
}
bool THoviClient::LastReplyHadStatus() const {
  std::lock_guard<std::recursive_mutex> lock(FCS);
  return FInterface->FReplyHadStatus;
}
std::string THoviClient::RemoteAddress() const {
  std::lock_guard<std::recursive_mutex> lock(FCS);
  return FInterface->FRemoteAddress;
}
std::string THoviClient::AccessToken() const {
  std::lock_guard<std::recursive_mutex> lock(FCS);
  return FInterface->FAppAccessToken;
}

}  // namespace orvex
