/*
 * Makes changes to the slot table and the queue survive a crash. stage numbers a change and keeps
 * it in memory, then commit writes everything staged as one batch with one sync. snapshot puts a
 * new state file in place and afterwards shortens the journal; recover joins the two files into
 * one state. recover has to run before the first stage, because it sets the next record's number.
 * mu_ covers the staged lines and marks, fileMu_ the journal file; commit lets go of the first
 * before taking the second.
 */
#include "dispatcher/storage.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "dispatcher/dispatcher.h"

namespace kolta {
namespace {

// A state file holds at most a thousand queued items and a few slots: far below this; the
// journal is compacted at every snapshot.
constexpr size_t kMaxFileBytes = size_t(128) << 20;

const char* kindText(JournalRecord::Kind k) {
  switch (k) {
    case JournalRecord::Kind::kSlot:
      return "slot";
    case JournalRecord::Kind::kQueued:
      return "queued";
    case JournalRecord::Kind::kDequeued:
      return "dequeued";
  }
  return "slot";
}

std::string dirOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string moveAside(const std::string& file) {
  return "; to start without it, move it aside (mv " + file + " " + file + ".bad) and start again";
}

// A rename is sure to last through a crash only once the directory holding the name is synced.
void syncDir(const std::string& path) {
  int dfd = ::open(dirOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

}  // namespace

std::string journalLine(const JournalRecord& r) {
  OrderedJson o = OrderedJson::object();
  o["seq"] = r.seq;
  o["kind"] = kindText(r.kind);
  switch (r.kind) {
    case JournalRecord::Kind::kSlot:
      o["slot"] = r.slot;
      o["state"] = slotJson(r.state, SlotForm::kStateFile);
      // The whole item of a handout, for sending it again while its delivery is unconfirmed.
      if (r.state.handedOut) o["work"] = queuedWorkJson(*r.state.handedOut);
      break;
    case JournalRecord::Kind::kQueued:
      o["item"] = queuedWorkJson(r.work);
      break;
    case JournalRecord::Kind::kDequeued:
      o["repo"] = r.work.evt.repo;
      o["issue"] = r.work.evt.issue;
      break;
  }
  return jsonText(o) + "\n";
}

Result<JournalRecord> parseJournalLine(const std::string& line) {
  auto parsed = parseJson(line);
  if (!parsed.ok()) return parsed.err;
  const Json& v = parsed.value;
  if (!v.is_object()) return unmarshalError(v, "journal record");
  JournalRecord r;
  int64_t seq = 0;
  std::string kind;
  if (Error err = readInt(v, "seq", seq)) return err;
  if (Error err = readString(v, "kind", kind)) return err;
  // stage numbers from 1, so nothing lower is valid. The test has to come before the cast: -1
  // would turn into the largest unsigned number and push the journal's mark past every real
  // record.
  if (seq <= 0) return errorf("journal record without a sequence number");
  r.seq = static_cast<uint64_t>(seq);
  auto item = [&](const char* key, QueuedWork& out) -> Error {
    auto it = v.find(key);
    if (it == v.end()) return errorf(strf("journal record without %s", key));
    auto q = queuedWorkFromJson(*it);
    if (!q.ok()) return q.err;
    out = q.value;
    return Error();
  };
  if (kind == "slot") {
    r.kind = JournalRecord::Kind::kSlot;
    if (Error err = readString(v, "slot", r.slot)) return err;
    auto state = v.find("state");
    if (r.slot.empty() || state == v.end()) return errorf("slot record without slot or state");
    auto s = slotFromJson(*state);
    if (!s.ok()) return s.err;
    r.state = s.value;
    // The record's own name wins over one in the state, so the entry's name matches the key
    // applyRecord files it under.
    r.state.config.name = r.slot;
    if (v.contains("work")) {
      QueuedWork work;
      if (Error err = item("work", work)) return err;
      r.state.handedOut = work;
    }
  } else if (kind == "queued") {
    r.kind = JournalRecord::Kind::kQueued;
    if (Error err = item("item", r.work)) return err;
  } else if (kind == "dequeued") {
    r.kind = JournalRecord::Kind::kDequeued;
    if (Error err = readString(v, "repo", r.work.evt.repo)) return err;
    if (Error err = readInt(v, "issue", r.work.evt.issue)) return err;
  } else {
    return errorf("journal record of unknown kind " + quote(kind));
  }
  return r;
}

// Records must come in sequence order, as a later one overwrites what earlier ones left. With a#1
// and b#2 queued, a new a#1 keeps first place; a dequeue that finds no item changes nothing.
void applyRecord(DispatcherState& st, const JournalRecord& r) {
  auto at = [&]() {
    for (auto it = st.queue.begin(); it != st.queue.end(); ++it) {
      if (it->evt.repo == r.work.evt.repo && it->evt.issue == r.work.evt.issue) return it;
    }
    return st.queue.end();
  };
  switch (r.kind) {
    case JournalRecord::Kind::kSlot:
      st.slots[r.slot] = r.state;
      // Set after the assignment above, which replaces the whole slot and would wipe it.
      if (r.state.handedOut) st.slots[r.slot].handedOutSeq = r.seq;
      break;
    case JournalRecord::Kind::kQueued:
      if (auto it = at(); it != st.queue.end()) {
        *it = r.work;
      } else {
        st.queue.push_back(r.work);
      }
      break;
    case JournalRecord::Kind::kDequeued:
      if (auto it = at(); it != st.queue.end()) st.queue.erase(it);
      break;
  }
  st.journalSeq = std::max(st.journalSeq, r.seq);
}

Storage::Storage(std::string path, StorageFaultHook hook) : path_(std::move(path)), hook_(std::move(hook)) {}

Storage::~Storage() {
  if (fd_ >= 0) ::close(fd_);
}

// The count runs over both files, so a journal write and a state file write each use up one kWrite
// number. It is atomic because commit and snapshot can get here at the same time.
int Storage::fault(StorageOp op) {
  int n = ++calls_[static_cast<int>(op)];
  return hook_ ? hook_(op, n) : 0;
}

Result<DispatcherState> Storage::recover() {
  DispatcherState st;
  if (path_.empty()) return st;
  // What a killed save left: its temporary files are never read.
  if (DIR* dir = ::opendir(dirOf(path_).c_str())) {
    const std::string prefix = baseOf(path_) + ".tmp-";
    const std::string journalPrefix = baseOf(journalPath()) + ".tmp-";
    while (dirent* e = ::readdir(dir)) {
      std::string name = e->d_name;
      if (name.rfind(prefix, 0) == 0 || name.rfind(journalPrefix, 0) == 0) {
        ::unlinkat(::dirfd(dir), name.c_str(), 0);
      }
    }
    ::closedir(dir);
  }
  Result<std::string> text = readOwnedFile(path_, kMaxFileBytes);
  if (!text.ok() && !text.err.is(Error::kNotExist)) {
    return errorf("state file " + path_ + ": " + text.err.message() + moveAside(path_));
  }
  if (text.ok()) {
    auto parsed = parseStateFile(text.value);
    if (!parsed.ok()) {
      return errorf("state file " + path_ + ": cannot be read: " + parsed.err.message() + moveAside(path_));
    }
    st = std::move(parsed.value);
  }
  // Copied, because applyRecord raises st.journalSeq as it goes.
  const uint64_t snapshotSeq = st.journalSeq;
  uint64_t last = snapshotSeq;

  const std::string jpath = journalPath();
  Result<std::string> journal = readOwnedFile(jpath, kMaxFileBytes);
  if (!journal.ok() && !journal.err.is(Error::kNotExist)) {
    return errorf("journal " + jpath + ": " + journal.err.message() + moveAside(jpath));
  }
  if (journal.ok()) {
    const std::string& j = journal.value;
    size_t at = 0;
    int lineNo = 0;
    while (at < j.size()) {
      size_t nl = j.find('\n', at);
      ++lineNo;
      if (nl == std::string::npos) {
        // A crash mid-append: nothing was acted on for it. Cut back so the next append
        // starts on a line of its own.
        if (::truncate(jpath.c_str(), static_cast<off_t>(at)) != 0) {
          return errorf("journal " + jpath + ": cutting back a torn last line: " + osErrorText(errno));
        }
        logf("dispatcher: load: journal %s: line %d was torn (%zu bytes, a crash mid-write): cut back", jpath.c_str(),
             lineNo, j.size() - at);
        break;
      }
      const std::string line = j.substr(at, nl - at);
      at = nl + 1;
      auto r = parseJournalLine(line);
      if (!r.ok()) {
        return errorf(
            strf("journal %s: line %d cannot be read: %s", jpath.c_str(), lineNo, outside(r.err.message()).c_str()) +
            moveAside(jpath));
      }
      inFile_.push_back(Staged{r.value.seq, line + "\n"});
      if (r.value.seq <= snapshotSeq) continue;  // the snapshot holds it
      applyRecord(st, r.value);
      last = std::max(last, r.value.seq);
    }
    fileBytes_ = at;
  }
  std::lock_guard<std::mutex> lock(mu_);
  nextSeq_ = last + 1;
  durableThrough_ = last;
  return st;
}

// The number and the place in staged_ are given under one lock, so staged_ stays in ascending
// order and commit can judge it by its first line.
uint64_t Storage::stage(JournalRecord r) {
  std::lock_guard<std::mutex> lock(mu_);
  r.seq = nextSeq_++;
  if (!path_.empty()) staged_.push_back(Staged{r.seq, journalLine(r)});
  return r.seq;
}

uint64_t Storage::lastSeq() {
  std::lock_guard<std::mutex> lock(mu_);
  return nextSeq_ - 1;
}

// The number is not given again. recover accepts the gap, since it compares numbers and does not
// expect them to be consecutive.
void Storage::withdraw(uint64_t seq) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = staged_.begin(); it != staged_.end(); ++it) {
    if (it->seq == seq) {
      staged_.erase(it);
      return;
    }
  }
}

Error Storage::openJournal() {
  const std::string jpath = journalPath();
  if (fd_ >= 0) {
    // Still the file at the path? One moved aside or replaced is opened again (or fails).
    struct stat a {};
    struct stat b {};
    if (::fstat(fd_, &a) == 0 && ::lstat(jpath.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino) {
      return Error();
    }
    ::close(fd_);
    fd_ = -1;
  }
  Result<int> fd = openOwnedForAppend(jpath);
  if (!fd.ok()) return fd.err;
  fd_ = fd.value;
  struct stat st {};
  fileBytes_ = ::fstat(fd_, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  return Error();
}

// fileBytes_ moves only after the sync, so it marks where the last durable batch ends. With 300
// bytes held and a batch of 120, a failed sync cuts to 300 and a good one moves the mark to 420.
Error Storage::writeBatch(const std::string& bytes) {
  const std::string jpath = journalPath();
  if (Error err = openJournal()) return err;
  if (int e = fault(StorageOp::kWrite)) return pathError("write", jpath, e);
  if (!writeFd(fd_, bytes)) {
    // Saved first, since ftruncate may change errno.
    int e = errno;
    ::ftruncate(fd_, static_cast<off_t>(fileBytes_));  // a part of the batch may be there
    return pathError("write", jpath, e);
  }
  int e = fault(StorageOp::kSync);
  if (e == 0 && ::fdatasync(fd_) != 0) e = errno;
  if (e != 0) {
    // Not known to be on disk: the batch is taken back, so a restart never acts on it.
    ::ftruncate(fd_, static_cast<off_t>(fileBytes_));
    return pathError("sync", jpath, e);
  }
  fileBytes_ += bytes.size();
  return Error();
}

// One caller writes for those who wait. Say 5 is being written while 6 and 7 are staged: both
// callers wait, the first to wake writes 6 and 7 as one batch, and the other finds durableThrough_
// at 7 and returns.
bool Storage::commit(uint64_t seq) {
  if (path_.empty()) return true;
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (durableThrough_ >= seq) return true;
    if (writing_) {
      // Compared after the wait to tell a new failure from an old one; a wake-up without a change
      // goes round the loop again.
      const uint64_t failedBefore = failedThrough_;
      written_.wait(lock);
      if (failedThrough_ != failedBefore && failedThrough_ >= seq) return false;
      continue;
    }
    if (staged_.empty() || staged_.front().seq > seq) {
      // Withdrawn, or written by a caller that has not yet moved the mark.
      durableThrough_ = std::max(durableThrough_, seq);
      return true;
    }
    writing_ = true;
    std::vector<Staged> batch = std::move(staged_);
    staged_.clear();
    // The last number given, read under the same lock as the batch was taken, so it also covers
    // withdrawn numbers but no record staged during the write.
    const uint64_t through = nextSeq_ - 1;
    lock.unlock();
    std::string bytes;
    for (const Staged& s : batch) bytes += s.line;
    Error err;
    {
      std::lock_guard<std::mutex> file(fileMu_);
      err = writeBatch(bytes);
      if (!err) inFile_.insert(inFile_.end(), batch.begin(), batch.end());
    }
    lock.lock();
    writing_ = false;
    if (err) {
      logf("dispatcher: journal: %s", outside(err.message()).c_str());
      // Kept for the next write, before anything staged since.
      staged_.insert(staged_.begin(), batch.begin(), batch.end());
      failedThrough_ = through;
      written_.notify_all();
      return false;
    }
    durableThrough_ = through;
    written_.notify_all();
  }
}

Error Storage::compact(uint64_t covered) {
  std::vector<Staged> rest;
  for (Staged& s : inFile_) {
    if (s.seq > covered) rest.push_back(std::move(s));
  }
  if (rest.size() == inFile_.size()) return Error();
  inFile_ = std::move(rest);
  // recover reads the journal but does not open it for appending, so a snapshot before the first
  // commit gets here without a descriptor.
  if (fd_ < 0) {
    if (Error err = openJournal()) return err;
  }
  if (inFile_.empty()) {
    // Not synced: a journal that comes back after a crash holds records the snapshot covers,
    // and those are skipped at load.
    if (::ftruncate(fd_, 0) != 0) return pathError("truncate", journalPath(), errno);
    fileBytes_ = 0;
    return Error();
  }
  // Records the snapshot does not cover stay: the file is replaced by them alone.
  std::string text;
  for (const Staged& s : inFile_) text += s.line;
  if (int e = fault(StorageOp::kRename)) return pathError("rename", journalPath(), e);
  if (Error err = replaceFile(journalPath(), text, 0600)) return err;
  ::close(fd_);
  // The old descriptor was opened on the file now replaced. Reopening by path also sets fileBytes_
  // to the new size, which the next cut-back relies on.
  fd_ = -1;
  return openJournal();
}

// The text is synced before the rename, so that a crash cannot leave the name on half-written
// content. The journal is shortened last, because until the new state file is in place it may be
// the only holder of those changes. snapshotMu_ is taken before fileMu_.
Error Storage::snapshot(const std::string& text, uint64_t covered, bool* renameFailed) {
  if (renameFailed != nullptr) *renameFailed = false;
  if (path_.empty()) return Error();
  std::lock_guard<std::mutex> writing(snapshotMu_);
  // mkostemp writes the chosen name into its argument, so it needs a writable, null-terminated
  // array. The name sits beside the state file, since rename cannot cross file systems.
  std::vector<char> name(path_.begin(), path_.end());
  const std::string suffix = ".tmp-XXXXXX";
  name.insert(name.end(), suffix.begin(), suffix.end());
  name.push_back('\0');
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return pathError("open", path_, errno);
  const std::string tmp(name.data());
  // The error number comes in as an argument, read before close and unlink can change errno.
  auto fail = [&](const char* op, int err) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return pathError(op, path_, err);
  };
  // Never wider than 0644: the file names every slot's work, but no secret.
  struct stat st {};
  // A file at 0600 stays 0600 and one at 0664 becomes 0644; a missing file or a symbolic link
  // gives 0644.
  mode_t mode = ::lstat(path_.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? (st.st_mode & 0644) : 0644;
  if (::fchmod(fd, mode) != 0) return fail("chmod", errno);
  if (int e = fault(StorageOp::kWrite)) return fail("write", e);
  if (!writeFd(fd, text)) return fail("write", errno);
  int e = fault(StorageOp::kSync);
  if (e == 0 && ::fsync(fd) != 0) e = errno;
  if (e != 0) return fail("sync", e);
  int closed = ::close(fd);
  // Cleared even if close failed, so that fail does not close the same number a second time.
  fd = -1;
  if (closed != 0) return fail("close", errno);
  e = fault(StorageOp::kRename);
  if (e == 0 && ::rename(tmp.c_str(), path_.c_str()) != 0) e = errno;
  if (e != 0) {
    if (renameFailed != nullptr) *renameFailed = true;
    return fail("rename", e);
  }
  syncDir(path_);
  std::lock_guard<std::mutex> file(fileMu_);
  // An error here comes after the new state file is in place, so renameFailed stays false.
  if (Error err = compact(covered)) return wrap("journal", err);
  return Error();
}

}  // namespace kolta
