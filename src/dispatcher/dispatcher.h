// The dispatcher: a non-LLM router that hands /claude work from Forgejo comments and !claude
// chat messages to a fixed set of agent slots, queues what finds no free slot, and keeps
// slot and queue state in a JSON file across restarts.
// What happens to a comment: the HTTP API (api.cpp) reads it and calls handleEvent; routing
// (routing.h) decides from the slot table and the queue; the executor (executor.cpp) carries
// the decision out through the SlotMessenger, saves, and acknowledges through a
// ForgejoCommenter.
// Faults: every change to the table and the queue is a journal record (storage.h), staged
// under `mu_` in the order applied and durable before it is acted on or answered: a routing
// or drain reserves its slot, commits the handout's record and probes and posts without the
// lock, then records the outcome. A request whose record could not be written is answered 503
// and the write is retried on its own. Slots that fail are set aside for a growing time; a
// handout whose delivery is unconfirmed is sent again to the same slot until it answers.
// Locks: `mu_` guards the slot table and the queue and is never held across a slot call or
// a file write; `handoutEnded_` (with `mu_`) wakes those waiting for a handout's outcome.
// The read-only views (/slots, /queue) read a snapshot published under `mu_` and guarded by
// `viewMu_`, so they never wait. Saves are group-committed under `saveMu_`, which is never
// held while `mu_` is taken.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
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
#include "dispatcher/delivery_ids.h"
#include "dispatcher/routing.h"
#include "dispatcher/slot_messenger.h"
#include "dispatcher/state.h"
#include "dispatcher/storage.h"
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
  const std::string& text(const std::vector<SlotState>& slots, const std::vector<QueuedWork>& queue,
                          uint64_t journalSeq = 0);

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

// Whether Forgejo takes the dispatcher's own token. A 401 to a permission check or a comment
// starts an outage (logged once with what to do, counted); the next answer that is not a 401
// ends it. Published as kolta_dispatcher_forgejo_auth_ok and ..._auth_failures_total.
class ForgejoAuthWatch {
 public:
  explicit ForgejoAuthWatch(Metrics& metrics);
  // Notes the HTTP status Forgejo answered a request made with the dispatcher's token.
  void answered(int status);
  bool ok() const;

 private:
  Metrics& metrics_;
  mutable std::mutex mu_;
  bool refused_ = false;
};

// Posts comments through the Forgejo REST API.
class HttpCommenter : public ForgejoCommenter {
 public:
  // Each comment's time is observed in metrics when given (which must outlive the commenter);
  // answers are noted in auth when given (the dispatcher's own token).
  explicit HttpCommenter(ForgejoAccess access, Metrics* metrics = nullptr, ForgejoAuthWatch* auth = nullptr)
      : access_(std::move(access)), metrics_(metrics), auth_(auth) {}
  Error postComment(const std::string& repo, int64_t issue, const std::string& body) override;

 private:
  ForgejoAccess access_;
  Metrics* metrics_;
  ForgejoAuthWatch* auth_;
};

// Whether a Forgejo user may command the dispatcher on a repository: write, admin or owner
// permission, asked of Forgejo's collaborator permission endpoint and cached for a while.
// An answer is waited for at most `budget`; a check still running goes on in the background
// and caches its answer for the sender's next try.
class PermissionCheck {
 public:
  PermissionCheck(ForgejoAccess forgejo, Metrics& metrics,
                  std::chrono::milliseconds budget = std::chrono::milliseconds(2000), ForgejoAuthWatch* auth = nullptr);

  enum class Answer {
    kAllowed,
    kRefused,    // Forgejo says the user may not (or the name cannot be asked about)
    kUnchecked,  // Forgejo could not be asked: refused, 5xx, no answer in time, our token refused
  };
  // The answer, and in `reason` why when not allowed.
  Answer check(const std::string& repo, const std::string& user, std::string& reason);

 private:
  struct Entry {
    bool ok = false;
    std::string reason;
    std::chrono::steady_clock::time_point expires;
  };
  // A check in progress; the callers for the same user and repository wait on one.
  struct Flight {
    bool done = false;
    bool answered = false;  // Forgejo gave an answer (cached) rather than failing
    Entry entry;
  };
  // What the checks share with the background requests, which may outlive the dispatcher.
  struct Shared {
    std::mutex mu;  // guards everything here; never held across the request
    std::condition_variable landed;
    std::map<std::string, Entry> cache;
    std::map<std::string, std::shared_ptr<Flight>> flights;
    bool outage = false;             // the last check could not ask Forgejo (logged once)
    std::vector<double> unobserved;  // the seconds requests took, for the next check's metrics
    std::vector<int> unnoted;        // the statuses Forgejo answered, for the next check's auth watch
  };
  static void ask(const ForgejoAccess& forgejo, const std::shared_ptr<Shared>& shared, const std::string& key,
                  const std::string& repo, const std::string& user, const std::shared_ptr<Flight>& flight,
                  std::chrono::seconds ttl);
  Answer refuse(const char* label, std::string text, std::string& reason);

