/*
 * Remembers which events a listener has already taken and which work is current, in memory and,
 * when a path is given, in a file of one JSON record per line. open reads the file back into
 * memory. After that an event goes through claim, which turns away known ids, and then taken,
 * which records it. Memory is guarded by mu_ and the file by fileMu_; rewrite takes mu_ while
 * fileMu_ is held, so append must not be called with mu_ held.
 */
#include "agent/listener_memory.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>

#include "base/file.h"
#include "base/strings.h"

namespace kolta {

namespace {

// The file holds at most twice the ids kept (it is rewritten then), each a short line.
constexpr size_t kMaxFileBytes = 32u << 20;

// Gives "" for a missing member, a value that is not a string and a document that is not an
// object; callers treat all three as absent.
std::string stringMember(const Json& doc, const char* key) {
  if (!doc.is_object()) return "";
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// For example "delivery:k-1". The kinds used here hold no colon, so rewrite can split a key at its
// first colon even when the id has colons of its own.
std::string keyOf(const EventId& id) { return id.kind + ":" + id.id; }

// One line of the file: an id taken, with the work a dispatch brought.
std::string idRecord(const EventId& id, const std::optional<CurrentWork>& work) {
  // With work the line reads {"handout":"h1","issue":7,"repo":"o/r"}. The work's handout is not
  // written separately, because it is the id.
  OrderedJson r = OrderedJson::object();
  r[id.kind] = id.id;
  if (work) {
    r["issue"] = work->issue;
    r["repo"] = work->repo;
  }
  return jsonText(r) + "\n";
}

const char kNoWork[] = "{\"work\":null}\n";

}  // namespace

// A dispatch without a handout falls back to its delivery id. An id over the size limit gives an
// empty EventId, the same as having none.
EventId eventIdOf(const Json* doc) {
  if (doc == nullptr) return {};
  EventId out;
  if (stringMember(*doc, "event") == "dispatch") out = {"handout", stringMember(*doc, "handout")};
  if (out.id.empty()) out = {"delivery", stringMember(*doc, "delivery")};
  if (out.id.empty() || out.id.size() > ListenerMemory::kMaxIdBytes) return {};
  return out;
}

std::string currentWorkJson(const CurrentWork& work) {
  OrderedJson w = {{"handout", work.handout}, {"repo", work.repo}, {"issue", work.issue}};
  return jsonText(w) + "\n";
}

Result<std::unique_ptr<ListenerMemory>> ListenerMemory::open(const std::string& path,
                                                             std::function<void(const std::string&)> note,
                                                             size_t keep) {
  int fd = -1;
  std::string text;
  if (!path.empty()) {
    Result<int> opened = openOwnedForAppend(path);
    if (!opened.ok()) return opened.err;
    fd = opened.value;
    Result<std::string> read = readOwnedFile(path, kMaxFileBytes);
    // No object owns the descriptor yet, so it has to be closed by hand here.
    if (!read.ok()) {
      ::close(fd);
      return read.err;
    }
    text = std::move(read.value);
  }
  std::unique_ptr<ListenerMemory> memory(new ListenerMemory(path, fd, std::move(note), keep));
  memory->read(text);
  return memory;
}

ListenerMemory::ListenerMemory(std::string path, int fd, std::function<void(const std::string&)> note, size_t keep)
    : path_(std::move(path)), note_(std::move(note)), keep_(keep), fd_(fd) {}

ListenerMemory::~ListenerMemory() {
  if (fd_ >= 0) ::close(fd_);
}

// Each line is one record; a line that is not one (the end of a write cut short by a kill)
// is passed over.
void ListenerMemory::read(const std::string& text) {
  std::lock_guard<std::mutex> lock(mu_);
  for (size_t at = 0, end; at < text.size(); at = end + 1) {
    end = std::min(text.find('\n', at), text.size());
    const std::string_view line = std::string_view(text).substr(at, end - at);
    if (line.empty()) continue;
    // Counted before parsing: broken lines take up room in the file too, and must bring the next
    // rewrite closer.
    ++records_;
    Result<Json> parsed = parseJson(line);
    if (!parsed.ok() || !parsed.value.is_object()) continue;
    const Json& r = parsed.value;
    if (r.contains("work") && r["work"].is_null()) work_.reset();
    for (const char* kind : {"delivery", "handout"}) {
      std::string id = stringMember(r, kind);
      if (!id.empty()) remember(keyOf({kind, id}));
    }
    std::string handout = stringMember(r, "handout");
    auto issue = r.find("issue");
    // Later lines win, so the last record with work, or the last null, decides what is current. A
    // handout without a whole-number issue is remembered as an id but brings no work.
    if (!handout.empty() && issue != r.end() && issue->is_number_integer()) {
      work_ = CurrentWork{handout, stringMember(r, "repo"), issue->get<int64_t>()};
    }
  }
}

// The caller holds mu_. With keep_ at 2, adding a, b and c drops a; adding b again changes
// nothing, not even its place in the order.
void ListenerMemory::remember(const std::string& key) {
  auto [it, added] = known_.insert(key);
  if (!added) return;
  order_.push_back(&*it);  // a set's elements stay where they are until erased
  while (order_.size() > keep_) {
    known_.erase(known_.find(*order_.front()));
    order_.pop_front();
  }
}

// Waits while another caller holds the same id. Once that one calls taken, the waiting call finds
// the id known and returns false.
bool ListenerMemory::claim(const EventId& id) {
  const std::string key = keyOf(id);
  std::unique_lock<std::mutex> lock(mu_);
  settled_.wait(lock, [&] { return inFlight_.count(key) == 0; });
  if (known_.count(key) > 0) return false;
  inFlight_.insert(key);
  return true;
}

void ListenerMemory::taken(const EventId& id, const std::optional<CurrentWork>& work) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    const std::string key = keyOf(id);
    // The id leaves inFlight_ and becomes known under one lock, so a waiting claim cannot see it
    // as neither and accept it twice.
    inFlight_.erase(key);
    remember(key);
    if (work) work_ = work;
  }
  settled_.notify_all();
  append(idRecord(id, work));
}

