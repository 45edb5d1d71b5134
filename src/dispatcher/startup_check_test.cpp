/*
 * Runs the start-up check against real local listeners that give canned /healthz answers. The
 * first two tests take one slot at a time through askSlot and startupCheckLine, so the
 * classification and its wording are checked together. The last one goes through checkSlots and
 * its threads. The helper child and the JSON request to it are not exercised here.
 */
#include "dispatcher/startup_check.h"
#include <algorithm>

#include "dispatcher/fixture_test.h"

namespace kolta {
namespace {

// The same slot name, slot-1, is asked in each case and only the listener's status and body
// change. An empty body and one that is not JSON both count as an answer without a name.
TEST(DispatcherStartupCheck, TellsWhoAnswersAtTheSlotsAddress) {
  struct Case {
    int status;
    std::string body;
    SlotAnswer::Kind kind;
    std::string lineEnd;  // of the start-up check's line, after the slot's URL
  } cases[] = {
      {200, R"({"slot":"slot-1","status":"ok"})", SlotAnswer::kAsItsName, ""},
      {200, R"({"slot":"kolta-slot-1","status":"ok"})", SlotAnswer::kAsOtherName,
       " answers as \"kolta-slot-1\": check the --slot names (each must be its listener's slot name, the name of its "
       "slot directory)"},
      {200, "", SlotAnswer::kWithoutName, " answers without a name (its listener does not know its slot)"},
      {200, "not json", SlotAnswer::kWithoutName, " answers without a name (its listener does not know its slot)"},
      {200, R"({"service":"dispatcher","status":"ok"})", SlotAnswer::kDispatcher,
       " is a dispatcher, not a wakeup listener: check the --slot URLs"},
      {503, "", SlotAnswer::kBadStatus, ": healthz returned 503"},
  };
  net::HttpClient client(5000);
  for (const Case& c : cases) {
    // A new listener for each case gives /healthz exactly one canned answer.
    testing::FakeServer listener;
    listener.on("GET", "/healthz", c.status, c.body);
    SlotConfig slot{"slot-1", listener.baseUrl(), ""};
    SlotAnswer a = askSlot(client, slot);
    EXPECT_EQ(a.kind, c.kind) << c.body;
    std::string line = startupCheckLine(slot, a);
    // This line puts the URL last, while the others put it before the verdict, so lineEnd cannot
    // describe it and it is compared whole.
    if (c.kind == SlotAnswer::kAsItsName) {
      EXPECT_EQ(line, "dispatcher: start-up check: slot slot-1 answers as its name at " + slot.url);
    } else {
      EXPECT_EQ(line, "dispatcher: start-up check: slot slot-1 at " + slot.url + c.lineEnd) << c.body;
    }
  }

  // Nothing is expected to listen on a port just reported free, so the request fails without an
  // answer.
  const std::string dead = "http://127.0.0.1:" + std::to_string(testing::freePort());
  SlotAnswer a = askSlot(client, SlotConfig{"slot-1", dead, ""});
  EXPECT_EQ(a.kind, SlotAnswer::kUnreachable);
  // rfind with position 0 can match only at the start, so 0 means the line begins with this text.
  // The system's own error text follows and is left unchecked.
  EXPECT_EQ(
      startupCheckLine(SlotConfig{"slot-1", dead, ""}, a)
          .rfind("dispatcher: start-up check: slot slot-1 unreachable at " + dead + ": GET " + dead + "/healthz: ", 0),
      0u);
}

// The \n in the raw string is a JSON escape, so the parsed name holds a real line break. The line
// must show it as a backslash and an n, or one answer would become two log lines.
TEST(DispatcherStartupCheck, ControlCharactersOfAReportedNameAreEscaped) {
  testing::FakeServer listener;
  listener.on("GET", "/healthz", 200, R"({"slot":"evil\nname"})");
  SlotConfig slot{"slot-1", listener.baseUrl(), ""};
  std::string line = startupCheckLine(slot, askSlot(net::HttpClient(5000), slot));
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_NE(line.find("\"evil\\nname\""), std::string::npos) << line;
}

TEST(DispatcherStartupCheck, AsksEverySlotAndGivesOneLineEach) {
  testing::FakeServer a, b;
  a.on("GET", "/healthz", 200, R"({"slot":"slot-a"})");
  b.on("GET", "/healthz", 200, R"({"slot":"slot-x"})");
  std::vector<std::string> lines;
  // The callback runs on several threads, yet needs no lock of its own because checkSlots calls
  // emit one at a time.
  checkSlots({SlotConfig{"slot-a", a.baseUrl(), ""}, SlotConfig{"slot-b", b.baseUrl(), ""}},
             [&](const std::string& line) { lines.push_back(line); });
  // Lines arrive in the order the slots answer, so they are sorted before being compared by index.
  std::sort(lines.begin(), lines.end());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "dispatcher: start-up check: slot slot-a answers as its name at " + a.baseUrl());
  EXPECT_EQ(lines[1].rfind("dispatcher: start-up check: slot slot-b at " + b.baseUrl() + " answers as \"slot-x\"", 0),
            0u)
      << lines[1];
}

}  // namespace
}  // namespace kolta
