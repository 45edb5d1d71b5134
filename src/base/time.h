// Wall-clock instants with an offset, RFC 3339 reading and writing (up to nine fraction
// digits, trailing zeros dropped), and the zero time "0001-01-01T00:00:00Z".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kolta {

struct Time {
  int64_t unixSeconds = kZeroUnix;  // seconds since 1970-01-01T00:00:00Z
  int32_t nanos = 0;                // 0..999999999
  int32_t offsetSeconds = 0;        // east of UTC, for display; 0 means "Z"
  bool utc = true;                  // written with "Z" rather than "+00:00"

  static constexpr int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z
  bool isZero() const { return unixSeconds == kZeroUnix && nanos == 0; }
  bool operator==(const Time& o) const { return unixSeconds == o.unixSeconds && nanos == o.nanos; }
  bool operator<(const Time& o) const {
    return unixSeconds < o.unixSeconds || (unixSeconds == o.unixSeconds && nanos < o.nanos);
  }
};

Time timeNow();  // in the local zone's offset
Time timeNowUtc();
Time inLocal(Time t);                          // same instant, local offset
std::string formatRfc3339Nano(const Time& t);  // 2026-12-15T02:16:26.5Z
std::string formatRfc3339(const Time& t);      // no fraction
// Accepts RFC 3339 with optional fraction; error names the text.
Result<Time> parseRfc3339(std::string_view s);
// strftime-style layout applied in the time's own offset (e.g. "%Y-%m-%d %H:%M").
std::string formatLayout(const Time& t, const char* layout);
// Seconds between two instants (b - a), fractional.
double secondsBetween(const Time& a, const Time& b);

}  // namespace kolta
