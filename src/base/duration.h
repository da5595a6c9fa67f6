#pragma once
// Durations are signed 64-bit nanosecond counts with Go's duration text grammar
// ("10s", "1m30s", "1.5h", "250ms", "-2us", "0").
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

using Duration = std::chrono::nanoseconds;

// Errors read like `time: invalid duration "ten"`.
Result<Duration> ParseDuration(std::string_view text);

// Go's form: "1h30m0s", "1.5s", "250ms", "0s".
std::string FormatDuration(Duration d);

}  // namespace base
