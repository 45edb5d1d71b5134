#include "dispatcher/dispatcher.h"

#include <algorithm>
#include <system_error>
#include <thread>

#include "base/format.h"
#include "base/log.h"
#include "base/time.h"
#include "service/service_key.h"

namespace kolta {

Dispatcher::Dispatcher(DispatcherOptions options)
    : options_(std::move(options)),
      permissions_(options_.forgejo, metrics_, options_.permissionBudget, &forgejoAuth_),
      commenter_(options_.commenter),
      messenger_(options_.messenger),
      storage_(options_.stateFile, options_.storageFaults),
      ids_(options_.stateFile.empty() ? "" : options_.stateFile + ".ids") {
  if (!messenger_) messenger_ = std::make_shared<HttpSlotMessenger>(service::serviceKeyHeaders());
  const bool overForgejo = !commenter_;
  if (overForgejo) commenter_ = std::make_shared<HttpCommenter>(options_.forgejo, &metrics_, &forgejoAuth_);
  for (const SlotConfig& cfg : options_.slots) {
    SlotState s;
    s.config = cfg;
    slots_[cfg.name] = s;  // a repeated name keeps the later entry
    if (overForgejo && !cfg.token.empty()) {
      // The slot acknowledges its work under its own Forgejo identity.
      ForgejoAccess own = options_.forgejo;
      own.token = cfg.token;
      slotCommenters_[cfg.name] = std::make_shared<HttpCommenter>(std::move(own), &metrics_);
    } else {
      slotCommenters_.erase(cfg.name);
    }
  }
  metrics_.counter("kolta_dispatcher_state_write_failures_total", "Writes of the state file that failed.");
  metrics_.gauge("kolta_dispatcher_state_writes_failing", "1 while the state file cannot be written.", [this] {
    return MetricSamples{{{}, writesFailing_ ? 1.0 : 0.0}};
  });
  // Per slot, so a hung slot shows even while the queue and the slot counts look calm.
  metrics_.gauge(
      "kolta_dispatcher_slot_busy_seconds", "Age of each slot's current work in seconds, 0 when free.", [this] {
        MetricSamples out;
        const Time now = timeNow();
        for (const SlotState& s : view()->slots) {
          const bool busy = s.status == SlotStatus::kBusy && !s.assignedAt.isZero();
          out.push_back({{{"slot", s.config.name}}, busy ? std::max(0.0, secondsBetween(s.assignedAt, now)) : 0.0});
        }
        return out;
      });
  metrics_.gauge("kolta_dispatcher_slot_unconfirmed", "1 while a slot's handout was sent and not yet answered, else 0.",
                 [this] {
                   MetricSamples out;
                   for (const SlotState& s : view()->slots) {
                     out.push_back({{{"slot", s.config.name}}, s.deliveryUnconfirmed ? 1.0 : 0.0});
                   }
                   return out;
                 });
  std::lock_guard<std::mutex> lock(mu_);
  publishLocked();
}

std::shared_ptr<Dispatcher> newDispatcher(DispatcherOptions options) {
  return std::make_shared<Dispatcher>(std::move(options));
}

ForgejoCommenter& Dispatcher::commenterFor(const std::string& slotName) {
  auto it = slotCommenters_.find(slotName);
  if (it != slotCommenters_.end()) return *it->second;
  return *commenter_;
}

std::shared_ptr<const DispatcherView> Dispatcher::view() const {
  std::lock_guard<std::mutex> lock(viewMu_);
  return view_;
}

void Dispatcher::publishLocked() {
  auto v = std::make_shared<DispatcherView>();
  v->slots.reserve(slots_.size());
  for (const auto& [name, s] : slots_) v->slots.push_back(s);
  v->queue.assign(queue_.begin(), queue_.end());
  // A snapshot covers the records before the oldest handout still in flight or unconfirmed:
  // that one's record (with the whole item, for re-sends) stays in the journal.
  v->journalCovered = storage_.lastSeq();
  for (const auto& [name, s] : slots_) {
    for (uint64_t seq : {s.handout ? s.handout->seq : 0, s.handedOutSeq}) {
      if (seq != 0 && seq <= v->journalCovered) v->journalCovered = seq - 1;
    }
  }
  std::lock_guard<std::mutex> lock(viewMu_);
  view_ = std::move(v);
}

void Dispatcher::setOwnMatrixServer(const std::string& server) {
  std::lock_guard<std::mutex> lock(viewMu_);
  ownMatrixServer_ = server;
}

RoutingScope Dispatcher::scope() const {
  std::lock_guard<std::mutex> lock(viewMu_);
  return RoutingScope{options_.repo, ownMatrixServer_};
}

bool Dispatcher::save(bool retry) {
  if (options_.stateFile.empty()) return true;
  std::unique_lock<std::mutex> lock(saveMu_);
  const uint64_t ticket = ++saveRequested_;
  while (saveWritten_ < ticket) {
    if (saveWriting_) {
      saveCv_.wait(lock);
      continue;
    }
    // This caller writes for everyone who asked so far: the state it copies below was
    // changed before each of their requests.
    saveWriting_ = true;
    const uint64_t covers = saveRequested_;
    lock.unlock();
    const bool ok = writeState(retry);
    lock.lock();
    saveWriting_ = false;
    saveWritten_ = covers;
    if (ok) saveOkThrough_ = covers;
    saveCv_.notify_all();
  }
  // A later successful write covers this call's changes too: it wrote a newer state.
  return saveOkThrough_ >= ticket;
}

uint64_t Dispatcher::recordSlotLocked(const std::string& name) {
  SlotState& s = slots_.at(name);
  JournalRecord r;
  r.kind = JournalRecord::Kind::kSlot;
  r.slot = name;
  r.state = s;
  const uint64_t seq = storage_.stage(std::move(r));
  if (s.handedOut) s.handedOutSeq = seq;  // the newest record holds the item now
  return seq;
}

void Dispatcher::recordQueuedLocked(const QueuedWork& work) {
  JournalRecord r;
  r.kind = JournalRecord::Kind::kQueued;
  r.work = work;
  storage_.stage(std::move(r));
}

void Dispatcher::recordDequeuedLocked(const WakeupEvent& evt) {
  JournalRecord r;
  r.kind = JournalRecord::Kind::kDequeued;
  r.work.evt.repo = evt.repo;
  r.work.evt.issue = evt.issue;
  storage_.stage(std::move(r));
}

void Dispatcher::retrySaves() {
  std::unique_lock<std::mutex> lock(retryMu_);
  while (!retryStop_) {
    retryCv_.wait_for(lock, std::chrono::seconds(2));
    if (retryStop_ || !writesFailing_) continue;
    lock.unlock();
    save(true);
    lock.lock();
  }
}

void Dispatcher::startDrain() {
  std::lock_guard<std::mutex> lock(tasksMu_);
  reapLocked();
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto self = shared_from_this();
  std::thread t;
  try {
    t = std::thread([self, done] {
      self->drain();
      std::lock_guard<std::mutex> lock(self->tasksMu_);
      --self->tasksRunning_;
      *done = true;
      self->tasksCv_.notify_all();
    });
  } catch (const std::system_error& e) {
    // Under a task limit: the queue keeps its work for the next drain.
    logf("dispatcher: queue drain not started: %s", e.what());
    return;
  }
  ++tasksRunning_;
  tasks_.push_back(Task{std::move(t), done});
}

// Joins the tasks that have finished; never the calling thread itself.
void Dispatcher::reapLocked() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (*it->done && it->thread.get_id() != std::this_thread::get_id()) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

bool Dispatcher::waitBackground(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(tasksMu_);
  bool idle = tasksCv_.wait_for(lock, timeout, [this] { return tasksRunning_ == 0; });
  reapLocked();
  return idle;
}

Dispatcher::~Dispatcher() {
  {
    std::lock_guard<std::mutex> lock(retryMu_);
    retryStop_ = true;
  }
  retryCv_.notify_all();
  if (retrier_.joinable()) {
    if (retrier_.get_id() == std::this_thread::get_id()) {
      retrier_.detach();
    } else {
      retrier_.join();
    }
  }
  // The last owner may be a drain thread itself, or the owner gave up waiting.
  for (Task& t : tasks_) {
    if (t.thread.joinable()) t.thread.detach();
  }
}

}  // namespace kolta
