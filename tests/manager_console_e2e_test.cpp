// The Server Manager (orvexserver -m) as a whole program, with its input from a pipe.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/RunProcess.h"
#include "support/TempDir.h"

namespace orvex {
namespace {

using orvex::testing::RunProcess;
using orvex::testing::TempDir;
using orvex::testing::TProcessResult;
using orvex::testing::TRunOptions;
namespace fs = std::filesystem;

const char* const kMainMenu =
    "\n"
    " [Main Menu]\n"
    "\n"
    " [1] Orvex Credentials\n"
    " [2] Audio Chat Settings\n"
    " [3] Admin Server Settings\n"
    " [4] Game Servers\n"
    " [5] Log Settings\n"
    " [6] Watch Log\n"
    " [7] Check For Updates\n"
    " ------------------\n"
    " [8] Submit Bug Report\n"
    " [9] Submit Feature Request\n"
    "\n"
    " Press ENTER to exit menu.\n"
    "\n"
    " Selection: ";

class ManagerPipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir / "conf");
    fs::create_directories(dir / "log");
    runOptions.unsetEnv = {"CONFIG_PATH", "PIDFILE"};
  }
  TProcessResult Run(const std::string& input) {
    runOptions.stdinText = input;
    return RunProcess({ORVEX_BINARY, "-m", "-C", dir / "conf", "-l", dir / "log"}, runOptions, 20000);
  }
  std::string StartLines() const {
    return "Orvex Server Manager is starting...\n"
           "Using configuration file: [" +
           dir / "conf/orvexserver.conf" +
           "]\n"
           "Using port: [9750]\n"
           "Started.\n";
  }

  TempDir dir;
  TRunOptions runOptions;
};

TEST_F(ManagerPipeTest, EnterAtTheFirstPromptEndsAfterOneMenu) {
  dir.WriteFile("conf/orvexserver.conf", "[OrvexServer]\nAdminPort=9750\nLocalPassword=Secret123\n");
  const TProcessResult r = Run("\n");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, StartLines() + kMainMenu);
  EXPECT_EQ(r.out.find("Secret123"), std::string::npos);
  EXPECT_EQ(r.err, "");
}

TEST_F(ManagerPipeTest, UnknownKeysRedrawAndEndOfInputLeaves) {
  dir.WriteFile("conf/orvexserver.conf", "[OrvexServer]\nAdminPort=9750\n");
  const TProcessResult r = Run("x\n10\n");  // no empty line: the input just ends
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, StartLines() + kMainMenu + kMainMenu + kMainMenu);
  // A missing local password was generated and stored, and is never shown or logged.
  const std::string conf = TempDir::ReadFile(dir / "conf/orvexserver.conf");
  const size_t at = conf.find("LocalPassword=");
  ASSERT_NE(at, std::string::npos);
  const std::string password = conf.substr(at + 14, 32);
  EXPECT_EQ(r.out.find(password), std::string::npos);
  EXPECT_EQ(TempDir::ReadFile(dir / "log/orvexserver.log").find(password), std::string::npos);
}

}  // namespace
}  // namespace orvex
