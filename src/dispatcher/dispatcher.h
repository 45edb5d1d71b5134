// The dispatcher: a non-LLM router that hands /claude work from Forgejo comments and !claude
// chat messages to a fixed set of agent slots, queues what finds no free slot, and keeps
// slot and queue state in a JSON file across restarts.
// Locks: `mu` guards `slots` and `queue` and is held across the routing of one event (slot
// calls included). The read-only views (/slots, /queue) read a snapshot published under `mu`
// and guarded by `viewMu_`, so they never wait for a routing. Saves are group-committed under
// `saveMu_`, which is never held while `mu` is taken.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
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
#include "net/http_server.h"

namespace kolta {

// The /slots form: Config (Name, URL; never the token), then the persisted fields.
OrderedJson slotStateJson(const SlotState& s);

OrderedJson queuedWorkJson(const QueuedWork& q);

struct PersistedSlot {
  SlotStatus status = SlotStatus::kFree;
  int64_t assignedIssue = 0;
  std::string assignedRepo;
  Time assignedAt;
  int64_t openedPr = 0;
};

struct DispatcherState {
  std::map<std::string, PersistedSlot> slots;
  std::vector<QueuedWork> queue;
};

// The state file's text (indented by two spaces, no trailing newline) and its reader.
std::string stateFileText(const DispatcherState& st);
Result<DispatcherState> parseStateFile(const std::string& text);

// Writes the state file's text save after save. Each queued item's text is kept while the
// item stays the same, so saving a long queue joins texts made earlier instead of making
// every item's text again. The text is the same as stateFileText's.
class StateFileWriter {
 public:
  // The text, valid until the next call.
  const std::string& text(const std::map<std::string, PersistedSlot>& slots, const std::vector<QueuedWork>& queue);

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

// Posts comments through the Forgejo REST API.
class HttpCommenter : public ForgejoCommenter {
 public:
  HttpCommenter(std::string baseUrl, std::string token, std::shared_ptr<net::HttpClient> client)
      : baseUrl(std::move(baseUrl)), token(std::move(token)), client(std::move(client)) {}
  Error postComment(const std::string& repo, int64_t issue, const std::string& body) override;

  std::string baseUrl;
  std::string token;
  std::shared_ptr<net::HttpClient> client;
};

// Whether a Forgejo user may command the dispatcher on a repository: write, admin or owner
// permission, asked of Forgejo's collaborator permission endpoint and cached for a while.
class PermissionCheck {
 public:
  std::string baseUrl;  // empty: nobody is allowed (no Forgejo API to ask)
  std::string token;
  std::shared_ptr<net::HttpClient> client;
  std::chrono::seconds ttl{300};
  Metrics* metrics = nullptr;  // counts refusals when set

  // True when allowed; otherwise false and the reason.
  bool allowed(const std::string& repo, const std::string& user, std::string& reason);

 private:
  struct Entry {
    bool ok = false;
    std::string reason;
    std::chrono::steady_clock::time_point expires;
  };
  // A refusal, counted by reason when metrics are set.
  bool refuse(const char* label, std::string text, std::string& reason);
  // Notes whether Forgejo answered; the third failure in a row logs one warning.
  void noteReachable(bool answered);

  std::mutex mu_;  // guards cache_ and unreachableInARow_; never held across the request
  std::map<std::string, Entry> cache_;
  int unreachableInARow_ = 0;
};

// What the read-only views show: a copy of the table and the queue as the last change left them.
struct DispatcherView {
  std::vector<SlotState> slots;  // in name order
  std::vector<QueuedWork> queue;
};

class Dispatcher : public std::enable_shared_from_this<Dispatcher> {
 public:
  std::string repo;
  std::string selfUrl;
  std::string relayUrl;
  std::string matrixBotToken;
  std::shared_ptr<ForgejoCommenter> commenter;
  std::map<std::string, std::shared_ptr<ForgejoCommenter>> slotCommenters;
  std::shared_ptr<SlotMessenger> messenger = std::make_shared<HttpSlotMessenger>();
  std::string stateFile;
  std::mutex mu;
  SlotTable slots;
  WorkQueue queue;
  PermissionCheck permissions;
  // For the operator: the counters of /metrics and the last routing decisions (/decisions).
  Metrics metrics;
  DecisionLog decisions{metrics};

