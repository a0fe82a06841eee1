#pragma once

// Generic client of the web platform on which the Orvex web service runs. One operation (a path, an HTTP
// method and a JSON request) becomes one HTTPS request with the platform's headers:
//   - "X-ConsumerKey" with the Base64 of the consumer key until a session ID is known, then
//     "hovi-sitesessionid" with the session ID (never both);
//   - "Authorization: Bearer <Base64 of the token>" once a reply brought a "token";
//   - POST and PUT bodies as compact JSON with the type "application/json".
// A reply is one JSON object with "status" {"code", "description", "errors"}, an optional "token" and the
// operation's own members at its top level. Results are Boolean; the last status is kept for log lines
// (code = the HTTP status when not 200, -1 when the request failed, else the reply's status code).
//
// The base URL must be https; a client given another scheme refuses every request (status -1 with a
// description saying so). Nothing here writes to the log, so headers, tokens and passwords never reach it.
//
// Threads: every operation may be called from any thread; each client object serialises its requests with
// its own (re-entrant) lock, held for the whole request including the results it stores.

#include <memory>
#include <mutex>
#include <string>

#include "foundation/FrennData.h"
#include "foundation/FrennUtils.h"  // StripControlChars, for the texts of the service

namespace orvex {

class TFrennHTTPCli;

struct THoviClientStatus {
  int code = 0;  // 0 = success
  std::string description;
  std::string errors;  // "status"/"errors" as compact JSON when it had members, else empty
};

class THoviAccount {
 public:
  THoviAccount();
  ~THoviAccount();
  int ID() const { return FID; }
  const std::string& DisplayName() const { return FDisplayName; }
  const std::string& Username() const { return FUsername; }
  const std::string& Password() const { return FPassword; }
  const std::string& Email() const { return FEmail; }
  const std::string& FirstName() const { return FFirstName; }
  const std::string& LastName() const { return FLastName; }
  const std::string& Homepage() const { return FHomepage; }
  int CountryID() const { return FCountryId; }
  int LanguageID() const { return FLanguageId; }
  const std::string& AvatarFilename() const { return FAvatarFilename; }
  const std::string& AvatarHash() const { return FAvatarHash; }
  TFrennData& customData() { return *FCustomData; }
  void Update(const std::string& displayName, const std::string& username, const std::string& email,
              const std::string& firstName, const std::string& lastName, const std::string& homepage,
              int countryId, int languageId);

 private:
  friend class THoviClient;
  int FID = 0;
  std::string FDisplayName;
  std::string FUsername;
  std::string FPassword;
  std::string FEmail;
  std::string FFirstName;
  std::string FLastName;
  std::string FHomepage;
  int FCountryId = 0;
  int FLanguageId = 0;
  std::string FAvatarFilename;
  std::string FAvatarHash;
  std::unique_ptr<TFrennData> FCustomData;
};

// Headers, body and reply envelope of the platform's requests. Used under the client's lock.
class THoviHttpInterface {
 public:
  THoviHttpInterface(const std::string& userAgent, std::string site, std::string privateKey,
                     std::string appKey, bool encryptData);
  ~THoviHttpInterface();

  bool Get(const std::string& path, TFrennData* reply);
  bool Post(const std::string& path, TFrennData& request, TFrennData* reply);
  bool Put(const std::string& path, TFrennData& request, TFrennData* reply);
  bool Delete(const std::string& path, TFrennData* reply);

  TFrennHTTPCli& Http() { return *FHttp; }

 private:
  friend class THoviClient;
  enum class TMethod { Get, Post, Put, Delete };
  bool Request(TMethod method, const std::string& path, TFrennData* request, TFrennData* reply);
  void SetRequestHeaders();
  void ParseResponse(const std::string& body, TFrennData* reply);

