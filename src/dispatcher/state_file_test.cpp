/*
 * Pins the exact text of the state file and checks how a dispatcher saves it and starts again from
 * it. The StateFileText tests work on plain values: a DispatcherState goes through stateFileText
 * or a StateFileWriter, and parseStateFile reads the result back. The DispatcherTest cases build a
 * dispatcher with make() on a path in a temporary directory, then compare the file, the captured
 * log and the slot states. Where a test loads saved state, the file must be in place before load()
 * is called, and background work must have ended before a file is read back.
 */
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <thread>

#include "dispatcher/fixture_test.h"

namespace kolta {
namespace {

// A text that does not parse fails the test but does not end it: EXPECT_TRUE records the failure
// and the value is returned all the same.
Time at(const char* text) {
  auto t = parseRfc3339(text);
  EXPECT_TRUE(t.ok()) << text;
  return t.value;
}

// Sets just these five fields and leaves the rest at their defaults, so the intent, held
// follow-ups and cordon mark stay out of the written text. The name is left empty too, since
// stateFileText takes it from the map key.
SlotState persisted(SlotStatus status, int64_t issue, const std::string& repo, const Time& at, int64_t openedPr) {
  SlotState s;
  s.status = status;
  s.assignedIssue = issue;
  s.assignedRepo = repo;
  s.assignedAt = at;
  s.openedPr = openedPr;
  return s;
}

TEST(StateFileText, WritesSlotsInNameOrderAndTheQueueAfterThem) {
  DispatcherState st;
  st.slots["slot-b"] = persisted(SlotStatus::kFree, 0, "", Time(), 0);
  st.slots["slot-a"] = persisted(SlotStatus::kBusy, 42, "o/r", at("2025-01-31T14:05:09.120+01:00"), 7);
  WakeupEvent e;
  e.event = "issue_comment";
  e.repo = "o/r";
  e.issue = 43;
  e.user = "alice";
  e.comment = "/claude fix <b> & co";
  st.queue.push_back(QueuedWork{e, "fix <b> & co", at("2025-01-31T14:06:00Z")});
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
  DispatcherState st;
  st.slots["s"] = persisted(SlotStatus::kFree, 0, "", Time(), 3);
  std::string text = stateFileText(st);
  EXPECT_NE(text.find("\"queue\": null"), std::string::npos);
  auto back = parseStateFile(text);
  ASSERT_TRUE(back.ok()) << back.err.message();
  EXPECT_TRUE(back.value.queue.empty());
  EXPECT_EQ(back.value.slots["s"].openedPr, 3);
}

// Times are compared as instants: 14:06:00.25 at +01:00 must equal 13:06:00.25Z, with the fraction
// kept. An item without queued_at is accepted and gets the zero time, but one whose queued_at is
// not a time makes the whole document an error.
TEST(StateFileText, QueuedAtReadsBackAndItemsOfOlderFilesHaveNone) {
  DispatcherState st;
  WakeupEvent e;
  e.event = "issue_comment";
  st.queue.push_back(QueuedWork{e, "new", at("2025-01-31T14:06:00.25+01:00")});
  auto back = parseStateFile(stateFileText(st));
  ASSERT_TRUE(back.ok()) << back.err.message();
  EXPECT_EQ(back.value.queue.at(0).queuedAt, at("2025-01-31T13:06:00.25Z"));

  back = parseStateFile(R"({"slots":{},"queue":[{"evt":{"event":"issue_comment","issue":1},"intent":"old"}]})");
  ASSERT_TRUE(back.ok()) << back.err.message();
  EXPECT_TRUE(back.value.queue.at(0).queuedAt.isZero());
  EXPECT_FALSE(parseStateFile(R"({"queue":[{"intent":"x","queued_at":"soon"}]})").ok());
}

// A writer that keeps item texts between saves must write what a fresh one writes, and that
// is the whole document's own indented form, through every kind of change to the queue.
TEST(StateFileText, AKeptWriterWritesWhatAFreshOneDoes) {
  // The time and repository are the same for each item, so items differ by issue and intent. The
  // writer keeps its item texts under repository and issue, which makes the issue number the key
  // here.
  auto work = [](int64_t issue, const std::string& intent) {
    WakeupEvent e;
    e.event = "issue_comment";
    e.repo = "o/r";
    e.issue = issue;
    e.comment = "/claude " + intent;
    return QueuedWork{e, intent, at("2025-01-31T14:06:00Z")};
  };
  DispatcherState st;
  st.slots["slot-a"] = persisted(SlotStatus::kBusy, 1, "o/r", at("2025-01-31T14:05:09Z"), 0);
  // The changes add up, each working on the queue the one before it left. By issue the queue goes:
  // empty, 2, 2 3, 2 3 with new content under the same key, 4 2 3, 4 2 3 3, 4 3 3, then the slot
  // change, empty, and 5. The changed intent must not reuse the kept text for issue 2, and the
  // second item for issue 3 must not be given the first one's text.
  std::vector<std::function<void()>> changes = {
      [&] {},
      [&] { st.queue.push_back(work(2, "fix \"it\"\n<now> \u00e9\u2028")); },
      [&] { st.queue.push_back(work(3, "three")); },
      [&] { st.queue[0].intent = "changed"; },
      [&] { st.queue.insert(st.queue.begin(), work(4, "back at the head")); },
      [&] { st.queue.push_back(work(3, "the same issue twice")); },
      [&] { st.queue.erase(st.queue.begin() + 1); },
      [&] { st.slots["slot-a"].status = SlotStatus::kFree; },
      [&] { st.queue.clear(); },
      [&] { st.queue.push_back(work(5, "again")); },
  };
  StateFileWriter kept;
  for (size_t i = 0; i < changes.size(); ++i) {
    changes[i]();
    // text() writes the slots in the order of this vector, so it is filled from the map, which
    // iterates in name order.
    std::vector<SlotState> slots;
    for (const auto& [name, s] : st.slots) {
      slots.push_back(s);
      slots.back().config.name = name;
    }
    // A copy is taken because text() returns a reference to the writer's own buffer, which the
    // next call clears and fills again.
    std::string text = kept.text(slots, st.queue);
    // stateFileText creates a new writer on each call, so nothing kept from an earlier round can
    // affect this side.
    EXPECT_EQ(text, stateFileText(st)) << "after change " << i;
    // Parsing with key order preserved and printing the whole document again shows that the
    // separately indented parts join without a seam.
    auto whole = parseOrderedJson(text);
    ASSERT_TRUE(whole.ok()) << text;
    EXPECT_EQ(text, jsonText(whole.value, 2)) << "after change " << i;
  }
}

TEST(StateFileText, WrongTypesAreRejected) {
  // The texts fail at different depths: a wrong container for the slots or the queue, a wrong type
  // or an unreadable time inside one slot, a top level that is not an object, and text that is cut
  // short or empty. A literal null is not in the list, as parseStateFile reads it as an empty
  // state.
  for (const char* text : {"{\"slots\": []}", "{\"queue\": {}}", "{\"slots\": {\"a\": {\"assigned_issue\": \"1\"}}}",
                           "{\"slots\": {\"a\": {\"assigned_at\": \"yesterday\"}}}", "[1]", "{", ""}) {
    EXPECT_FALSE(parseStateFile(text).ok()) << text;
  }
}

TEST_F(DispatcherTest, SaveReplacesTheFileThroughATemporaryOne) {
  testing::TempDir dir;
  const std::string path = dir.file("state.json");
  make({"slot-a"}, path);
  save();
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // The temporary name must be gone after the save, since the rename moves that file onto the real
  // path.
  EXPECT_NE(stat((path + ".tmp").c_str(), &st), 0);
  auto back = parseStateFile(testing::readFile(path));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value.slots.size(), 1u);
  EXPECT_EQ(back.value.slots["slot-a"].status, SlotStatus::kFree);
}

// The journal is committed before the snapshot is tried, so with the directory missing the logged
// failure is the journal's open, not the state file's write.
TEST_F(DispatcherTest, SaveFailureIsLoggedAndLeavesTheOldFile) {
  testing::TempDir dir;
  make({"slot-a"}, dir.file("missing-dir/state.json"));
  setState("slot-a", "busy", 1, "o/r");
  LogCapture log;
  EXPECT_FALSE(save());
  EXPECT_NE(log.text().find("dispatcher: journal: open " + dir.file("missing-dir/state.json.journal") +
                            ": no such file or directory"),
            std::string::npos)
      << log.text();
}

// A file cannot be renamed onto a directory, so the write of the temporary file succeeds and the
// last step fails. The log must name the rename, and the directory listing shows that the
// temporary file was removed. In writeState such a failure does not make the result false, because
// the records are already committed.
TEST_F(DispatcherTest, RenameFailureIsLoggedAsSuchAndLeavesNoTemporaryFile) {
  testing::TempDir dir;
  const std::string path = dir.file("state.json");
  dir.write("state.json/occupied", "x");  // a non-empty directory where the file should go
  make({"slot-a"}, path);
  LogCapture log;
  save();
  EXPECT_NE(log.text().find("dispatcher: save: rename failed: rename " + path + ": is a directory"), std::string::npos)
      << log.text();
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"state.json"});
  EXPECT_EQ(testing::readFile(path + "/occupied"), "x");
}

