#include "base/line_text.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "base/json.h"
#include "base/log.h"

namespace kolta {
namespace {

std::string utf8(char32_t r) {
  std::string s;
  appendRune(s, r);
  return s;
}

std::string textLine(std::string_view body) {
  std::string out;
  return escapeTextLine(body, out) ? out : std::string(body);
}

std::string jsonLine(std::string_view doc) {
  std::string out;
  return escapeJsonLine(doc, out) ? out : std::string(doc);
}

// Every code point that must not leave raw, and its neighbours that must: in a log value, in
// a body that is not JSON, and inside a JSON string (which must still read as the same text).
TEST(LineText, EachLineControlIsEscapedInEveryFormOfLine) {
  struct Case {
    char32_t r;
    const char* log;  // escapeForLog; nullptr: kept as it is (everywhere)
    const char* unit;
  } cases[] = {
      {0x00, "\\x00", "\\u0000"},     {0x07, "\\x07", "\\u0007"},     {0x09, "\\t", "\\u0009"},
      {0x0a, "\\n", "\\u000a"},       {0x0d, "\\r", "\\u000d"},       {0x1b, "\\x1b", "\\u001b"},
      {0x1f, "\\x1f", "\\u001f"},     {0x20, nullptr, nullptr},       {0x7e, nullptr, nullptr},
      {0x7f, "\\x7f", "\\u007f"},     {0x80, "\\u0080", "\\u0080"},   {0x85, "\\u0085", "\\u0085"},
      {0x9b, "\\u009b", "\\u009b"},   {0x9f, "\\u009f", "\\u009f"},   {0xa0, nullptr, nullptr},
      {0xe9, nullptr, nullptr},       {0x200b, nullptr, nullptr},     {0x200d, nullptr, nullptr},
      {0x200e, "\\u200e", "\\u200e"}, {0x200f, "\\u200f", "\\u200f"}, {0x2010, nullptr, nullptr},
      {0x2027, nullptr, nullptr},     {0x2028, "\\u2028", "\\u2028"}, {0x2029, "\\u2029", "\\u2029"},
      {0x202a, "\\u202a", "\\u202a"}, {0x202b, "\\u202b", "\\u202b"}, {0x202c, "\\u202c", "\\u202c"},
      {0x202d, "\\u202d", "\\u202d"}, {0x202e, "\\u202e", "\\u202e"}, {0x202f, nullptr, nullptr},
      {0x2065, nullptr, nullptr},     {0x2066, "\\u2066", "\\u2066"}, {0x2067, "\\u2067", "\\u2067"},
      {0x2068, "\\u2068", "\\u2068"}, {0x2069, "\\u2069", "\\u2069"}, {0x206a, nullptr, nullptr},
      {0x1f600, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    const std::string ch = utf8(c.r);
    const std::string what = "U+" + strf("%04X", static_cast<unsigned>(c.r));
    EXPECT_EQ(isLineControl(c.r), c.log != nullptr) << what;
    const std::string kept = "a" + ch + "b";
    EXPECT_EQ(escapeForLog(kept), c.log ? std::string("a") + c.log + "b" : kept) << what;
    EXPECT_EQ(textLine(kept), c.unit ? std::string("a") + c.unit + "b" : kept) << what;
    if (c.r < 0x20) continue;  // never raw inside a JSON string
    const std::string doc = "{\"v\":\"a" + ch + "b\"}";
    const std::string line = jsonLine(doc);
    EXPECT_EQ(line, c.unit ? "{\"v\":\"a" + std::string(c.unit) + "b\"}" : doc) << what;
    Result<Json> read = parseJson(line);
    ASSERT_TRUE(read.ok()) << what << ": " << line;
    EXPECT_EQ(read.value["v"], "a" + ch + "b") << what;  // the same text once read
  }
}

// Bytes that are not UTF-8: \xNN in a log value and in other bodies, U+FFFD in a JSON string;
// C0 white space between JSON tokens becomes a space. Text long enough to take the
// eight-bytes-at-a-time path finds a control byte at any place in it.
TEST(LineText, InvalidBytesAndWhiteSpaceBetweenTokens) {
  EXPECT_EQ(escapeForLog("raw csi \x9b and \xff\xc3"), "raw csi \\x9b and \\xff\\xc3");
  EXPECT_EQ(textLine("raw csi \x9b and \xff\xe2\x80"), "raw csi \\x9b and \\xff\\xe2\\x80");
  EXPECT_EQ(jsonLine("{\"v\":\"\x9b\xff\"}"), "{\"v\":\"\xEF\xBF\xBD\xEF\xBF\xBD\"}");
  EXPECT_EQ(jsonLine("{\r\n\t\"v\" :\t1}\n"), "{   \"v\" : 1} ");
  const std::string plain(40, 'x');
  for (size_t at = 0; at < plain.size(); ++at) {
    std::string s = plain;
    s[at] = '\n';
    EXPECT_EQ(plainRunEnd(s, 0, false), at);
    EXPECT_EQ(textLine(s), plain.substr(0, at) + "\\u000a" + plain.substr(at + 1));
    s[at] = '\\';
    EXPECT_EQ(plainRunEnd(s, 0, false), s.size());
    EXPECT_EQ(plainRunEnd(s, 0, true), at);
  }
  std::string out = "untouched";
  EXPECT_FALSE(escapeTextLine(plain + "caf\xc3\xa9 \\n", out));
  EXPECT_FALSE(escapeJsonLine("{\"v\":\"caf\xc3\xa9\"}", out));
  EXPECT_EQ(out, "untouched");
}

}  // namespace
}  // namespace kolta
