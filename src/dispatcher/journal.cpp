#include "dispatcher/journal.h"

#include <unistd.h>

#include <cerrno>

#include "base/file.h"
#include "base/json.h"

namespace kolta {

std::string journalLine(const JournalRecord& r) {
  OrderedJson body = OrderedJson::object();
  body["slot"] = r.slot;
  body["work"] = queuedWorkJson(r.work);
  if (r.fromQueue) body["from_queue"] = true;
  OrderedJson o = OrderedJson::object();
  o["seq"] = r.seq;
  o[r.kind == JournalRecord::Kind::kHeld ? "held" : "handout"] = body;
  return jsonText(o) + "\n";
}

Result<std::vector<JournalRecord>> parseJournal(const std::string& text) {
  std::vector<JournalRecord> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) break;  // torn: the append never completed, nothing was posted
    const std::string line = text.substr(at, nl - at);
    at = nl + 1;
    if (line.empty()) continue;
    auto parsed = parseJson(line);
    if (!parsed.ok()) return parsed.err;
    const Json& v = parsed.value;
    if (!v.is_object()) return unmarshalError(v, "journal record");
    JournalRecord r;
    int64_t seq = 0;
    if (Error err = readInt(v, "seq", seq)) return err;
    r.seq = static_cast<uint64_t>(seq);
    auto body = v.find("handout");
    if (body == v.end()) {
      body = v.find("held");
      r.kind = JournalRecord::Kind::kHeld;
    }
    if (body == v.end() || !body->is_object()) return errorf("journal record without handout or held");
    if (Error err = readString(*body, "slot", r.slot)) return err;
    if (Error err = readBool(*body, "from_queue", r.fromQueue)) return err;
    auto work = body->find("work");
    if (work != body->end()) {
      auto q = queuedWorkFromJson(*work);
      if (!q.ok()) return q.err;
      r.work = q.value;
    }
    out.push_back(std::move(r));
  }
  return out;
}

Journal::~Journal() {
  if (fd_ >= 0) ::close(fd_);
}

Error Journal::openLocked() {
  if (fd_ >= 0) return Error();
  Result<int> fd = openOwnedForAppend(path_);
  if (!fd.ok()) return fd.err;
  fd_ = fd.value;
  return Error();
}

Error Journal::append(const JournalRecord& r) {
  const std::string line = journalLine(r);
  std::lock_guard<std::mutex> lock(mu_);
  if (Error err = openLocked()) return err;
  if (!writeFd(fd_, line)) {
    Error err = pathError("write", path_, errno);
    // A partial line may be on disk: the file is rewritten from what is kept, or truncated
    // at the next drop; readers leave a torn line out.
    return err;
  }
  if (::fdatasync(fd_) != 0) return pathError("sync", path_, errno);
  kept_.emplace_back(r.seq, line);
  return Error();
}

Error Journal::dropThrough(uint64_t covered) {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::pair<uint64_t, std::string>> rest;
  for (auto& kept : kept_) {
    if (kept.first > covered) rest.push_back(std::move(kept));
  }
  kept_ = std::move(rest);
  if (fd_ < 0) {
    // Nothing appended by this process: a journal left by an earlier one is covered by the
    // save that just happened (it was read at load), so it goes.
    if (::access(path_.c_str(), F_OK) != 0) return Error();
    if (Error err = openLocked()) return err;
  }
  if (kept_.empty()) {
    if (::ftruncate(fd_, 0) != 0) return pathError("truncate", path_, errno);
    return Error();
  }
  // Records of handouts still in flight stay: the file is replaced by them alone.
  std::string text;
  for (const auto& kept : kept_) text += kept.second;
  if (Error err = replaceFile(path_, text, 0600)) return err;
  ::close(fd_);
  fd_ = -1;
  return openLocked();
}

}  // namespace kolta
