// The dispatcher: a non-LLM router that hands /claude work from Forgejo comments and !claude
// chat messages to a fixed set of agent slots, queues what finds no free slot, and keeps
// slot and queue state in a JSON file across restarts.
// Locks: `mu` guards `slots` and `queue` and is held across the routing of one event (slot
// calls included); `saveMu` serialises state-file writes and is always taken before `mu`.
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
#include "net/http_client.h"
#include "net/http_server.h"

namespace kolta {

// The one event record of the system, as the relay, the dispatcher and the listeners send it.
struct wakeupEvent {
  std::string Event;
  std::string Repo;
  int64_t Issue = 0;
  std::string Title;
  std::string User;
  std::string Comment;
  std::string Branch;
  std::string Status;
  std::string MatrixRoomID;
  bool MatrixSource = false;
};

ordered_json eventJSON(const wakeupEvent& e);
// Reads an event object; a wrong JSON type in a known field is an error.
Result<wakeupEvent> eventFromJSON(const json& v);

// One configured slot. Name must equal what the slot's listener reports on /healthz.
struct SlotConfig {
  std::string Name;
  std::string URL;    // base URL; "/healthz" and "/wakeup" are appended as is
  std::string Token;  // the slot's own Forgejo token, or empty
};

struct queuedWork {
  wakeupEvent Evt;
  std::string Intent;
  Time QueuedAt = timeNow();  // when first queued (key queued_at); zero when read without it
};

struct slotState {
  SlotConfig Config;
  std::string Status = "free";  // "free" or "busy"
  int64_t AssignedIssue = 0;
  std::string AssignedRepo;
  Time AssignedAt;  // zero when never assigned and after /slot/free
  int64_t OpenedPR = 0;
  // Held by a queue drain while it probes and posts to this free slot, so that no other
  // search hands the slot a second piece of work in that window.
  bool reserved = false;
  queuedWork draining;                // the work that drain is handing over
  std::vector<queuedWork> heldFollowUps;  // commands for that issue arriving meanwhile
};

// The /slots form: Config (Name, URL; never the token), then the persisted fields.
ordered_json slotStateJSON(const slotState& s);

ordered_json queuedWorkJSON(const queuedWork& q);

struct persistedSlot {
  std::string Status;
  int64_t AssignedIssue = 0;
  std::string AssignedRepo;
  Time AssignedAt;
  int64_t OpenedPR = 0;
};

struct dispatcherState {
  std::map<std::string, persistedSlot> Slots;
  std::vector<queuedWork> Queue;
};

// The state file's text (indented by two spaces, no trailing newline) and its reader.
std::string stateFileText(const dispatcherState& st);
Result<dispatcherState> parseStateFile(const std::string& text);

// Adds a comment to a Forgejo issue or pull request. The seam between routing and Forgejo.
class ForgejoCommenter {
 public:
  virtual ~ForgejoCommenter() = default;
  virtual Error PostComment(const std::string& repo, int64_t issue, const std::string& body) = 0;
};

// Posts comments through the Forgejo REST API.
class HTTPCommenter : public ForgejoCommenter {
 public:
  HTTPCommenter(std::string baseURL, std::string token, std::shared_ptr<net::HttpClient> client)
      : BaseURL(std::move(baseURL)), Token(std::move(token)), Client(std::move(client)) {}
  Error PostComment(const std::string& repo, int64_t issue, const std::string& body) override;

  std::string BaseURL;
  std::string Token;
  std::shared_ptr<net::HttpClient> Client;
};

// Whether a Forgejo user may command the dispatcher on a repository: write, admin or owner
// permission, asked of Forgejo's collaborator permission endpoint and cached for a while.
class permissionCheck {
 public:
  std::string baseURL;  // empty: nobody is allowed (no Forgejo API to ask)
  std::string token;
  std::shared_ptr<net::HttpClient> client;
  std::chrono::seconds ttl{300};
  Metrics* metrics = nullptr;  // counts refusals when set

  // True when allowed; otherwise false and the reason.
  bool allowed(const std::string& repo, const std::string& user, std::string& reason);

