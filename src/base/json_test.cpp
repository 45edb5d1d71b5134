/*
 * Pins down the exact text that JSON writing produces, the values that reading yields at its
 * limits, and the wording of parse and wrong-type errors, so a change of wording must be made here
 * too. Tables pair an input with the wanted result, and several loops stream the input into the
 * failure message to tell which row failed. Some parsed values are written back with jsonText for
 * comparison, so a change in writing can fail a parsing test as well. An Error converts to true
 * when it holds a failure, so EXPECT_FALSE around a typed read means the read succeeded. The tests
 * share no state and can run in any order.
 */
#include "base/json.h"

#include <gtest/gtest.h>

namespace kolta {
namespace {

TEST(JsonTextTest, EscapesLikeTheWireFormat) {
  Json v = {{"s", "<a href=\"x\">&</a>\n\t\x01\b\f\\"}};
  EXPECT_EQ(jsonText(v), "{\"s\":\"\\u003ca href=\\\"x\\\"\\u003e\\u0026\\u003c/a\\u003e\\n\\t\\u0001\\b\\f\\\\\"}");
  // The two separators are escaped, while é, also outside ASCII, stays as its two raw bytes.
  EXPECT_EQ(jsonText(Json("\xe2\x80\xa8|\xe2\x80\xa9|\xc3\xa9")), "\"\\u2028|\\u2029|\xc3\xa9\"");
  // Invalid UTF-8 is replaced, never thrown about.
  EXPECT_EQ(jsonText(Json("a\xff"
                          "b")),
            "\"a\\ufffdb\"");
}

TEST(JsonTextTest, NumbersReadAsWritten) {
  // A whole double loses its fraction when written, so reading "3" back gives an integer, not a
  // float.
  EXPECT_EQ(jsonText(Json(3.0)), "3");
  EXPECT_EQ(jsonText(Json(2.5)), "2.5");
  EXPECT_EQ(jsonText(Json(1e21)), "1e+21");
  // The exponent has no padding zero; printf's %g would give 1e-07.
  EXPECT_EQ(jsonText(Json(1e-7)), "1e-7");
  EXPECT_EQ(jsonText(Json(-42)), "-42");
  // 2^64 - 1 is above the int64 range and no double holds it exactly, so these digits need the
  // unsigned path.
  EXPECT_EQ(jsonText(Json(uint64_t(18446744073709551615ull))), "18446744073709551615");
}

TEST(JsonTextTest, IndentTable) {
  struct Case {
    Json in;
    // Json sorts its keys, so the third row wants "a" first although "b" is listed first. Empty
    // containers stay closed on one line even when indenting.
    const char* want;
  } cases[] = {
      {Json::object(), "{}"},
      {Json::array(), "[]"},
      {Json{{"b", Json::array()}, {"a", Json::object()}}, "{\n  \"a\": {},\n  \"b\": []\n}"},
      {Json{{"k", {1, 2}}}, "{\n  \"k\": [\n    1,\n    2\n  ]\n}"},
      {Json::array({Json{{"x", nullptr}}}), "[\n  {\n    \"x\": null\n  }\n]"},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonText(c.in, 2), c.want);
}

TEST(JsonTextTest, RecordsKeepFieldOrderMapsSortBytes) {
  OrderedJson rec;
  rec["zeta"] = 1;
  rec["alpha"] = true;
  EXPECT_EQ(jsonText(rec), "{\"zeta\":1,\"alpha\":true}");
  Json map = {{"b", 1}, {"B", 2}, {"\xc3\xa9", 3}, {"a", 4}};
  // "B" is 0x42, "a" 0x61 and "b" 0x62, and é starts with 0xc3, so it comes last.
  EXPECT_EQ(jsonText(map), "{\"B\":2,\"a\":4,\"b\":1,\"\xc3\xa9\":3}");
}

TEST(ParseJsonTest, ErrorTexts) {
  // Positions count bytes from 1: in "[1,]" the bracket refused after the comma is byte 4. Input
  // that merely stops too early, blank input included, gets the end-of-text wording without a
  // position.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "unexpected end of JSON text"},
      {"  \n", "unexpected end of JSON text"},
      {"{\"a\":", "unexpected end of JSON text"},
      {"\"abc", "unexpected end of JSON text"},
      {"x", "invalid JSON: unexpected \"x\" at byte 1"},
      {"[1,]", "invalid JSON: unexpected \"]\" at byte 4"},
      {"{\"a\" 1}", "invalid JSON: unexpected \"1\" at byte 6"},
      {"[1 2]", "invalid JSON: unexpected \"2\" at byte 4"},
      {"{1:2}", "invalid JSON: unexpected \"1\" at byte 2"},
      {"{} {}", "invalid JSON: unexpected \"{\" at byte 4"},
      {"trye", "invalid JSON: unexpected \"y\" at byte 3"},
      {"\"a\x01\"", "invalid JSON: unexpected \"\\x01\" at byte 3"},
      {"\"\\q\"", "invalid JSON: unexpected \"q\" at byte 3"},
      {"-x", "invalid JSON: unexpected \"x\" at byte 2"},
      {"1.e", "invalid JSON: unexpected \"e\" at byte 3"},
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
  // No bracket is closed, so this text also ends too early. The depth error is wanted because the
  // limit is passed at bracket 10,001, before the end is reached.
  std::string deep(20000, '[');
  auto r = parseJson(deep);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err.message(), "JSON nested deeper than 10000 levels");
}

TEST(ParseJsonTest, NumbersKeepTheirKind) {
  // Element 4 is 2^64 and element 5 is one below the smallest int64, so both fall back to double.
  // Elements 6 and 7 are floats because of their fraction or exponent, though their values are
  // whole.
  auto r = parseJson("[5, -5, -0, 18446744073709551615, 18446744073709551616, -9223372036854775809, 1.0, 1e2, 1e-400]");
  ASSERT_TRUE(r.ok()) << r.err.message();
  const Json& a = r.value;
  EXPECT_TRUE(a[0].is_number_unsigned());
  EXPECT_EQ(a[1].get<int64_t>(), -5);
  // is_number_integer holds for signed and unsigned values alike; the point is that -0 does not
  // become a float.
  EXPECT_TRUE(a[2].is_number_integer());
  EXPECT_EQ(a[3].get<uint64_t>(), 18446744073709551615ull);
  for (int i : {4, 5, 6, 7, 8}) EXPECT_TRUE(a[i].is_number_float()) << i;
  // Too small for a double is not an error as too large is: 1e-400 rounds to zero.
  EXPECT_EQ(a[8].get<double>(), 0.0);
  // Beyond the double range: refused.
  EXPECT_EQ(parseJson("[1e400]").err.message(), "invalid JSON");
  EXPECT_EQ(parseFirstJson("-1e999 x").err.message(), "invalid JSON");
}

TEST(ParseJsonTest, StringsDecodeEscapesAndRepairSurrogates) {
  auto r = parseJson(R"(["\"\\\/\b\f\n\r\t", "\u0000", "\ud800\ud83d\ude00", "\udc00", "\ud83dx"])");
  ASSERT_TRUE(r.ok()) << r.err.message();
  EXPECT_EQ(r.value[0], "\"\\/\b\f\n\r\t");
  // Built with a length because a "\0" literal would compare as an empty string.
  EXPECT_EQ(r.value[1], std::string(1, '\0'));
  EXPECT_EQ(r.value[2], "\xef\xbf\xbd\xf0\x9f\x98\x80");
  EXPECT_EQ(r.value[3], "\xef\xbf\xbd");
  EXPECT_EQ(r.value[4], "\xef\xbf\xbdx");
  // Keys are decoded like values; overlong and surrogate UTF-8 forms are invalid bytes.
  auto k = parseJson("{\"\\u00e9\xc0\xaf\": \"\xed\xa0\x80\"}");
  ASSERT_TRUE(k.ok()) << k.err.message();
  // Each invalid byte gets its own U+FFFD: \xc0\xaf gives two here, and the three bytes of the
  // value give three.
  EXPECT_EQ(k.value.begin().key(), "\xc3\xa9\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(k.value.begin().value(), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
}

TEST(ParseJsonTest, RepeatedKeyKeepsTheLastValue) {
  auto r = parseJson(R"({"a": {"x": 1}, "a": [2]})");
  ASSERT_TRUE(r.ok()) << r.err.message();
  // The later value replaces the earlier one whole, even when the kind changes from object to
  // array.
  EXPECT_EQ(r.value["a"], Json::array({2}));
  auto ordered = parseOrderedJson(R"({"z": 1, "a": 2, "z": {"k": 3}})");
  ASSERT_TRUE(ordered.ok()) << ordered.err.message();
  // The repeated "z" takes the last value but keeps its first place, ahead of "a".
  EXPECT_EQ(jsonText(ordered.value), R"({"z":{"k":3},"a":2})");
}

TEST(ParseJsonTest, NestedContainersBuildTheTree) {
  std::string text = R"({"a": [[], {}, [1, [2, {"b": [null, false]}]]], "c": {"d": {"e": "f"}}})";
  auto r = parseOrderedJson(text);
  ASSERT_TRUE(r.ok()) << r.err.message();
  EXPECT_EQ(jsonText(r.value), R"({"a":[[],{},[1,[2,{"b":[null,false]}]]],"c":{"d":{"e":"f"}}})");
  // Exactly 10,000 levels is still accepted, so the limit is inclusive.
  std::string deep = std::string(10000, '[') + std::string(10000, ']');
  EXPECT_TRUE(parseJson(deep).ok());
}

// The members a busy handler reads: the wanted scalars of a top-level object, the rest read
// past; the same documents fail, with the same words, as for parseJson.
TEST(ParseJsonTest, MembersKeepOnlyTheWantedScalars) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {R"({"event":"dispatch","repo":"o/r","issue":7,"intent":"x","id":"1"})",
       R"({"event":"dispatch","issue":7,"repo":"o/r"})"},
      {R"({"event":{"repo":"inner"},"repo":[1],"issue":null,"x":{"issue":2}})", R"({"issue":null})"},
      {R"({"event":"a","event":{"x":1}})", "{}"},
      {R"({"event":{"x":1},"event":"b"})", R"({"event":"b"})"},
      {"{\"event\":\"caf\\u00e9\\n\",\"repo\":\"a\xff\"}", "{\"event\":\"caf\xc3\xa9\\n\",\"repo\":\"a\xef\xbf\xbd\"}"},
      {R"([{"event":"x"}])", "null"},
      {R"("event")", "null"},
      {std::string(10000, '[') + std::string(10000, ']'), "null"},
  };
  for (const Case& c : cases) {
    // The result is a Json, so its members come out in byte order: "issue" precedes "repo"
    // whatever the input order. A null counts as a scalar and is kept, and a later object under
    // the same key drops the scalar read before it.
    auto r = parseJsonMembers(c.in, {"event", "repo", "issue"});
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.err.message();
    EXPECT_EQ(jsonText(r.value), c.want) << c.in;
  }
  for (const std::string& bad : {std::string("{\"event\":"), std::string("x"), std::string("{\"a\":1} x"),
                                 std::string("[1e400]"), std::string(20000, '[')}) {
    auto r = parseJsonMembers(bad, {"event"});
    ASSERT_FALSE(r.ok()) << bad.substr(0, 20);
    // The wanted text comes from parseJson itself, so the two readers cannot drift apart in their
    // wording.
    EXPECT_EQ(r.err.message(), parseJson(bad).err.message()) << bad.substr(0, 20);
  }
}

