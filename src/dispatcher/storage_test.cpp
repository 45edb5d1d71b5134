/*
 * Exercises the dispatcher's durable state: journal records go to text and back, a state file plus
 * journal is recovered, and commits and snapshots are made to fail or overlap. Small builders make
 * records that differ only in issue, intent or slot name. The tests that write through a Storage
 * call recover first, then stage, which returns a sequence number, then commit with that number.
 * What was really saved is judged by opening a second Storage on the same path, as a restart
 * would. Faults come from a hook that gets the operation and its count and returns an errno value,
 * or 0 to let it proceed.
 */
#include "dispatcher/storage.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>

#include "dispatcher/fixture_test.h"

namespace kolta {
namespace {

// Event and repo are fixed, so two items with the same issue stand for the same work, whatever
// their intent.
QueuedWork item(int64_t issue, const std::string& intent) {
  WakeupEvent e;
  e.event = "issue_comment";
  e.repo = "o/r";
  e.issue = issue;
  return QueuedWork{e, intent, Time()};
}

// Issue 0 makes a free slot with no repo; another number makes a busy one working on that issue in
// o/r.
JournalRecord slotRecord(const std::string& name, int64_t issue) {
  JournalRecord r;
  r.kind = JournalRecord::Kind::kSlot;
  r.slot = name;
  r.state.status = issue ? SlotStatus::kBusy : SlotStatus::kFree;
  r.state.assignedIssue = issue;
  r.state.assignedRepo = issue ? "o/r" : "";
  return r;
}

JournalRecord queued(int64_t issue, const std::string& intent) {
  JournalRecord r;
  r.kind = JournalRecord::Kind::kQueued;
  r.work = item(issue, intent);
  return r;
}

// The intent stays empty because removal goes by the work's identity: dequeued(6) takes out the
// item that was queued with the intent "six".
JournalRecord dequeued(int64_t issue) {
  JournalRecord r;
  r.kind = JournalRecord::Kind::kDequeued;
  r.work = item(issue, "");
  return r;
}

// Sorted because directory iteration has no defined order and callers compare the whole list.
std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Storage, EveryRecordKindReadsBackAndAppliesInOrder) {
  JournalRecord handout = slotRecord("slot-a", 7);
  handout.state.deliveryUnconfirmed = true;
  // The quotes and the newline must be escaped in the journal; a raw newline would split the
  // record over two lines.
  handout.state.handedOut = item(7, "fix \"it\"\n");
  // Queue after each step that touches it: 5; then 5, 6; then 5 with its new intent, 6; then 5
  // alone.
  const std::vector<JournalRecord> records = {queued(5, "five"),        queued(6, "six"), handout,
                                              queued(5, "five, newer"), dequeued(6),      slotRecord("slot-b", 0)};
  std::string text;
  DispatcherState applied;
  uint64_t seq = 0;
  for (JournalRecord r : records) {
    // Numbers start at 1, since 0 marks a record that has not been given one.
    r.seq = ++seq;
    const std::string line = journalLine(r);
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;  // one line each
    // The parser takes a line without its newline, so the last character is dropped.
    auto back = parseJournalLine(line.substr(0, line.size() - 1));
    ASSERT_TRUE(back.ok()) << back.err.message() << " in " << line;
    // Comparing the text again checks every written field at once, with no need to compare records
    // member by member.
    EXPECT_EQ(journalLine(back.value), line);
    applyRecord(applied, back.value);
  }
  // Pins the start of the stored form, key order included, since journals already on disk must
  // stay readable.
  EXPECT_EQ(journalLine(queued(5, "x")).rfind("{\"seq\":0,\"kind\":\"queued\",\"item\":{\"evt\":", 0), 0u);
  ASSERT_EQ(applied.queue.size(), 1u);  // the newer intent kept its place; 6 left
  EXPECT_EQ(applied.queue[0].intent, "five, newer");
  EXPECT_EQ(applied.slots["slot-a"].assignedIssue, 7);
  ASSERT_TRUE(applied.slots["slot-a"].handedOut.has_value());
  EXPECT_EQ(applied.slots["slot-a"].handedOut->intent, "fix \"it\"\n");
  // The handout was the third record, and its sequence number is kept with the slot.
  EXPECT_EQ(applied.slots["slot-a"].handedOutSeq, 3u);
  EXPECT_EQ(applied.slots["slot-b"].status, SlotStatus::kFree);
  EXPECT_EQ(applied.journalSeq, 6u);
  // Refused in turn: no kind, an unknown kind, number 0 without an item, a slot without its state,
  // an array, and a number given as a string.
  for (const char* bad :
       {"{\"seq\":1}", "{\"seq\":1,\"kind\":\"moved\"}", "{\"seq\":0,\"kind\":\"dequeued\"}",
        "{\"seq\":1,\"kind\":\"slot\",\"slot\":\"a\"}", "[1]", "{\"seq\":\"1\",\"kind\":\"queued\"}"}) {
    EXPECT_FALSE(parseJournalLine(bad).ok()) << bad;
  }
}

// Load is the snapshot plus the records after its journal_seq; a torn last line is cut back
// (logged) so that the next record starts a line of its own.
TEST(Storage, RecoveryAppliesLaterRecordsAndCutsBackATornLastLine) {
  testing::TempDir dir;
  DispatcherState snap;
  snap.queue.push_back(item(1, "one"));
  // The snapshot covers records 1 and 2, so recovery starts applying at 3.
  snap.journalSeq = 2;
  dir.write("state.json", stateFileText(snap));
  std::string journal;
  uint64_t seq = 0;
  for (JournalRecord r : {queued(9, "covered"), queued(1, "one"), queued(2, "two"), slotRecord("slot-a", 1)}) {
    r.seq = ++seq;
    journal += journalLine(r);
  }
  dir.write("state.json.journal", journal + "{\"seq\":5,\"kind\":\"deq");
  LogCapture log;
  Storage storage(dir.file("state.json"));
  auto st = storage.recover();
  ASSERT_TRUE(st.ok()) << st.err.message();
  ASSERT_EQ(st.value.queue.size(), 2u);  // record 1 is covered by the snapshot, so 9 is not queued
  EXPECT_EQ(st.value.queue[1].intent, "two");
  EXPECT_EQ(st.value.slots["slot-a"].assignedIssue, 1);
  EXPECT_NE(log.text().find("dispatcher: load: journal " + dir.file("state.json.journal") +
                            ": line 5 was torn (20 bytes, a crash mid-write): cut back"),
            std::string::npos)
      << log.text();
  EXPECT_EQ(testing::readFile(dir.file("state.json.journal")), journal);

  // The torn record never counted, so its number is used again: the last whole record is 4 and the
  // next is 5.
  const uint64_t next = storage.stage(dequeued(2));
  EXPECT_EQ(next, 5u);
  ASSERT_TRUE(storage.commit(next));
  // Reading the files afresh proves that record 5 landed on a line of its own; glued to the
  // fragment it could not be parsed.
  Storage again(dir.file("state.json"));
  auto st2 = again.recover();
  ASSERT_TRUE(st2.ok()) << st2.err.message();
  EXPECT_EQ(st2.value.queue.size(), 1u);
}

TEST(Storage, FilesThatCannotBeReadStopTheStartNamingTheWayOut) {
  struct Case {
    const char* name;
    std::function<void(testing::TempDir&)> plant;
    std::string said;
  };
  // A valid record 1, placed on both sides of the bad line so that the damage is not at the end,
  // where it would pass for a torn write.
  const std::string good = journalLine([] {
    JournalRecord r = queued(1, "x");
    r.seq = 1;
    return r;
  }());
  const std::vector<Case> cases = {
      {"garbage state file", [](testing::TempDir& d) { d.write("state.json", "{\"slots\": {\"slot-a\""); },
       "state file STATE: cannot be read: "},
      {"wrong shape", [](testing::TempDir& d) { d.write("state.json", "{\"slots\": [1]}"); },
       "state file STATE: cannot be read: "},
      {"symbolic link",
       [](testing::TempDir& d) {
         d.write("elsewhere.json", "{}");
         ::symlink(d.file("elsewhere.json").c_str(), d.file("state.json").c_str());
       },
       "state file STATE: open STATE: is a symbolic link"},
      {"a record in the middle",
       [&](testing::TempDir& d) { d.write("state.json.journal", good + "{\"seq\":2}\n" + good); },
       "journal STATE.journal: line 2 cannot be read: "},
      {"a directory as journal", [](testing::TempDir& d) { d.write("state.json.journal/x", ""); },
       "journal STATE.journal: "},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    c.plant(dir);
    const std::string path = dir.file("state.json");
    Storage storage(path);
    auto st = storage.recover();
    ASSERT_FALSE(st.ok()) << c.name;
    std::string said = c.said;
    // STATE stands for the real path, known only once the directory exists. The loop ends when no
    // STATE is left, so the path itself must not contain that word.
    for (size_t at; (at = said.find("STATE")) != std::string::npos;) said.replace(at, 5, path);
    const std::string message = st.err.message();
    // Only the start is compared, as the reason that follows depends on the parser or the system.
    EXPECT_EQ(message.rfind(said, 0), 0u) << c.name << ": " << message;
    // The advice must name the file at fault, which the first word of the expected message tells.
    const std::string file = said.rfind("journal", 0) == 0 ? path + ".journal" : path;
    EXPECT_NE(message.find("move it aside (mv " + file + " " + file + ".bad)"), std::string::npos)
        << c.name << ": " << message;
  }
}

// A failed write or fdatasync takes its batch back out of the journal: a restart never acts
// on a change that was answered as not saved. The records stay for the next write unless
// their owner withdraws them.
TEST(Storage, AFailedWriteOrSyncLeavesNothingBehind) {
  for (StorageOp failing : {StorageOp::kWrite, StorageOp::kSync}) {
    testing::TempDir dir;
    const std::string path = dir.file("state.json");
    // Operations are counted by kind, so just the first write or the first sync fails and the
    // retry below goes through.
    Storage storage(path, [failing](StorageOp op, int nth) { return op == failing && nth == 1 ? ENOSPC : 0; });
    ASSERT_TRUE(storage.recover().ok());
    const uint64_t kept = storage.stage(queued(1, "kept"));
    const uint64_t undone = storage.stage(queued(2, "undone"));
    LogCapture log;
    // Committing the higher number takes the earlier staged record along, so both records are in
    // the failed batch.
    EXPECT_FALSE(storage.commit(undone));
    EXPECT_NE(log.text().find("dispatcher: journal: " + std::string(failing == StorageOp::kWrite ? "write" : "sync") +
                              " " + path + ".journal: no space left on device"),
              std::string::npos)
        << log.text();
    EXPECT_EQ(testing::readFile(path + ".journal"), "");
    // Without this the next commit would write the record too, as a failed batch stays staged.
    storage.withdraw(undone);
    EXPECT_TRUE(storage.commit(kept));
    Storage after(path);
    auto st = after.recover();
    ASSERT_TRUE(st.ok());
    ASSERT_EQ(st.value.queue.size(), 1u);
    EXPECT_EQ(st.value.queue[0].intent, "kept");
  }
}

// Callers that arrive while a write is held share the next one: one fdatasync for them all.
TEST(Storage, CallersArrivingDuringAWriteShareTheNext) {
  testing::TempDir dir;
  std::promise<void> holding;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Atomic because the hook runs on whichever thread does the writing.
  std::atomic<int> syncs{0};
  Storage storage(dir.file("state.json"), [&](StorageOp op, int nth) {
    if (op != StorageOp::kSync) return 0;
    ++syncs;
    // Only the first sync is held; it reports that it has begun, then waits for the release.
    if (nth == 1) {
      holding.set_value();
      released.wait();
    }
    return 0;
  });
  ASSERT_TRUE(storage.recover().ok());
  std::thread first([&] { EXPECT_TRUE(storage.commit(storage.stage(queued(1, "first")))); });
  // Staging any earlier could put the later records into the first batch.
  holding.get_future().wait();
  std::vector<std::thread> later;
  for (int i = 2; i <= 6; ++i) {
    // Staged here and not in the thread, so that all five records are waiting before the release.
    // A thread that staged late could miss the second batch and cause a third sync.
    const uint64_t seq = storage.stage(queued(i, "later"));
    later.emplace_back([&storage, seq] { EXPECT_TRUE(storage.commit(seq)); });
  }
  release.set_value();
  first.join();
  for (auto& t : later) t.join();
  // One sync for issue 1 and one for issues 2 to 6 together.
  EXPECT_EQ(syncs.load(), 2);
  Storage after(dir.file("state.json"));
  auto st = after.recover();
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st.value.queue.size(), 6u);
}

