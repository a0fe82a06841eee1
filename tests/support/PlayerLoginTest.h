// Whole-program fixture for tests of logins: players of numbered users, each from its own loopback
// address, and logins whose answer the test reads.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/OrvexTest.h"
#include "support/RelayFlow.h"

namespace orvex::testing {

class PlayerLoginTest : public OrvexServerTest {
 protected:
  LoginParams User(int userId, const std::string& room = "room-1") {
    LoginParams p = Params(room);
    p.userId = userId;
    p.name = "P" + std::to_string(userId);
    return p;
  }
  // Hello on a connection made, its answer's client ID taken (a client answered 300 may go on).
  static bool Hello(PlayerClient& client) {
    Frame hello;
    if (!client.SendHello() || client.Read(hello) != ReadStatus::rsOk) return false;
    client.SetClientId(hello.clientId);
    return true;
  }
  // A new connection from 127.0.0.`octet`: hello, then credentials whatever the hello was answered. The
  // credentials' answer, 0 without one; the connection stays in `client`.
  uint16_t LoginAnswer(PlayerClient& client, uint8_t octet, const LoginParams& params, int timeoutMs = 5000) {
    client.Close();
    if (!client.Connect(Server().Ports().tcp, "127.0.0.1", 5000, octet) || !Hello(client)) return 0;
    Frame answer;
    if (!client.SendCredentials(params) || client.Read(answer, timeoutMs) != ReadStatus::rsOk) return 0;
    return answer.msgId;
  }
  // Players 1..n, user i from 127.0.0.(i+1), registered in room-1.
  void JoinPlayers(std::vector<std::unique_ptr<RelayPlayer>>& players, int n) {
    for (int i = 1; i <= n; ++i) {
      players.push_back(std::make_unique<RelayPlayer>(static_cast<uint8_t>(i + 1)));
      std::string error;
      ASSERT_TRUE(players.back()->Join(Server().Ports().tcp, User(i), ClientKind::ckDosBox, {}, &error))
          << error;
    }
  }
};

}  // namespace orvex::testing