TEST_F(DispatcherTest, NoStateFileMeansNothingIsReadWrittenOrLogged) {
  make({"slot-a"});
  LogCapture log;
  // An Error tests true when it holds a failure, so ASSERT_FALSE here means that load() succeeded.
  // With no path configured it returns before it touches the storage.
  ASSERT_FALSE(d->load());
  d->handleEvent(comment("o/r", 1, "/claude x"));
  EXPECT_EQ(log.text().find("load:"), std::string::npos);
  EXPECT_EQ(log.text().find("save:"), std::string::npos);
}

TEST_F(DispatcherTest, FirstStartWithoutFileIsSilent) {
  testing::TempDir dir;
  make({"slot-a"}, dir.file("state.json"));
  LogCapture log;
  ASSERT_FALSE(d->load());
  EXPECT_EQ(log.text(), "");
}

TEST_F(DispatcherTest, LoadRestoresBusySlotsThatProveTheirIdentity) {
  testing::TempDir dir;
  // slot-c answers its probe under another name, which the probe reports as an identity mismatch.
  // load() treats that like any other failed probe.
  reportAs["slot-c"] = "kolta-slot-3";
  make({"slot-a", "slot-b", "slot-c", "slot-d"}, dir.file("state.json"));
  slot["slot-b"]->probeError = errorf("healthz returned 503");
  DispatcherState saved;
  Time when = at("2025-01-31T14:05:09.5Z");
  saved.slots["slot-a"] = persisted(SlotStatus::kBusy, 42, "o/r", when, 0);
  saved.slots["slot-b"] = persisted(SlotStatus::kBusy, 43, "o/r", when, 0);
  saved.slots["slot-c"] = persisted(SlotStatus::kBusy, 44, "o/r", when, 0);
  // A free slot saved with an issue and a time: load() takes over its pull request and cordon mark
  // and skips the rest, so 7 survives while 45 and the time do not.
  saved.slots["slot-d"] = persisted(SlotStatus::kFree, 45, "o/r", when, 7);
  saved.slots["retired"] = persisted(SlotStatus::kBusy, 46, "o/r", when, 0);
  for (int i = 1; i <= 3; ++i) {
    WakeupEvent e;
    e.event = "issue_comment";
    e.repo = "o/r";
    e.issue = 100 + i;
    saved.queue.push_back(QueuedWork{e, "item " + std::to_string(i), Time()});
  }
  dir.write("state.json", stateFileText(saved));

  LogCapture log;
  ASSERT_FALSE(d->load());
  std::string text = log.text();

  SlotState a = state("slot-a");
  EXPECT_EQ(a.status, SlotStatus::kBusy);
  EXPECT_EQ(a.assignedIssue, 42);
  EXPECT_EQ(a.assignedRepo, "o/r");
  EXPECT_EQ(a.assignedAt, when);
  EXPECT_NE(text.find("dispatcher: load: restored slot slot-a busy (issue=42 repo=o/r)"), std::string::npos);

  // Busy slots that do not answer (or answer as another name) keep their work.
  EXPECT_EQ(state("slot-b").status, SlotStatus::kBusy);
  EXPECT_EQ(state("slot-b").assignedIssue, 43);
  EXPECT_TRUE(state("slot-b").unreachable);
  EXPECT_NE(text.find("dispatcher: load: slot slot-b is busy (issue=43 repo=o/r) but does not answer (healthz "
                      "returned 503): it keeps its work"),
            std::string::npos)
      << text;
  EXPECT_EQ(state("slot-c").status, SlotStatus::kBusy);
  EXPECT_NE(text.find("(issue=44 repo=o/r) but does not answer (identity mismatch: expected \"slot-c\", got "
                      "\"kolta-slot-3\")"),
            std::string::npos);

  SlotState dd = state("slot-d");
  EXPECT_EQ(dd.status, SlotStatus::kFree);
  EXPECT_EQ(dd.openedPr, 7);
  EXPECT_EQ(dd.assignedIssue, 0);
  EXPECT_TRUE(dd.assignedAt.isZero());

  EXPECT_NE(text.find("dispatcher: load: ignoring state for unknown slot \"retired\""), std::string::npos);
  EXPECT_NE(text.find("dispatcher: load: restored 3 queued items"), std::string::npos);
  auto q = queued();
  ASSERT_EQ(q.size(), 3u);
  EXPECT_EQ(q[0].intent, "item 1");
  EXPECT_EQ(q[2].evt.issue, 103);
}

