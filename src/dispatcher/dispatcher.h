// The dispatcher: a non-LLM router that hands /claude work from Forgejo comments and !claude
// chat messages to a fixed set of agent slots, queues what finds no free slot, and keeps
// slot and queue state in a JSON file across restarts.
// What happens to a comment: the HTTP API (api.cpp) reads it and calls handleEvent; routing
// (routing.h) decides from the slot table and the queue; the executor (executor.cpp) carries
// the decision out through the SlotMessenger, saves, and acknowledges through a
// ForgejoCommenter.
// Locks: `mu_` guards the slot table and the queue and is held across the routing of one
// event (slot calls included). The read-only views (/slots, /queue) read a snapshot
// published under `mu_` and guarded by `viewMu_`, so they never wait for a routing. Saves
// are group-committed under `saveMu_`, which is never held while `mu_` is taken.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "dispatcher/decision_log.h"
#include "dispatcher/routing.h"
#include "dispatcher/slot_messenger.h"
#include "dispatcher/state.h"
#include "net/http_client.h"

namespace kolta {

// The state file's text (indented by two spaces, no trailing newline) and its reader.
std::string stateFileText(const DispatcherState& st);
Result<DispatcherState> parseStateFile(const std::string& text);

// Writes the state file's text save after save. Each queued item's text is kept while the
// item stays the same, so saving a long queue joins texts made earlier instead of making
// every item's text again. The text is the same as stateFileText's.
class StateFileWriter {
 public:
  // The text, valid until the next call.
  const std::string& text(const std::vector<SlotState>& slots, const std::vector<QueuedWork>& queue);

 private:
  struct Item {
    QueuedWork work;
    std::string text;
  };
  std::map<std::pair<std::string, int64_t>, Item> items_;  // by repo and issue
  std::string text_;
};

// Adds a comment to a Forgejo issue or pull request. The seam between routing and Forgejo.
class ForgejoCommenter {
 public:
  virtual ~ForgejoCommenter() = default;
  virtual Error postComment(const std::string& repo, int64_t issue, const std::string& body) = 0;
};

// Where the dispatcher reaches Forgejo's API, under its own identity.
struct ForgejoAccess {
  std::string baseUrl;  // empty: no API to ask
  std::string token;
  std::shared_ptr<net::HttpClient> client;
};

// Posts comments through the Forgejo REST API.
class HttpCommenter : public ForgejoCommenter {
 public:
  explicit HttpCommenter(ForgejoAccess access) : access_(std::move(access)) {}
  Error postComment(const std::string& repo, int64_t issue, const std::string& body) override;

 private:
  ForgejoAccess access_;
};

// Whether a Forgejo user may command the dispatcher on a repository: write, admin or owner
// permission, asked of Forgejo's collaborator permission endpoint and cached for a while.
class PermissionCheck {
 public:
  PermissionCheck(ForgejoAccess forgejo, Metrics& metrics) : forgejo_(std::move(forgejo)), metrics_(metrics) {}

  // True when allowed; otherwise false and the reason.
  bool allowed(const std::string& repo, const std::string& user, std::string& reason);

 private:
  struct Entry {
    bool ok = false;
    std::string reason;
    std::chrono::steady_clock::time_point expires;
  };
  // A refusal, counted by reason.
  bool refuse(const char* label, std::string text, std::string& reason);
  // Notes whether Forgejo answered; the third failure in a row logs one warning.
  void noteReachable(bool answered);

  const ForgejoAccess forgejo_;  // no base URL: nobody is allowed
  const std::chrono::seconds ttl_{300};
  Metrics& metrics_;
  std::mutex mu_;  // guards cache_ and unreachableInARow_; never held across the request
  std::map<std::string, Entry> cache_;
  int unreachableInARow_ = 0;
};

// What the read-only views show: a copy of the table and the queue as the last change left them.
struct DispatcherView {
  std::vector<SlotState> slots;  // in name order
  std::vector<QueuedWork> queue;
};

// The dispatch message handing `intent` for the event to a slot (its token, when it has one).
std::string dispatchMessage(const std::string& selfUrl, const std::string& matrixBotToken, const SlotConfig& slot,
                            const std::string& intent, const WakeupEvent& evt);
// The stop message for a repository and issue.
std::string stopMessage(const std::string& repo, int64_t issue);

struct DispatcherOptions {
  std::string repo;  // the repository it serves; events for others are ignored
  std::string selfUrl;
  std::string matrixBotToken;  // forwarded with chat work; may be empty
  std::vector<SlotConfig> slots;
  std::string stateFile;  // empty: nothing is read or written
  // Permission checks, and the comments unless `commenter` is set: the dispatcher's own
  // identity, and each slot's own token for that slot's acknowledgements.
  ForgejoAccess forgejo;
  std::shared_ptr<ForgejoCommenter> commenter;  // tests set an in-memory one
  std::shared_ptr<SlotMessenger> messenger;     // unset: HTTP, with the service key
};

class Dispatcher : public std::enable_shared_from_this<Dispatcher> {
 public:
  explicit Dispatcher(DispatcherOptions options);
  ~Dispatcher();

