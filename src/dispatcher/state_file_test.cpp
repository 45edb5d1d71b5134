#include <sys/stat.h>

#include <filesystem>

#include "dispatcher/fixture_test.h"

namespace kolta {
namespace {

Time at(const char* text) {
  auto t = parseRFC3339(text);
  EXPECT_TRUE(t.ok()) << text;
  return t.value;
}

TEST(StateFileText, WritesSlotsInNameOrderAndTheQueueAfterThem) {
  dispatcherState st;
  st.Slots["slot-b"] = persistedSlot{SlotStatus::Free, 0, "", Time(), 0};
  st.Slots["slot-a"] = persistedSlot{SlotStatus::Busy, 42, "o/r", at("2025-01-31T14:05:09.120+01:00"), 7};
  wakeupEvent e;
  e.Event = "issue_comment";
  e.Repo = "o/r";
  e.Issue = 43;
  e.User = "alice";
  e.Comment = "/claude fix <b> & co";
  st.Queue.push_back(queuedWork{e, "fix <b> & co", at("2025-01-31T14:06:00Z")});
  EXPECT_EQ(stateFileText(st),
            "{\n"
            "  \"slots\": {\n"
            "    \"slot-a\": {\n"
            "      \"status\": \"busy\",\n"
            "      \"assigned_issue\": 42,\n"
            "      \"assigned_repo\": \"o/r\",\n"
            "      \"assigned_at\": \"2025-01-31T14:05:09.12+01:00\",\n"
            "      \"opened_pr\": 7\n"
            "    },\n"
            "    \"slot-b\": {\n"
            "      \"status\": \"free\",\n"
            "      \"assigned_at\": \"0001-01-01T00:00:00Z\"\n"
            "    }\n"
            "  },\n"
            "  \"queue\": [\n"
            "    {\n"
            "      \"evt\": {\n"
            "        \"event\": \"issue_comment\",\n"
            "        \"repo\": \"o/r\",\n"
            "        \"issue\": 43,\n"
            "        \"user\": \"alice\",\n"
            "        \"comment\": \"/claude fix \\u003cb\\u003e \\u0026 co\"\n"
            "      },\n"
            "      \"intent\": \"fix \\u003cb\\u003e \\u0026 co\",\n"
            "      \"queued_at\": \"2025-01-31T14:06:00Z\"\n"
            "    }\n"
            "  ]\n"
            "}");
}

TEST(StateFileText, EmptyQueueIsNullAndReadsBack) {
  dispatcherState st;
  st.Slots["s"] = persistedSlot{SlotStatus::Free, 0, "", Time(), 3};
  std::string text = stateFileText(st);
  EXPECT_NE(text.find("\"queue\": null"), std::string::npos);
  auto back = parseStateFile(text);
  ASSERT_TRUE(back.ok()) << back.err.message();
  EXPECT_TRUE(back.value.Queue.empty());
  EXPECT_EQ(back.value.Slots["s"].OpenedPR, 3);
}

TEST(StateFileText, QueuedAtReadsBackAndItemsOfOlderFilesHaveNone) {
  dispatcherState st;
  wakeupEvent e;
  e.Event = "issue_comment";
  st.Queue.push_back(queuedWork{e, "new", at("2025-01-31T14:06:00.25+01:00")});
  auto back = parseStateFile(stateFileText(st));
  ASSERT_TRUE(back.ok()) << back.err.message();
  EXPECT_EQ(back.value.Queue.at(0).QueuedAt, at("2025-01-31T13:06:00.25Z"));

  back = parseStateFile(R"({"slots":{},"queue":[{"evt":{"event":"issue_comment","issue":1},"intent":"old"}]})");
  ASSERT_TRUE(back.ok()) << back.err.message();
  EXPECT_TRUE(back.value.Queue.at(0).QueuedAt.isZero());
  EXPECT_FALSE(parseStateFile(R"({"queue":[{"intent":"x","queued_at":"soon"}]})").ok());
}

TEST(StateFileText, WrongTypesAreRejected) {
  for (const char* text : {"{\"slots\": []}", "{\"queue\": {}}", "{\"slots\": {\"a\": {\"assigned_issue\": \"1\"}}}",
                           "{\"slots\": {\"a\": {\"assigned_at\": \"yesterday\"}}}", "[1]", "{", ""}) {
    EXPECT_FALSE(parseStateFile(text).ok()) << text;
  }
}

TEST_F(DispatcherTest, SaveReplacesTheFileThroughATemporaryOne) {
  testing::TempDir dir;
  const std::string path = dir.file("state.json");
  make({"slot-a"}, path);
  d->save();
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_NE(stat((path + ".tmp").c_str(), &st), 0);
  auto back = parseStateFile(testing::readFile(path));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value.Slots.size(), 1u);
  EXPECT_EQ(back.value.Slots["slot-a"].Status, SlotStatus::Free);
}

TEST_F(DispatcherTest, SaveFailureIsLoggedAndLeavesTheOldFile) {
  testing::TempDir dir;
  make({"slot-a"}, dir.file("missing-dir/state.json"));
  logCapture log;
  d->save();
  EXPECT_NE(log.text().find("dispatcher: save: write failed: open " + dir.file("missing-dir/state.json") +
                            ": no such file or directory"),
            std::string::npos)
      << log.text();
}

TEST_F(DispatcherTest, RenameFailureIsLoggedAsSuchAndLeavesNoTemporaryFile) {
  testing::TempDir dir;
  const std::string path = dir.file("state.json");
  dir.write("state.json/occupied", "x");  // a non-empty directory where the file should go
  make({"slot-a"}, path);
  logCapture log;
  d->save();
  EXPECT_NE(log.text().find("dispatcher: save: rename failed: rename " + path + ": is a directory"), std::string::npos)
      << log.text();
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"state.json"});
  EXPECT_EQ(testing::readFile(path + "/occupied"), "x");
}

