/*
 * Works out which issue a command means and reads it, lists its comments or posts a new one
 * through the Forgejo API. resolveIssueTarget yields the repository and number; the request
 * functions turn these into a path with issuePath, send it through a client made for that one call
 * and decode the reply. No state is kept between calls. Request errors are passed on as they are,
 * while decoding errors are marked "parsing response".
 */
#include "forgejo/issues.h"

#include <cinttypes>

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "config/defaults.h"
#include "forgejo/forgejo_http.h"
#include "forgejo/git_remote.h"

namespace kolta {

// Zero and negative numbers give nullopt, just like text that parseInt does not accept.
std::optional<int64_t> parsePositive(const std::string& s) {
  auto n = parseInt(s);
  if (!n || *n <= 0) return std::nullopt;
  return n;
}

// Needs at least one argument. A repository given as the first of two arguments beats repoFlag,
// which beats the git remote, then the configured one: {"team/app", "42"} gives team/app and 42
// whatever the flag says.
Result<IssueTarget> resolveIssueTarget(const std::vector<std::string>& args, const std::string& repoFlag) {
  IssueTarget t;
  t.repo = repoFlag;
  std::string issueArg = args.back();
  if (args.size() == 2) t.repo = args[0];
  if (t.repo.empty()) {
    auto inferred = repoFromGitRemote();
    // Outside a checkout, the deployment's configured repository (never the compiled-in one).
    if (!inferred.ok() && configuredRepo().empty()) {
      return wrap("--repo not set and could not infer from git remote", inferred.err);
    }
    // The check above guarantees that configuredRepo() is not empty when inference failed.
    t.repo = inferred.ok() ? inferred.value : configuredRepo();
  }
  auto n = parsePositive(issueArg);
  if (!n) return errorf(strf("issue must be a positive integer, got %s", quote(issueArg).c_str()));
  t.number = *n;
  if (Error e = checkRepo(t.repo)) return e;
  return t;
}

// For team/app, 42 and {"comments"} the path is repos, team/app, issues, 42, comments; an empty
// rest addresses the issue itself.
ApiPath issuePath(const std::string& repo, int64_t number, const ApiPath& rest) {
  ApiPath path = {"repos", repoSegments(repo), "issues", number};
  path.insert(path.end(), rest.begin(), rest.end());
  return path;
}

namespace {

// The client of `comment` and `issue view`: https://<host>, no time-out.
ForgejoClient issueClient(const std::string& host, const std::string& token) {
  return ForgejoClient(forgejoBaseUrl(host), token, 0);
}

}  // namespace

Result<int64_t> postComment(const std::string& host, const std::string& repo, int64_t number, const std::string& body,
                            const std::string& token) {
  OrderedJson payload = {{"body", body}};
  auto reply = issueClient(host, token)
                   .fetch({.method = "POST",
                           .path = issuePath(repo, number, {"comments"}),
                           .body = jsonText(payload),
                           .keepCutBody = true});
  if (!reply.ok()) return reply.err;
  int64_t id = 0;
  // By now the server has accepted the comment, so an error here does not mean that nothing was
  // posted; repeating the call could post it twice.
  if (Error e = decodeCommentId(reply.value, id)) return wrap("parsing response", e);
  return id;
}

Result<IssueResponse> getIssue(const std::string& host, const std::string& repo, int64_t number,
                               const std::string& token) {
  auto reply = issueClient(host, token).fetch({.path = issuePath(repo, number), .keepCutBody = true});
  if (!reply.ok()) return reply.err;
  IssueResponse issue;
  if (Error e = decodeIssue(reply.value, issue)) return wrap("parsing response", e);
  return issue;
}

Result<std::vector<IssueComment>> getIssueComments(const std::string& host, const std::string& repo, int64_t number,
                                                   const std::string& token) {
  // One request: Forgejo lists every comment of an issue at once (the endpoint takes no `limit`).
  auto reply = issueClient(host, token).fetch({.path = issuePath(repo, number, {"comments"}), .keepCutBody = true});
  if (!reply.ok()) return reply.err;
  std::vector<IssueComment> comments;
  if (Error e = decodeComments(reply.value, comments)) return wrap("parsing response", e);
  return comments;
}

}  // namespace kolta
