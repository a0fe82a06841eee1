#pragma once

#include <atomic>

namespace orvex {

// True while the process has a console: set when the process starts, cleared by the daemon before it
// forks and never set again. The logger echoes lines on standard output only while it is true.
// Any thread may read it.
inline std::atomic<bool> ProcessHasConsole{true};

}  // namespace orvex