TEST(ReadFieldTest, TypedReads) {
  Json obj = {{"s", "x"}, {"n", 7}, {"b", true}, {"null", nullptr}, {"f", 1.5}};
  // The starting values differ from those in obj, so a read that wrongly writes, or fails to
  // write, shows up.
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
  EXPECT_EQ(readString(obj, "n", s).message(), "expected field n of type string, found a JSON number");
  // 1.5 is refused, not truncated to 1; the error names the JSON kind, which is "number" for
  // integers and fractions alike.
  EXPECT_EQ(readInt(obj, "f", n).message(), "expected field f of type int64, found a JSON number");
  EXPECT_EQ(readBool(obj, "s", b).message(), "expected field s of type bool, found a JSON string");
  EXPECT_EQ(readString(obj, "b", s).message(), "expected field b of type string, found a JSON bool");
}

TEST(ReadFieldTest, TimesObjectsAndArrays) {
  Json obj = {{"t", "2025-01-31T14:05:09+01:00"}, {"n", 3}, {"o", {{"k", 1}}}, {"a", {1}}, {"z", nullptr}};
  Time t;
  EXPECT_FALSE(readTime(obj, "t", t));
  EXPECT_EQ(formatRfc3339Nano(t), formatRfc3339Nano(parseRfc3339("2025-01-31T14:05:09+01:00").value));
  EXPECT_EQ(readTime(obj, "n", t).message(), "expected field n of type time, found a JSON number");
  // The kind is right here but the text is no RFC 3339 time, which is an error too.
  EXPECT_TRUE(readTime(Json{{"t", "yesterday"}}, "t", t));

  // Starts non-null to show that a null member resets the pointer, where the scalar reads leave
  // their output alone.
  const Json* found = &obj;
  EXPECT_FALSE(readObject(obj, "z", found));
  EXPECT_EQ(found, nullptr);
  EXPECT_FALSE(readObject(obj, "o", found));
  // Comparing addresses proves that the result points into obj and is no copy, so it must not
  // outlive obj.
  EXPECT_EQ(found, &obj["o"]);
  EXPECT_FALSE(readArray(obj, "a", found));
  EXPECT_EQ(found, &obj["a"]);
  EXPECT_EQ(readObject(obj, "a", found).message(), "expected field a of type object, found a JSON array");
  EXPECT_EQ(readArray(obj, "o", found).message(), "expected field o of type array, found a JSON object");
}

