// Who may command the dispatcher: a /claude comment counts only from a user with write,
// admin or owner permission on the repository. Answers are cached so that a burst of
// comments costs one request per user and repository.
#include "base/format.h"
#include "base/strings.h"
#include "dispatcher/dispatcher.h"
#include "forgejo/forgejo_http.h"

namespace kolta {

bool permissionCheck::allowed(const std::string& repo, const std::string& user, std::string& reason) {
  if (user.empty()) {
    reason = "no comment author";
    return false;
  }
  if (Error err = checkRepo(repo)) {
    reason = err.message();
    return false;
  }
  if (Error err = checkPathValue("user", user)) {
    reason = err.message();
    return false;
  }
  if (baseURL.empty() || !client) {
    reason = "no Forgejo API to check permissions with";
    return false;
  }
  const std::string key = repo + "\n" + user;
  auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = cache_.find(key);
    if (it != cache_.end() && it->second.expires > now) {
      reason = it->second.reason;
      return it->second.ok;
    }
  }

  ForgejoClient api(baseURL, token, *client);
  api.headers.clear();  // the token alone
  auto res = api.fetch({.path = {"repos", repoSegments(repo), "collaborators", seg(user, "user"), "permission"}});
  if (!res.ok()) {
    // Not cached: a misconfigured token or a passing outage should not lock users out.
    reason = "permission check failed: " + res.err.message();
    return false;
  }
  std::string permission;
  auto parsed = parseJson(res.value);
  if (!parsed.ok() || !parsed.value.is_object() || readString(parsed.value, "permission", permission)) {
    reason = "permission check failed: unreadable answer";
    return false;
  }
  entry e;
  e.ok = permission == "write" || permission == "admin" || permission == "owner";
  e.reason = e.ok ? "" : "permission " + quote(permission) + " is below write";
  e.expires = now + ttl;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = cache_.begin(); it != cache_.end();) {
      it = it->second.expires <= now ? cache_.erase(it) : std::next(it);
    }
    cache_[key] = e;
  }
  reason = e.reason;
  return e.ok;
}

}  // namespace kolta
