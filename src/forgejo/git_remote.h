// What the Forgejo commands learn from the git working copy they run in: the repository
// (owner/name) behind the "origin" remote, and the current branch.
#pragma once

#include <string>

#include "base/error.h"

namespace kolta {

// owner/name from the output of `git remote get-url origin`.
Result<std::string> repoFromGitRemote();

// The repository named by a remote URL (https, ssh:// or scp-like user@host:owner/name),
// with white space and one ".git" suffix removed; "cannot parse repo from remote URL %q".
Result<std::string> repoFromRemoteUrl(const std::string& remoteUrl);

// `git branch --show-current`, trimmed (empty on a detached HEAD).
Result<std::string> currentGitBranch();

}  // namespace kolta
