// Pull mirrors on Forgejo: one migration request that makes Forgejo clone an outside Git URL
// and keep it in step at an interval, so code search can index the copy.
#pragma once

#include <string>

#include "base/error.h"

namespace kolta {

struct migrateRepoRequest {
  std::string CloneAddr;       // "clone_addr"
  std::string RepoName;        // "repo_name"
  std::string RepoOwner;       // "repo_owner"
  bool Mirror = true;          // "mirror"
  std::string MirrorInterval;  // "mirror_interval"
  bool Private = false;        // "private"
};

struct migrateRepoResponse {
  std::string FullName;  // "full_name"
  std::string HTMLURL;   // "html_url"
};

// The request body: every key, in field order.
std::string migrateRequestJSON(const migrateRepoRequest& req);

// The repository name a URL suggests: without a final ".git", the last "/"-separated piece.
std::string inferRepoName(const std::string& remoteURL);

// POST <base>/api/v1/repos/migrate with a 30-second time-out. 409 means the repository
// already exists.
Result<migrateRepoResponse> forgejoMirrorRepo(const std::string& baseURL, const std::string& token,
                                              const migrateRepoRequest& req);

}  // namespace kolta