TEST_F(DispatcherTest, DownListenerLeavesASavedBusySlotBusyWithItsWork) {
  testing::TempDir dir;
  const std::string deadUrl = "http://127.0.0.1:" + std::to_string(testing::freePort());
  urlOf["slot-a"] = deadUrl;
  // Must be set before make(), so that the dispatcher is built with the messenger that really
  // opens connections.
  messenger = std::make_shared<HttpSlotMessenger>();  // the real probe of a port nobody serves
  make({"slot-a"}, dir.file("state.json"));
  dir.write("state.json",
            "{\"slots\":{\"slot-a\":{\"status\":\"busy\",\"assigned_issue\":5,\"assigned_repo\":\"o/r\","
            "\"assigned_at\":\"0001-01-01T00:00:00Z\"}},\"queue\":null}");
  LogCapture log;
  ASSERT_FALSE(d->load());
  EXPECT_EQ(state("slot-a").status, SlotStatus::kBusy);
  EXPECT_EQ(state("slot-a").assignedIssue, 5);
  EXPECT_NE(log.text().find("dispatcher: load: slot slot-a is busy (issue=5 repo=o/r) but does not answer (healthz "
                            "unreachable: GET " +
                            deadUrl + "/healthz: "),
            std::string::npos)
      << log.text();
  // /slots shows it as not answering.
  EXPECT_NE(jsonText(slotJson(d->view()->slots.at(0), SlotForm::kApi)).find("\"unreachable\":true"), std::string::npos);
}