TEST(ReadFieldTest, OneVocabularyForWrongTypes) {
  // The target is used word for word here, while checkObject puts "value of type" before the name
  // it is given.
  EXPECT_EQ(unmarshalError(Json(true), "wakeupEvent").message(), "expected wakeupEvent, found a JSON bool");
  EXPECT_FALSE(checkObject(Json(nullptr), "issue"));
  EXPECT_FALSE(checkObject(Json::object(), "issue"));
  EXPECT_EQ(checkObject(Json::array(), "issue").message(), "expected value of type issue, found a JSON array");
  EXPECT_EQ(checkObject(Json("x"), "issue").message(), "expected value of type issue, found a JSON string");
}

// An array of records: each element read in turn, null elements as empty records; the
// first wrong type stops the reading.
TEST(ReadRecordsTest, ReadsEachRecordAndRefusesWrongTypes) {
  struct Case {
    const char* in;
    const char* error;  // nullptr: reads
    const char* names;  // the names read, in order
  } cases[] = {
      {R"([{"n":"a"}, null, {"n":"c","x":1}])", nullptr, "a,,c,"},
      {"null", nullptr, ""},
      {"[]", nullptr, ""},
      {R"({"n":"a"})", "expected a list of thing records, found a JSON object", ""},
      {R"([{"n":"a"}, 5, {"n":"c"}])", "expected a thing record, found a JSON number", "a,"},
      {R"([{"n":"a"}, {"n":7}])", "expected field n of type string, found a JSON number", "a,"},
  };
  for (const Case& c : cases) {
    std::string names;
    // The parsed temporary lives until this whole statement ends, so the references handed to the
    // callback stay valid during the calls.
    Error err = readRecords(parseJson(c.in).value, "thing", [&](const Json& r) {
      std::string n;
      // An error returned here must come out of readRecords unchanged and end the reading. For a
      // null element n stays empty, which adds the bare comma in "a,,c,".
      if (Error e = readString(r, "n", n)) return e;
      names += n + ",";
      return Error();
    });
    EXPECT_EQ(err ? err.message() : "", c.error ? c.error : "") << c.in;
    EXPECT_EQ(names, c.names) << c.in;
  }
}

}  // namespace
}  // namespace kolta
