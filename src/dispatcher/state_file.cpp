// The state file: slot assignments and the queue, written after every change by atomic
// replacement (temporary file, fsync, rename) and read once at start-up.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "base/log.h"
#include "dispatcher/dispatcher.h"

namespace kolta {
namespace {

// An operating-system error in the usual lower-case wording: "open /x: permission denied".
std::string osError(const std::string& op, const std::string& path, int errnum) {
  std::string text = strerror(errnum);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return op + " " + path + ": " + text;
}

ordered_json persistedJSON(const std::string& status, int64_t issue, const std::string& repo, const Time& at,
                           int64_t openedPR) {
  ordered_json o = ordered_json::object();
  o["status"] = status;
  if (issue != 0) o["assigned_issue"] = issue;
  if (!repo.empty()) o["assigned_repo"] = repo;
  o["assigned_at"] = formatRFC3339Nano(at);
  if (openedPR != 0) o["opened_pr"] = openedPR;
  return o;
}

Error readTime(const json& obj, const char* key, Time& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Error();
  if (!it->is_string()) return errorf(strf("json: cannot unmarshal %s into field %s of type time.Time", it->type_name(), key));
  auto t = parseRFC3339(it->get<std::string>());
  if (!t.ok()) return t.err;
  out = t.value;
  return Error();
}

Error notObject(const json& v, const char* what) {
  return errorf(strf("json: cannot unmarshal %s into %s", v.type_name(), what));
}

Result<persistedSlot> slotFromJSON(const json& v) {
  persistedSlot p;
  if (v.is_null()) return p;
  if (!v.is_object()) return notObject(v, "persistedSlot");
  Error err;
  if ((err = readString(v, "status", p.Status))) return err;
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
  if (!v.is_object()) return notObject(v, "dispatcherState");
  auto slots = v.find("slots");
  if (slots != v.end() && !slots->is_null()) {
    if (!slots->is_object()) return notObject(*slots, "field slots");
    for (auto it = slots->begin(); it != slots->end(); ++it) {
      auto p = slotFromJSON(it.value());
      if (!p.ok()) return p.err;
      st.Slots[it.key()] = p.value;
    }
  }
  auto queue = v.find("queue");
  if (queue != v.end() && !queue->is_null()) {
    if (!queue->is_array()) return notObject(*queue, "field queue");
    for (const json& item : *queue) {
      queuedWork q;
      q.QueuedAt = Time();  // items saved before the time was recorded show no age
      if (!item.is_null()) {
        if (!item.is_object()) return notObject(item, "queuedWork");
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

void Dispatcher::save() {
  if (stateFile.empty()) return;
  std::lock_guard<std::mutex> saveLock(saveMu);
  dispatcherState st;
  {
    std::lock_guard<std::mutex> lock(mu);
    for (const auto& [name, s] : slots) {
      st.Slots[name] = persistedSlot{s.Status, s.AssignedIssue, s.AssignedRepo, s.AssignedAt, s.OpenedPR};
    }
    st.Queue.assign(queue.begin(), queue.end());
  }
  const std::string text = stateFileText(st);
  const std::string tmp = stateFile + ".tmp";

  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    logf("dispatcher: save: write failed: %s", osError("open", tmp, errno).c_str());
    return;
  }
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t w = ::write(fd, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      logf("dispatcher: save: write failed: %s", osError("write", tmp, e).c_str());
      return;
    }
    p += w;
    left -= static_cast<size_t>(w);
  }
  // Flushed before the rename, so a crash never leaves a renamed but empty file behind.
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    logf("dispatcher: save: write failed: %s", osError("sync", tmp, e).c_str());
    return;
  }
  if (::close(fd) != 0) {
    logf("dispatcher: save: write failed: %s", osError("close", tmp, errno).c_str());
    return;
  }
  if (::rename(tmp.c_str(), stateFile.c_str()) != 0) {
    logf("dispatcher: save: rename failed: %s", osError("rename", tmp + " " + stateFile, errno).c_str());
  }
}

void Dispatcher::load() {
  if (stateFile.empty()) return;
  std::string text;
  int fd = ::open(stateFile.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) logf("dispatcher: load: read failed: %s", osError("open", stateFile, errno).c_str());
    return;
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      logf("dispatcher: load: read failed: %s", osError("read", stateFile, e).c_str());
      return;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);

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
    if (saved.Status != "busy") continue;
    slotState probe = slot;
    lock.unlock();
    Error err = verifySlotIdentity(probe);
    lock.lock();
    if (err) {
      logf("dispatcher: load: slot %s was busy (issue=%lld) but healthz failed (%s) \u2014 marking free",
           name.c_str(), static_cast<long long>(saved.AssignedIssue), err.message().c_str());
      continue;
    }
    slot.Status = "busy";
    slot.AssignedIssue = saved.AssignedIssue;
    slot.AssignedRepo = saved.AssignedRepo;
    slot.AssignedAt = saved.AssignedAt;
    logf("dispatcher: load: restored slot %s busy (issue=%lld repo=%s)", name.c_str(),
         static_cast<long long>(saved.AssignedIssue), saved.AssignedRepo.c_str());
  }
  if (!st.Queue.empty()) {
    for (const queuedWork& q : st.Queue) queue.push_back(q);
    logf("dispatcher: load: restored %d queued items", static_cast<int>(st.Queue.size()));
  }
}

}  // namespace kolta