 private:
  struct entry {
    bool ok = false;
    std::string reason;
    std::chrono::steady_clock::time_point expires;
  };
  // A refusal, counted by reason when metrics are set.
  bool refuse(const char* label, std::string text, std::string& reason);
  // Notes whether Forgejo answered; the third failure in a row logs one warning.
  void noteReachable(bool answered);

  std::mutex mu_;  // guards cache_ and unreachableInARow_; never held across the request
  std::map<std::string, entry> cache_;
  int unreachableInARow_ = 0;
};

class Dispatcher : public std::enable_shared_from_this<Dispatcher> {
 public:
  std::string repo;
  std::string selfURL;
  std::string relayURL;
  std::string matrixBotToken;
  std::shared_ptr<ForgejoCommenter> commenter;
  std::map<std::string, std::shared_ptr<ForgejoCommenter>> slotCommenters;
  net::HttpClient client{5000};
  std::string stateFile;
  std::mutex mu;
  std::mutex saveMu;
  std::map<std::string, slotState> slots;
  std::deque<queuedWork> queue;
  permissionCheck permissions;
  // For the operator: the counters of /metrics and the last routing decisions (/decisions).
  Metrics metrics;
  DecisionLog decisions{metrics};

  // State and its file.
  Error verifySlotIdentity(const slotState& slot);
  void save();
  void load();
  ForgejoCommenter& commenterFor(const std::string& slotName);

  // Routing.
  void classify(const wakeupEvent& evt);
  void handleIssueComment(const wakeupEvent& evt);
  void handleMatrixMessage(const wakeupEvent& evt);
  void handlePullRequestClosed(const wakeupEvent& evt);
  void dispatchIssue(const std::string& intent, const wakeupEvent& evt);
  void tryDrainQueue();
  // The log line and the Forgejo acknowledgement of a follow-up delivered to a busy slot, and
  // of a queued item whose intent a newer command replaced (no comment for Matrix work).
  void reportFollowUp(const std::string& slotName, const queuedWork& work);
  void reportQueueUpdate(const queuedWork& work);
  void stopSlotForIssue(const std::string& repo, int64_t issue);

  // Slot messaging.
  Error postToSlot(const slotState& slot, const std::string& body);
  std::string dispatchMsg(const std::string& intent, const std::string& slotName, const wakeupEvent& evt);

  // HTTP API.
  void HandleWakeup(const net::ServerRequest& req, net::ServerResponse& resp);
  void HandleSlotFree(const net::ServerRequest& req, net::ServerResponse& resp);
  void HandleSlotOpenedPR(const net::ServerRequest& req, net::ServerResponse& resp);
  void HandleSlots(const net::ServerRequest& req, net::ServerResponse& resp);
  void HandleQueue(const net::ServerRequest& req, net::ServerResponse& resp);
  void HandleBroadcast(const net::ServerRequest& req, net::ServerResponse& resp);
  void HandleDecisions(const net::ServerRequest& req, net::ServerResponse& resp);

  // Background tasks (queue drains). waitBackground waits up to `timeout` for those running
  // to end and joins them, so that none is still winding down when the process exits.
  void startDrain();
  bool waitBackground(std::chrono::milliseconds timeout);
  ~Dispatcher();

 private:
  struct task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void reapLocked();
  std::mutex tasksMu_;
  std::condition_variable tasksCv_;
  int tasksRunning_ = 0;
  std::vector<task> tasks_;
};

std::shared_ptr<Dispatcher> NewDispatcher(const std::string& repo, const std::string& selfURL,
                                          const std::string& relayURL, const std::string& matrixBotToken,
                                          const std::vector<SlotConfig>& slots,
                                          std::shared_ptr<ForgejoCommenter> commenter,
                                          const std::string& stateFile);

// Registers the API's paths on a server.
void Router(const std::shared_ptr<Dispatcher>& d, net::HttpServer& server);

// Command recognition in comment text: the intent of the first "/claude" (rest of its line).
struct claudeCommand {
  bool isCommand = false;
  bool isStop = false;
  std::string intent;
};
claudeCommand parseClaudeCommand(const std::string& text);

extern const char* const kDefaultIntent;  // "(no specific instructions)"

// The stop message for a repository and issue.
std::string stopMsg(const std::string& repo, int64_t issue);

}  // namespace kolta