  // Restores the state file's slots and queue; once, before anything else runs.
  void load();

  // An event from the relay or the chat loop: decided, carried out, saved, acknowledged.
  void handleEvent(const WakeupEvent& evt);
  // An agent's report about its slot; false when no slot has that name. A freed slot
  // starts a queue drain.
  bool handleSlotReport(const SlotReport& report);
  // Hands the oldest queued item to a free slot; true when one went out.
  bool drain();
  // Posts a message to every slot; the numbers sent and failed.
  std::pair<int, int> broadcast(const std::string& body);

  // The latest published view; never waits for a routing in progress.
  std::shared_ptr<const DispatcherView> view() const;
  // The server name of the dispatcher's own homeserver, once its Matrix loop knows it.
  void setOwnMatrixServer(const std::string& server);
  // For the operator: the counters of /metrics and the last routing decisions (/decisions).
  Metrics& metrics() { return metrics_; }
  const DecisionLog& decisions() const { return decisions_; }

  // Background tasks (queue drains). waitBackground waits up to `timeout` for those running
  // to end and joins them, so that none is still winding down when the process exits.
  void startDrain();
  bool waitBackground(std::chrono::milliseconds timeout);

 private:
  friend class DispatcherTest;  // the executor's tests set the table up directly

  // The routing of one piece of work (executor.cpp).
  void dispatchIssue(const std::string& intent, const WakeupEvent& evt);
  void stopSlotForIssue(const WakeupEvent& evt);
  // Carries out an Assign decision: the first candidate that answers its probe and takes the
  // post. Called with `mu_` held; "" when none did.
  std::string assignToFirstAnswering(const std::vector<std::string>& candidates, const QueuedWork& work);
  std::string dispatchMessageFor(const std::string& slotName, const QueuedWork& work) const;

  // Records a decision for /decisions and the metrics.
  void note(DecisionOutcome outcome, const WakeupEvent& evt, const std::string& slot, std::string reason);
  // A comment on the event's issue (none for chat work); a failure is logged and counted.
  void postComment(ForgejoCommenter& by, const WakeupEvent& evt, const std::string& body, const char* what);
  ForgejoCommenter& commenterFor(const std::string& slotName);
  // The acknowledgements that follow a decision once it is carried out and saved.
  void acknowledge(RouteDecision::Kind outcome, const std::string& slotName, const QueuedWork& work, size_t queueLen);
  void reportFollowUp(const std::string& slotName, const QueuedWork& work);
  void reportQueueUpdate(const QueuedWork& work);

  // Publishes the table and queue as they are now; called with `mu_` held after a change.
  void publishLocked();
  RoutingScope scope() const;
  // Returns once a save covering every change made before the call has been written (or has
  // failed and been logged); callers arriving while one is written share the next.
  void save();
  // Writes the latest published view: every change is published before its save is asked for.
  void writeState();

  const DispatcherOptions options_;
  Metrics metrics_;
  DecisionLog decisions_{metrics_};
  PermissionCheck permissions_;
  std::shared_ptr<ForgejoCommenter> commenter_;
  std::map<std::string, std::shared_ptr<ForgejoCommenter>> slotCommenters_;
  std::shared_ptr<SlotMessenger> messenger_;

  std::mutex mu_;  // guards slots_ and queue_
  SlotTable slots_;
  WorkQueue queue_;

  mutable std::mutex viewMu_;  // guards view_ and ownMatrixServer_
  std::shared_ptr<const DispatcherView> view_ = std::make_shared<DispatcherView>();
  std::string ownMatrixServer_;

  std::mutex saveMu_;  // guards the group-commit counters below
  std::condition_variable saveCv_;
  uint64_t saveRequested_ = 0;
  uint64_t saveWritten_ = 0;
  bool saveWriting_ = false;
  StateFileWriter stateWriter_;  // used only by the one caller writing (saveWriting_)

  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void reapLocked();
  std::mutex tasksMu_;
  std::condition_variable tasksCv_;
  int tasksRunning_ = 0;
  std::vector<Task> tasks_;
};

std::shared_ptr<Dispatcher> newDispatcher(DispatcherOptions options);

}  // namespace kolta
