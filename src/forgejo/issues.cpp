#include "forgejo/issues.h"

#include <cinttypes>

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "forgejo/forgejo_http.h"
#include "forgejo/git_remote.h"
#include "net/http_client.h"
#include "forgejo/forgejo_api.h"

namespace kolta {

std::optional<int64_t> parsePositive(const std::string& s) {
  auto n = parseInt(s);
  if (!n || *n <= 0) return std::nullopt;
  return n;
}

Result<issueTarget> resolveIssueTarget(const std::vector<std::string>& args, const std::string& repoFlag) {
  issueTarget t;
  t.repo = repoFlag;
  std::string issueArg = args.back();
  if (args.size() == 2) t.repo = args[0];
  if (t.repo.empty()) {
    auto inferred = repoFromGitRemote();
    if (!inferred.ok()) return wrap("--repo not set and could not infer from git remote", inferred.err);
    t.repo = inferred.value;
  }
  auto n = parsePositive(issueArg);
  if (!n) return errorf(strf("issue must be a positive integer, got %s", quote(issueArg).c_str()));
  t.number = *n;
  if (Error e = checkRepo(t.repo)) return e;
  return t;
}

std::string issuePath(const std::string& repo, int64_t number, const std::string& rest) {
  return apiPath({seg("repos"), repoSegments(repo), seg("issues"), seg(strf("%" PRId64, number))}) + rest;
}

namespace {

// Reads a reply: the body on a status below 300, else the Forgejo status error.
Result<std::string> okBody(const Result<net::Response>& resp) {
  if (!resp.ok()) return resp.err;
  if (resp.value.status >= 300) return forgejoStatusError(resp.value.status, resp.value.body);
  return resp.value.body;
}

Result<std::string> getJSON(const std::string& url, const std::string& token) {
  net::HttpClient client;
  net::Request req;
  req.method = "GET";
  req.url = url;
  req.headers = {{"Authorization", "token " + token}, {"Accept", "application/json"}};
  req.keepCutBody = true;
  return okBody(client.send(req));
}

}  // namespace

Result<int64_t> postComment(const std::string& host, const std::string& repo, int64_t number,
                            const std::string& body, const std::string& token) {
  ordered_json payload = {{"body", body}};
  auto req = newPostRequest(forgejoURLFromHost(host, issuePath(repo, number, "/comments")), token,
                            jsonText(payload));
  if (!req.ok()) return req.err;
  req.value.keepCutBody = true;
  net::HttpClient client;
  auto reply = okBody(client.send(req.value));
  if (!reply.ok()) return reply.err;
  int64_t id = 0;
  if (Error e = decodeCommentID(reply.value, id)) return wrap("parsing response", e);
  return id;
}

Result<issueResponse> getIssue(const std::string& host, const std::string& repo, int64_t number,
                               const std::string& token) {
  auto reply = getJSON(forgejoURLFromHost(host, issuePath(repo, number)), token);
  if (!reply.ok()) return reply.err;
  issueResponse issue;
  if (Error e = decodeIssue(reply.value, issue)) return wrap("parsing response", e);
  return issue;
}

Result<std::vector<issueComment>> getIssueComments(const std::string& host, const std::string& repo,
                                                   int64_t number, const std::string& token) {
  auto reply = getJSON(forgejoURLFromHost(host, issuePath(repo, number, "/comments?limit=50")), token);
  if (!reply.ok()) return reply.err;
  std::vector<issueComment> comments;
  if (Error e = decodeComments(reply.value, comments)) return wrap("parsing response", e);
  return comments;
}

}  // namespace kolta
