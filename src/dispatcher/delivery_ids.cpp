/*
 * Remembers the ids of accepted deliveries so that a repeat is recognized, even after a restart
 * when a path is set. load() fills the memory from a file of JSON lines. A begin() that returns
 * false claims the id, and finish() must follow for it, because other callers with the same id
 * sleep until then. Callers share one mutex, released while a batch of lines is written.
 */
#include "dispatcher/delivery_ids.h"

#include <unistd.h>

#include <cerrno>

#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"

namespace kolta {
namespace {

// JSON escapes a line feed inside an id, so a raw one in the file can only end a record.
std::string idLine(const std::string& id, int64_t at) {
  OrderedJson o = OrderedJson::object();
  o["id"] = id;
  o["at"] = at;
  return jsonText(o) + "\n";
}

int64_t nowSeconds() { return timeNowUtc().unixSeconds; }

}  // namespace

DeliveryIds::~DeliveryIds() {
  if (fd_ >= 0) ::close(fd_);
}

Error DeliveryIds::load() {
  if (path_.empty()) return Error();
  Result<std::string> text = readOwnedFile(path_, size_t(256) << 20);
  const std::string aside = "; to start without it, move it aside (mv " + path_ + " " + path_ + ".bad)";
  if (!text.ok()) {
    // A missing file is an ordinary first start. Other failures stop the load, because starting
    // with no ids would let old deliveries be acted on again.
    if (text.err.is(Error::kNotExist)) return Error();
    return errorf("ids " + path_ + ": " + text.err.message() + aside);
  }
  std::lock_guard<std::mutex> lock(mu_);
  size_t at = 0;
  int lineNo = 0;
  const std::string& t = text.value;
  while (at < t.size()) {
    size_t nl = t.find('\n', at);
    ++lineNo;
    if (nl == std::string::npos) break;  // torn: never answered, so never taken
    auto parsed = parseJson(std::string_view(t).substr(at, nl - at));
    // Moves on past complete lines only. A torn tail leaves the position short of the end, which
    // is what asks for the rewrite after the loop.
    at = nl + 1;
    std::string id;
    int64_t when = 0;
    if (!parsed.ok() || !parsed.value.is_object() || readString(parsed.value, "id", id) ||
        readInt(parsed.value, "at", when) || id.empty()) {
      return errorf(strf("ids %s: line %d cannot be read", path_.c_str(), lineNo) + aside);
    }
    // A repeated id keeps its first time and one place in order_, but its line still counts
    // towards the file's length.
    if (known_.emplace(id, when).second) order_.push_back(Entry{id, when});
    ++linesInFile_;
  }
  forgetOldLocked(nowSeconds());
  // A torn tail has to go before the next append, which would otherwise join onto it. Waiting for
  // twice kMaxIds lines spares a full rewrite for each id that is forgotten.
  if (at < t.size() || linesInFile_ > 2 * kMaxIds) {
    if (Error err = rewriteLocked()) return wrap("ids " + path_, err);
  }
  return Error();
}

void DeliveryIds::forgetOldLocked(int64_t now) {
  // Entries are in order of arrival, so looking at the front is enough. One aged exactly
  // kKeptSeconds stays.
  while (!order_.empty() && (order_.size() > kMaxIds || order_.front().at < now - kKeptSeconds)) {
    auto it = known_.find(order_.front().id);
    if (it != known_.end() && it->second == order_.front().at) known_.erase(it);
    order_.pop_front();
  }
}

Error DeliveryIds::rewriteLocked() {
  std::string text;
  for (const Entry& e : order_) text += idLine(e.id, e.at);
  if (Error err = replaceFile(path_, text, 0600)) return err;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;  // reopened, and its size read, at the next write
  linesInFile_ = order_.size();
  return Error();
}

bool DeliveryIds::begin(const std::string& id) {
  std::unique_lock<std::mutex> lock(mu_);
  // If the first caller's delivery is accepted, a waiter returns true; if not, it finds the id in
  // neither set and claims it. The loop rechecks because changed_ also wakes for other ids and for
  // finished writes.
  for (;;) {
    if (known_.count(id)) return true;
    if (!inFlight_.count(id)) break;
    changed_.wait(lock);  // the first is being acted on: answered as it is
  }
  inFlight_.insert(id);
  return false;
}

bool DeliveryIds::finish(const std::string& id, bool accepted) {
  std::unique_lock<std::mutex> lock(mu_);
  bool ok = true;
  if (accepted) {
    const Entry e{id, nowSeconds()};
    // The id stays in inFlight_ while the lock is released for the write. If the write fails the
    // id is not remembered, so a repeat can be acted on.
    ok = writeLocked(lock, e);
    if (ok && known_.emplace(e.id, e.at).second) {
      order_.push_back(e);
      forgetOldLocked(e.at);
    }
  }
  // Comes after known_ is updated; the other way round, with the lock let go between, a waiter
  // would act on the delivery again.
  inFlight_.erase(id);
  changed_.notify_all();
  return ok;
}

// Group commit: the caller that finds no write running writes every line staged so far.
bool DeliveryIds::writeLocked(std::unique_lock<std::mutex>& lock, const Entry& e) {
  if (path_.empty()) return true;
  pending_.push_back(idLine(e.id, e.at));
  // Numbers the staged lines. If 5, 6 and 7 arrive while 4 is being written, the next writer takes
  // all three and sets written_ to 7, which releases the other two callers.
  const uint64_t mine = ++staged_;
  while (written_ < mine) {
    if (writing_) {
      const uint64_t failedBefore = failedThrough_;
      changed_.wait(lock);
      // A failure concerns this caller only if it came during the wait and its batch reached this
      // caller's number.
      if (failedThrough_ != failedBefore && failedThrough_ >= mine) return false;
      continue;
    }
    writing_ = true;
    std::vector<std::string> batch;
    batch.swap(pending_);
    // Read under the same lock as the swap, so it is the number of the batch's last line; later
    // lines wait for the next batch.
    const uint64_t through = staged_;
    lock.unlock();
    std::string bytes;
    for (const std::string& l : batch) bytes += l;
    Error err;
    if (fd_ < 0) {
      Result<int> fd = openOwnedForAppend(path_);
      if (fd.ok()) {
        fd_ = fd.value;
        fileBytes_ = static_cast<uint64_t>(::lseek(fd_, 0, SEEK_END));
      } else {
        err = fd.err;
      }
    }
    if (!err && !writeFd(fd_, bytes)) err = pathError("write", path_, errno);
    // Success is reported only after the data is synced, so an accepted id does not rest on the
    // page cache.
    if (!err && ::fdatasync(fd_) != 0) err = pathError("sync", path_, errno);
    // fileBytes_ grows only after a synced write, so it marks the length to cut back to.
    if (err && fd_ >= 0) {
      ::ftruncate(fd_, static_cast<off_t>(fileBytes_));  // no torn line for the next load
    } else if (!err) {
      fileBytes_ += bytes.size();
    }
    lock.lock();
    writing_ = false;
    if (err) {
      logf("dispatcher: ids: %s", outside(err.message()).c_str());
      failedThrough_ = through;
      changed_.notify_all();
      return false;
    }
    written_ = through;
    linesInFile_ += batch.size();
    changed_.notify_all();
  }
  if (linesInFile_ > 2 * kMaxIds) {
    if (Error err = rewriteLocked()) logf("dispatcher: ids: %s", outside(err.message()).c_str());
  }
  return true;
}

size_t DeliveryIds::size() {
  std::lock_guard<std::mutex> lock(mu_);
  return known_.size();
}

}  // namespace kolta
