#include "forgejo/git_remote.h"

#include <algorithm>

#include "base/format.h"
#include "base/strings.h"
#include "system/process.h"

namespace kolta {

Result<std::string> repoFromRemoteUrl(const std::string& remoteUrl) {
  std::string url = trimSpace(remoteUrl);
  if (endsWith(url, ".git")) url.resize(url.size() - 4);
  auto bad = [&]() -> Error { return errorf(strf("cannot parse repo from remote URL %s", quote(url).c_str())); };
  size_t lastSlash = url.rfind('/');
  if (lastSlash == std::string::npos) return bad();
  std::string before = url.substr(0, lastSlash);
  std::string repo;
  if (before.find(':') != std::string::npos && before.find('/') == std::string::npos) {
    // user@host:owner/name
    repo = url.substr(before.rfind(':') + 1);
  } else {
    std::vector<std::string> parts = split(url, "/");
    repo = parts[parts.size() - 2] + "/" + parts[parts.size() - 1];
  }
  if (std::count(repo.begin(), repo.end(), '/') != 1) return bad();
  return repo;
}

Result<std::string> repoFromGitRemote() {
  ProcessResult r = runProcess({"git", "remote", "get-url", "origin"}, OutputMode::kCapturedQuiet);
  // git answers with an exit status (128 outside a clone, 2 without an origin): either way the
  // repository has to be named. A git that does not run at all is said as such.
  if (r.err && startsWith(r.err.message(), "exit status ")) {
    return errorf("not in a git clone with an origin remote: pass --repo");
  }
  if (r.err) return wrap("git remote get-url origin", r.err);
  return repoFromRemoteUrl(r.output);
}

Result<std::string> currentGitBranch() {
  ProcessResult r = runProcess({"git", "branch", "--show-current"}, OutputMode::kCapturedQuiet);
  if (r.err) return r.err;
  return trimSpace(r.output);
}

}  // namespace kolta
