#pragma once

// Helpers shared by the files of TOrvexServers (host/orvexservers*.cpp); not for other users.

#include <filesystem>
#include <string>
#include <system_error>

#include "foundation/FrennLogger.h"

namespace orvex {

namespace {

namespace fs = std::filesystem;

inline std::string CurrentFolder() {
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  return ec ? std::string() : cwd.string();
}

// A relative path is taken from the current folder, so it keeps meaning the same place after the
// working folder changes.
inline std::string MakeAbsolute(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  const std::string cwd = CurrentFolder();
  return cwd.empty() ? path : cwd + "/" + path;
}

inline bool FolderExists(const std::string& folder) {
  std::error_code ec;
  return !folder.empty() && fs::is_directory(folder, ec);
}

inline void CreateFolders(const std::string& folder, const char* what) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw std::system_error(ec, std::string("Cannot create the ") + what + " folder " + folder);
}

constexpr TFrennLoggerLogLevel kMinimal = TFrennLoggerLogLevel::llMinimal;

}  // namespace

}  // namespace orvex
