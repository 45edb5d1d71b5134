/*
 * Tables and single checks for the number readers and the trimming, splitting and affix helpers.
 * Many rows sit where a reader changes its answer: a prefix without digits, a misplaced '_', the
 * two ends of int64_t. The tests share nothing and need no order.
 */
#include "base/strings.h"

#include <gtest/gtest.h>

namespace kolta {
namespace {

// length is checked apart from value because 0 is ambiguous: "08" gives value 0 with length 1, "-"
// gives 0 with length 0. The last row has 17 hex digits, too many for uint64_t, while
// 9223372036854775808 fits that and fails the int64_t limit.
TEST(ScanPrefixedIntTest, Table) {
  struct Case {
    const char* in;
    bool underscores;
    int64_t value;
    size_t length;
    bool outOfRange;
  } cases[] = {
      {"42", false, 42, 2, false},
      {"-0x1F", false, -31, 5, false},
      {"+0o17", false, 15, 5, false},
      {"0b101x", false, 5, 5, false},
      {"017", false, 15, 3, false},
      {"08", false, 0, 1, false},
      {"0x", false, 0, 1, false},
      {"0xg", false, 0, 1, false},
      {"0_7", false, 0, 1, false},
      {"0_7", true, 7, 3, false},
      {"1_000", false, 1, 1, false},
      {"1_000", true, 1000, 5, false},
      {"0x_ff", true, 255, 5, false},
      {"0b_", true, 0, 1, false},
      {"1__2", true, 1, 1, false},
      {"1_", true, 1, 1, false},
      {"_1", true, 0, 0, false},
      {"", false, 0, 0, false},
      {"-", false, 0, 0, false},
      {" 1", false, 0, 0, false},
      {"9223372036854775807", false, INT64_MAX, 19, false},
      {"-9223372036854775808", false, INT64_MIN, 20, false},
      {"-0x8000000000000000", false, INT64_MIN, 19, false},
      {"9223372036854775808", false, 0, 19, true},
      {"0x1ffffffffffffffffz", false, 0, 19, true},
  };
  for (const auto& c : cases) {
    PrefixedInt got = scanPrefixedInt(c.in, c.underscores);
    // The flag is printed too, since "0_7" and "1_000" appear with both settings.
    EXPECT_EQ(got.value, c.value) << c.in << " underscores=" << c.underscores;
    EXPECT_EQ(got.length, c.length) << c.in << " underscores=" << c.underscores;
    EXPECT_EQ(got.outOfRange, c.outOfRange) << c.in << " underscores=" << c.underscores;
  }
}

// Trailing text is ignored, so "08" and "0xg" succeed with the 0 alone; a missing or too large
// number gives nullopt.
TEST(ScanIntTest, Table) {
  struct Case {
    const char* in;
    std::optional<int64_t> want;
  } cases[] = {
      {"180abc", 180},
      {"0x10", 16},
      {"abc", std::nullopt},
      {"010", 8},
      {"0", 0},
      {"  42", 42},
      {"-7", -7},
      {"+7", 7},
      {"0o17", 15},
      {"0b101", 5},
      {"0B11x", 3},
      {"0xg", 0},
      {"08", 0},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
  };
  for (const auto& c : cases) EXPECT_EQ(scanInt(c.in), c.want) << c.in;
}

TEST(ParseIntTest, WholeStringOnly) {
  EXPECT_EQ(parseInt("12"), 12);
  EXPECT_EQ(parseInt("-12"), -12);
  EXPECT_EQ(parseInt("+12"), 12);
  EXPECT_EQ(parseInt("12a"), std::nullopt);
  EXPECT_EQ(parseInt(" 12"), std::nullopt);
  EXPECT_EQ(parseInt(""), std::nullopt);
  // These digits fit only with a minus: 2^63 is the magnitude of INT64_MIN.
  EXPECT_EQ(parseInt("9223372036854775808"), std::nullopt);
  EXPECT_EQ(parseInt("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(parseInt("+-5"), std::nullopt);
  EXPECT_EQ(parseInt("-"), std::nullopt);
}

TEST(StringsTest, TrimSpaceKnowsUnicodeSpace) {
  EXPECT_EQ(trimSpace(" \t\n hi there \r\n"), "hi there");
  // U+00A0 and U+3000 go in front and U+2003 behind, each as a whole sequence of two or three
  // bytes.
  EXPECT_EQ(trimSpace("\xc2\xa0\xe3\x80\x80x\xe2\x80\x83"), "x");
  // The invalid byte is no space and stays, while the space after it goes.
  EXPECT_EQ(trimSpace("\xff "), "\xff");
  EXPECT_EQ(trimSpace("   "), "");
}

TEST(StringsTest, SplitJoinTrim) {
  EXPECT_EQ(split("a,b,,c", ","), (std::vector<std::string>{"a", "b", "", "c"}));
  EXPECT_EQ(split("", ","), (std::vector<std::string>{""}));
  // The two bytes of U+00E9 stay one piece.
  EXPECT_EQ(split("h\xc3\xa9", ""), (std::vector<std::string>{"h", "\xc3\xa9"}));
  EXPECT_EQ(join({"a", "b", "c"}, ", "), "a, b, c");
  EXPECT_EQ(trimRight("path///", "/"), "path");
  EXPECT_EQ(trimLeft("--x-", "-"), "x-");
  EXPECT_EQ(toLower("MiXeD"), "mixed");
  EXPECT_TRUE(startsWith("kolta-slot-3", "kolta-"));
  EXPECT_TRUE(endsWith("file.json", ".json"));
  EXPECT_FALSE(endsWith("a", "ab"));
}

}  // namespace
}  // namespace kolta
