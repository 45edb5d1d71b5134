// The state file: slot assignments and the queue, written after every change by atomic
// replacement (base/file's replaceFile) and read once at start-up.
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
namespace {

// A state file holds at most a thousand queued items and a few slots: far below this.
constexpr size_t kMaxStateFileBytes = size_t(128) << 20;

}  // namespace

std::string stateFileText(const DispatcherState& st) {
  std::vector<SlotState> slots;
  for (const auto& [name, s] : st.slots) {
    slots.push_back(s);
    slots.back().config.name = name;
  }
  StateFileWriter writer;
  return writer.text(slots, st.queue);
}

// The document is {"slots": {...}, "queue": [...] or null}, indented by two spaces; each part
// is written at the depth it stands at, so the joined text is what one whole-document write
// gives.
const std::string& StateFileWriter::text(const std::vector<SlotState>& slots, const std::vector<QueuedWork>& queue) {
  OrderedJson slotsJson = OrderedJson::object();
  for (const SlotState& s : slots) slotsJson[s.config.name] = slotJson(s, SlotForm::kStateFile);  // in name order
  // The buffer keeps its capacity from save to save: a long state file's text then lands in
  // memory already touched instead of fresh pages.
  text_.clear();
  text_ += "{\n  \"slots\": ";
  text_ += jsonText(slotsJson, 2, 1);
  text_ += ",\n  \"queue\": ";
  if (queue.empty()) {
    items_.clear();
    text_ += "null\n}";  // an empty queue is written as null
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
  text_ += "\n  ]\n}";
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

void Dispatcher::writeState() {
  std::shared_ptr<const DispatcherView> v = view();
  const std::string& text = stateWriter_.text(v->slots, v->queue);
  bool renameFailed = false;
  if (Error err = replaceFile(options_.stateFile, text, 0644, &renameFailed)) {
    logf("dispatcher: save: %s failed: %s", renameFailed ? "rename" : "write", escapeForLog(err.message()).c_str());
  }
}

void Dispatcher::load() {
  if (options_.stateFile.empty()) return;
  // The file often lives in /tmp: only a regular file of this user is read, never through a
  // link, and never more than a sound state file could hold.
  Result<std::string> read = readOwnedFile(options_.stateFile, kMaxStateFileBytes);
  if (!read.ok()) {
    if (!read.err.is(Error::kNotExist))
      logf("dispatcher: load: read failed: %s", escapeForLog(read.err.message()).c_str());
    return;
  }
  const std::string& text = read.value;

  auto parsed = parseStateFile(text);
  if (!parsed.ok()) {
    logf("dispatcher: load: unmarshal failed: %s", escapeForLog(parsed.err.message()).c_str());
    return;
  }
  const DispatcherState& st = parsed.value;

  std::unique_lock<std::mutex> lock(mu_);
  for (const auto& [name, saved] : st.slots) {
    auto it = slots_.find(name);
    if (it == slots_.end()) {
      logf("dispatcher: load: ignoring state for unknown slot %s", quote(name).c_str());
      continue;
    }
    SlotState& slot = it->second;
    slot.openedPr = saved.openedPr;
    if (saved.status != SlotStatus::kBusy) continue;
    const SlotConfig config = slot.config;
    lock.unlock();
    Error err = messenger_->probe(config);
    lock.lock();
    if (err) {
      logf("dispatcher: load: slot %s was busy (issue=%lld) but healthz failed (%s) \u2014 marking free", name.c_str(),
           static_cast<long long>(saved.assignedIssue), escapeForLog(err.message()).c_str());
      continue;
    }
    markRestored(slot, saved);
    logf("dispatcher: load: restored slot %s busy (issue=%lld repo=%s)", name.c_str(),
         static_cast<long long>(saved.assignedIssue), escapeForLog(saved.assignedRepo).c_str());
  }
  if (!st.queue.empty()) {
    for (const QueuedWork& q : st.queue) queue_.push_back(q);
    logf("dispatcher: load: restored %d queued items", static_cast<int>(st.queue.size()));
  }
  publishLocked();
}

}  // namespace kolta