  std::unique_ptr<TFrennHTTPCli> FHttp;
  THoviClientStatus FStatus;
  std::string FPrivateKey;  // consumer secret (encrypted mode only, which is never on)
  std::string FAppKey;      // consumer key
  std::string FToken;       // bearer token
  std::string FSecretKey;
  std::string FAppAccessToken;
  std::string FSite;
  std::string FSessionID;
  std::string FRemoteAddress;
  bool FEncryptData = false;
  bool FReplyHadStatus = false;  // the last reply was a JSON object with a "status" object
};

class THoviClient {
 public:
  // site: scheme and host (and port) of the web service, no trailing "/". The user agent of every request
  // is "Mozilla/5.0 (compatible;) <clientName>".
  THoviClient(const std::string& site, const std::string& appKey, const std::string& privateKey,
              bool encryptData, const std::string& clientName);
  virtual ~THoviClient();
  THoviClient(const THoviClient&) = delete;
  THoviClient& operator=(const THoviClient&) = delete;

  bool getSession();
  bool login(const std::string& username, const std::string& password, bool restrictToIP);
  bool login(const std::string& accessToken, bool restrictToIP);
  // Always true; session, token and login results are gone afterwards whatever the service answered.
  bool logout();

  // Account operations. Avatar files live in avatarPath under the name the service gives, which must be
  // a plain file name (one with a folder part is not written).
  bool changePassword(const std::string& oldPassword, const std::string& newPassword,
                      const std::string& newPassword2);
  bool changeGlobalHandle(const std::string& oldHandle, const std::string& newHandle, const std::string& url);
  bool createAccount(const std::string& username, const std::string& displayName, const std::string& password,
                     const std::string& passwordConfirm, const std::string& firstName,
                     const std::string& lastName, const std::string& email, int countryId, int languageId,
                     const std::string& homepage, TFrennData* customData);
  bool updateAccount(const std::string& username, const std::string& displayName,
                     const std::string& firstName, const std::string& lastName, const std::string& email,
                     int countryId, int languageId, const std::string& homepage,
                     const std::string& avatarPath, bool updateAvatar, const std::string& avatarFilename,
                     TFrennData* customData);
  bool getAccount(const std::string& avatarPath);
  // Takes over another client's session and login (not its bearer token).
  void cloneSession(const THoviClient* client, bool logoutOnFree);

  bool LoggedIn() const;
  bool Connected() const;
  THoviClientStatus Status() const;
  // Whether the last request's reply was the service's envelope (a JSON object carrying a "status"
  // object). A reply of status 200 that is not counts as a success with every member absent; callers that
  // must not take such a reply for a success check this.
  bool LastReplyHadStatus() const;
  std::string RemoteAddress() const;
  std::string AccessToken() const;
  const THoviAccount& Account() const { return *FAccount; }
  void SetLogoutOnFree(bool value) { FLogoutOnFree = value; }

  // Certificate authorities to trust (empty: the system's own) and the HTTP time-outs.
  void SetCAFile(const std::string& fileName);
  void SetTimeoutsMs(int connectTimeoutMs, int responseTimeoutMs);
  // Any thread, without waiting for the request in progress: with true that request and every later one
  // fail at once (until called with false).
  void AbortRequests(bool abort);

  // Locked request wrappers used by every operation.
  bool GetRequest(const std::string& path, TFrennData* reply);
  bool PostRequest(const std::string& path, TFrennData& request, TFrennData* reply);
  bool PutRequest(const std::string& path, TFrennData& request, TFrennData* reply);
  bool DeleteRequest(const std::string& path, TFrennData* reply);

 private:
  // Both logins: PUT /api/session with the JSON request text; on success the keys and the account's ID and
  // display name are taken from the reply. The caller holds FCS.
  bool PutSession(const std::string& requestText);

  std::unique_ptr<THoviHttpInterface> FInterface;
  std::unique_ptr<THoviAccount> FAccount;
  bool FLoggedIn = false;
  mutable std::recursive_mutex FCS;
  bool FConnected = false;
  bool FLogoutOnFree = true;
};

}  // namespace orvex
