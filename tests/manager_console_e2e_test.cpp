// The Server Manager (orvexserver -m) as a whole program, with its input from a pipe.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/ManagerScreens.h"
#include "support/RunProcess.h"
#include "support/TempDir.h"

namespace orvex {
namespace {

using orvex::testing::kManagerMainMenu;
using orvex::testing::ManagerStartLines;
using orvex::testing::RunProcess;
using orvex::testing::TempDir;
using orvex::testing::TProcessResult;
using orvex::testing::TRunOptions;
namespace fs = std::filesystem;

// Each test gets a fresh temporary directory with empty conf and log folders, and runs the real
// binary in manager mode over them with its standard input fed from a string.
class ManagerPipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir / "conf");
    fs::create_directories(dir / "log");
    // Clearing CONFIG_PATH and PIDFILE keeps the environment of whoever runs the tests from
    // steering the binary to other files than the -C and -l folders given in Run.
    runOptions.unsetEnv = {"CONFIG_PATH", "PIDFILE"};
  }
  TProcessResult Run(const std::string& input) {
    runOptions.stdinText = input;
    return RunProcess({ORVEX_BINARY, "-m", "-C", dir / "conf", "-l", dir / "log"}, runOptions, 20000);
  }
  // The expected start lines are built for the conf file inside the temp folder and admin port
  // 9750, so every test here writes AdminPort=9750 into its file.
  std::string StartLines() const { return ManagerStartLines(dir / "conf/orvexserver.conf", 9750); }

  TempDir dir;
  TRunOptions runOptions;
};

TEST_F(ManagerPipeTest, EnterAtTheFirstPromptEndsAfterOneMenu) {
  dir.WriteFile("conf/orvexserver.conf", "[OrvexServer]\nAdminPort=9750\nLocalPassword=Secret123\n");
  const TProcessResult r = Run("\n");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // One empty line at the first prompt leaves the main menu: the output is the start lines and
  // exactly one menu, and the stored password never appears on screen.
  EXPECT_EQ(r.out, StartLines() + kManagerMainMenu);
  EXPECT_EQ(r.out.find("Secret123"), std::string::npos);
  EXPECT_EQ(r.err, "");
}

TEST_F(ManagerPipeTest, UnknownKeysRedrawAndEndOfInputLeaves) {
  dir.WriteFile("conf/orvexserver.conf", "[OrvexServer]\nAdminPort=9750\n");
  // Both "x" and "10" are unknown keys that each redraw the menu, so three menus are shown before
  // the input ends and the program still exits with 0.
  const TProcessResult r = Run("x\n10\n");  // no empty line: the input just ends
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, StartLines() + kManagerMainMenu + kManagerMainMenu + kManagerMainMenu);
  // A missing local password was generated and stored, and is never shown or logged.
  const std::string conf = TempDir::ReadFile(dir / "conf/orvexserver.conf");
  const size_t at = conf.find("LocalPassword=");
  ASSERT_NE(at, std::string::npos);
  // The password is read as the 32 characters after the 14 of "LocalPassword=", so this expects a
  // generated password of that length.
  const std::string password = conf.substr(at + 14, 32);
  EXPECT_EQ(r.out.find(password), std::string::npos);
  EXPECT_EQ(TempDir::ReadFile(dir / "log/orvexserver.log").find(password), std::string::npos);
}

}  // namespace
}  // namespace orvex
