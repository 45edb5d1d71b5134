/*
 * Checks time reading, writing and zone conversion by parsing texts and comparing what is written
 * back, so parser and formatter test each other. The local zone test changes the process's TZ
 * variable and restores it at its end.
 */
#include "base/time.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

namespace kolta {
namespace {

// Only texts in the written form come back unchanged: no trailing fraction zeros, and "Z" for
// offset zero.
TEST(TimeTest, Rfc3339RoundTrips) {
  const char* texts[] = {
      "2026-12-15T02:16:26Z",      "2026-12-15T02:16:26.5Z",           "2026-12-15T02:16:26.123456789Z",
      "2026-12-15T02:16:26+02:00", "1999-12-31T23:59:59.000001-05:30", "2024-02-29T00:00:00Z",
      "0001-01-01T00:00:00Z",      "1969-12-31T23:59:59.9Z",
  };
  for (const char* text : texts) {
    auto t = parseRfc3339(text);
    ASSERT_TRUE(t.ok()) << text << ": " << t.err.message();
    EXPECT_EQ(formatRfc3339Nano(t.value), text);
  }
}

TEST(TimeTest, FormattingDropsTrailingZerosAndKeepsTheInstant) {
  auto t = parseRfc3339("2026-01-02T03:04:05.120000000+01:00");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(formatRfc3339Nano(t.value), "2026-01-02T03:04:05.12+01:00");
  EXPECT_EQ(formatRfc3339(t.value), "2026-01-02T03:04:05+01:00");
  auto utc = parseRfc3339("2026-01-02T02:04:05.12Z");
  ASSERT_TRUE(utc.ok());
  // Equality compares the instant and ignores the offset, so 03:04:05.12+01:00 equals
  // 02:04:05.12Z.
  EXPECT_TRUE(t.value == utc.value);
  EXPECT_EQ(t.value.unixSeconds, 1767319445);
  // One whole second minus 0.12 gives 0.88; the tolerance allows for floating-point rounding.
  EXPECT_NEAR(secondsBetween(utc.value, parseRfc3339("2026-01-02T02:04:06Z").value), 0.88, 1e-9);
}

TEST(TimeTest, ZeroTime) {
  Time zero;
  EXPECT_TRUE(zero.isZero());
  EXPECT_EQ(formatRfc3339Nano(zero), "0001-01-01T00:00:00Z");
}

// Whole messages are compared, so any change of wording in the parser must be made here too.
TEST(TimeTest, ParseErrors) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"2026-12-15 02:16:26Z", "parsing time \"2026-12-15 02:16:26Z\" as RFC 3339: expected \"T\" at \" 02:16:26Z\""},
      {"2026-13-01T00:00:00Z", "parsing time \"2026-13-01T00:00:00Z\": month out of range"},
      {"2026-02-30T00:00:00Z", "parsing time \"2026-02-30T00:00:00Z\": day out of range"},
      {"2026-01-01T00:00:00",
       "parsing time \"2026-01-01T00:00:00\" as RFC 3339: expected \"Z\" or a zone offset such as \"+02:00\" at \"\""},
      {"", "parsing time \"\" as RFC 3339: expected a four-digit year at \"\""},
  };
  for (const auto& c : cases) {
    auto r = parseRfc3339(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.err.message(), c.want);
  }
}

TEST(TimeTest, LocalTimeFollowsTz) {
  const char* old = getenv("TZ");
  // Copied because setenv may invalidate the pointer that getenv returned.
  std::string saved = old ? old : "";
  setenv("TZ", "Asia/Kolkata", 1);
  // Makes the C library read the new TZ; localtime_r need not do so by itself.
  tzset();
  auto t = parseRfc3339("2026-06-01T00:00:00Z");
  ASSERT_TRUE(t.ok());
  Time local = inLocal(t.value);
  // 5 * 3600 + 30 * 60 = 19800.
  EXPECT_EQ(local.offsetSeconds, 19800);
  EXPECT_EQ(formatRfc3339(local), "2026-06-01T05:30:00+05:30");
  EXPECT_EQ(formatLayout(local, "%Y-%m-%d %H:%M %z"), "2026-06-01 05:30 +0530");
  // A variable that was unset is removed again rather than left set to an empty text.
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace kolta
