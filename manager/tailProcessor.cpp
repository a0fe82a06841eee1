/*
 * Implements the follower declared in the header. The constructor checks or creates the file, and
 * Start runs Execute on its own thread. Execute calls Look once per poll interval with a read
 * position that only that thread touches. Terminate sets the flag under FWakeLock and signals
 * FWake, which ends the sleep in Execute early; WaitFor and the destructor then join. FCS is held
 * only while the name is read and the file is opened, so a new name takes effect at the next look.
 */
#include "manager/tailProcessor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ostream>
#include <stdexcept>

#include "foundation/FrennTypes.h"
#include "manager/FrennConsoleMenu.h"

namespace orvex {

TTailProcessor::TTailProcessor(const std::string& params, bool createIfNotExists) : FFilename(params) {
  CheckFile(FFilename, createIfNotExists);
}

TTailProcessor::~TTailProcessor() { WaitFor(); }

void TTailProcessor::CheckFile(const std::string& name, bool createIfNotExists) {
  struct stat st {};
  // Any existing path passes, whatever its type; nothing is created or changed for it.
  if (::stat(name.c_str(), &st) == 0) return;
  if (createIfNotExists) {
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::close(fd);
      return;
    }
  }
  throw std::runtime_error(" ERROR: File '" + name + "' does not exist.");
}

void TTailProcessor::Start() {
  // A terminated follower is never started again, and a second Start while the thread runs does
  // nothing.
  if (FThread.joinable() || FTerminated.load()) return;
  FThread = std::thread([this] { Execute(); });
}

void TTailProcessor::Terminate() {
  {
    // Storing under the wait mutex keeps the store from landing between Execute's predicate check
    // and its wait, which would lose the wake-up.
    std::lock_guard lock(FWakeLock);
    FTerminated.store(true);
  }
  FWake.notify_all();
}

void TTailProcessor::WaitFor() {
  Terminate();
  if (FThread.joinable()) FThread.join();
}

std::string TTailProcessor::Filename() const {
  std::lock_guard lock(FCS);
  return FFilename;
}

void TTailProcessor::SetFilename(const std::string& name) {
  std::lock_guard lock(FCS);
  FFilename = name;
  CheckFile(FFilename, true);
}

void TTailProcessor::Execute() {
  long long position = -1;
  while (!FTerminated.load()) {
    try {
      Look(position);
    } catch (...) {
      // A failing round is skipped like a file that cannot be opened.
    }
    std::unique_lock lock(FWakeLock);
    FWake.wait_for(lock, std::chrono::milliseconds(kPollIntervalMs), [this] { return FTerminated.load(); });
  }
}

void TTailProcessor::Look(long long& position) {
  int fd;
  {
    std::lock_guard lock(FCS);
    fd = ::open(FFilename.c_str(), O_RDONLY | O_CLOEXEC);
  }
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return;
  }
  const long long size = st.st_size;
  // On the first look (-1) or when the file has shrunk, this skips to the current end without
  // reading. For example, position 500 and size 120 give position 120 and no output this round.
  if (position < 0 || position > size) position = size;
  std::string text;
  while (position < size) {
    char chunk[65536];
    // Each pread reads at most 64 KiB, and only up to the size fstat saw; text written after fstat
    // is picked up in the next round.
    const size_t want = static_cast<size_t>(std::min<long long>(size - position, sizeof chunk));
    const ssize_t n = ::pread(fd, chunk, want, static_cast<off_t>(position));
    // An error or an early end stops this round; position keeps the bytes already read.
    if (n <= 0) break;
    text.append(chunk, static_cast<size_t>(n));
    position += n;
  }
  ::close(fd);
  if (text.empty()) return;
  if (ProcessHasConsole.load()) {
    std::lock_guard lock(ConsoleOutputLock());
    ConsoleOut() << text;
    ConsoleOut().flush();
  } else if (FOnData) {
    FOnData(*this, text);
  }
}

}  // namespace orvex
