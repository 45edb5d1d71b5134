// The ids of events the dispatcher accepted (an event's `delivery`, the sender's id for it,
// the same on every re-send): a repeat is answered as the first was and acted on once, and
// one that arrives while the first is in flight waits for it. Ids are kept 7 days (at most
// 100,000) in `<state file>.ids`, one JSON line each, made durable before the answer (callers
// that arrive together share one fdatasync), and the file is rewritten past twice its bound.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace kolta {

class DeliveryIds {
 public:
  static constexpr size_t kMaxIds = 100000;
  static constexpr int64_t kKeptSeconds = 7 * 24 * 3600;

  // path: the ids file; empty: ids are kept in memory only.
  explicit DeliveryIds(std::string path) : path_(std::move(path)) {}
  ~DeliveryIds();
  DeliveryIds(const DeliveryIds&) = delete;
  DeliveryIds& operator=(const DeliveryIds&) = delete;

  // Reads the file; a torn last line is left out, any other unreadable line is an error
  // naming the file and line and how to move it aside.
  Error load();

  // Before acting on an event with this id: true when it was accepted before (answer as
  // then, act on nothing), else the id is marked in flight, and a later call for it waits
  // until finish().
  bool begin(const std::string& id);
  // The event's outcome: an accepted one's id is made durable before this returns (false:
  // it could not be written, and is forgotten); a refused one (answered 503) leaves no id.
  bool finish(const std::string& id, bool accepted);

  size_t size();

 private:
  struct Entry {
    std::string id;
    int64_t at = 0;  // unix seconds
  };
  bool writeLocked(std::unique_lock<std::mutex>& lock, const Entry& e);
  void forgetOldLocked(int64_t now);
  Error rewriteLocked();

  const std::string path_;
  std::mutex mu_;  // guards everything below; released across the file's write by the one writing
  std::condition_variable changed_;
  std::map<std::string, int64_t> known_;
  std::deque<Entry> order_;  // oldest first, for forgetting
  std::set<std::string> inFlight_;
  std::vector<std::string> pending_;  // lines waiting for the next write
  uint64_t staged_ = 0;
  uint64_t written_ = 0;
  uint64_t failedThrough_ = 0;
  bool writing_ = false;
  size_t linesInFile_ = 0;
  uint64_t fileBytes_ = 0;  // what the file held after the last complete write
  int fd_ = -1;
};

}  // namespace kolta
