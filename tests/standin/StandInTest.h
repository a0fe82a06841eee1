#pragma once

// Test helpers around the HTTPS stand-in: a fixture base that serves a whole test suite from one
// stand-in, and the success reply of the web service.

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "standin/HttpsStandIn.h"

namespace orvex::test {

// One stand-in for the whole suite, started before its first test and stopped after its last. Every test
// begins with no routes and no recorded requests; a derived SetUp calls this one first
// (ASSERT_NO_FATAL_FAILURE(StandInTest::SetUp())).
class StandInTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto server = std::make_unique<THttpsStandIn>();
    ASSERT_TRUE(server->Start());
    server_ = std::move(server);
  }
  static void TearDownTestSuite() { server_.reset(); }
  void SetUp() override {
    ASSERT_TRUE(server_ != nullptr) << "the HTTPS stand-in did not start";
    server_->ClearRequests();
    server_->ClearRoutes();
  }

  static inline std::unique_ptr<THttpsStandIn> server_;
};

// A stand-in reply of the web service for a request that succeeded: HTTP 200 with the members and a
// status of code 0, no description and no errors.
inline nlohmann::json ServiceOk(nlohmann::json members = nlohmann::json::object()) {
  members["status"] = {{"code", 0}, {"description", ""}, {"errors", nlohmann::json::array()}};
  return {{"status", 200}, {"json", members}};
}

// A web service that answers every request with success, opens session "sess-1" and has no update, and
// the settings of a test server (its TestIni) that send it there with access token "tok" and local
// admin password "lpw".
template <typename Config>
void ServeWebServiceFor(THttpsStandIn& web, Config& c) {
  web.SetDefault(ServiceOk());
  web.SetRoute("GET /api/session", ServiceOk({{"id", "sess-1"}}));
  web.SetRoute("/checkForUpdates", {{"status", 200}, {"body_b64", "[Update]\r\nReturnCode=776\r\n"}});
  c.Set("OrvexServer", "LocalPassword", "lpw");
  c.Set("OrvexServer", "WebServiceURL", web.Url() + "/");
  c.Set("OrvexServer", "UpdateHost", web.HostPort());
  c.Set("OrvexServer", "CAFile", web.CaFile());
  c.Set("Login", "AccessToken", "tok");
}

}  // namespace orvex::test