  const ForgejoAccess forgejo_;  // no base URL: nobody is allowed
  const std::chrono::seconds ttl_{300};
  const std::chrono::milliseconds budget_;
  Metrics& metrics_;
  ForgejoAuthWatch* auth_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

// What the read-only views show: a copy of the table and the queue as the last change left them.
struct DispatcherView {
  std::vector<SlotState> slots;  // in name order
  std::vector<QueuedWork> queue;
  uint64_t journalCovered = 0;  // the journal records whose outcome this view holds
};

// The dispatch message handing `intent` for the event to a slot (its token, when it has one).
// `handout` names this handout, the same on every re-send of it.
std::string dispatchMessage(const std::string& selfUrl, const std::string& matrixBotToken, const SlotConfig& slot,
                            const std::string& intent, const WakeupEvent& evt, const std::string& handout = "");
// The handout id of work handed to a slot at `at`: unique per handout, and the same when it
// is sent again after a restart.
std::string handoutId(const std::string& slot, const Time& at);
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
  std::function<SteadyTime()> clock;            // unset: the steady clock (tests move time on)
  StorageFaultHook storageFaults;               // tests fail or hold the storage's calls
  // How long an event waits for Forgejo's answer about its commenter before it is answered 503.
  std::chrono::milliseconds permissionBudget{2000};
};

class Dispatcher : public std::enable_shared_from_this<Dispatcher> {
 public:
  explicit Dispatcher(DispatcherOptions options);
  ~Dispatcher();

  // Restores the state file's slots and queue and the journal's later changes; once, before
  // anything else runs. An error (a file that cannot be read) stops the start.
  Error load();

  // An event from the relay or the chat loop: decided, carried out, saved, acknowledged.
  // False when nothing was done for it and its sender should try again (its change could not
  // be saved, or the commenter's permission could not be checked); `why` gets the answer.
  bool handleEvent(const WakeupEvent& evt, std::string* why = nullptr);
  // An agent's report about its slot. A freed slot starts a queue drain.
  // The operator's reports are answered kBeingHandedOut while the slot is being posted to;
  // an agent's wait for the outcome.
  // The operator's cordon, uncordon or free of a slot already so changes and records nothing.
  enum class ReportResult {
    kDone,
    kUnknownSlot,
    kBeingHandedOut,
    kNotSaved,
    kAlreadyCordoned,
    kNotCordoned,
    kAlreadyFree
  };
  ReportResult handleSlotReport(const SlotReport& report);
  // The operator removes the queued item for repo#issue; its commenter is told.
  enum class CancelResult { kDone, kNotQueued, kBeingHandedOut, kNotSaved };
  CancelResult cancelQueued(const std::string& repo, int64_t issue);
  // Hands the oldest queued item to a free slot; true when one went out.
  bool drain();
  // Posts a message to every slot; the numbers sent and failed.
  struct BroadcastResult {
    int sent = 0;
    std::vector<std::string> failedSlots;  // the slots it could not reach, in table order
  };
  BroadcastResult broadcast(const std::string& body);

  // The latest published view; never waits for a routing in progress.
  std::shared_ptr<const DispatcherView> view() const;
  // The server name of the dispatcher's own homeserver, once its Matrix loop knows it.
  void setOwnMatrixServer(const std::string& server);
  // For the operator: the counters of /metrics and the last routing decisions (/decisions).
  Metrics& metrics() { return metrics_; }
  const DecisionLog& decisions() const { return decisions_; }
  // The repository it serves and Forgejo's base address, as configured.
  const std::string& repo() const { return options_.repo; }
  const std::string& forgejoUrl() const { return options_.forgejo.baseUrl; }
  // True while the state file cannot be written (saves are retried every 2 s).
  bool stateWritesFailing() const { return writesFailing_; }

  // Background tasks (queue drains). waitBackground waits up to `timeout` for those running
  // to end and joins them, so that none is still winding down when the process exits.
  void startDrain();
  bool waitBackground(std::chrono::milliseconds timeout);

 private:
  friend class DispatcherTest;  // the executor's tests set the table up directly

