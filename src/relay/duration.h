// Durations as operators write them on the command line: "5m", "30s", "250ms", "1h30m".
#pragma once

#include <chrono>
#include <string_view>

#include "base/error.h"

namespace kolta::relay {

// A sequence of whole numbers each followed by ms, s, m or h.
Result<std::chrono::milliseconds> parseDuration(std::string_view text);

}  // namespace kolta::relay
