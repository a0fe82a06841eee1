// The built orvexserver with its configuration path in the states an operator, an editor or a service
// manager leaves it in: a reload during an editor's save in place waits for the save and loads the whole
// text, and refuses a file left cut inside a line; a named pipe at the path is refused at once; a link to
// nothing and a file deleted while a write waits refuse an add and make no file; a file size limit below
// the new size answers the write with its reason and the process goes on. Every running server keeps
// running through each of them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "standin/StandInTest.h"
#include "support/AdminClient.h"
#include "support/OrvexTest.h"
#include "support/TempDir.h"
#include "support/WireBytes.h"

namespace orvex::testing {
namespace confdoor {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

Bytes DoorRequest(uint16_t code, const std::string& id) {
  Bytes f;
  PutCString(f, "lpw");
  PutCString(f, id);
  return AdminFrame(code, f);
}

class DaemonConfDoorE2E : public OrvexServerTest {
 protected:
  void SetUp() override {
    OrvexServerTest::SetUp();
    ASSERT_TRUE(web_.Start());
    orvex::test::ServeWebServiceFor(web_, Server().Config());
    Server().Config().Set("Server1", "ID", "s1");
  }
  std::string File() { return TempDir::ReadFile(Server().ConfigPath()); }
  int Ask(const Bytes& request, std::string* reason = nullptr, int timeoutMs = 30000) {
    AdminConn conn;
    if (!conn.Connect(Server().Ports().admin)) return 0;
    const Bytes reply = conn.Ask(request, timeoutMs);
    if (reason) *reason = AdminReplyReason(reply);
    return AdminReplyCode(reply);
  }
  Bytes Record(uint16_t code, const std::string& id, const std::string& welcome,
               uint16_t maxConnections = 64) {
    return AdminServerRecordFrame(
        code, "lpw",
        {id, code == 261 ? "Added" : "Test Server", kTestServerPassword,
         code == 261 ? static_cast<uint16_t>(PickFreePort()) : Server().Ports().tcp,
         code == 261 ? static_cast<uint16_t>(PickFreePort()) : Server().Ports().relay, maxConnections,
         welcome});
  }
  void ExpectRunning() {
    EXPECT_TRUE(Server().Running());
    EXPECT_TRUE(PortListens(Server().Ports().tcp));
    EXPECT_EQ(Ask(DoorRequest(262, "s1")), 276);
  }
  int Leftovers() {
    int n = 0;
    for (const auto& entry : fs::directory_iterator(Server().Dir()))
      if (entry.path().filename().string().find(".tmp-") != std::string::npos) ++n;
    return n;
  }

  orvex::test::THttpsStandIn web_;
};

// An editor's save in place: the file truncated, written up to a line end inside the game server's
// section, and finished 2.5 s later. A reload in the pause waits for the save and loads the saved text;
// a file left cut inside a line is refused after the wait, and the server keeps running on what it loaded.
TEST_F(DaemonConfDoorE2E, AReloadWaitsForASaveUnderWayAndNeverLoadsHalfAFile) {
  ASSERT_TRUE(StartServer());
  ASSERT_TRUE(Server().WaitForText("Servers loaded: 1"));
  TestIni edited(File());
  edited.Set("Server1", "WelcomeMessage", "Edited by hand");
  const std::string text = edited.Text();
  const size_t cut = text.find('\n', text.find("[Server1]")) + 1;
  const int fd = ::open(Server().ConfigPath().c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, text.data(), cut), static_cast<ssize_t>(cut));
  std::thread editor([&] {
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(::write(fd, text.data() + cut, text.size() - cut), static_cast<ssize_t>(text.size() - cut));
  });
  std::string reason;
  EXPECT_EQ(Ask(DoorRequest(263, ""), &reason), 277) << reason;
  editor.join();
  ::close(fd);
  EXPECT_TRUE(Server().WaitForText("Reload complete."));
  EXPECT_EQ(Server().CountInLog("taken as it stands"), 0u);
  EXPECT_EQ(File(), text);
  ExpectRunning();

