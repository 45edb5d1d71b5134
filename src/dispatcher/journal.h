// The write-ahead journal beside the state file (`<state file>.journal`): before a slot is
// handed work, the handout is appended as one JSON line and fdatasync'd; a follow-up held
// for a slot that does not answer is appended the same way. A save of the state file that
// covers a record (the file's "journal_seq") lets the journal drop it. At load a handout
// still in the journal counts as delivered to its slot, unconfirmed: a kill between the post
// and the save never leaves that slot free for a second piece of work.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "dispatcher/state.h"

namespace kolta {

struct JournalRecord {
  enum class Kind {
    kHandout,  // `work` is about to be posted to `slot`
    kHeld,     // `work` is held for busy `slot` until it answers again
  };
  Kind kind = Kind::kHandout;
  uint64_t seq = 0;
  std::string slot;
  QueuedWork work;
  bool fromQueue = false;  // a drain's item: the saved queue still holds it
};

// {"seq": N, "handout"|"held": {"slot", "work": ITEM, "from_queue"}} on one line.
std::string journalLine(const JournalRecord& r);
// The records of a journal's text; a torn last line (a kill mid-append) is left out.
Result<std::vector<JournalRecord>> parseJournal(const std::string& text);

class Journal {
 public:
  explicit Journal(std::string path) : path_(std::move(path)) {}
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  const std::string& path() const { return path_; }
  // Appends the record and waits until it is on disk.
  Error append(const JournalRecord& r);
  // Drops the records a saved state file covers (seq <= covered); the rest stay.
  Error dropThrough(uint64_t covered);

 private:
  Error openLocked();

  const std::string path_;
  std::mutex mu_;  // guards fd_ and kept_; held across a write and its fdatasync
  int fd_ = -1;
  std::vector<std::pair<uint64_t, std::string>> kept_;  // the lines in the file, by seq
};

}  // namespace kolta
