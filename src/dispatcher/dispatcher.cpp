#include "dispatcher/dispatcher.h"

#include <thread>

#include "base/format.h"
#include "base/log.h"

namespace kolta {

std::shared_ptr<Dispatcher> NewDispatcher(const std::string& repo, const std::string& selfURL,
                                          const std::string& relayURL, const std::string& matrixBotToken,
                                          const std::vector<SlotConfig>& slots,
                                          std::shared_ptr<ForgejoCommenter> commenter,
                                          const std::string& stateFile) {
  auto d = std::make_shared<Dispatcher>();
  d->repo = repo;
  d->selfURL = selfURL;
  d->relayURL = relayURL;
  d->matrixBotToken = matrixBotToken;
  d->commenter = commenter;
  d->stateFile = stateFile;
  d->permissions.metrics = &d->metrics;
  auto* http = dynamic_cast<HTTPCommenter*>(commenter.get());
  if (http != nullptr) {
    // Permission checks ask Forgejo under the dispatcher's own identity.
    d->permissions.baseURL = http->BaseURL;
    d->permissions.token = http->Token;
    d->permissions.client = http->Client;
  }
  for (const SlotConfig& cfg : slots) {
    slotState s;
    s.Config = cfg;
    d->slots[cfg.Name] = s;  // a repeated name keeps the later entry
    if (!cfg.Token.empty() && http != nullptr) {
      d->slotCommenters[cfg.Name] = std::make_shared<HTTPCommenter>(http->BaseURL, cfg.Token, http->Client);
    } else {
      d->slotCommenters.erase(cfg.Name);
    }
  }
  return d;
}

ForgejoCommenter& Dispatcher::commenterFor(const std::string& slotName) {
  auto it = slotCommenters.find(slotName);
  if (it != slotCommenters.end()) return *it->second;
  return *commenter;
}

Error Dispatcher::verifySlotIdentity(const slotState& slot) {
  auto res = client.get(slot.Config.URL + "/healthz");
  if (!res.ok()) return wrapWith("healthz unreachable: " + res.err.message(), res.err);
  if (res.value.status != 200) return errorf(strf("healthz returned %d", res.value.status));
  auto parsed = parseJson(res.value.body);
  if (!parsed.ok() || !parsed.value.is_object()) return Error();
  std::string name;
  if (readString(parsed.value, "slot", name) || name.empty()) return Error();
  if (name != slot.Config.Name) {
    return errorf("identity mismatch: expected " + quote(slot.Config.Name) + ", got " + quote(name));
  }
  return Error();
}

void Dispatcher::startDrain() {
  std::lock_guard<std::mutex> lock(tasksMu_);
  reapLocked();
  ++tasksRunning_;
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto self = shared_from_this();
  std::thread t([self, done] {
    self->tryDrainQueue();
    std::lock_guard<std::mutex> lock(self->tasksMu_);
    --self->tasksRunning_;
    *done = true;
    self->tasksCv_.notify_all();
  });
  tasks_.push_back(task{std::move(t), done});
}

// Joins the tasks that have finished; never the calling thread itself.
void Dispatcher::reapLocked() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (*it->done && it->thread.get_id() != std::this_thread::get_id()) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

bool Dispatcher::waitBackground(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(tasksMu_);
  bool idle = tasksCv_.wait_for(lock, timeout, [this] { return tasksRunning_ == 0; });
  reapLocked();
  return idle;
}

Dispatcher::~Dispatcher() {
  // The last owner may be a drain thread itself, or the owner gave up waiting.
  for (task& t : tasks_) {
    if (t.thread.joinable()) t.thread.detach();
  }
}

}  // namespace kolta
