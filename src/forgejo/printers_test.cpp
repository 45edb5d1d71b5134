/*
 * Pins the exact text of the printers by comparing whole strings, so a change of one space in a
 * column fails a test. Records are built by hand, printed to a string stream and checked, without
 * a server or JSON. The cases concentrate on the edges: rounding of durations, cuts measured in
 * bytes against padding measured in characters, values wider than their column, empty bodies and
 * times that keep their own offset.
 */
#include "forgejo/printers.h"

#include <gtest/gtest.h>

#include <sstream>

namespace kolta {
namespace {

// The expectation records a failure with the offending text but does not stop the test, since a
// fatal assertion cannot be used in a function that returns a value.
Time at(const char* text) {
  auto t = parseRfc3339(text);
  EXPECT_TRUE(t.ok()) << text;
  return t.value;
}

// A null pointer leaves that time at its default, which is how the table expresses an unknown
// start or end.
WorkflowRun runBetween(const char* created, const char* updated) {
  WorkflowRun r;
  if (created) r.created = at(created);
  if (updated) r.updated = at(updated);
  return r;
}

// The rows cover both sides of each rounding border: 59.6 s must carry into "1m00s", and a small
// negative difference is accepted only while it rounds to zero.
TEST(DurationTest, Table) {
  struct Case {
    const char* created;
    const char* updated;
    const char* want;
  } cases[] = {
      {"2026-01-01T10:00:00Z", "2026-01-01T10:01:05Z", "1m05s"},
      {"2026-01-01T10:00:00Z", "2026-01-01T10:00:59.6Z", "1m00s"},
      {"2026-01-01T10:00:00Z", "2026-01-01T12:03:04Z", "2h03m04s"},
      {"2026-01-01T10:00:00Z", "2026-01-01T10:00:07Z", "7s"},
      {"2026-01-01T10:00:00Z", "2026-01-01T10:00:00.4Z", "0s"},
      {"2026-01-01T10:00:00Z", "2026-01-01T10:00:00.5Z", "1s"},
      {"2026-01-01T10:00:00.7Z", "2026-01-01T10:00:02.2Z", "2s"},  // 1.5 s rounds away from zero
      {"2026-01-01T10:00:00Z", "2026-01-01T11:00:00Z", "1h00m00s"},
      {"2026-01-01T10:00:00Z", "2026-01-01T10:00:00Z", "-"},
      {"2026-01-01T10:00:00Z", "2026-01-01T12:00:00+02:00", "-"},  // same instant, other offset
      {nullptr, "2026-01-01T10:00:00Z", "-"},
      {"2026-01-01T10:00:00Z", nullptr, "-"},
      {"2026-01-01T10:00:05Z", "2026-01-01T10:00:00Z", "-"},
      {"2026-01-01T10:00:00.4Z", "2026-01-01T10:00:00Z", "0s"},  // -0.4 s rounds to zero
      {"2026-01-01T10:00:00.5Z", "2026-01-01T10:00:00Z", "-"},   // -0.5 s rounds to -1 s
  };
  for (const Case& c : cases) {
    // The streamed message names the pair of times, since a failure would otherwise not show which
    // row it came from.
    EXPECT_EQ(duration(runBetween(c.created, c.updated)), c.want)
        << (c.created ? c.created : "zero") << " -> " << (c.updated ? c.updated : "zero");
  }
}

TEST(PrintRunsTest, ColumnsAndByteCuts) {
  WorkflowRun a = runBetween("2026-01-01T10:00:00Z", "2026-01-01T10:01:05Z");
  a.indexInRepo = 862;
  a.status = "success";
  a.prettyRef = "feat/abcdefghi";  // 14 bytes: whole
  a.event = "push";
  a.title = std::string(40, 't');  // 40 bytes: whole
  WorkflowRun b;
  // Seven digits in a column of six: the row is expected to shift right by one rather than lose a
  // digit. The twelve-letter event below does the same in its column of ten.
  b.indexInRepo = 1234567;
  b.status = "running";
  b.prettyRef = "feat/abcdefghij";  // 15 bytes: cut
  b.event = "pull_request";
  // One byte over the limit of 40, so 39 letters and "…" are expected.
  b.title = std::string(41, 'u');
  std::ostringstream out;
  printRuns(out, {a, b});
  std::string want = "INDEX  STATUS       DURATION  REF            EVENT      TITLE\n" + std::string(100, '-') + "\n" +
                     "862    success      1m05s     feat/abcdefghi push       " + std::string(40, 't') + "\n" +
                     "1234567 running      -         feat/abcdefgh… pull_request " + std::string(39, 'u') + "…\n";
  EXPECT_EQ(out.str(), want);
}

TEST(PrintRunsTest, CutMaySplitACharacterAndPadsByCharacters) {
  WorkflowRun r;
  r.indexInRepo = 1;
  r.status = "é";  // two bytes, one character: padded to 12 characters
  r.prettyRef =
      "ééééééé"
      "x";  // 15 bytes: cut after 13 bytes, inside the seventh é
  std::ostringstream out;
  printRuns(out, {r});
  // Skips the header and the rule by searching for the index; neither of them contains a "1".
  std::string line = out.str().substr(out.str().find("1 "));
  // Six é take 12 bytes, so the thirteenth is the first byte of the next é, left alone in front of
  // the "…".
  std::string cut = std::string("éééééé") + "\xc3" + "…";
  // The 18 spaces are the rest of two columns. The ref counts as 8 characters, the stray byte
  // being one of them, which leaves 6 of padding and 1 separator; the empty event adds 10 and 1.
  EXPECT_EQ(line, "1      é" + std::string(12, ' ') + "-" + std::string(9, ' ') + cut + std::string(18, ' ') + "\n");
}

TEST(PrintPullRequestsTest, TitleCutAtFortyBytes) {
  PullRequest a;
  a.number = 7;
  a.state = "open";
  a.title = std::string(39, 'a');
  a.htmlUrl = "https://h/o/n/pulls/7";
  // A copy of the first record, so the second row is expected to show the same URL ending in 7
  // although its number is 8.
  PullRequest b = a;
  b.number = 8;
  b.title = std::string(40, 'b');
  std::ostringstream out;
  printPullRequests(out, {a, b});
  // Both titles end up 39 characters wide, one whole and one as 36 + 3, so each is followed by one
  // space of padding and one separator.
  std::string want = "INDEX  STATE      TITLE                                    URL\n" + std::string(90, '-') + "\n" +
                     "7      open       " + std::string(39, 'a') + "  https://h/o/n/pulls/7\n" + "8      open       " +
                     std::string(36, 'b') + "...  https://h/o/n/pulls/7\n";
  EXPECT_EQ(out.str(), want);
}

TEST(PrintTaskListTest, Layout) {
  CiTask t;
  t.id = 1326;
  t.status = "failure";
  t.name = "build (linux)";
  std::ostringstream out;
  printTaskList(out, {t});
  EXPECT_EQ(out.str(),
            "TASK_ID  STATUS       NAME\n" + std::string(60, '-') + "\n" + "1326     failure      build (linux)\n");
}

TEST(PrintWorkflowsTest, Layout) {
  std::ostringstream out;
  printWorkflows(out, {{"ci.yml", ".forgejo/workflows/ci.yml"}});
  // Column width 40 plus the separator makes 41: "FILE" leaves 37 spaces and "ci.yml" leaves 35.
  EXPECT_EQ(out.str(), "FILE" + std::string(37, ' ') + "PATH\n" + std::string(80, '-') + "\n" + "ci.yml" +
                           std::string(35, ' ') + ".forgejo/workflows/ci.yml\n");
}

TEST(PrintIssueTest, HeadingAuthorLineAndBodyInServerOffset) {
  IssueResponse issue;
  issue.number = 42;
  issue.title = "Flaky test";
  issue.state = "open";
  issue.userLogin = "alice";
  issue.createdAt = at("2026-03-01T23:30:00-05:00");  // already 2 March in UTC
  issue.htmlUrl = "https://h/o/n/issues/42";
  issue.body = "Steps:\n1. run";
  std::ostringstream out;
  printIssue(out, issue);
  EXPECT_EQ(out.str(), "# #42 Flaky test (open)\n\n@alice · 2026-03-01 · https://h/o/n/issues/42\n\nSteps:\n1. run\n");

  // The same issue without a body must show the placeholder in place of an empty paragraph.
  issue.body.clear();
  std::ostringstream empty;
  printIssue(empty, issue);
  EXPECT_NE(empty.str().find("\n\n_(no body)_\n"), std::string::npos);
}

TEST(PrintPullRequestTest, BranchArrowAndNoBody) {
  PullRequest pr;
  pr.number = 5;
  pr.title = "Fix";
  pr.state = "closed";
  pr.userLogin = "bob";
  pr.headRef = "fix/x";
  pr.baseRef = "main";
  pr.htmlUrl = "https://h/o/n/pulls/5";
  std::ostringstream out;
  printPullRequest(out, pr);
  EXPECT_EQ(out.str(), "# #5 Fix (closed)\n\n@bob · fix/x → main · https://h/o/n/pulls/5\n\n_(no body)_\n");
}

TEST(PrintCommentTest, DateAndTimeKeepServerOffset) {
  IssueComment c;
  c.userLogin = "carol";
  // The fraction .9 and the 59 seconds check that the time is cut to 23:05 and not rounded up to
  // 23:06.
  c.createdAt = at("2026-03-01T23:05:59.9+09:00");
  c.body = "done";
  std::ostringstream out;
  printComment(out, c);
  EXPECT_EQ(out.str(), "\n---\n**@carol** · 2026-03-01 23:05\n\ndone\n");
}

// A default comment prints empty fields and the zero time as year 0001; the fixed positions used
// to slice the date depend on those four digits.
TEST(PrintCommentTest, ZeroTimeKeepsFourDigitYear) {
  IssueComment c;
  std::ostringstream out;
  printComment(out, c);
  EXPECT_EQ(out.str(), "\n---\n**@** · 0001-01-01 00:00\n\n\n");
}

}  // namespace
}  // namespace kolta
