// Per-slot Forgejo bot accounts: the slot-to-user-name rule shared with the Matrix accounts,
// the administrator client that creates accounts, resets passwords, mints tokens and grants
// repository access, and the printed forms of the results.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "forgejo/forgejo_http.h"

namespace kolta {

// "claude-<operator>-<N>" for a slot ending in "-<digits>", "claude-<operator>-<slot>" for
// any other slot, "<slot>-bot" without an operator.
std::string slotUsername(const std::string& operatorName, const std::string& slot);

// One --repo value split at its first "/": owner and name (the name keeps further "/").
struct RepoGrant {
  std::string owner;
  std::string name;
};
// Splits every value in order; fails on the first that has no "/" or would make an empty,
// "." or ".." path segment.
Result<std::vector<RepoGrant>> parseRepoGrants(const std::vector<std::string>& values);

struct ProvisionResult {
  std::string slot;
  std::string username;
  std::string token;
  bool created = false;
};

// Talks to https://<host>/api/v1 (trailing "/" of the host dropped) as the administrator
// (token header), or as a bot user (basic authentication) for token creation, with 15-second
// requests that all carry Content-Type and Accept "application/json". Statuses are judged
// by the operations.
class ForgejoAdminClient {
 public:
  ForgejoAdminClient(const std::string& host, std::string adminToken);

  // GET users/<name>: 200 the account exists, 404 it does not.
  Result<bool> userExists(const std::string& username) const;
  Error createUser(const std::string& username, const std::string& email) const;
  Error setPassword(const std::string& username, const std::string& password) const;
  Result<std::string> generateToken(const std::string& username, const std::string& password) const;
  Error addCollaborator(const std::string& owner, const std::string& repo, const std::string& username) const;

  const std::string& baseUrl() const { return api_.base(); }

 private:
  ForgejoClient api_;
};

struct ForgejoProvisionPlan {
  std::vector<std::string> slots;
  std::string operatorName;
  std::string emailDomain;
  std::vector<RepoGrant> grants;
  bool save = false;
};

// Provisions the slots one after another; the first failure ends the run. `warn` receives
// the text of a non-fatal warning (a credentials save that failed).
Result<std::vector<ProvisionResult>> provisionForgejoSlots(const ForgejoAdminClient& client,
                                                           const ForgejoProvisionPlan& plan,
                                                           const std::function<void(const std::string&)>& warn);

// The results as printed for --format: "json", "shell", anything else a table.
std::string formatForgejoResults(const std::vector<ProvisionResult>& results, const std::string& format);

}  // namespace kolta
