// The built orvexserver at start: temporary copies of its configuration that a process killed while
// writing it left behind (they hold every secret of the file) are removed; only old ones, only those
// named the way the program names them, and the configuration itself stays.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/OrvexTest.h"
#include "support/TempDir.h"

namespace orvex::testing {
namespace {

namespace fs = std::filesystem;

// Sets the last change of a file (not of a link's target) to `ageSec` seconds ago.
void Age(const std::string& path, int ageSec) {
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = std::time(nullptr) - ageSec;
  times[0].tv_nsec = times[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

class ConfLeftoversE2E : public OrvexServerTest {};

TEST_F(ConfLeftoversE2E, StartRemovesOnlyOldTemporaryCopiesOfItsOwn) {
  auto& c = Server().Config();
  c.Set("OrvexServer", "LocalPassword", "lpw-secret");
  const std::string dir = Server().Dir() + "/";
  const std::string copy = "[OrvexServer]\nLocalPassword=lpw-secret\n";
  struct Leftover {
    std::string name;
    int ageSec;
    bool removed;
  };
  const std::vector<Leftover> files = {
      {".orvexserver.conf.tmp-Ab3dE9", 120, true},   // ours, old
      {".orvexserver.conf.tmp-zz0000", 3600, true},  // ours, older
      {".orvexserver.conf.tmp-Yng123", 5, false},    // ours, but another process may be writing it now
      {"orvexserver.conf.Ab3dE9", 120, false},       // not a name of ours: the operator's
      {"orvexserver.conf.bak", 120, false},
      {".orvexserver.conf.tmp-Ab3dE9x", 120, false},  // longer than ours
      {".orvexserver.conf.tmp-Ab-dE9", 120, false},   // not six letters or digits
      {".other.conf.tmp-Ab3dE9", 120, false},         // a copy of another file
  };
  for (const Leftover& f : files) {
    {
      std::ofstream out(dir + f.name, std::ios::binary);
      out << copy;
    }
    Age(dir + f.name, f.ageSec);
  }
  // A link and a folder with our name are never removed.
  const std::string link = dir + ".orvexserver.conf.tmp-Link01";
  ASSERT_EQ(::symlink((dir + "orvexserver.conf.bak").c_str(), link.c_str()), 0);
  Age(link, 120);
  const std::string folder = dir + ".orvexserver.conf.tmp-Fold01";
  ASSERT_TRUE(fs::create_directory(folder));
  Age(folder, 120);

  ASSERT_TRUE(StartServer());
  EXPECT_TRUE(
      Server().WaitForText("Removed 2 temporary copies of the configuration left by an earlier run."));
  for (const Leftover& f : files) EXPECT_EQ(fs::exists(dir + f.name), !f.removed) << f.name;
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::is_directory(folder));
  // The configuration itself is the one the load wrote back, secrets included.
  const TestIni saved(TempDir::ReadFile(Server().ConfigPath()));
  EXPECT_EQ(saved.Get("OrvexServer", "LocalPassword").value_or(""), "lpw-secret");
  EXPECT_EQ(saved.Get("Server1", "Password").value_or(""), kTestServerPassword);
}

}  // namespace
}  // namespace orvex::testing
