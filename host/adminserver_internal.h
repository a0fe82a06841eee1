#pragma once

// Shared by the files of TAdminServer (host/adminserver*.cpp); not for other users.

#include "foundation/FrennLogger.h"

namespace orvex {

namespace {

constexpr TFrennLoggerLogLevel kAdminMinimal = TFrennLoggerLogLevel::llMinimal;

}  // namespace

}  // namespace orvex