// A kill at each step of a drain's handout, placed on the storage's hooks (the files are
// copied as they are while the step is held; a killed process's writes stay in the files):
// after a restart the work is in exactly one place, and a handout whose outcome was not
// recorded goes again to the same slot and to no other.
TEST_F(DispatcherTest, AKillAtEachStepOfAHandoutLeavesTheWorkInOnePlace) {
  // The free's save is write 1 and sync 1 (its record), write 2, sync 2 and rename 1 (the
  // snapshot); the drain's handout record is write 3 and sync 3, its outcome's record write 4,
  // and the snapshot after it renames second.
  struct Case {
    const char* step;
    StorageOp op;
    // Counted from 1 for each kind of operation, starting when the hook is armed.
    int nth;
    bool onSlot;  // after the restart: on slot-a (else still queued)
    bool resent;  // and sent to it again
  } cases[] = {
      {"before the handout's record", StorageOp::kWrite, 3, false, false},
      {"before the post", StorageOp::kSync, 3, true, true},
      {"after the post, before its outcome's record", StorageOp::kWrite, 4, true, true},
      {"during the snapshot after the outcome", StorageOp::kRename, 2, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    testing::TempDir dir;
    const std::string path = dir.file("state.json");
    // Stays false during the setup, so the writes of make(), setState() and the queued comment do
    // not shift the counts.
    std::atomic<bool> armed{false};
    std::mutex seenMu;
    std::map<StorageOp, int> seen;
    std::promise<void> held;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Returns 0 throughout: it injects no fault and just holds the one matching operation before
    // it runs. A count passes nth once, so held is set a single time. The mutex is released before
    // the wait, which lets operations on other threads still be counted.
    storageFaults = [&, c](StorageOp op, int) {
      if (!armed) return 0;
      {
        std::lock_guard<std::mutex> lock(seenMu);
        if (++seen[op] != c.nth || op != c.op) return 0;
      }
      held.set_value();
      released.wait();
      return 0;
    };
    make({"slot-a", "slot-b"}, path);
    // With both slots busy on other issues, the comment for issue 12 has no free slot and must
    // wait in the queue.
    setState("slot-b", "busy", 1, "o/r");
    setState("slot-a", "busy", 2, "o/r");
    ASSERT_TRUE(d->handleEvent(comment("o/r", 12, "/claude twelve")));  // queued
    armed = true;
    ASSERT_EQ(d->handleSlotReport(SlotReport{SlotReport::Kind::kFree, "slot-a", 0}), Dispatcher::ReportResult::kDone);
    held.get_future().wait();  // the drain the free started is at the step
    testing::TempDir after;
    // The copy is taken while the step is held. A file that does not exist yet at that step is
    // skipped.
    for (const char* name : {"state.json", "state.json.journal"}) {
      if (std::filesystem::exists(dir.file(name))) after.write(name, testing::readFile(dir.file(name)));
    }
    // The first dispatcher is allowed to finish and is destroyed before the hook is cleared,
    // because the hook refers to locals of this round. What it writes from here on goes to dir and
    // not to the copy.
    release.set_value();
    ASSERT_TRUE(d->waitBackground(std::chrono::seconds(10)));
    d.reset();
    storageFaults = nullptr;
    // Drops the old slots with what they received, so the counts below cover the time after the
    // restart alone.
    slot.clear();

    make({"slot-a", "slot-b"}, after.file("state.json"));
    ASSERT_FALSE(d->load());
    // load() probes slots but posts no work itself. In the first case the item is still queued and
    // is handed out now; in the two middle cases the handout is recorded without an outcome and is
    // sent again; in the last the outcome is in the journal, so nothing is sent.
    d->drain();
    SlotState a = state("slot-a");
    EXPECT_EQ(state("slot-b").assignedIssue, 1);
    EXPECT_TRUE(slot["slot-b"]->rawReceived().empty());
    // Holds in all four cases: either the outcome was already recorded as delivered or the slot
    // has answered the new post.
    EXPECT_FALSE(a.deliveryUnconfirmed);
    if (c.onSlot) {
      EXPECT_EQ(a.assignedIssue, 12);
      EXPECT_TRUE(queued().empty());
      ASSERT_EQ(slot["slot-a"]->received().size(), c.resent ? 1u : 0u);
    } else {
      // The drain after the restart hands it out.
      EXPECT_EQ(a.assignedIssue, 12);
      ASSERT_EQ(slot["slot-a"]->received().size(), 1u);
    }
    if (!slot["slot-a"]->received().empty()) EXPECT_EQ(slot["slot-a"]->received()[0]["issue"], 12);
    d.reset();
  }
}

TEST_F(DispatcherTest, AStateFileThatCannotBeReadStopsTheStart) {
  testing::TempDir dir;
  make({"slot-a"}, dir.file("state.json"));
  dir.write("state.json", "{\"slots\": {\"slot-a\": {\"status\": \"busy\"");
  Error err = d->load();
  ASSERT_TRUE(err);
  // rfind with position 0 matches at the start alone, so this checks the prefix and leaves the
  // parser's own reason open.
  EXPECT_EQ(err.message().rfind("state file " + dir.file("state.json") + ": cannot be read: ", 0), 0u) << err.message();
  // The unreadable file must be left byte for byte as it was, so that its contents can still be
  // recovered by hand.
  EXPECT_EQ(testing::readFile(dir.file("state.json")), "{\"slots\": {\"slot-a\": {\"status\": \"busy\"");
}

// A stop and a free report both leave the slot free, and assigned_at tells them apart: the stop
// keeps the time, the report clears it to zero.
TEST_F(DispatcherTest, StopThenFreeShowInAssignedAt) {
  testing::TempDir dir;
  const std::string path = dir.file("state.json");
  make({"slot-a"}, path);
  d->handleEvent(comment("o/r", 42, "/claude go"));
  d->handleEvent(comment("o/r", 42, "/claude stop"));
  ASSERT_TRUE(d->waitBackground(std::chrono::seconds(10)));
  auto afterStop = parseStateFile(testing::readFile(path));
  ASSERT_TRUE(afterStop.ok());
  EXPECT_EQ(afterStop.value.slots["slot-a"].status, SlotStatus::kFree);
  EXPECT_FALSE(afterStop.value.slots["slot-a"].assignedAt.isZero());

  // The slot is already free from the stop, yet the report is still accepted as done and has to
  // reach the file.
  ASSERT_EQ(d->handleSlotReport(SlotReport{SlotReport::Kind::kFree, "slot-a", 0}), Dispatcher::ReportResult::kDone);
  ASSERT_TRUE(d->waitBackground(std::chrono::seconds(10)));
  EXPECT_NE(testing::readFile(path).find("\"assigned_at\": \"0001-01-01T00:00:00Z\""), std::string::npos);
}

}  // namespace
}  // namespace kolta
