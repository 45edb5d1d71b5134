/*
 * Pins down how a registration is read, how its URL is stripped and how it is matched to events,
 * with tables of inputs and expected results that a loop walks. The parse cases compare the whole
 * record or the exact error text. The URL cases show that removing the key and reading it are
 * separate operations with different answers for a repeated key. Duration parsing, which comes
 * from another header, is covered here too. A failing row prints its input or its index.
 */
#include "relay/registration.h"

#include <gtest/gtest.h>

#include "relay/duration.h"

namespace kolta::relay {
namespace {

TEST(RegistrationTest, ReadsTheRecordAndTakesTheKeyOffItsUrl) {
  const struct {
    const char* body;
    Registration want;
  } good[] = {
      {R"({"repo":"o/r","issue":144,"url":"http://10.0.0.5:19999/wakeup?key=s3cret"})",
       {"o/r", 144, "", "http://10.0.0.5:19999/wakeup"}},
      {R"({"repo":"o/r","branch":"feat/x","url":"https://slot.example/wakeup"})",
       {"o/r", 0, "feat/x", "https://slot.example/wakeup"}},
      {R"({"repo":"O/R","url":"http://h/wakeup?a=1&key=k&b=2"})", {"O/R", 0, "", "http://h/wakeup?a=1&b=2"}},
  };
  for (const auto& g : good) {
    Result<Registration> r = parseRegistration(g.body);
    ASSERT_TRUE(r.ok()) << g.body << ": " << r.err.message();
    EXPECT_EQ(r.value, g.want) << g.body;
  }
  // The messages are compared whole, so rewording one in the parser breaks its row here. A missing
  // url gets the same answer as a wrong scheme, and a quoted number is refused rather than
  // converted.
  const struct {
    const char* body;
    const char* error;
  } bad[] = {
      {"not json", "invalid JSON"},
      {"[1]", "invalid JSON: not an object"},
      {R"({"repo":"onlyname","url":"http://h/w"})", "repo must be owner/name"},
      {R"({"repo":"a/b/c","url":"http://h/w"})", "repo must be owner/name"},
      {R"({"repo":"/b","url":"http://h/w"})", "repo must be owner/name"},
      {R"({"repo":"o/r","url":"ftp://h/w"})", "url must be an http or https URL"},
      {R"({"repo":"o/r"})", "url must be an http or https URL"},
      {R"({"repo":"o/r","issue":"7","url":"http://h/w"})", "expected field issue of type int64, found a JSON string"},
      {R"({"repo":"o/r","issue":-1,"url":"http://h/w"})", "issue must not be negative"},
  };
  for (const auto& b : bad) {
    Result<Registration> r = parseRegistration(b.body);
    ASSERT_FALSE(r.ok()) << b.body;
    EXPECT_EQ(r.err.message(), b.error) << b.body;
  }
}

// Only a parameter named exactly key goes: keys=1 stays, a bare key without a value goes, and two
// in a row both go while the fragment survives.
TEST(RegistrationTest, TakesEveryKeyParameterOff) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://h/w", "http://h/w"},
      {"http://h/w?key=a", "http://h/w"},
      {"http://h/w?key", "http://h/w"},
      {"http://h/w?keys=1&key=a", "http://h/w?keys=1"},
      {"http://h/w?key=a&key=b#frag", "http://h/w#frag"},
      {"http://h/w?", "http://h/w"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(withoutKey(in), want) << in;
}

// Decoding turns %2B into a plus and a plus into a space, so a%2Bb+c reads as "a+b c". Two key
// parameters give "" even when they agree, and one behind # is not part of the query.
TEST(RegistrationTest, ReadsTheOneKeyOfAUrl) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://h/w?key=abc", "abc"},
      {"http://h/w?a=1&key=a%2Bb+c", "a+b c"},
      {"http://h/w", ""},
      {"http://h/w?key=a&key=a", ""},
      {"http://h/w#key=a", ""},
      {"http://h/w?keys=a", ""},
  };
  for (const auto& [url, key] : cases) EXPECT_EQ(keyOf(url), key) << url;
}

// Team/App, team/app and TEAM/app count as one repository. The issue registration takes the
// comment and the close of 42 but not 43 or a run; the branch registration takes the run of
// fix-flaky alone.
TEST(RegistrationTest, MatchesByScope) {
  const Registration wildcard{"Team/App", 0, "", "u"};
  const Registration issue{"team/app", 42, "", "u"};
  const Registration branch{"team/app", 0, "fix-flaky", "u"};
  const RelayEvent comment{"issue_comment", "team/app", 42};
  const RelayEvent otherComment{"issue_comment", "team/app", 43};
  const RelayEvent closed{"pull_request_closed", "team/app", 42, "", "", "", "", "merged"};
  const RelayEvent run{"action_run", "TEAM/app", 0, "", "", "", "fix-flaky", "failure"};
  const RelayEvent otherRun{"action_run", "team/app", 0, "", "", "", "main", "success"};
  const RelayEvent elsewhere{"issue_comment", "team/other", 42};
  const struct {
    const Registration& r;
    const RelayEvent& e;
    bool want;
  } cases[] = {
      {wildcard, comment, true}, {wildcard, run, true},        {wildcard, elsewhere, false}, {issue, comment, true},
      {issue, closed, true},     {issue, otherComment, false}, {issue, run, false},          {issue, elsewhere, false},
      {branch, run, true},       {branch, otherRun, false},    {branch, comment, false},     {branch, closed, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(matches(cases[i].r, cases[i].e), cases[i].want) << i;
}

TEST(RegistrationTest, ReadsDurations) {
  // Units add up: 1h30m is 3600000 + 1800000 = 5400000 ms.
  const std::pair<const char*, long> good[] = {{"5m", 300000}, {"250ms", 250}, {"1h30m", 5400000}, {"30s", 30000}};
  for (const auto& [text, ms] : good) {
    Result<std::chrono::milliseconds> d = parseDuration(text);
    ASSERT_TRUE(d.ok()) << text;
    EXPECT_EQ(d.value.count(), ms) << text;
  }
  // A number needs a unit and a unit needs a number; signs and fractions are refused.
  for (const char* text : {"", "5", "m", "5x", "-1s", "1.5s"}) EXPECT_FALSE(parseDuration(text).ok()) << text;
}

}  // namespace
}  // namespace kolta::relay
