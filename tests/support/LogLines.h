#pragma once
// Log lines collected from any thread, for tests that watch what a component in this process logs
// (hand Add to its log event).

#include <mutex>
#include <string>
#include <vector>

namespace orvex::testing {

class LogLines {
 public:
  void Add(const std::string& line) {
    std::lock_guard lock(FMutex);
    FLines.push_back(line);
  }
  // How many of the lines hold the text.
  int Count(const std::string& text) const {
    std::lock_guard lock(FMutex);
    int n = 0;
    for (const auto& line : FLines)
      if (line.find(text) != std::string::npos) ++n;
    return n;
  }
  // How many of the lines are exactly the text.
  int CountExact(const std::string& text) const {
    std::lock_guard lock(FMutex);
    int n = 0;
    for (const auto& line : FLines)
      if (line == text) ++n;
    return n;
  }

 private:
  mutable std::mutex FMutex;
  std::vector<std::string> FLines;  // guarded by FMutex
};

}  // namespace orvex::testing
