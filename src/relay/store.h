// The relay's durable state, in one SQLite file (WAL, synchronous FULL): the registrations,
// the events received (kept 24 hours), an outbox row per event and target until the target
// took it, and the ids already seen (delivery ids and replay keys, 7 days). Every change is
// one transaction, committed before the caller answers anyone. Safe from any thread: one
// lock around the one connection. Times are milliseconds since the epoch, given by the
// caller so tests can move the clock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "relay/registration.h"
#include "relay/sqlite.h"
#include "relay/webhook.h"

namespace kolta::relay {

constexpr int64_t kHourMs = 3600 * 1000;
constexpr int64_t kRegistrationLifeMs = 36 * kHourMs;  // not refreshed for this long: expired
constexpr int64_t kEventLifeMs = 24 * kHourMs;         // undelivered for this long: dropped
constexpr int64_t kSeenLifeMs = 7 * 24 * kHourMs;      // delivery ids and replay keys remembered

class Store {
 public:
  static Result<std::unique_ptr<Store>> open(const std::string& path);

  struct Accepted {
    bool duplicate = false;            // its delivery id or replay key was seen: nothing stored
    std::vector<std::string> targets;  // the targets it was queued for (none: kept for one that appears)
  };
  // Stores the event and its outbox rows, committed before it returns. Events that arrive
  // together are committed together (one fsync); when that commit fails, each of them fails.
  Result<Accepted> accept(const RelayEvent& e, const std::string& replayKey, int64_t now);

  struct Registered {
    bool created = false;  // false: an existing registration refreshed
    size_t queued = 0;     // kept events it was given
  };
  // Adds or refreshes a registration; a new one is given the kept events it matches that
  // no live target holds and none has taken.
  Result<Registered> add(const Registration& r, int64_t now);
  // Withdraws one; false when there was none. Its target's undelivered events stay.
  Result<bool> remove(const Registration& r);

  struct RegistrationRow {
    Registration registration;
    int64_t registeredAt = 0;
    int64_t refreshedAt = 0;
  };
  Result<std::vector<RegistrationRow>> registrations();

  struct Pending {
    int64_t id = 0;
    std::string body;
    int64_t receivedAt = 0;
  };
  // The target's oldest undelivered event, while the target has a live registration.
  Result<std::optional<Pending>> next(const std::string& url, int64_t now);
  // The target took the event (delivered) or will never take it (dropped): its row goes.
  Error finish(const std::string& url, int64_t id, bool delivered);

  struct Backlog {
    std::string url;
    int64_t events = 0;
    int64_t oldest = 0;  // received at
  };
  Result<std::vector<Backlog>> backlog();
  // Targets that have undelivered events and a live registration.
  Result<std::vector<std::string>> deliverable(int64_t now);

  struct Swept {
    std::vector<RegistrationRow> expired;                  // registrations not refreshed in time
    std::vector<std::pair<std::string, int64_t>> dropped;  // (target, event id) undelivered for a day
  };
  // Expires old registrations, drops events undelivered for a day, forgets old ids.
  Result<Swept> sweep(int64_t now);

 private:
  explicit Store(std::unique_ptr<Database> db) : db_(std::move(db)) {}
  Result<std::vector<Registration>> liveFor(const std::string& repoKey, int64_t now);
  Result<bool> seen(const std::string& key);
  // accept's work inside the batch's transaction.
  Result<Accepted> acceptOne(const RelayEvent& e, const std::string& replayKey, int64_t now);
  Error remember(const std::string& key, int64_t now);

  std::mutex mu_;  // guards db_: every method holds it throughout
  std::unique_ptr<Database> db_;
  // Webhooks waiting for the next commit; taken before mu_, never held while it is.
  struct Arrival {
    const RelayEvent* event;
    const std::string* replayKey;
    int64_t now;
    Accepted result;
    Error err;
    bool done;
  };
  std::mutex arrivalsMu_;  // guards arrivals_, committing_ and every Arrival's result
  std::condition_variable arrivalsCv_;
  std::vector<Arrival*> arrivals_;
  bool committing_ = false;
};

}  // namespace kolta::relay