std::optional<CurrentWork> ListenerMemory::work() const {
  std::lock_guard<std::mutex> lock(mu_);
  return work_;
}

void ListenerMemory::stop(const CurrentWork& stopped) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!work_) return;
    // A handout, when given, decides alone, so a late stop for older work leaves newer work in
    // place. Without one, the repository, ignoring case, and the issue must both match.
    const bool named = stopped.handout.empty()
                           ? toLower(stopped.repo) == toLower(work_->repo) && stopped.issue == work_->issue
                           : stopped.handout == work_->handout;
    if (!named) return;
    work_.reset();
  }
  append(kNoWork);
}

void ListenerMemory::forgetWork() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!work_) return;
    work_.reset();
  }
  append(kNoWork);
}

size_t ListenerMemory::remembered() const {
  std::lock_guard<std::mutex> lock(mu_);
  return order_.size();
}

void ListenerMemory::append(const std::string& record) {
  if (path_.empty()) return;
  std::lock_guard<std::mutex> lock(fileMu_);
  // The write is tried even after an earlier failure; failed_ just keeps the warning from being
  // repeated.
  if (fd_ >= 0 && !writeFd(fd_, record) && !failed_) {
    failed_ = true;
    note_("warning: writing " + path_ + ": " + osErrorText(errno) +
          ": ids taken from now on are remembered until the listener stops");
  }
  // With keep_ at 100, the 201st record sets off the rewrite.
  if (++records_ > 2 * keep_) rewrite();
}

// The file is written anew with the ids kept and the current work, so it never holds more
// than twice what is kept.
void ListenerMemory::rewrite() {
  std::string text;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The work goes with its handout's record, or first when its id has given way (read
    // back, it is then the oldest id and gives way again).
    const std::string workKey = work_ ? keyOf({"handout", work_->handout}) : "";
    if (work_ && known_.count(workKey) == 0) text += idRecord({"handout", work_->handout}, work_);
    for (const std::string* key : order_) {
      const size_t colon = key->find(':');
      text += idRecord({key->substr(0, colon), key->substr(colon + 1)},
                       *key == workKey ? work_ : std::optional<CurrentWork>());
    }
    records_ = order_.size() + (work_ && known_.count(workKey) == 0 ? 1 : 0);
  }
  // On failure the old descriptor stays in use, and records_ has already been reset, so the next
  // try comes after more records and not at the very next one.
  if (Error err = replaceFile(path_, text, 0600)) {
    if (!failed_) note_("warning: rewriting " + path_ + ": " + err.message());
    failed_ = true;
    return;
  }
  Result<int> reopened = openOwnedForAppend(path_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = reopened.ok() ? reopened.value : -1;
  if (!reopened.ok() && !failed_) {
    failed_ = true;
    note_("warning: reopening " + path_ + ": " + reopened.err.message());
  }
}

}  // namespace kolta
