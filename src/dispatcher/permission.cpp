// Who may command the dispatcher: a /claude comment counts only from a user with write,
// admin or owner permission on the repository. Answers are cached so that a burst of
// comments costs one request per user and repository.
#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "dispatcher/dispatcher.h"
#include "forgejo/forgejo_http.h"

namespace kolta {

namespace {
// Failed checks in a row before the dispatcher warns that Forgejo is unreachable.
constexpr int kUnreachableWarnAfter = 3;
}  // namespace

bool PermissionCheck::refuse(const char* label, std::string text, std::string& reason) {
  metrics_.add("kolta_dispatcher_permission_refusals_total", {{"reason", label}});
  reason = std::move(text);
  return false;
}

void PermissionCheck::noteReachable(bool answered) {
  int before = 0;
  int inARow = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    before = unreachableInARow_;
    inARow = unreachableInARow_ = answered ? 0 : unreachableInARow_ + 1;
  }
  if (answered && before >= kUnreachableWarnAfter) {
    logf("dispatcher: Forgejo answers permission checks again after %d failed in a row", before);
  } else if (inARow == kUnreachableWarnAfter) {
    logf(
        "dispatcher: warning: Forgejo unreachable: %d permission checks in a row failed; /claude commands are "
        "refused until it answers",
        inARow);
  }
}

bool PermissionCheck::allowed(const std::string& repo, const std::string& user, std::string& reason) {
  if (user.empty()) return refuse("no_author", "no comment author", reason);
  if (Error err = checkRepo(repo)) return refuse("invalid_name", err.message(), reason);
  if (Error err = checkPathValue("user", user)) return refuse("invalid_name", err.message(), reason);
  if (forgejo_.baseUrl.empty() || !forgejo_.client)
    return refuse("no_forgejo", "no Forgejo API to check permissions with", reason);
  const std::string key = repo + "\n" + user;
  auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = cache_.find(key);
    if (it != cache_.end() && it->second.expires > now) {
      if (!it->second.ok) return refuse("below_write", it->second.reason, reason);
      reason = it->second.reason;
      return true;
    }
  }

  ForgejoClient api(forgejo_.baseUrl, forgejo_.token, *forgejo_.client);
  auto res = forgejoRequestTimes(metrics_, ForgejoRequestKind::kPermission).time([&] {
    return api.send({.path = {"repos", repoSegments(repo), "collaborators", seg(user, "user"), "permission"}});
  });
  // Without a usable answer (none, a server error, an unreadable one) nobody is known to have
  // write permission: the command is refused, and the outage counts toward the warning.
  // Refusals are not cached: a passing outage or a misconfigured token must not lock users out.
  const char* const kUnreachable = "Forgejo unreachable, command refused: permission check failed: ";
  if (!res.ok()) {
    noteReachable(false);
    return refuse("unreachable", kUnreachable + res.err.message(), reason);
  }
  if (Error err = below300(res.value.status, res.value.body)) {
    const bool serverError = res.value.status >= 500;
    noteReachable(!serverError);
    if (serverError) return refuse("unreachable", kUnreachable + err.message(), reason);
    return refuse("check_failed", "permission check failed: " + err.message(), reason);
  }
  std::string permission;
  auto parsed = parseJson(res.value.body);
  if (!parsed.ok() || !parsed.value.is_object() || readString(parsed.value, "permission", permission)) {
    noteReachable(false);
    return refuse("unreachable", std::string(kUnreachable) + "unreadable answer", reason);
  }
  noteReachable(true);
  Entry e;
  e.ok = permission == "write" || permission == "admin" || permission == "owner";
  e.reason = e.ok ? "" : "permission " + quote(permission) + " is below write";
  e.expires = now + ttl_;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = cache_.begin(); it != cache_.end();) {
      it = it->second.expires <= now ? cache_.erase(it) : std::next(it);
    }
    cache_[key] = e;
  }
  if (!e.ok) return refuse("below_write", e.reason, reason);
  reason = e.reason;
  return true;
}

}  // namespace kolta