  // Left cut inside a line of the game server's section: nothing is reloaded.
  const std::string half = text.substr(0, text.find("TCPPort=") + 5);
  std::ofstream(Server().ConfigPath(), std::ios::binary | std::ios::trunc) << half;
  EXPECT_EQ(Ask(DoorRequest(263, ""), &reason), 500);
  EXPECT_NE(reason.find("cut short in a line"), std::string::npos) << reason;
  EXPECT_NE(reason.find("Nothing was reloaded: every running server keeps running."), std::string::npos)
      << reason;
  EXPECT_EQ(File(), half);
  EXPECT_EQ(Server().CountInLog("Reload complete."), 1u);
  ExpectRunning();
  std::ofstream(Server().ConfigPath(), std::ios::binary | std::ios::trunc) << text;
}

// A named pipe in the file's place: the reload and a write are refused at once with what stands there;
// the admin thread never waits for a writer of the pipe.
TEST_F(DaemonConfDoorE2E, ANamedPipeAtThePathIsRefusedAtOnce) {
  ASSERT_TRUE(StartServer());
  ASSERT_TRUE(Server().WaitForText("Servers loaded: 1"));
  const std::string original = File();
  ASSERT_EQ(::rename(Server().ConfigPath().c_str(), (Server().ConfigPath() + ".moved").c_str()), 0);
  ASSERT_EQ(::mkfifo(Server().ConfigPath().c_str(), 0600), 0);
  std::string reason;
  EXPECT_EQ(Ask(DoorRequest(263, ""), &reason, 10000), 500);
  EXPECT_NE(reason.find("it is a named pipe, not a file"), std::string::npos) << reason;
  EXPECT_EQ(Ask(Record(260, "s1", "over a pipe"), &reason, 10000), 500);
  EXPECT_NE(reason.find("it is a named pipe, not a file"), std::string::npos) << reason;
  ExpectRunning();
  ASSERT_EQ(::unlink(Server().ConfigPath().c_str()), 0);
  ASSERT_EQ(::rename((Server().ConfigPath() + ".moved").c_str(), Server().ConfigPath().c_str()), 0);
  EXPECT_EQ(File(), original);
}

// A link to nothing in the file's place, then a file deleted while an add waits for a save under way:
// the add is refused with the reason, nothing is made (the link stays a link to nothing, the path stays
// empty) and the server keeps running.
TEST_F(DaemonConfDoorE2E, AnAddOverALinkToNothingOrAFileDeletedDuringTheWaitMakesNoFile) {
  ASSERT_TRUE(StartServer());
  ASSERT_TRUE(Server().WaitForText("Servers loaded: 1"));
  const std::string original = File();
  const std::string moved = Server().ConfigPath() + ".moved";
  const std::string nowhere = Server().Dir() + "/nowhere.conf";
  ASSERT_EQ(::rename(Server().ConfigPath().c_str(), moved.c_str()), 0);
  ASSERT_EQ(::symlink(nowhere.c_str(), Server().ConfigPath().c_str()), 0);
  std::string reason;
  EXPECT_EQ(Ask(Record(261, "", "into a link to nothing"), &reason), 500);
  EXPECT_NE(reason.find("No such file or directory"), std::string::npos) << reason;
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(Server().ConfigPath())));
  EXPECT_FALSE(fs::exists(nowhere));
  ExpectRunning();
  ASSERT_EQ(::unlink(Server().ConfigPath().c_str()), 0);

  // Cut short at a line end (a save under way), then deleted 1 s into the write's wait.
  std::ofstream(Server().ConfigPath(), std::ios::binary | std::ios::trunc)
      << original.substr(0, original.find('\n', original.find("[Server1]")) + 1);
  std::thread remover([&] {
    std::this_thread::sleep_for(1000ms);
    EXPECT_EQ(::unlink(Server().ConfigPath().c_str()), 0);
  });
  EXPECT_EQ(Ask(Record(261, "", "into a deleted file"), &reason), 500);
  remover.join();
  EXPECT_NE(reason.find("No such file or directory"), std::string::npos) << reason;
  EXPECT_FALSE(fs::exists(fs::symlink_status(Server().ConfigPath())));
  EXPECT_EQ(Leftovers(), 0);
  ExpectRunning();
  ASSERT_EQ(::rename(moved.c_str(), Server().ConfigPath().c_str()), 0);
  EXPECT_EQ(File(), original);
}

