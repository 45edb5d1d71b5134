// The wakeup listener's memory of what it took, so that an event sent again shows up once:
// the ids of the events taken (an event's `delivery`, a dispatch message's `handout`), the
// last 10,000 of them, and the slot's current work (the last dispatch, until a stop for it).
// Kept in `<log file>.ids`, one JSON record a line, and read back at start; a listener
// without a log file keeps them in memory only.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>

#include "base/error.h"
#include "base/json.h"

namespace kolta {

// What an event is known by: a dispatch message by its handout, any other event by its
// delivery. An empty id: the event carries none (or one longer than kMaxIdBytes), and is
// written whenever it comes.
struct EventId {
  std::string kind;  // "delivery" or "handout"
  std::string id;
};

// doc: the event's top-level members (at least `event`, `handout` and `delivery`); null when
// the body is not JSON.
EventId eventIdOf(const Json* doc);

// The slot's current work as the last dispatch named it.
struct CurrentWork {
  std::string handout;
  std::string repo;
  int64_t issue = 0;
};

// The answer of GET /work: {"handout","repo","issue"} and a newline.
std::string currentWorkJson(const CurrentWork& work);

class ListenerMemory {
 public:
  static constexpr size_t kKeep = 10000;
  static constexpr size_t kMaxIdBytes = 256;

  // Opens the file at path (created 0600, opened as the log is: never through a symbolic
  // link, only the user's own regular file) and reads back what it holds; "" keeps
  // everything in memory. note gets the lines worth a log line (a failed write).
  static Result<std::unique_ptr<ListenerMemory>> open(const std::string& path,
                                                      std::function<void(const std::string&)> note,
                                                      size_t keep = kKeep);
  ~ListenerMemory();
  ListenerMemory(const ListenerMemory&) = delete;
  ListenerMemory& operator=(const ListenerMemory&) = delete;

  // Before an event with an id is written: true when the id is new, and the caller writes
  // the event and then calls taken(); false for a repeat. A repeat of an event still being
  // written waits until it is.
  bool claim(const EventId& id);
  // The claimed event is written (or left out by the event filter): its id is remembered,
  // in the file too; work, for a dispatch, becomes the current work.
  void taken(const EventId& id, const std::optional<CurrentWork>& work);

  std::optional<CurrentWork> work() const;
  // Ends the current work when a stop names it: by its handout, or, for a stop that carries
  // none, by its repository (in any case) and issue.
  void stop(const CurrentWork& stopped);
  // Ends the current work whatever it is: a dispatch without a handout cannot be named later.
  void forgetWork();

  size_t remembered() const;  // ids remembered now

 private:
  ListenerMemory(std::string path, int fd, std::function<void(const std::string&)> note, size_t keep);
  void read(const std::string& text);
  void remember(const std::string& key);  // mu_ held
  void append(const std::string& record);
  void rewrite();  // fileMu_ held

  const std::string path_;
  const std::function<void(const std::string&)> note_;
  const size_t keep_;

  mutable std::mutex mu_;            // guards the ids, the ones in flight and the work; never held for I/O
  std::condition_variable settled_;  // an id left the in-flight set
  std::unordered_set<std::string> known_;
  std::deque<const std::string*> order_;  // known_'s keys (each held once, there), oldest first
  std::unordered_set<std::string> inFlight_;
  std::optional<CurrentWork> work_;

  std::mutex fileMu_;  // orders the appends and the rewrite of the file; taken before mu_
  int fd_ = -1;
  size_t records_ = 0;   // lines in the file
  bool failed_ = false;  // a write failed: said once
};

}  // namespace kolta
