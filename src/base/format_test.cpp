/*
 * Compares exact bytes: a table of inputs with their quoted forms, formatting beyond the stack
 * buffer, counting by character against cutting by byte, and code points encoded and decoded
 * again.
 */
#include "base/format.h"

#include <gtest/gtest.h>

namespace kolta {
namespace {

// Some literals are split in two because a \x escape takes in every hex digit after it: "\xa0b"
// would be one escape, not a byte and the letter b. The row with a NUL passes its length for the
// same kind of reason: the string would otherwise end there.
TEST(QuoteTest, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "\"\""},
      {"plain text", "\"plain text\""},
      {"say \"hi\"\\", "\"say \\\"hi\\\"\\\\\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\x00\\x01\\x1f\\x7f\""},
      {"\xc2\x80\xc2\x9f", "\"\\u0080\\u009f\""},  // C1 controls
      {"a\xc2\xa0"
       "b",
       "\"a\\u00a0b\""},                                   // no-break space
      {"\xe2\x80\xa8\xe2\x80\xa9", "\"\\u2028\\u2029\""},  // line/paragraph separators
      {"\xef\xbb\xbf\xe2\x80\x8b\xe2\x80\x8f", "\"\\ufeff\\u200b\\u200f\""},
      {"\xc2\xa1 é ü 日本 — ✓", "\"\xc2\xa1 é ü 日本 — ✓\""},  // printable kept
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},            // emoji kept
      {"\xf3\xa0\x80\x81", "\"\\U000e0001\""},                 // tag character
      {"\xff"
       "a\xc3",
       "\"\\xffa\\xc3\""},                      // invalid bytes
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},  // encoded surrogate
      {"\xc0\xaf", "\"\\xc0\\xaf\""},           // overlong
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},     // a real U+FFFD is kept
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.want;
}

TEST(FormatTest, StrfGrowsPastItsBuffer) {
  // With "-7" this makes 1002 characters, so the second formatting pass is needed.
  std::string longText(1000, 'x');
  EXPECT_EQ(strf("%s-%d", longText.c_str(), 7), longText + "-7");
  EXPECT_EQ(strf("%-5s|", "ab"), "ab   |");
}

TEST(FormatTest, WidthsCountCharactersAndCutsCountBytes) {
  // Six bytes but five characters, as é takes two.
  EXPECT_EQ(charCount("h\xc3\xa9llo"), 5u);
  EXPECT_EQ(charCount("\xff\xfe"), 2u);
  EXPECT_EQ(padRight("h\xc3\xa9", 4), "h\xc3\xa9  ");
  EXPECT_EQ(padRight("toolong", 3), "toolong");
  EXPECT_EQ(cutBytes("abcdef", 3, "..."), "abc...");
  EXPECT_EQ(cutBytes("abc", 3, "..."), "abc");
}

TEST(FormatTest, DecodeAndAppendRuneRoundTrip) {
  // One code point for each UTF-8 length, from one byte to four.
  for (char32_t r : {char32_t(0x41), char32_t(0xE9), char32_t(0x20AC), char32_t(0x1F600)}) {
    std::string s;
    appendRune(s, r);
    char32_t back = 0;
    EXPECT_EQ(decodeRune(s, 0, back), s.size());
    EXPECT_EQ(back, r);
  }
  std::string s;
  appendRune(s, 0xD800);
  EXPECT_EQ(s, "\xef\xbf\xbd");
}

}  // namespace
}  // namespace kolta
