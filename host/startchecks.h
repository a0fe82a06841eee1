#pragma once

#include <string>

namespace orvex {

// Checks of a start whose failures would otherwise show only later, or only as a bare system error.
// Each gives the text of a line (no final full stop), or "" when there is nothing to say. Any thread.

// Whether the log file can be opened for appending as the logger does (it is made when missing): why
// not, with its path.
std::string LogFileProblem(const std::string& logFile);

// What a bind's failure (errno err) on `port` of `localAddress` ("" for every address) means beyond the
// system's text: a port below 1024 without the right to bind it, an address the host does not have.
std::string BindHint(int err, int port, const std::string& localAddress);

// Running as root: what that does to the owners of the files the start makes or rewrites, and how to
// give them back. `foreign` is set when the configuration folder belongs to another account (whose later
// starts then fail).
std::string RootWarning(const std::string& confFolder, const std::string& logFolder, bool& foreign);

// No configuration file (confFileName) in the folder where the start looked: what that means (the folder
// may be mistyped).
std::string NoConfigurationText(const std::string& confFolder, const std::string& confFileName);

}  // namespace orvex