// Under a file size limit below the size an update grows the file to (ulimit -f, a service's
// LimitFSIZE=): the update answers 500 with the reason, the file stays byte for byte, no temporary copy
// is left beside it, and the process goes on serving.
TEST_F(DaemonConfDoorE2E, AFileSizeLimitIsAnErrorNotAnEnding) {
  // The limit holds for every file of the process: the configuration is made larger than its log and its
  // standard output grow to here, so only the configuration's growth meets it.
  Server().Config().Set("Notes", "Padding", std::string(200000, 'p'));
  Server().SetFileSizeLimit(Server().Config().Text().size() + 200);
  ASSERT_TRUE(StartServer());
  ASSERT_TRUE(Server().WaitForText("Servers loaded: 1"));
  const std::string before = File();
  std::string reason;
  EXPECT_EQ(Ask(Record(260, "s1", std::string(300, 'w')), &reason), 500);
  EXPECT_NE(reason.find("File too large"), std::string::npos) << reason;
  EXPECT_EQ(File(), before);
  EXPECT_EQ(Leftovers(), 0);
  ExpectRunning();
  // A change that fits is written.
  EXPECT_EQ(Ask(Record(260, "s1", "short"), &reason), 273) << reason;
  EXPECT_EQ(TestIni(File()).Get("Server1", "WelcomeMessage").value_or(""), "short");
  ExpectRunning();
}

// Two writers during a wait, each changing another field from the same read: the operator deleted the
// file's last key on purpose, so the first update waits for it (a few seconds); a second one, sent 1 s
// later on another connection from the same read, changes the maximum only. Both are in the file, or the
// second is refused: never a 273 that the file does not hold.
TEST_F(DaemonConfDoorE2E, TwoWritersDuringAWaitAreBothInTheFileOrOneIsRefused) {
  Server().Config().Set("Notes", "Kept", "1");
  Server().Config().Set("Notes", "Dropped", "2");
  ASSERT_TRUE(StartServer());
  ASSERT_TRUE(Server().WaitForText("Servers loaded: 1"));
  const std::string text = File();
  const std::string welcome = TestIni(text).Get("Server1", "WelcomeMessage").value_or("");
  const size_t last = text.find("Dropped=2\n");
  ASSERT_NE(last, std::string::npos);
  ASSERT_EQ(text.find('=', last + 10), std::string::npos) << "the last key of the file";
  std::ofstream(Server().ConfigPath(), std::ios::binary | std::ios::trunc) << text.substr(0, last);
  AdminConn first;
  AdminConn second;
  ASSERT_TRUE(first.Connect(Server().Ports().admin));
  ASSERT_TRUE(second.Connect(Server().Ports().admin));
  ASSERT_TRUE(first.Send(Record(260, "s1", "from the first writer")));
  std::this_thread::sleep_for(1000ms);
  ASSERT_TRUE(second.Send(Record(260, "s1", welcome, 32)));
  const Bytes firstReply = first.ReadReply(30000);
  const Bytes secondReply = second.ReadReply(30000);
  EXPECT_EQ(AdminReplyCode(firstReply), 273) << AdminReplyReason(firstReply);
  const TestIni saved(File());
  EXPECT_EQ(saved.Get("Server1", "WelcomeMessage").value_or(""), "from the first writer");
  const int code = AdminReplyCode(secondReply);
  EXPECT_TRUE(code == 273 || code == 406 || code == 500) << code;
  if (code == 273) {
    EXPECT_EQ(saved.Get("Server1", "MaxConnections").value_or(""), "32");
  }
  EXPECT_FALSE(saved.Get("Notes", "Dropped").has_value());  // the operator's deletion stays
  ExpectRunning();
}

}  // namespace confdoor
}  // namespace orvex::testing
