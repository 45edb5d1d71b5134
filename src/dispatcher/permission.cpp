// Who may command the dispatcher: a /claude comment counts only from a user with write,
// admin or owner permission on the repository. Answers are cached so that a burst of
// comments costs one request per user and repository; a Forgejo that cannot be asked leaves
// the command undecided (answered 503, so its sender tries again), never silently refused.
#include <system_error>
#include <thread>

#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "dispatcher/dispatcher.h"
#include "forgejo/forgejo_http.h"

namespace kolta {

namespace {

const char* answerLabel(PermissionCheck::Answer a) {
  switch (a) {
    case PermissionCheck::Answer::kAllowed:
      return "allowed";
    case PermissionCheck::Answer::kRefused:
      return "refused";
    case PermissionCheck::Answer::kUnchecked:
      return "unchecked";
  }
  return "unchecked";
}

}  // namespace

PermissionCheck::PermissionCheck(ForgejoAccess forgejo, Metrics& metrics, std::chrono::milliseconds budget,
                                 ForgejoAuthWatch* auth)
    : forgejo_(std::move(forgejo)), budget_(budget), metrics_(metrics), auth_(auth) {
  metrics_.counter("kolta_dispatcher_permission_checks_total",
                   "Commenters' permission checks, by result: allowed, refused or unchecked (Forgejo could not "
                   "be asked; answered 503).",
                   {"result"});
}

PermissionCheck::Answer PermissionCheck::refuse(const char* label, std::string text, std::string& reason) {
  metrics_.add("kolta_dispatcher_permission_refusals_total", {{"reason", label}});
  reason = std::move(text);
  return Answer::kRefused;
}

// Asks Forgejo and lands the answer in the shared state (cached when Forgejo answered).
void PermissionCheck::ask(const ForgejoAccess& forgejo, const std::shared_ptr<Shared>& shared, const std::string& key,
                          const std::string& repo, const std::string& user, const std::shared_ptr<Flight>& flight,
                          std::chrono::seconds ttl) {
  ForgejoClient api(forgejo.baseUrl, forgejo.token, *forgejo.client);
  const auto started = std::chrono::steady_clock::now();
  auto res = api.send({.path = {"repos", repoSegments(repo), "collaborators", seg(user, "user"), "permission"}});
  Entry e;
  bool answered = false;
  std::string failure;
  if (!res.ok()) {
    failure = res.err.message();
  } else if (res.value.status == 401 || res.value.status == 403 || res.value.status >= 500) {
    // Our own token refused on this route, or a server in trouble: nobody's permission is known.
    failure = below300(res.value.status, res.value.body).message();
  } else if (Error err = below300(res.value.status, res.value.body)) {
    answered = true;  // no such user or repository: Forgejo's answer is "no"
    e.reason = "permission check failed: " + err.message();
  } else {
    std::string permission;
    auto parsed = parseJson(res.value.body);
    if (!parsed.ok() || !parsed.value.is_object() || readString(parsed.value, "permission", permission)) {
      failure = "unreadable answer";
    } else {
      answered = true;
      e.ok = permission == "write" || permission == "admin" || permission == "owner";
      e.reason = e.ok ? "" : "permission " + quote(permission) + " is below write";
    }
  }
  const auto now = std::chrono::steady_clock::now();
  e.expires = now + ttl;
  bool logOutage = false;
  bool logBack = false;
  {
    std::lock_guard<std::mutex> lock(shared->mu);
    if (answered) {
      for (auto it = shared->cache.begin(); it != shared->cache.end();) {
        it = it->second.expires <= now ? shared->cache.erase(it) : std::next(it);
      }
      shared->cache[key] = e;
      logBack = shared->outage;
      shared->outage = false;
    } else {
      e.reason = "Forgejo cannot be asked whether " + user + " may write: " + failure;
      logOutage = !shared->outage;
      shared->outage = true;
    }
    // Logged before anyone waiting learns the answer: the line comes first in the log.
    if (logOutage) {
      logf("dispatcher: warning: %s: /claude commands are answered 503 until it answers", outside(e.reason).c_str());
    } else if (logBack) {
      logf("dispatcher: Forgejo answers permission checks again");
    }
    shared->unobserved.push_back(std::chrono::duration<double>(now - started).count());
    if (res.ok()) shared->unnoted.push_back(res.value.status);
    flight->done = true;
    flight->answered = answered;
    flight->entry = e;
    shared->flights.erase(key);
  }
  shared->landed.notify_all();
}

PermissionCheck::Answer PermissionCheck::check(const std::string& repo, const std::string& user, std::string& reason) {
  if (user.empty()) return refuse("no_author", "no comment author", reason);
  if (Error err = checkRepo(repo)) return refuse("invalid_name", err.message(), reason);
  if (Error err = checkPathValue("user", user)) return refuse("invalid_name", err.message(), reason);
  if (forgejo_.baseUrl.empty() || !forgejo_.client)
    return refuse("no_forgejo", "no Forgejo API to check permissions with", reason);
  const std::string key = repo + "\n" + user;
  std::shared_ptr<Flight> flight;
  bool start = false;
  {
    std::lock_guard<std::mutex> lock(shared_->mu);
    auto it = shared_->cache.find(key);
    if (it != shared_->cache.end() && it->second.expires > std::chrono::steady_clock::now()) {
      flight = std::make_shared<Flight>(Flight{true, true, it->second});
    } else if (auto f = shared_->flights.find(key); f != shared_->flights.end()) {
      flight = f->second;  // one request per user at a time: this caller waits on it
    } else {
      flight = shared_->flights[key] = std::make_shared<Flight>();
      start = true;
    }
  }
  if (start) {
    // The request outlives a caller that stops waiting (and the dispatcher itself): it owns
    // copies of what it needs, and leaves its time for the next check to observe.
    auto run = [forgejo = forgejo_, shared = shared_, key, repo, user, flight, ttl = ttl_] {
      ask(forgejo, shared, key, repo, user, flight, ttl);
    };
    try {
      std::thread(run).detach();
    } catch (const std::system_error&) {
      run();  // no thread to spare: asked while the caller waits
    }
  }
  Answer answer = Answer::kUnchecked;
  std::vector<double> took;
  std::vector<int> statuses;
  {
    std::unique_lock<std::mutex> lock(shared_->mu);
    if (shared_->landed.wait_for(lock, budget_, [&] { return flight->done; })) {
      reason = flight->entry.reason;
      if (flight->answered) answer = flight->entry.ok ? Answer::kAllowed : Answer::kRefused;
    } else {
      reason = "Forgejo did not answer the permission check of " + user + " in time: it goes on meanwhile";
    }
    took.swap(shared_->unobserved);
    statuses.swap(shared_->unnoted);
  }
  if (auth_) {
    for (int status : statuses) auth_->answered(status);
  }
  for (double seconds : took) forgejoRequestTimes(metrics_, ForgejoRequestKind::kPermission).observe(seconds);
  metrics_.add("kolta_dispatcher_permission_checks_total", {{"result", answerLabel(answer)}});
  if (answer == Answer::kRefused) {
    metrics_.add("kolta_dispatcher_permission_refusals_total",
                 {{"reason", reason.rfind("permission check failed", 0) == 0 ? "check_failed" : "below_write"}});
  }
  return answer;
}

}  // namespace kolta
