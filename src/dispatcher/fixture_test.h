// Stand-ins for the dispatcher's unit tests: in-memory slots behind the SlotMessenger seam
// (routing runs without sockets), an in-memory commenter, the stand-in Forgejo that answers
// permission checks, and a capture of the process log. The wakeup listener stand-in for the
// HTTP messenger is the test world's FakeSlot (support/dispatcher_world.h).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "dispatcher/dispatcher.h"
#include "support/dispatcher_world.h"
#include "support/fake_server.h"
#include "support/kolta_runner.h"
#include "support/standins.h"

namespace kolta {

// Records comments instead of posting them.
class MemoryCommenter : public ForgejoCommenter {
 public:
  struct Comment {
    std::string repo;
    int64_t issue = 0;
    std::string body;
  };
  Error postComment(const std::string& repo, int64_t issue, const std::string& body) override {
    if (onComment) onComment(repo, issue, body);
    std::lock_guard<std::mutex> lock(mu_);
    comments_.push_back({repo, issue, body});
    return failWith;
  }
  std::vector<Comment> comments() {
    std::lock_guard<std::mutex> lock(mu_);
    return comments_;
  }
  std::vector<std::string> bodies() {
    std::vector<std::string> out;
    for (const auto& c : comments()) out.push_back(c.body);
    return out;
  }
  Error failWith;
  std::function<void(const std::string& repo, int64_t issue, const std::string& body)> onComment;

 private:
  std::mutex mu_;
  std::vector<Comment> comments_;
};

// A slot as the routing sees it through the messenger: what its probe reports, failures to
// inject, and what was posted to it.
struct MemorySlot {
  std::string url;
  std::string reported;           // the name its probe answers with
  Error probeError;               // set: the probe fails with it
  Error postError;                // set: posts fail with it (and are still counted)
  bool unanswered = false;        // posts go out but no answer comes in time
  std::function<void()> onProbe;  // runs inside each probe, e.g. to hold it open a while
  std::function<void()> onPost;   // runs inside each post

  int probes() {
    std::lock_guard<std::mutex> lock(mu);
    return probeCount;
  }
  std::vector<std::string> rawReceived() {
    std::lock_guard<std::mutex> lock(mu);
    return posts;
  }
  // The JSON bodies posted to it, oldest first (failed posts included).
  std::vector<Json> received() {
    std::vector<Json> out;
    for (const std::string& b : rawReceived()) out.push_back(Json::parse(b));
    return out;
  }

  std::mutex mu;  // guards probeCount, posts and the answers: drains probe from their own threads
  int probeCount = 0;
  std::vector<std::string> posts;
};

class MemoryMessenger : public SlotMessenger {
 public:
  explicit MemoryMessenger(std::map<std::string, std::unique_ptr<MemorySlot>>& slots) : slots_(slots) {}
  Error probe(const SlotConfig& cfg) override {
    MemorySlot& s = *slots_.at(cfg.name);
    {
      std::lock_guard<std::mutex> lock(s.mu);
      ++s.probeCount;
    }
    if (s.onProbe) s.onProbe();
    std::lock_guard<std::mutex> lock(s.mu);  // a test may change the answers while drains probe
    if (s.probeError) return s.probeError;
    if (s.reported != cfg.name) return identityMismatch(cfg.name, s.reported);
    return Error();
  }
  Error post(const SlotConfig& cfg, const std::string& body) override {
    MemorySlot& s = *slots_.at(cfg.name);
    if (s.onPost) s.onPost();
    std::lock_guard<std::mutex> lock(s.mu);
    s.posts.push_back(body);
    if (s.unanswered) {
      return Error::withCode("POST " + cfg.url + "/wakeup: no answer in time", kPostUnanswered);
    }
    return s.postError;
  }

 private:
  std::map<std::string, std::unique_ptr<MemorySlot>>& slots_;
};

using testing::FakeSlot;

// The process log written while it lives (standard error).
class LogCapture {
 public:
  LogCapture() { ::testing::internal::CaptureStderr(); }
  ~LogCapture() {
    if (!done_) ::testing::internal::GetCapturedStderr();
  }
  std::string text() {
    if (!done_) {
      text_ = ::testing::internal::GetCapturedStderr();
      done_ = true;
    }
    return text_;
  }

