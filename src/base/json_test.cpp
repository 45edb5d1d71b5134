#include "base/json.h"

#include <gtest/gtest.h>

namespace kolta {
namespace {

TEST(JsonTextTest, EscapesLikeTheWireFormat) {
  json v = {{"s", "<a href=\"x\">&</a>\n\t\x01\b\f\\"}};
  EXPECT_EQ(jsonText(v), "{\"s\":\"\\u003ca href=\\\"x\\\"\\u003e\\u0026\\u003c/a\\u003e\\n\\t\\u0001\\b\\f\\\\\"}");
  EXPECT_EQ(jsonText(json("\xe2\x80\xa8|\xe2\x80\xa9|\xc3\xa9")), "\"\\u2028|\\u2029|\xc3\xa9\"");
  // Invalid UTF-8 is replaced, never thrown about.
  EXPECT_EQ(jsonText(json("a\xff" "b")), "\"a\\ufffdb\"");
}

TEST(JsonTextTest, NumbersReadAsWritten) {
  EXPECT_EQ(jsonText(json(3.0)), "3");
  EXPECT_EQ(jsonText(json(2.5)), "2.5");
  EXPECT_EQ(jsonText(json(1e21)), "1e+21");
  EXPECT_EQ(jsonText(json(1e-7)), "1e-7");
  EXPECT_EQ(jsonText(json(-42)), "-42");
  EXPECT_EQ(jsonText(json(uint64_t(18446744073709551615ull))), "18446744073709551615");
}

TEST(JsonTextTest, IndentTable) {
  struct Case {
    json in;
    const char* want;
  } cases[] = {
      {json::object(), "{}"},
      {json::array(), "[]"},
      {json{{"b", json::array()}, {"a", json::object()}}, "{\n  \"a\": {},\n  \"b\": []\n}"},
      {json{{"k", {1, 2}}}, "{\n  \"k\": [\n    1,\n    2\n  ]\n}"},
      {json::array({json{{"x", nullptr}}}), "[\n  {\n    \"x\": null\n  }\n]"},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonText(c.in, 2), c.want);
}

TEST(JsonTextTest, RecordsKeepFieldOrderMapsSortBytes) {
  ordered_json rec;
  rec["zeta"] = 1;
  rec["alpha"] = true;
  EXPECT_EQ(jsonText(rec), "{\"zeta\":1,\"alpha\":true}");
  json map = {{"b", 1}, {"B", 2}, {"\xc3\xa9", 3}, {"a", 4}};
  EXPECT_EQ(jsonText(map), "{\"B\":2,\"a\":4,\"b\":1,\"\xc3\xa9\":3}");
}

TEST(ParseJsonTest, ErrorTexts) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {"  \n", "unexpected end of JSON input"},
      {"{\"a\":", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\"}", "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {"{} {}", "invalid character '{' after top-level value"},
      {"trye", "invalid character 'y' in literal true (expecting 'u')"},
      {"\"a\x01\"", "invalid character '\\x01' in string literal"},
      {"\"\\q\"", "invalid character 'q' in string escape code"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"1.e", "invalid character 'e' after decimal point in numeric literal"},
  };
  for (const auto& c : cases) {
    auto r = parseJson(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.err.message(), c.want) << c.in;
  }
}

TEST(ParseJsonTest, AcceptsWhatReadersAccept) {
  auto r = parseJson(" {\"a\": [1, -2.5e3, true, null], \"s\": \"\\u00e9\\ud83d\\ude00\"} ");
  ASSERT_TRUE(r.ok()) << r.err.message();
  EXPECT_EQ(r.value["a"][1].get<double>(), -2500);
  EXPECT_EQ(r.value["s"], "\xc3\xa9\xf0\x9f\x98\x80");
  // Invalid UTF-8 and a lone surrogate escape read as U+FFFD.
  auto bad = parseJson("[\"a\xff\", \"\\ud800x\"]");
  ASSERT_TRUE(bad.ok()) << bad.err.message();
  EXPECT_EQ(bad.value[0], "a\xef\xbf\xbd");
  EXPECT_EQ(bad.value[1], "\xef\xbf\xbdx");
  auto ordered = parseOrderedJson("{\"z\":1,\"a\":2}");
  ASSERT_TRUE(ordered.ok());
  EXPECT_EQ(jsonText(ordered.value), "{\"z\":1,\"a\":2}");
}

TEST(ParseJsonTest, FirstValueIgnoresTheRest) {
  auto r = parseFirstJson("{\"a\":1} trailing garbage {");
  ASSERT_TRUE(r.ok()) << r.err.message();
  EXPECT_EQ(r.value["a"], 1);
  EXPECT_FALSE(parseJson("{\"a\":1} x").ok());
}

TEST(ParseJsonTest, DeepNestingIsRefusedNotCrashed) {
  std::string deep(20000, '[');
  auto r = parseJson(deep);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err.message(), "exceeded max depth");
}

TEST(ReadFieldTest, TypedReads) {
  json obj = {{"s", "x"}, {"n", 7}, {"b", true}, {"null", nullptr}, {"f", 1.5}};
  std::string s = "keep";
  int64_t n = -1;
  bool b = false;
  EXPECT_FALSE(readString(obj, "missing", s));
  EXPECT_FALSE(readString(obj, "null", s));
  EXPECT_EQ(s, "keep");
  EXPECT_FALSE(readString(obj, "s", s));
  EXPECT_FALSE(readInt(obj, "n", n));
  EXPECT_FALSE(readBool(obj, "b", b));
  EXPECT_EQ(s, "x");
  EXPECT_EQ(n, 7);
  EXPECT_TRUE(b);
  EXPECT_EQ(readString(obj, "n", s).message(), "json: cannot unmarshal number into field n of type string");
  EXPECT_EQ(readInt(obj, "f", n).message(), "json: cannot unmarshal number into field f of type int64");
  EXPECT_EQ(readBool(obj, "s", b).message(), "json: cannot unmarshal string into field s of type bool");
}

}  // namespace
}  // namespace kolta
