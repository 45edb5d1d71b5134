// The state file: the snapshot of slot assignments and the queue (storage.h writes and reads
// it), and the dispatcher's save and load over the storage.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/file.h"
#include "base/format.h"
#include "base/log.h"
#include "dispatcher/dispatcher.h"

namespace kolta {
std::string stateFileText(const DispatcherState& st) {
  std::vector<SlotState> slots;
  for (const auto& [name, s] : st.slots) {
    slots.push_back(s);
    slots.back().config.name = name;
  }
  StateFileWriter writer;
  return writer.text(slots, st.queue, st.journalSeq);
}

// The document is {"slots": {...}, "queue": [...] or null}, indented by two spaces; each part
// is written at the depth it stands at, so the joined text is what one whole-document write
// gives.
const std::string& StateFileWriter::text(const std::vector<SlotState>& slots, const std::vector<QueuedWork>& queue,
                                         uint64_t journalSeq) {
  OrderedJson slotsJson = OrderedJson::object();
  for (const SlotState& s : slots) slotsJson[s.config.name] = slotJson(s, SlotForm::kStateFile);  // in name order
  // The buffer keeps its capacity from save to save: a long state file's text then lands in
  // memory already touched instead of fresh pages.
  text_.clear();
  // The journal's high-water mark goes last, and only once there is one: files without it
  // read as before.
  const std::string tail = journalSeq == 0 ? "\n}" : ",\n  \"journal_seq\": " + std::to_string(journalSeq) + "\n}";
  text_ += "{\n  \"slots\": ";
  text_ += jsonText(slotsJson, 2, 1);
  text_ += ",\n  \"queue\": ";
  if (queue.empty()) {
    items_.clear();
    text_ += "null";  // an empty queue is written as null
    text_ += tail;
    return text_;
  }
  std::map<std::pair<std::string, int64_t>, Item> kept;
  const char* separator = "[\n    ";
  for (const QueuedWork& q : queue) {
    auto key = std::make_pair(q.evt.repo, q.evt.issue);
    auto it = items_.find(key);
    if (it == items_.end() || !(it->second.work == q)) {
      it = items_.insert_or_assign(key, Item{q, jsonText(queuedWorkJson(q), 2, 2)}).first;
    }
    text_ += separator;
    text_ += it->second.text;
    separator = ",\n    ";
    kept.insert(items_.extract(it));  // a second item of one issue (an old file's) is not kept
  }
  items_ = std::move(kept);
  text_ += "\n  ]";
  text_ += tail;
  return text_;
}

Result<DispatcherState> parseStateFile(const std::string& text) {
  auto parsed = parseJson(text);
  if (!parsed.ok()) return parsed.err;
  const Json& v = parsed.value;
  DispatcherState st;
  if (v.is_null()) return st;
  if (!v.is_object()) return unmarshalError(v, "dispatcherState");
  auto slots = v.find("slots");
  if (slots != v.end() && !slots->is_null()) {
    if (!slots->is_object()) return unmarshalError(*slots, "field slots");
    for (auto it = slots->begin(); it != slots->end(); ++it) {
      auto p = slotFromJson(it.value());
      if (!p.ok()) return p.err;
      p.value.config.name = it.key();
      st.slots[it.key()] = p.value;
    }
  }
  int64_t seq = 0;
  if (Error err = readInt(v, "journal_seq", seq)) return err;
  st.journalSeq = seq > 0 ? static_cast<uint64_t>(seq) : 0;
  auto queue = v.find("queue");
  if (queue != v.end() && !queue->is_null()) {
    if (!queue->is_array()) return unmarshalError(*queue, "field queue");
    for (const Json& item : *queue) {
      auto q = queuedWorkFromJson(item);
      if (!q.ok()) return q.err;
      st.queue.push_back(q.value);
    }
  }
  return st;
}

bool Dispatcher::writeState(bool retry) {
  // The changes are durable once their records are: the snapshot only shortens the next load.
  const bool committed = storage_.commit(storage_.lastSeq());
  Error err;
  bool renameFailed = false;
  std::shared_ptr<const DispatcherView> v = view();
  if (committed) {
    const std::string& text = stateWriter_.text(v->slots, v->queue, v->journalCovered);
    err = storage_.snapshot(text, v->journalCovered, &renameFailed);
  }
  if (!committed || err) {
    metrics_.add("kolta_dispatcher_state_write_failures_total");
    ++failedWrites_;
    if (err && (!retry || failedWrites_ == 1)) {
      logf("dispatcher: save: %s failed: %s", renameFailed ? "rename" : "write", outside(err.message()).c_str());
    }
    if (!writesFailing_.exchange(true)) {
      logf(
          "dispatcher: warning: the state cannot be written: changes are answered 503 \"state not saved\" and "
          "the write is retried every 2 s");
      std::lock_guard<std::mutex> lock(retryMu_);
      if (!retrier_.joinable() && !retryStop_) {
        try {
          retrier_ = std::thread([this] { retrySaves(); });
        } catch (const std::system_error&) {
          logf("dispatcher: save: no thread for the retries: the next change tries again");
        }
      }
    }
    return committed;
  }
  if (writesFailing_.exchange(false)) {
    logf("dispatcher: save: the state file is written again after %d failed writes", failedWrites_);
  }
  failedWrites_ = 0;
  return true;
}

Error Dispatcher::load() {
  if (options_.stateFile.empty()) return Error();
  // The file often lives in /tmp: only a regular file of this user is read, never through a
  // link, and never more than a sound state file could hold. One that cannot be read stops
  // the start: a fresh start would overwrite acknowledged work at its first save.
  Result<DispatcherState> recovered = storage_.recover();
  if (!recovered.ok()) return recovered.err;
  if (Error err = ids_.load()) return err;
  DispatcherState& st = recovered.value;

  std::unique_lock<std::mutex> lock(mu_);
  for (const auto& [name, saved] : st.slots) {
    auto it = slots_.find(name);
    if (it == slots_.end()) {
      logf("dispatcher: load: ignoring state for unknown slot %s", quote(name).c_str());
      continue;
    }
    SlotState& slot = it->second;
    slot.openedPr = saved.openedPr;
    slot.cordoned = saved.cordoned;
    if (saved.status != SlotStatus::kBusy) continue;
    const SlotConfig config = slot.config;
    lock.unlock();
    Error err = messenger_->probe(config);
    lock.lock();
    // A busy slot keeps its work whether or not it answers now: the work was acknowledged.
    markRestored(slot, saved);
    markContact(slot, err ? Delivery::kNotSent : Delivery::kDelivered);
    slot.assignedRepo = oneSpelling(slot.assignedRepo);
    for (QueuedWork& q : slot.held) q.evt.repo = oneSpelling(q.evt.repo);
    if (slot.deliveryUnconfirmed) {
      // Its handout may never have reached it: sent again (the slot drops a repeat) until it
      // answers. The item handed out is not queued as well.
      if (!slot.handedOut) {
        WakeupEvent e;
        e.event = "issue_comment";
        e.repo = slot.assignedRepo;
        e.issue = slot.assignedIssue;
        slot.handedOut = QueuedWork{e, slot.assignedIntent, slot.assignedAt};
      }
      for (auto q = st.queue.begin(); q != st.queue.end(); ++q) {
        if (q->evt.repo == slot.assignedRepo && q->evt.issue == slot.assignedIssue) {
          st.queue.erase(q);
          break;
        }
      }
      logf(
          "dispatcher: load: slot %s was handed issue=%lld repo=%s without an answer: it is sent again until the "
          "slot answers",
          name.c_str(), static_cast<long long>(slot.assignedIssue), outside(slot.assignedRepo).c_str());
    }
    if (err) {
      markNotAnswering(slot, now());
      logf("dispatcher: load: slot %s is busy (issue=%lld repo=%s) but does not answer (%s): it keeps its work",
           name.c_str(), static_cast<long long>(saved.assignedIssue), outside(saved.assignedRepo).c_str(),
           outside(err.message()).c_str());
      continue;
    }
    logf("dispatcher: load: restored slot %s busy (issue=%lld repo=%s)", name.c_str(),
         static_cast<long long>(saved.assignedIssue), outside(saved.assignedRepo).c_str());
  }
  if (!st.queue.empty()) {
    for (QueuedWork& q : st.queue) {
      q.evt.repo = oneSpelling(q.evt.repo);
      queue_.push_back(std::move(q));
    }
    logf("dispatcher: load: restored %d queued items", static_cast<int>(st.queue.size()));
  }
  publishLocked();
  return Error();
}

}  // namespace kolta