// A snapshot replaces the state file (never wider than 0644), keeps the records it does not
// cover in the journal, and a kill mid-save leaves no temporary file past the next start.
TEST(Storage, SnapshotsCompactTheJournalAndLeaveNoTemporaryFiles) {
  testing::TempDir dir;
  const std::string path = dir.file("state.json");
  dir.write("state.json", "{}", 0666);
  dir.write("state.json.tmp-Ab12Cd", "{\"slots\": {\"half");  // what a killed save left
  // The first snapshot's rename and its journal's rewrite go through; the second snapshot's fails.
  Storage storage(path, [](StorageOp op, int nth) { return op == StorageOp::kRename && nth == 3 ? EIO : 0; });
  ASSERT_TRUE(storage.recover().ok());
  // Recovery has removed the leftover temporary file, and there is no journal until something is
  // committed.
  EXPECT_EQ(names(dir.path()), (std::vector<std::string>{"state.json"}));
  uint64_t seq = 0;
  for (int i = 1; i <= 3; ++i) seq = storage.stage(queued(i, "q"));
  ASSERT_TRUE(storage.commit(seq));
  DispatcherState st;
  st.queue = {item(1, "q"), item(2, "q")};
  st.journalSeq = 2;
  // An Error is true when something failed, so false is success here, the reverse of commit's
  // result.
  ASSERT_FALSE(storage.snapshot(stateFileText(st), 2));
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  auto journal = testing::readFile(path + ".journal");
  EXPECT_EQ(std::count(journal.begin(), journal.end(), '\n'), 1) << journal;  // record 3 alone
  EXPECT_NE(journal.find("\"seq\":3,"), std::string::npos);

  bool renameFailed = false;
  // This state has an empty queue, so had it replaced the old file, the final count could not be
  // 3.
  Error err = storage.snapshot(stateFileText(DispatcherState{}), 3, &renameFailed);
  ASSERT_TRUE(err);
  EXPECT_TRUE(renameFailed);
  EXPECT_EQ(err.message(), "rename " + path + ": input/output error");
  // The failed snapshot has cleaned up its own temporary file, without waiting for a restart.
  EXPECT_EQ(names(dir.path()), (std::vector<std::string>{"state.json", "state.json.journal"}));
  Storage after(path);
  auto back = after.recover();
  ASSERT_TRUE(back.ok());
  // Issues 1 and 2 come from the first snapshot and issue 3 from the journal, which a failed
  // snapshot must leave uncut.
  EXPECT_EQ(back.value.queue.size(), 3u);  // the old snapshot and record 3
}

}  // namespace
}  // namespace kolta
