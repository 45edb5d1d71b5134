// The state file: slot assignments and the queue, written after every change by atomic
// replacement (base/file's replaceFile) and read once at start-up.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/file.h"
#include "base/format.h"
#include "base/log.h"
#include "dispatcher/dispatcher.h"

namespace kolta {
namespace {

// A state file holds at most a thousand queued items and a few slots: far below this.
constexpr size_t kMaxStateFileBytes = size_t(128) << 20;

ordered_json persistedJSON(SlotStatus status, int64_t issue, const std::string& repo, const Time& at,
                           int64_t openedPR) {
  ordered_json o = ordered_json::object();
  o["status"] = slotStatusText(status);
  if (issue != 0) o["assigned_issue"] = issue;
  if (!repo.empty()) o["assigned_repo"] = repo;
  o["assigned_at"] = formatRFC3339Nano(at);
  if (openedPR != 0) o["opened_pr"] = openedPR;
  return o;
}

Result<persistedSlot> slotFromJSON(const json& v) {
  persistedSlot p;
  if (v.is_null()) return p;
  if (!v.is_object()) return unmarshalError(v, "persistedSlot");
  Error err;
  std::string status;
  if ((err = readString(v, "status", status))) return err;
  p.Status = slotStatusFromText(status);
  if ((err = readInt(v, "assigned_issue", p.AssignedIssue))) return err;
  if ((err = readString(v, "assigned_repo", p.AssignedRepo))) return err;
  if ((err = readTime(v, "assigned_at", p.AssignedAt))) return err;
  if ((err = readInt(v, "opened_pr", p.OpenedPR))) return err;
  return p;
}

}  // namespace

ordered_json slotStateJSON(const slotState& s) {
  ordered_json o = ordered_json::object();
  ordered_json cfg = ordered_json::object();
  cfg["Name"] = s.Config.Name;
  cfg["URL"] = s.Config.URL;
  o["Config"] = cfg;
  const ordered_json fields = persistedJSON(s.Status, s.AssignedIssue, s.AssignedRepo, s.AssignedAt, s.OpenedPR);
  for (auto it = fields.begin(); it != fields.end(); ++it) o[it.key()] = it.value();
  return o;
}

ordered_json queuedWorkJSON(const queuedWork& q) {
  ordered_json o = ordered_json::object();
  o["evt"] = eventJSON(q.Evt);
  o["intent"] = q.Intent;
  o["queued_at"] = formatRFC3339Nano(q.QueuedAt);
  return o;
}

std::string stateFileText(const dispatcherState& st) {
  ordered_json slots = ordered_json::object();
  for (const auto& [name, p] : st.Slots) {  // std::map: byte order of the names
    slots[name] = persistedJSON(p.Status, p.AssignedIssue, p.AssignedRepo, p.AssignedAt, p.OpenedPR);
  }
  ordered_json queue = nullptr;  // an empty queue is written as null
  if (!st.Queue.empty()) {
    queue = ordered_json::array();
    for (const queuedWork& q : st.Queue) queue.push_back(queuedWorkJSON(q));
  }
  ordered_json o = ordered_json::object();
  o["slots"] = slots;
  o["queue"] = queue;
  return jsonText(o, 2);
}

Result<dispatcherState> parseStateFile(const std::string& text) {
  auto parsed = parseJson(text);
  if (!parsed.ok()) return parsed.err;
  const json& v = parsed.value;
  dispatcherState st;
  if (v.is_null()) return st;
  if (!v.is_object()) return unmarshalError(v, "dispatcherState");
  auto slots = v.find("slots");
  if (slots != v.end() && !slots->is_null()) {
    if (!slots->is_object()) return unmarshalError(*slots, "field slots");
    for (auto it = slots->begin(); it != slots->end(); ++it) {
      auto p = slotFromJSON(it.value());
      if (!p.ok()) return p.err;
      st.Slots[it.key()] = p.value;
    }
  }
  auto queue = v.find("queue");
  if (queue != v.end() && !queue->is_null()) {
    if (!queue->is_array()) return unmarshalError(*queue, "field queue");
    for (const json& item : *queue) {
      queuedWork q;
      q.QueuedAt = Time();  // items saved before the time was recorded show no age
      if (!item.is_null()) {
        if (!item.is_object()) return unmarshalError(item, "queuedWork");
        auto evt = item.find("evt");
        if (evt != item.end()) {
          auto e = eventFromJSON(*evt);
          if (!e.ok()) return e.err;
          q.Evt = e.value;
        }
        if (Error err = readString(item, "intent", q.Intent)) return err;
        if (Error err = readTime(item, "queued_at", q.QueuedAt)) return err;
      }
      st.Queue.push_back(q);
    }
  }
  return st;
}

void Dispatcher::writeState() {
  dispatcherState st;
  {
    std::lock_guard<std::mutex> lock(mu);
    for (const auto& [name, s] : slots) {
      st.Slots[name] = persistedSlot{s.Status, s.AssignedIssue, s.AssignedRepo, s.AssignedAt, s.OpenedPR};
    }
    st.Queue.assign(queue.begin(), queue.end());
  }
  const std::string text = stateFileText(st);
  bool renameFailed = false;
  if (Error err = replaceFile(stateFile, text, 0644, &renameFailed)) {
    logf("dispatcher: save: %s failed: %s", renameFailed ? "rename" : "write", err.message().c_str());
  }
}

void Dispatcher::load() {
  if (stateFile.empty()) return;
  // The file often lives in /tmp: only a regular file of this user is read, never through a
  // link, and never more than a sound state file could hold.
  Result<std::string> read = readOwnedFile(stateFile, kMaxStateFileBytes);
  if (!read.ok()) {
    if (!read.err.is(Error::kNotExist)) logf("dispatcher: load: read failed: %s", read.err.message().c_str());
    return;
  }
  const std::string& text = read.value;

  auto parsed = parseStateFile(text);
  if (!parsed.ok()) {
    logf("dispatcher: load: unmarshal failed: %s", parsed.err.message().c_str());
    return;
  }
  const dispatcherState& st = parsed.value;

  std::unique_lock<std::mutex> lock(mu);
  for (const auto& [name, saved] : st.Slots) {
    auto it = slots.find(name);
    if (it == slots.end()) {
      logf("dispatcher: load: ignoring state for unknown slot %s", quote(name).c_str());
      continue;
    }
    slotState& slot = it->second;
    slot.OpenedPR = saved.OpenedPR;
    if (saved.Status != SlotStatus::Busy) continue;
    slotState probe = slot;
    lock.unlock();
    Error err = verifySlotIdentity(probe);
    lock.lock();
    if (err) {
      logf("dispatcher: load: slot %s was busy (issue=%lld) but healthz failed (%s) \u2014 marking free",
           name.c_str(), static_cast<long long>(saved.AssignedIssue), escapeForLog(err.message()).c_str());
      continue;
    }
    slot.Status = SlotStatus::Busy;
    slot.AssignedIssue = saved.AssignedIssue;
    slot.AssignedRepo = saved.AssignedRepo;
    slot.AssignedAt = saved.AssignedAt;
    logf("dispatcher: load: restored slot %s busy (issue=%lld repo=%s)", name.c_str(),
         static_cast<long long>(saved.AssignedIssue), escapeForLog(saved.AssignedRepo).c_str());
  }
  if (!st.Queue.empty()) {
    for (const queuedWork& q : st.Queue) queue.push_back(q);
    logf("dispatcher: load: restored %d queued items", static_cast<int>(st.Queue.size()));
  }
  publishLocked();
}

}  // namespace kolta