 private:
  bool done_ = false;
  std::string text_;
};

// A dispatcher over named in-memory slots with an in-memory commenter; the stand-in Forgejo
// grants the permissions in `permissionOf` (default "write").
class DispatcherTest : public ::testing::Test {
 protected:
  void make(const std::vector<std::string>& names, const std::string& stateFile = "") {
    DispatcherOptions o;
    o.repo = "o/r";
    o.selfUrl = "http://192.0.2.2:18081";
    o.matrixBotToken = matrixBotToken;
    for (const std::string& n : names) {
      slot[n] = std::make_unique<MemorySlot>();
      slot[n]->url = urlOf.count(n) ? urlOf[n] : "http://" + n + ".test:20000";
      slot[n]->reported = reportAs.count(n) ? reportAs[n] : n;
      o.slots.push_back(SlotConfig{n, slot[n]->url, tokenOf.count(n) ? tokenOf[n] : ""});
    }
    o.stateFile = stateFile;
    testing::standInForgejoGranting(forgejo, permissionOf);
    o.forgejo = ForgejoAccess{forgejo.baseUrl(), "dispatcher-token", std::make_shared<net::HttpClient>(5000)};
    o.commenter = commenter;
    o.messenger = messenger ? messenger : std::make_shared<MemoryMessenger>(slot);
    o.clock = [this] { return clockNow(); };
    o.storageFaults = storageFaults;
    o.permissionBudget = permissionBudget;
    d = newDispatcher(std::move(o));
  }
  void TearDown() override {
    if (d) {
      EXPECT_TRUE(d->waitBackground(std::chrono::seconds(10)));
    }
  }

  static WakeupEvent comment(const std::string& repo, int64_t issue, const std::string& text,
                             const std::string& user = "alice") {
    WakeupEvent e;
    e.event = "issue_comment";
    e.repo = repo;
    e.issue = issue;
    e.title = "an issue";
    e.user = user;
    e.comment = text;
    return e;
  }
  // A copy of one slot's live state.
  SlotState state(const std::string& name) {
    std::lock_guard<std::mutex> lock(d->mu_);
    return d->slots_.at(name);
  }
  void setState(const std::string& name, const std::string& status, int64_t issue, const std::string& repo,
                int64_t openedPr = 0) {
    std::lock_guard<std::mutex> lock(d->mu_);
    SlotState& s = d->slots_.at(name);
    s.status = slotStatusFromText(status);
    s.assignedIssue = issue;
    s.assignedRepo = repo;
    s.openedPr = openedPr;
    if (status == "busy") s.assignedAt = timeNow();
    d->recordSlotLocked(name);  // as every change is: in the journal before anything acts on it
    d->publishLocked();
  }
  // The slot's work began secondsAgo and its handout has not been answered.
  void setUnconfirmedSince(const std::string& name, int64_t secondsAgo) {
    std::lock_guard<std::mutex> lock(d->mu_);
    SlotState& s = d->slots_.at(name);
    s.assignedAt = timeNow();
    s.assignedAt.unixSeconds -= secondsAgo;
    s.deliveryUnconfirmed = true;
    d->publishLocked();
  }
  ForgejoAuthWatch& forgejoAuth() { return d->forgejoAuth_; }
  void enqueue(const QueuedWork& work) {
    std::lock_guard<std::mutex> lock(d->mu_);
    d->queue_.push_back(work);
    d->recordQueuedLocked(work);
    d->publishLocked();
  }
  bool save() { return d->save(); }
  // The dispatcher's steady clock: real time plus what the test moved it on by.
  SteadyTime clockNow() {
    std::lock_guard<std::mutex> lock(clockMu_);
    return std::chrono::steady_clock::now() + clockAhead_;
  }
  void advance(std::chrono::milliseconds by) {
    std::lock_guard<std::mutex> lock(clockMu_);
    clockAhead_ += by;
  }
  std::vector<QueuedWork> queued() {
    std::lock_guard<std::mutex> lock(d->mu_);
    return {d->queue_.begin(), d->queue_.end()};
  }

  std::map<std::string, std::string> reportAs;      // slot name -> name its /healthz reports
  std::map<std::string, std::string> tokenOf;       // slot name -> its own Forgejo token
  std::map<std::string, std::string> urlOf;         // slot name -> its listener's URL, when it matters
  std::shared_ptr<SlotMessenger> messenger;         // set: used instead of the in-memory slots
  std::map<std::string, std::string> permissionOf;  // Forgejo user -> permission, when not "write"
  std::string matrixBotToken;
  StorageFaultHook storageFaults;  // set before make(): the storage's fault hooks
  std::chrono::milliseconds permissionBudget{2000};
  std::map<std::string, std::unique_ptr<MemorySlot>> slot;
  testing::FakeServer forgejo;
  std::shared_ptr<MemoryCommenter> commenter = std::make_shared<MemoryCommenter>();
  std::shared_ptr<Dispatcher> d;

 private:
  std::mutex clockMu_;
  std::chrono::milliseconds clockAhead_{0};
};

}  // namespace kolta
