/*
 * Sends the Orvex web-service calls for a server record and the operator's reports through
 * THoviClient's PostRequest, PutRequest and DeleteRequest, each under a fixed /api/orvex path.
 * Most methods build a JSON body from their arguments, registerServer and updateServer send the
 * caller's data unchanged, and deleteServer puts the id in the query string. The constructors fix
 * the consumer key and secret and a user-agent suffix naming client or server mode plus the
 * version, and the version is kept for the report bodies. Only registerServer keeps the reply, in
 * dataIn; every other call passes nullptr and returns only the request's bool.
 */
#include "webclient/orvexhoviserverclient.h"

#include <nlohmann/json.hpp>

#include "foundation/FrennUtils.h"

namespace orvex {

namespace {

using OrderedJson = nlohmann::ordered_json;

// A request object made from members given in order.
std::unique_ptr<TFrennData> MakeRequest(const OrderedJson& members) {
  auto data = std::make_unique<TFrennData>();
  // Compact output with no indent; non-ASCII text stays unescaped, and invalid UTF-8 becomes a
  // replacement character instead of throwing. Because ordered_json keeps insertion order, keys go
  // out in the order they are written.
  data->SetAsJSON(members.dump(-1, ' ', false, OrderedJson::error_handler_t::replace));
  return data;
}

}  // namespace

// The suffix is "OrvexClient/" or "OrvexServer/" followed by the version, so version v in server
// mode gives "OrvexServer/v".
TOrvexHoviServerClient::TOrvexHoviServerClient(const std::string& site, const std::string& version,
                                               bool isClient, const std::string& consumerKey,
                                               const std::string& consumerSecret)
    : THoviClient(site, consumerKey, consumerSecret, false,
                  std::string(isClient ? "OrvexClient" : "OrvexServer") + "/" + version),
      FIsClient(isClient),
      FVersion(version) {}

// Always builds server mode: isClient is passed as false.
TOrvexHoviServerClient::TOrvexHoviServerClient(const TWebServiceSettings& settings,
                                               const std::string& version)
    : TOrvexHoviServerClient(settings.url, version, false, settings.consumerKey, settings.consumerSecret) {
  // Runs after the delegated constructor and passes caFile on as given, including when it is
  // empty.
  SetCAFile(settings.caFile);
}

bool TOrvexHoviServerClient::registerServer(TFrennData& data, TFrennData& dataIn) {
  return PostRequest("/api/orvex/user/server", data, &dataIn);
}

bool TOrvexHoviServerClient::updateServer(TFrennData& data) {
  return PutRequest("/api/orvex/user/server", data, nullptr);
}

bool TOrvexHoviServerClient::deleteServer(const std::string& id) {
  return DeleteRequest("/api/orvex/user/server?id=" + id, nullptr);
}

bool TOrvexHoviServerClient::updateServerHost(const std::string& id) {
  auto request = MakeRequest(OrderedJson{{"ID", id}});
  return PutRequest("/api/orvex/user/server/updateHost", *request, nullptr);
}

bool TOrvexHoviServerClient::updateServerOnlineStatus(const std::string& id, bool online) {
  auto request = MakeRequest(OrderedJson{{"ID", id}, {"Online", online}});
  return PutRequest("/api/orvex/user/server/setOnlineStatus", *request, nullptr);
}

bool TOrvexHoviServerClient::updateServerConnectionCount(const std::string& id, int count, bool isDisconnect,
                                                         const std::string& networkId,
                                                         int networkConnectionCount, int userId) {
  OrderedJson members{{"ID", id},
               {"ConnectionCount", count},
               {"IsDisconnect", isDisconnect},
               {"networkConnectionCount", networkConnectionCount},
               {"NetworkID", networkId}};
  // ClientUserID is added after NetworkID only on a disconnect; otherwise userId is not sent.
  if (isDisconnect) members["ClientUserID"] = userId;
  auto request = MakeRequest(members);
  return PutRequest("/api/orvex/user/server/updateConnectionCount", *request, nullptr);
}

bool TOrvexHoviServerClient::reportBug(const std::string& summary, const std::string& description,
                                       const std::string& severity, const std::string& reproducibility,
                                       const std::string& stepsToReproduce) {
  // The version member says "Server - " plus FVersion even when FIsClient is true, and
  // product_bit_level is always "64-bit".
  auto request = MakeRequest(OrderedJson{{"summary", summary},
                                  {"description", description},
                                  {"severity", AsciiLower(severity)},
                                  {"reproducibility", AsciiLower(reproducibility)},
                                  {"steps_to_reproduce", stepsToReproduce},
                                  {"product_bit_level", "64-bit"},
                                  {"version", "Server - " + FVersion}});
  return PostRequest("/api/orvex/report/bug", *request, nullptr);
}

bool TOrvexHoviServerClient::requestFeature(const std::string& summary, const std::string& description) {
  auto request = MakeRequest(OrderedJson{{"summary", summary},
                                  {"description", description},
                                  {"product_bit_level", "64-bit"},
                                  {"version", "Server - " + FVersion}});
  return PostRequest("/api/orvex/report/feature", *request, nullptr);
}

}  // namespace orvex
