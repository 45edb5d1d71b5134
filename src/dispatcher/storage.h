// The dispatcher's storage: one unit that owns its files both ways. The journal
// (`<state file>.journal`) is the log of every change to the slot table and the queue, one
// JSON record a line, made durable (write, fdatasync, shared by the callers that arrive
// together) before the change counts; the state file is a snapshot of the applied state that
// names the last record it covers ("journal_seq"). Recovery is the snapshot plus the records
// after it. Test hooks fail or hold the Nth write, fdatasync or rename.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "dispatcher/state.h"

namespace kolta {

// One change. "slot": the named slot's saved state after the change (its state-file form,
// and "work": the whole item of a handout whose delivery is not yet confirmed);
// "queued": the item for its repo#issue, replacing the one queued (its place kept) or appended;
// "dequeued": the item for repo#issue leaves the queue.
struct JournalRecord {
  enum class Kind { kSlot, kQueued, kDequeued };
  Kind kind = Kind::kSlot;
  uint64_t seq = 0;
  std::string slot;  // kSlot
  SlotState state;   // kSlot
  QueuedWork work;   // kQueued; kDequeued reads its evt.repo and evt.issue
};

// {"seq":N,"kind":"slot","slot":NAME,"state":{...}[,"work":ITEM]}, {"seq":N,"kind":"queued","item":ITEM} or
// {"seq":N,"kind":"dequeued","repo":R,"issue":N}, with a newline.
std::string journalLine(const JournalRecord& r);
Result<JournalRecord> parseJournalLine(const std::string& line);
// The change a record makes to a saved state.
void applyRecord(DispatcherState& st, const JournalRecord& r);

// Where a test places a fault: called before the Nth call (counted from 1 per operation,
// over the storage's life) of each operation; returning an errno value fails that call with
// it, and the hook may block to hold the call.
enum class StorageOp { kWrite, kSync, kRename };
using StorageFaultHook = std::function<int(StorageOp op, int nth)>;

class Storage {
 public:
  // path: the state file; empty: nothing is read or written and every commit succeeds.
  explicit Storage(std::string path, StorageFaultHook hook = nullptr);
  ~Storage();
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;

  const std::string& path() const { return path_; }
  std::string journalPath() const { return path_ + ".journal"; }

  // Reads the snapshot and applies the journal's later records. A torn last line (a crash
  // mid-append) is cut back to the last newline and logged; anything else unreadable, or a
  // file that is not this user's own regular file, is an error naming the file, the line and
  // how to move it aside. Temporary files a killed save left are removed.
  Result<DispatcherState> recover();

  // Gives the record the next sequence number and keeps its line for the next write. Cheap:
  // callers stage under their own lock so that records are written in the order applied.
  uint64_t stage(JournalRecord r);
  // The last sequence number given.
  uint64_t lastSeq();
  // Returns once the records staged through `seq` are durable (true) or their write failed
  // (false: the journal is cut back to what it held, and the records stay staged for the
  // next write unless withdrawn). Callers arriving during a write share the next one.
  bool commit(uint64_t seq);
  // A staged record whose commit failed and whose change its owner undid: never written.
  void withdraw(uint64_t seq);

  // Writes the state file's text (a snapshot covering the records through its journal_seq,
  // `covered`) by atomic replacement, never wider than 0644, then drops the covered records
  // from the journal. renameFailed tells a failed rename from the earlier steps.
  Error snapshot(const std::string& text, uint64_t covered, bool* renameFailed = nullptr);

 private:
  struct Staged {
    uint64_t seq;
    std::string line;
  };
  int fault(StorageOp op);
  Error openJournal();
  Error writeBatch(const std::string& bytes);
  Error compact(uint64_t covered);

  const std::string path_;
  const StorageFaultHook hook_;
  std::atomic<int> calls_[3] = {0, 0, 0};  // by StorageOp

  std::mutex snapshotMu_;  // held by the one caller writing the state file

  std::mutex mu_;  // guards the staged lines and the counters below; never held across I/O
  std::condition_variable written_;
  std::vector<Staged> staged_;
  uint64_t nextSeq_ = 1;
  uint64_t durableThrough_ = 0;
  uint64_t failedThrough_ = 0;  // the last write failed for callers through this seq
  bool writing_ = false;

  // Guards fd_, the journal's size and inFile_; held by the one caller writing the journal or
  // compacting it, never while the state file is written: appends go on meanwhile.
  std::mutex fileMu_;
  int fd_ = -1;
  uint64_t fileBytes_ = 0;
  std::vector<Staged> inFile_;  // the records the journal holds, oldest first
};

}  // namespace kolta