  // handleEvent for an event not taken before.
  bool routeEvent(const WakeupEvent& evt, std::string* why);
  // The routing of one piece of work (its event received at `received`) and of a stop
  // (executor.cpp); false when not saved.
  bool dispatchIssue(const std::string& intent, const WakeupEvent& evt, SteadyTime received);
  bool stopSlotForIssue(const WakeupEvent& evt);
  // Holds a follow-up for its busy slot that does not answer, saves, and tells the
  // commenter. Called with `lock` held; returns with it released.
  bool holdForSlot(std::unique_lock<std::mutex>& lock, const std::string& slotName, const QueuedWork& work);
  // Delivers held follow-ups to the slots that may answer again.
  void deliverHeld();
  // Sends unconfirmed handouts again to their slots once their back-off is over.
  void resendUnconfirmed();
  // Stage the journal record of a change just made to the table or the queue; with `mu_` held.
  uint64_t recordSlotLocked(const std::string& name);
  void recordQueuedLocked(const QueuedWork& work);
  void recordDequeuedLocked(const WakeupEvent& evt);
  // Reserves the slot for the handout (under `mu_`), records it in the journal when it hands
  // out work, and probes (when `probe`) and posts without the lock. Returns with `lock` held
  // and the outcome decided; the reservation is still to be ended with endHandout.
  struct PostResult {
    Delivery delivery = Delivery::kDelivered;
    bool probeFailed = false;
    bool notRecorded = false;  // the journal could not be written: nothing was posted
    Time at;                   // the handout's time (its id and the work's assigned_at)
    std::string error;
  };
  PostResult handOut(std::unique_lock<std::mutex>& lock, const std::string& slotName, Handout handout, bool probe);
  SteadyTime now() const { return options_.clock ? options_.clock() : std::chrono::steady_clock::now(); }
  // Ends the slot's reservation after its outcome; with `mu_` held.
  void endHandout(SlotState& slot, const HandoutOutcome& outcome);
  // Ends the reservation of a slot nothing was posted to; with `mu_` held.
  void releaseHandout(SlotState& slot);
  // New work or a drained item taken by the slot (or sent with no answer): busy with it, the
  // item leaves the queue; with `mu_` held.
  void applyHandedOut(SlotState& slot, const QueuedWork& work, const PostResult& r, bool onItsPr);
  std::string dispatchMessageFor(const std::string& slotName, const QueuedWork& work, const Time& at) const;
  // The configured repository's spelling for any spelling of it; other names as they are.
  std::string oneSpelling(const std::string& repo) const;

  // Records a decision for /decisions and the metrics.
  void note(DecisionOutcome outcome, const WakeupEvent& evt, const std::string& slot, std::string reason);
  // A comment on the event's issue (none for chat work); a failure is logged and counted.
  void postComment(ForgejoCommenter& by, const WakeupEvent& evt, const std::string& body, const char* what);
  ForgejoCommenter& commenterFor(const std::string& slotName);
  // The acknowledgements that follow a decision once it is carried out and saved.
  void acknowledge(RouteDecision::Kind outcome, const std::string& slotName, const QueuedWork& work, size_t queueLen,
                   bool unconfirmed = false);
  // A change that could not be saved: logged and recorded; the request is answered 503.
  void notSaved(const WakeupEvent& evt, const std::string& what);
  void reportFollowUp(const std::string& slotName, const QueuedWork& work);
  void reportQueueUpdate(const QueuedWork& work);

  // Publishes the table and queue as they are now; called with `mu_` held after a change.
  void publishLocked();
  RoutingScope scope() const;
  // Returns once a save covering every change made before the call has been written or has
  // failed; callers arriving while one is written share the next. True when a write that
  // covers the call's changes succeeded.
  bool save(bool retry = false);
  // Writes the latest published view: every change is published before its save is asked for.
  bool writeState(bool retry);
  // Retries failed saves every 2 s until one succeeds; started at the first failure.
  void retrySaves();

  const DispatcherOptions options_;
  Metrics metrics_;
  DecisionLog decisions_{metrics_};
  ForgejoAuthWatch forgejoAuth_{metrics_};
  PermissionCheck permissions_;
  std::shared_ptr<ForgejoCommenter> commenter_;
  std::map<std::string, std::shared_ptr<ForgejoCommenter>> slotCommenters_;
  std::shared_ptr<SlotMessenger> messenger_;

  std::mutex mu_;  // guards slots_ and queue_, and the order of staged records
  std::condition_variable handoutEnded_;
  SlotTable slots_;
  WorkQueue queue_;
  Storage storage_;
  DeliveryIds ids_;

  mutable std::mutex viewMu_;  // guards view_ and ownMatrixServer_
  std::shared_ptr<const DispatcherView> view_ = std::make_shared<DispatcherView>();
  std::string ownMatrixServer_;

  std::mutex saveMu_;  // guards the group-commit counters below
  std::condition_variable saveCv_;
  uint64_t saveRequested_ = 0;
  uint64_t saveWritten_ = 0;
  bool saveWriting_ = false;
  uint64_t saveOkThrough_ = 0;   // the last request a successful write covered
  StateFileWriter stateWriter_;  // used only by the one caller writing (saveWriting_)
  std::atomic<bool> writesFailing_{false};
  int failedWrites_ = 0;  // in a row; used only by the one caller writing

  std::mutex retryMu_;  // guards retryStop_ and the retry thread's start
  std::condition_variable retryCv_;
  bool retryStop_ = false;
  std::thread retrier_;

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