TEST_F(DispatcherTest, NoStateFileMeansNothingIsReadWrittenOrLogged) {
  make({"slot-a"});
  logCapture log;
  d->load();
  d->classify(comment("o/r", 1, "/claude x"));
  EXPECT_EQ(log.text().find("load:"), std::string::npos);
  EXPECT_EQ(log.text().find("save:"), std::string::npos);
}

TEST_F(DispatcherTest, FirstStartWithoutFileIsSilent) {
  testing::TempDir dir;
  make({"slot-a"}, dir.file("state.json"));
  logCapture log;
  d->load();
  EXPECT_EQ(log.text(), "");
}

TEST_F(DispatcherTest, LoadRestoresBusySlotsThatProveTheirIdentity) {
  testing::TempDir dir;
  reportAs["slot-c"] = "kolta-slot-3";
  make({"slot-a", "slot-b", "slot-c", "slot-d"}, dir.file("state.json"));
  slot["slot-b"]->probeError = errorf("healthz returned 503");
  dispatcherState saved;
  Time when = at("2025-01-31T14:05:09.5Z");
  saved.Slots["slot-a"] = persistedSlot{SlotStatus::Busy, 42, "o/r", when, 0};
  saved.Slots["slot-b"] = persistedSlot{SlotStatus::Busy, 43, "o/r", when, 0};
  saved.Slots["slot-c"] = persistedSlot{SlotStatus::Busy, 44, "o/r", when, 0};
  saved.Slots["slot-d"] = persistedSlot{SlotStatus::Free, 45, "o/r", when, 7};
  saved.Slots["retired"] = persistedSlot{SlotStatus::Busy, 46, "o/r", when, 0};
  for (int i = 1; i <= 3; ++i) {
    wakeupEvent e;
    e.Event = "issue_comment";
    e.Repo = "o/r";
    e.Issue = 100 + i;
    saved.Queue.push_back(queuedWork{e, "item " + std::to_string(i)});
  }
  dir.write("state.json", stateFileText(saved));

  logCapture log;
  d->load();
  std::string text = log.text();

  slotState a = state("slot-a");
  EXPECT_EQ(a.Status, SlotStatus::Busy);
  EXPECT_EQ(a.AssignedIssue, 42);
  EXPECT_EQ(a.AssignedRepo, "o/r");
  EXPECT_EQ(a.AssignedAt, when);
  EXPECT_NE(text.find("dispatcher: load: restored slot slot-a busy (issue=42 repo=o/r)"), std::string::npos);

  EXPECT_EQ(state("slot-b").Status, SlotStatus::Free);
  EXPECT_EQ(state("slot-b").AssignedIssue, 0);
  EXPECT_NE(text.find("dispatcher: load: slot slot-b was busy (issue=43) but healthz failed (healthz returned 503) "
                      "\u2014 marking free"),
            std::string::npos)
      << text;
  EXPECT_EQ(state("slot-c").Status, SlotStatus::Free);
  EXPECT_NE(text.find("(issue=44) but healthz failed (identity mismatch: expected \"slot-c\", got \"kolta-slot-3\")"),
            std::string::npos);

  slotState dd = state("slot-d");
  EXPECT_EQ(dd.Status, SlotStatus::Free);
  EXPECT_EQ(dd.OpenedPR, 7);
  EXPECT_EQ(dd.AssignedIssue, 0);
  EXPECT_TRUE(dd.AssignedAt.isZero());

  EXPECT_NE(text.find("dispatcher: load: ignoring state for unknown slot \"retired\""), std::string::npos);
  EXPECT_NE(text.find("dispatcher: load: restored 3 queued items"), std::string::npos);
  auto q = queued();
  ASSERT_EQ(q.size(), 3u);
  EXPECT_EQ(q[0].Intent, "item 1");
  EXPECT_EQ(q[2].Evt.Issue, 103);
}

