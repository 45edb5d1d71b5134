/*
 * Checks how the dispatcher's JSON answers and metrics become text and JSON for the operator.
 * Literal answers go through a parser, the result goes through a table or JSON builder, and the
 * output is compared with expected text, so column widths are pinned too. Ages are measured
 * against a fixed time passed in, which makes them repeatable. Answers with a wrong shape or an
 * unreadable time must come back as errors.
 */
#include "dispatcher/status.h"

#include "base/strings.h"
#include "dispatcher/decisions_view.h"

#include <gtest/gtest.h>

namespace kolta {
namespace {

Time at(const char* text) { return parseRfc3339(text).value; }

// Ages are cut down, not rounded: 59.9 seconds is still 59s, and two days, three hours and 59
// seconds is 2d03h. The smaller unit is padded to two digits, so 125 seconds, 2 * 60 + 5, reads
// 2m05s. A negative age reads 0s.
TEST(StatusAge, ReadsAsTheLargestTwoUnits) {
  struct Case {
    double seconds;
    const char* text;
  } cases[] = {{0, "0s"},        {59.9, "59s"},   {60, "1m00s"},     {125, "2m05s"},
               {3599, "59m59s"}, {3600, "1h00m"}, {86399, "23h59m"}, {86400 * 2 + 3 * 3600 + 59, "2d03h"},
               {-5, "0s"}};
  for (const Case& c : cases) EXPECT_EQ(ageText(c.seconds), c.text) << c.seconds;
}

// Slot-a is busy without a repo or issue and shows as matrix, with 14:10 minus 14:00 giving
// 10m00s; slot-b's year-one time counts as no time and prints a dash. In the first intent the
// newline and the escape character each become one space, which is why two spaces stand before
// [31mtwo.
TEST(StatusTable, ShowsMatrixWorkOldItemsAndOutsideTextOnOneLine) {
  auto st = parseDispatcherStatus(
      R"({"queue_length":2,"slots":{"slot-a":{"Config":{"Name":"slot-a","URL":"http://127.0.0.1:1"},"status":"busy",)"
      R"("assigned_at":"2025-01-31T14:00:00Z"},"slot-b":{"Config":{"Name":"slot-b","URL":"u"},"status":"free",)"
      R"("assigned_at":"0001-01-01T00:00:00Z","opened_pr":7}}})",
      R"([{"evt":{"event":"matrix_message","user":"@ann:hs"},"intent":"line one\nline \u001b[31mtwo",)"
      R"("queued_at":"2025-01-31T14:09:00Z"},{"evt":{"event":"issue_comment","repo":"o/r","issue":9},"intent":"old"}])");
  ASSERT_TRUE(st.ok()) << st.err.message();
  st.value.slots[0].listener.kind = SlotAnswer::kAsItsName;
  std::string table = statusTable(st.value, at("2025-01-31T14:10:00Z"), 0);
  EXPECT_EQ(table, "SLOT             STATUS WORK                     SINCE    PR     LISTENER\n" +
                       std::string(90, '-') +
                       "\n"
                       "slot-a           busy   matrix                   10m00s   -      answers as its name\n"
                       "slot-b           free   -                        -        #7     unreachable\n"
                       "\n"
                       "POS  WORK                     WAITING  INTENT\n" +
                       std::string(90, '-') +
                       "\n"
                       "1    matrix                   1m00s    line one line  [31mtwo\n"
                       "2    o/r#9                    -        old\n");
  // The offset comes from the first table and fits this one because the slots, and so everything
  // up to the blank line, are the same.
  EXPECT_EQ(
      statusTable(DispatcherStatus{st.value.slots, {}, {}}, at("2025-01-31T14:10:00Z"), 0).substr(table.find("\n\n")),
      "\n\nqueue: empty\n");
}

// The columns before INTENT take 5 + 25 + 9 = 39 places, so a width of 49 leaves ten: nine
// characters and the ellipsis. Counting bytes instead would cut after fewer characters and could
// split a two-byte one.
TEST(StatusTable, IntentsAreCutByCharactersToTheWidth) {
  DispatcherStatus st;
  QueuedWork q;
  q.evt.repo = "o/r";
  q.evt.issue = 1;
  q.intent = "ééééééééééééééééééééé";  // 21 two-byte characters
  st.queue.push_back(q);
  std::string table = statusTable(st, timeNow(), 39 + 10);
  // The table ends in a newline, so the search starts one byte before it to find the one that ends
  // the row above.
  std::string last = table.substr(table.rfind("\n", table.size() - 2) + 1);
  EXPECT_EQ(last.substr(39), "ééééééééé\u2026\n");
}

TEST(StatusTable, ShowsTheMatrixLoopWhenItRuns) {
  // The last sample's name starts with the gauge's full name, so a match on the prefix alone would
  // take its 1 and report the loop as up.
  const std::string metrics =
      "# HELP kolta_matrix_sync_failures_total Failed requests.\n# TYPE kolta_matrix_sync_failures_total counter\n"
      "kolta_matrix_sync_failures_total 3\n# HELP kolta_matrix_sync_up Up.\n# TYPE kolta_matrix_sync_up gauge\n"
      "kolta_matrix_sync_up 0\nkolta_matrix_sync_up_other 1\n";
  DispatcherStatus st;
  st.matrix = parseMatrixLoopReport(metrics);
  EXPECT_TRUE(st.matrix.on);
  EXPECT_FALSE(st.matrix.up);
  EXPECT_EQ(st.matrix.failures, 3);
  std::string table = statusTable(st, timeNow(), 0);
  EXPECT_NE(table.find("\nmatrix: down, retrying (3 failed requests since start)\n\nqueue: empty\n"), std::string::npos)
      << table;
  EXPECT_EQ(jsonText(statusJson(st, timeNow())),
            R"({"slots":[],"queue":[],"matrix":{"up":false,"failed_requests":3},"state_writes_failing":false})");

  // Metrics without the loop's samples mean it does not run: the table line and the JSON key are
  // both left out, not shown as down.
  st.matrix = parseMatrixLoopReport("# HELP kolta_http_requests_total x\nkolta_http_requests_total 4\n");
  EXPECT_FALSE(st.matrix.on);
  EXPECT_EQ(statusTable(st, timeNow(), 0).find("matrix"), std::string::npos);
  EXPECT_EQ(jsonText(statusJson(st, timeNow())), R"({"slots":[],"queue":[],"state_writes_failing":false})");
}

// --json holds what the table shows and what the dispatcher last saw of each listener.
TEST(StatusJson, CarriesTheIntentAndTheLastContact) {
  auto st = parseDispatcherStatus(
      R"({"slots":{"slot-a":{"Config":{"Name":"slot-a","URL":"u"},"status":"busy","assigned_issue":4,)"
      R"("assigned_repo":"o/r","assigned_intent":"fix <it>","assigned_at":"2025-01-31T14:00:00Z",)"
      R"("last_contact":{"at":"2025-01-31T14:09:30Z","result":"no answer in time"}},)"
      R"("slot-b":{"Config":{"Name":"slot-b","URL":"v"},"status":"free","assigned_at":"0001-01-01T00:00:00Z"}}})",
      "[]");
  ASSERT_TRUE(st.ok()) << st.err.message();
  OrderedJson doc = statusJson(st.value, at("2025-01-31T14:10:00Z"));
  const OrderedJson& busy = doc["slots"][0];
  EXPECT_EQ(busy["intent"], "fix <it>");
  EXPECT_EQ(busy["age_seconds"], 600);
  EXPECT_EQ(jsonText(busy["last_contact"]), R"({"at":"2025-01-31T14:09:30Z","result":"no answer in time"})");
  EXPECT_EQ(doc["slots"][1]["intent"], "");
  EXPECT_TRUE(doc["slots"][1]["last_contact"].is_null());

  // A contact that is no object, a time that does not parse and a result that is not a string each
  // fail the whole parse instead of being dropped.
  for (const char* bad : {R"("last_contact":"now")", R"("last_contact":{"at":"later","result":"answered"})",
                          R"("last_contact":{"at":"2025-01-31T14:09:30Z","result":1})"}) {
    EXPECT_FALSE(parseDispatcherStatus(std::string(R"({"slots":{"a":{"status":"free",)") + bad + "}}}", "[]").ok())
        << bad;
  }
}

// The operator's levers and the agents' reports read as actions with who took them.
TEST(DecisionsTable, NamesEachActionAndWhoTookIt) {
  auto rows = parseDecisions(
      R"([{"at":"2025-01-31T14:09:00Z","event":"slot_uncordon","outcome":"uncordoned","slot":"kolta-slot-2",)"
      R"("reason":"back in rotation by operator"},)"
      R"({"at":"2025-01-31T14:08:00Z","event":"slot_free","outcome":"freed","slot":"kolta-slot-1",)"
      R"("reason":"the agent reported done"},)"
      R"({"at":"2025-01-29T10:00:00Z","event":"issue_comment","repo":"o/r","issue":7,"outcome":"assigned",)"
      R"("slot":"kolta-slot-1","reason":"free slot\nfound"}])");
  ASSERT_TRUE(rows.ok()) << rows.err.message();
  ASSERT_EQ(rows.value.size(), 3u);
  EXPECT_EQ(decisionEventText(rows.value[0]), "uncordon by operator");
  EXPECT_EQ(decisionEventText(rows.value[1]), "free by its agent");
  EXPECT_EQ(decisionEventText(rows.value[2]), "issue_comment");
  std::string table = decisionsTable(rows.value, at("2025-01-31T14:10:00Z"));
  std::vector<std::string> lines = split(table, "\n");
  // The header, the line under it, three rows and the piece after the final newline make six; a
  // newline let through from the last reason would add a seventh.
  ASSERT_EQ(lines.size(), 6u) << table;
  EXPECT_EQ(lines[0].rfind("TIME             EVENT                WORK                     OUTCOME      SLOT", 0), 0u)
      << table;
  EXPECT_NE(lines[2].find(" uncordon by operator -                        uncordoned   kolta-slot-2     back in"),
            std::string::npos)
      << table;
  EXPECT_NE(lines[4].find(" o/r#7 "), std::string::npos) << table;
  EXPECT_NE(lines[4].find("2025-01-29"), std::string::npos) << "more than a day old: its date\n" << table;
  EXPECT_NE(lines[4].find("free slot found"), std::string::npos) << "outside text on one line\n" << table;
  EXPECT_EQ(decisionsTable({}, at("2025-01-31T14:10:00Z")).rfind("no decisions yet", 0), 0u);

  EXPECT_FALSE(parseDecisions("{}").ok());
  EXPECT_FALSE(parseDecisions(R"([{"issue":"7"}])").ok());
  EXPECT_FALSE(parseDecisions(R"([{"at":"yesterday"}])").ok());
}

TEST(StatusTable, MalformedAnswersAreErrors) {
  // The first two calls break the slots answer; the last two keep it valid, so that the error has
  // to come from the queue answer.
  EXPECT_FALSE(parseDispatcherStatus("[]", "[]").ok());
  EXPECT_FALSE(parseDispatcherStatus(R"({"slots":{"a":{"status":1}}})", "[]").ok());
  EXPECT_FALSE(parseDispatcherStatus(R"({"slots":{}})", "{}").ok());
  EXPECT_FALSE(parseDispatcherStatus(R"({"slots":{}})", R"([{"intent":"x","queued_at":"later"}])").ok());
}

}  // namespace
}  // namespace kolta
