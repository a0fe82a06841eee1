// GoogleTest fixture for whole-program tests: one orvexserver per test, started on free loopback
// ports in a temporary folder. On failure the folder is kept and the log, stdout and stderr are printed.
// At the end the server must stop on ENTER with exit status 0 and without a sanitizer report.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <iostream>
#include <memory>
#include <string>

#include "support/OrvexProcess.h"
#include "support/PlayerClient.h"

namespace orvex::testing {

class OrvexServerTest : public ::testing::Test {
 protected:
  void SetUp() override { server_ = std::make_unique<OrvexProcess>(); }

  void TearDown() override {
    if (!stopChecked_) CheckStop();
    EXPECT_FALSE(server_->SanitizerReported()) << "sanitizer report:\n" << server_->StderrText();
    if (HasFailure()) {
      server_->KeepDir(true);
      std::cerr << server_->Describe();
    }
    server_.reset();
  }

  OrvexProcess& Server() { return *server_; }

  // Starts the server and waits for its "listening" line; a failure is reported to the test.
  bool StartServer(const std::string& waitFor = "is listening...") {
    std::string error;
    bool ok = server_->Start(&error, waitFor);
    EXPECT_TRUE(ok) << "server did not start: " << error;
    return ok;
  }

  // ENTER (or the signal `stopSignal`, when not 0), then expects a clean end (exit status 0).
  void CheckStop(int stopSignal = 0) {
    stopChecked_ = true;
    if (!server_->Started()) return;
    if (stopSignal != 0) ::kill(server_->Pid(), stopSignal);
    TProcessResult result = stopSignal != 0 ? server_->WaitExit() : server_->Stop();
    EXPECT_TRUE(CleanExit(result)) << "server stop: " << Describe(result);
  }

  // Login parameters matching the server's configuration.
  LoginParams Params(const std::string& networkId = "room-1") {
    LoginParams p;
    p.baseKey = server_->BaseKey();
    p.password = server_->Config().Get("Server1", "Password").value_or("");
    p.networkId = networkId;
    return p;
  }

 private:
  std::unique_ptr<OrvexProcess> server_;
  bool stopChecked_ = false;
};

}  // namespace orvex::testing