TEST_F(DispatcherTest, DownListenerMakesASavedBusySlotFree) {
  testing::TempDir dir;
  make({"slot-a"}, dir.file("state.json"));
  const std::string deadURL = "http://127.0.0.1:" + std::to_string(testing::freePort());
  d->slots["slot-a"].Config.URL = deadURL;
  d->messenger = std::make_shared<HttpSlotMessenger>();  // the real probe of a port nobody serves
  dir.write("state.json", "{\"slots\":{\"slot-a\":{\"status\":\"busy\",\"assigned_issue\":5,\"assigned_repo\":\"o/r\","
                          "\"assigned_at\":\"0001-01-01T00:00:00Z\"}},\"queue\":null}");
  logCapture log;
  d->load();
  EXPECT_EQ(state("slot-a").Status, SlotStatus::Free);
  EXPECT_NE(log.text().find("dispatcher: load: slot slot-a was busy (issue=5) but healthz failed (healthz "
                            "unreachable: Get \"" + deadURL + "/healthz\": "),
            std::string::npos)
      << log.text();
}

TEST_F(DispatcherTest, InvalidStateFileIsIgnored) {
  testing::TempDir dir;
  make({"slot-a"}, dir.file("state.json"));
  dir.write("state.json", "{\"slots\": {\"slot-a\": {\"status\": \"busy\"");
  logCapture log;
  d->load();
  EXPECT_NE(log.text().find("dispatcher: load: unmarshal failed: "), std::string::npos);
  EXPECT_EQ(state("slot-a").Status, SlotStatus::Free);
  EXPECT_TRUE(queued().empty());
}

TEST_F(DispatcherTest, StopThenFreeShowInAssignedAt) {
  testing::TempDir dir;
  const std::string path = dir.file("state.json");
  make({"slot-a"}, path);
  d->classify(comment("o/r", 42, "/claude go"));
  d->classify(comment("o/r", 42, "/claude stop"));
  ASSERT_TRUE(d->waitBackground(std::chrono::seconds(10)));
  auto afterStop = parseStateFile(testing::readFile(path));
  ASSERT_TRUE(afterStop.ok());
  EXPECT_EQ(afterStop.value.Slots["slot-a"].Status, SlotStatus::Free);
  EXPECT_FALSE(afterStop.value.Slots["slot-a"].AssignedAt.isZero());

  net::ServerRequest req;
  req.method = "POST";
  req.body = "{\"slot\":\"slot-a\"}";
  net::ServerResponse resp;
  d->HandleSlotFree(req, resp);
  ASSERT_TRUE(d->waitBackground(std::chrono::seconds(10)));
  EXPECT_NE(testing::readFile(path).find("\"assigned_at\": \"0001-01-01T00:00:00Z\""), std::string::npos);
}

}  // namespace
}  // namespace kolta
