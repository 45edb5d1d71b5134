// Pull mirrors on Forgejo: one migration request that makes Forgejo clone an outside Git URL
// and keep it in step at an interval, so code search can index the copy.
#pragma once

#include <string>

#include "base/error.h"

namespace kolta {

struct MigrateRepoRequest {
  std::string cloneAddr;       // "clone_addr"
  std::string repoName;        // "repo_name"
  std::string repoOwner;       // "repo_owner"
  bool mirror = true;          // "mirror"
  std::string mirrorInterval;  // "mirror_interval"
  bool isPrivate = false;      // "private"
};

struct MigrateRepoResponse {
  std::string fullName;  // "full_name"
  std::string htmlUrl;   // "html_url"
};

// The request body: every key, in field order.
std::string migrateRequestJson(const MigrateRepoRequest& req);

// The repository name a URL suggests: without a final ".git", the last "/"-separated piece.
std::string inferRepoName(const std::string& remoteUrl);

// POST <base>/api/v1/repos/migrate with a 30-second time-out. 409 means the repository
// already exists.
Result<MigrateRepoResponse> forgejoMirrorRepo(const std::string& baseUrl, const std::string& token,
                                              const MigrateRepoRequest& req);

}  // namespace kolta