  // State and its file.
  Error verifySlotIdentity(const SlotState& slot);
  // Returns once a save covering every change made before the call has been written (or has
  // failed and been logged); callers arriving while one is written share the next.
  void save();
  void load();
  ForgejoCommenter& commenterFor(const std::string& slotName);
  // The latest published view; never waits for a routing in progress.
  std::shared_ptr<const DispatcherView> view() const;
  // Publishes the table and queue as they are now; called with `mu` held after a change.
  void publishLocked();
  // The server name of the dispatcher's own homeserver, once its Matrix loop knows it.
  void setOwnMatrixServer(const std::string& server);
  RoutingScope scope() const;

  // Routing: decisions from routing.h carried out (executor.cpp).
  void classify(const WakeupEvent& evt);
  void dispatchIssue(const std::string& intent, const WakeupEvent& evt);
  void tryDrainQueue();
  void stopSlotForIssue(const WakeupEvent& evt);

  // Slot messaging.
  Error postToSlot(const SlotState& slot, const std::string& body);
  std::string dispatchMsg(const std::string& intent, const std::string& slotName, const WakeupEvent& evt);

  // HTTP API.
  void handleWakeup(const net::ServerRequest& req, net::ServerResponse& resp);
  void handleSlotFree(const net::ServerRequest& req, net::ServerResponse& resp);
  void handleSlotOpenedPr(const net::ServerRequest& req, net::ServerResponse& resp);
  void handleSlots(const net::ServerRequest& req, net::ServerResponse& resp);
  void handleQueue(const net::ServerRequest& req, net::ServerResponse& resp);
  void handleBroadcast(const net::ServerRequest& req, net::ServerResponse& resp);
  void handleDecisions(const net::ServerRequest& req, net::ServerResponse& resp);

  // Background tasks (queue drains). waitBackground waits up to `timeout` for those running
  // to end and joins them, so that none is still winding down when the process exits.
  void startDrain();
  bool waitBackground(std::chrono::milliseconds timeout);
  ~Dispatcher();

 private:
  // Records a decision for /decisions and the metrics.
  void note(DecisionOutcome outcome, const WakeupEvent& evt, const std::string& slot, std::string reason);
  // A comment on the event's issue (none for chat work); a failure is logged and counted.
  void postComment(ForgejoCommenter& by, const WakeupEvent& evt, const std::string& body, const char* what);
  // The acknowledgements that follow a decision once it is carried out and saved.
  void acknowledge(RouteDecision::Kind outcome, const std::string& slotName, const QueuedWork& work, size_t queueLen);
  void reportFollowUp(const std::string& slotName, const QueuedWork& work);
  void reportQueueUpdate(const QueuedWork& work);
  // Carries out an Assign decision: the first candidate that answers its probe and takes the
  // post. Called with `mu` held; "" when none did.
  std::string assignToFirstAnswering(const std::vector<std::string>& candidates, const std::string& intent,
                                     const WakeupEvent& evt);
  // Writes the latest published view: every change is published before its save is asked for.
  void writeState();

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

std::shared_ptr<Dispatcher> newDispatcher(const std::string& repo, const std::string& selfUrl,
                                          const std::string& relayUrl, const std::string& matrixBotToken,
                                          const std::vector<SlotConfig>& slots,
                                          std::shared_ptr<ForgejoCommenter> commenter, const std::string& stateFile);

// Registers the API's paths on a server.
void router(const std::shared_ptr<Dispatcher>& d, net::HttpServer& server);

// The stop message for a repository and issue.
std::string stopMsg(const std::string& repo, int64_t issue);

}  // namespace kolta
