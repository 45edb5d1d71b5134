// `kolta pr create|list|view|merge`: pull requests under the slot's own Forgejo identity
// (resolveForgejoToken consults the slot's credentials), with 15-second requests; create,
// list and view print text or, with --json, the records read.
#include <cinttypes>
#include <iostream>
#include <set>

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "cli/families.h"
#include "config/credentials.h"
#include "config/defaults.h"
#include "forgejo/body_input.h"
#include "forgejo/forgejo_api.h"
#include "forgejo/forgejo_http.h"
#include "forgejo/git_remote.h"
#include "forgejo/issues.h"
#include "forgejo/printers.h"
#include "net/url.h"

namespace kolta {
namespace {

// The group's flags, which every pr command reads.
struct PrGroupFlags {
  std::string host;
  std::string repo;
};

struct PrCreateFlags {
  std::string title, body, bodyFile, base, head;
  bool fromStdin = false;
  bool asJson = false;
};

// limit is the number of pull requests wanted in all, not a page size; runList rejects values
// below 1.
struct PrListFlags {
  std::string state;
  int limit = 20;
  bool asJson = false;
};

struct PrViewFlags {
  bool comments = false;
  bool asJson = false;
};

struct PrMergeFlags {
  std::string style;
};

// The pr commands' client: https://<host> without trailing "/", 15-second requests whose
// reply is used as far as it arrived.
ForgejoClient prClient(const PrGroupFlags& g, const std::string& token) {
  // Trailing slashes are stripped from the base URL, and the time-out is given in milliseconds.
  // Each call builds a new client, so runView with --comments uses two, each with its own
  // 15-second allowance.
  return ForgejoClient(trimRight(forgejoBaseUrl(g.host), "/"), token, 15000);
}

// The repository step shared by the four commands, with the path check.
Result<std::string> prRepo(const PrGroupFlags& g) {
  // The repository is picked in a fixed order: --repo, then the git remote, then the configured
  // repository. The remote is consulted only when --repo is empty.
  std::string repo = g.repo;
  if (repo.empty()) {
    auto inferred = repoFromGitRemote();
    // Outside a checkout, the deployment's configured repository (never the compiled-in one).
    if (!inferred.ok() && configuredRepo().empty()) {
      // The git error is the one reported, because it tells the user why inference failed; it is
      // raised only when there is no configured repository to fall back on.
      return wrap("--repo not set and could not infer from git remote", inferred.err);
    }
    repo = inferred.ok() ? inferred.value : configuredRepo();
  }
  // The check runs on the final value whatever its source, so an inferred or configured name
  // passes the same test as a typed one before pullsPath splits it into segments.
  if (Error e = checkRepo(repo)) return e;
  return repo;
}

// Turns the command-line argument into a number, so "12" gives 12, while "0", "-3" and "abc" end
// in the error with the argument quoted.
Result<int64_t> prNumber(const std::string& arg) {
  auto n = parsePositive(arg);
  if (!n) return errorf(strf("PR number must be a positive integer, got %s", quote(arg).c_str()));
  return *n;
}

// Appends rest to the common prefix: {7, "merge"} gives repos/<owner>/<name>/pulls/7/merge, and an
// empty rest addresses the collection used by create and list.
ApiPath pullsPath(const std::string& repo, const ApiPath& rest = {}) {
  ApiPath path = {"repos", repoSegments(repo), "pulls"};
  path.insert(path.end(), rest.begin(), rest.end());
  return path;
}

// Repository, token, head branch and body are all settled before the POST, so a failure in any of
// them creates nothing on the server.
Error runCreate(const PrGroupFlags& g, const PrCreateFlags& flags) {
  auto repo = prRepo(g);
  if (!repo.ok()) return repo.err;
  auto token = resolveForgejoToken(g.host);
  if (!token.ok()) return token.err;
  std::string head = flags.head;
  // The current branch is looked up only when --head is empty, so create works outside a checkout
  // if both --repo and --head are given.
  if (head.empty()) {
    auto branch = currentGitBranch();
    if (!branch.ok()) return wrap("--head not set and could not determine current branch", branch.err);
    head = branch.value;
  }
  std::string body = flags.body;
  // Precedence is --stdin, then --body-file, then --body. Giving several is not an error: the
  // lower ones are silently ignored, and stdin is read only when asked for, since reading it could
  // block on a terminal.
  if (flags.fromStdin) {
    auto in = readAllStdin();
    if (!in.ok()) return in.err;
    body = std::move(in.value);
  } else if (!flags.bodyFile.empty()) {
    auto file = readBodyFile(flags.bodyFile);
    if (!file.ok()) return file.err;
    body = std::move(file.value);
  }
  Json payload = {{"base", flags.base}, {"body", body}, {"head", head}, {"title", flags.title}};
  auto reply =
      prClient(g, token.value)
          .send({.method = "POST", .path = pullsPath(repo.value), .body = jsonText(payload), .keepCutBody = true});
  if (!reply.ok()) return reply.err;
  // Only 201 counts as success; even a 200 is reported as an error, with the server's reply
  // trimmed so that a trailing newline does not end up in the message.
  if (reply.value.status != 201) {
    return errorf(strf("create PR: HTTP %d: %s", reply.value.status, trimSpace(reply.value.body).c_str()));
  }
  PullRequest pr;
  // By this point the server has answered 201, so a decoding error here does not mean that the
  // pull request is absent. Running the command again could meet the one already created.
  if (Error e = decodePullRequest(reply.value.body, pr)) return wrap("parsing response", e);
  if (flags.asJson) {
    printJson(std::cout, toJson(pr));
    return Error();
  }
  std::cout << strf("#%" PRId64 " ", pr.number) << pr.title << "\n" << pr.htmlUrl << "\n";
  return Error();
}

Error runList(const PrGroupFlags& g, const PrListFlags& flags) {
  // Checked before any lookup or request; the cast to size_t below relies on it, as a negative
  // limit would turn into a huge count.
  if (flags.limit < 1) return errorf(strf("--limit must be a positive integer, got %d", flags.limit));
  auto repo = prRepo(g);
  if (!repo.ok()) return repo.err;
  auto token = resolveForgejoToken(g.host);
  if (!token.ok()) return token.err;
  // Forgejo caps a page (50 by default) whatever `limit` asks: the pages after the first
  // bring the rest. One that repeats a pull request (the list moved meanwhile) adds it once.
  const auto want = static_cast<size_t>(flags.limit);
  std::vector<PullRequest> prs;
  // Numbers seen on all pages so far, kept apart from prs because it also records entries that
  // were dropped for exceeding the limit.
  std::set<int64_t> listed;
  // readPages hands each page's body to the lambda, which collects into prs and reports back
  // whether to go on. With --limit 120 and pages of 50, the first two pages add 100 entries and
  // the third adds 20.
  auto read = prClient(g, token.value)
                  .readPages({.path = pullsPath(repo.value),
                              .query = {{"state", flags.state}, {"limit", std::to_string(flags.limit)}},
                              .keepCutBody = true},
                             0, [&](const std::string& body) -> Result<PageRead> {
                               std::vector<PullRequest> page;
                               if (Error e = decodePullRequests(body, page)) return wrap("parsing response", e);
                               bool fresh = false;  // a server that ignores `page` repeats itself
                               for (PullRequest& pr : page) {
                                 // insert reports false in second when the number was already
                                 // there, so a repeated pull request is skipped and does not count
                                 // as fresh.
                                 if (!listed.insert(pr.number).second) continue;
                                 fresh = true;
                                 // Entries beyond the limit are still marked as seen but not
                                 // stored, so prs never grows past want even when a page holds
                                 // more than is needed.
                                 if (prs.size() < want) prs.push_back(std::move(pr));
                               }
                               // items is the full page length, repeats included. Reading stops
                               // once the limit is reached or a page brought nothing new; an empty
                               // page also leaves fresh false and so stops it. Without the second
                               // condition, a server repeating its first page would never satisfy
                               // the limit.
                               return PageRead{.items = page.size(), .enough = prs.size() >= want || !fresh};
                             });
  if (!read.ok()) return read.err;
  // A shrunken list is a warning and not a failure: what was read is still printed. It goes to
  // stderr so that --json output on stdout stays parseable.
  if (read.value.shrank) {
    std::cerr << "warning: the list changed while it was read (a page came back empty before the count the server "
                 "gave): some pull requests may be missing\n";
  }
  if (flags.asJson) {
    printJson(std::cout, toJson(prs));
    return Error();
  }
  // Reached only in text mode; with --json an empty result goes through printJson instead of this
  // sentence.
  if (prs.empty()) {
    std::cout << "No pull requests found.\n";
    return Error();
  }
  printPullRequests(std::cout, prs);
  return Error();
}

// What view and merge start from, checked in this order: the number, the repository, the token.
struct PrTarget {
  int64_t number = 0;
  std::string repo;
  std::string token;
};

// A malformed number is rejected before git or the credentials are consulted, so the user sees the
// simplest mistake first.
Result<PrTarget> resolveTarget(const PrGroupFlags& g, const std::string& arg) {
  auto number = prNumber(arg);
  if (!number.ok()) return number.err;
  auto repo = prRepo(g);
  if (!repo.ok()) return repo.err;
  auto token = resolveForgejoToken(g.host);
  if (!token.ok()) return token.err;
  return PrTarget{number.value, repo.value, token.value};
}

// Comments are read through the issue path, not the pulls path: in Forgejo a pull request shares
// its number with an issue, and its conversation is stored there. Errors are prefixed to tell a
// failed request from an unreadable reply.
Result<std::vector<PullRequestComment>> fetchComments(const PrGroupFlags& g, const std::string& repo, int64_t number,
                                                      const std::string& token) {
  // One request: Forgejo lists every comment of an issue at once (the endpoint takes no `limit`).
  auto raw = prClient(g, token).fetch({.path = issuePath(repo, number, {"comments"}), .keepCutBody = true});
  if (!raw.ok()) return wrap("fetching comments", raw.err);
  std::vector<PullRequestComment> comments;
  if (Error e = decodeComments(raw.value, comments)) return wrap("parsing comments", e);
  return comments;
}

Error runView(const PrGroupFlags& g, const PrViewFlags& flags, const std::string& arg) {
  auto target = resolveTarget(g, arg);
  if (!target.ok()) return target.err;
  // These names refer into target, which must therefore outlive every use of them below.
  const auto& [number, repo, token] = target.value;
  auto reply = prClient(g, token).fetch({.path = pullsPath(repo, {number}), .keepCutBody = true});
  if (!reply.ok()) return reply.err;
  PullRequest pr;
  if (Error e = decodePullRequest(reply.value, pr)) return wrap("parsing response", e);
  if (flags.asJson) {
    // The comments are fetched before anything is written: a failure leaves no output.
    OrderedJson doc = toJson(pr);
    if (flags.comments) {
      auto comments = fetchComments(g, repo, number, token);
      if (!comments.ok()) return comments.err;
      doc["comments"] = toJson(comments.value);
    }
    printJson(std::cout, doc);
    return Error();
  }
  printPullRequest(std::cout, pr);
  // Pushes the pull request out before the second request, which may take up to 15 seconds. Unlike
  // the JSON branch, a failure to get the comments leaves this text already printed.
  std::cout.flush();
  if (!flags.comments) return Error();
  auto comments = fetchComments(g, repo, number, token);
  if (!comments.ok()) return comments.err;
  for (const PullRequestComment& c : comments.value) printComment(std::cout, c);
  return Error();
}

// Sends the merge request and judges it by status alone; the reply's body is used only to explain
// a failure.
Error runMerge(const PrGroupFlags& g, const PrMergeFlags& flags, const std::string& arg) {
  auto target = resolveTarget(g, arg);
  if (!target.ok()) return target.err;
  const auto& [number, repo, token] = target.value;
  Json payload = {{"Do", flags.style}};
  auto reply = prClient(g, token).send(
      {.method = "POST", .path = pullsPath(repo, {number, "merge"}), .body = jsonText(payload), .keepCutBody = true});
  if (!reply.ok()) return reply.err;
  // Both 200 and 204 count as merged, the latter being a success without a body.
  if (reply.value.status != 200 && reply.value.status != 204) {
    return errorf(
        strf("merge PR #%" PRId64 ": HTTP %d: %s", number, reply.value.status, trimSpace(reply.value.body).c_str()));
  }
  std::cout << strf("PR #%" PRId64 " merged.\n", number);
  return Error();
}

}  // namespace

// Registers the command tree. Flags are written through raw pointers into the structs, and the
// actions run after this function has returned, so each action captures its shared_ptr by value to
// keep the struct alive.
void attachPr(cli::Command& root) {
  auto* pr = root.add("pr", "Manage Forgejo pull requests (per-slot identity aware)");
  auto group = std::make_shared<PrGroupFlags>();
  // Both flags are declared once on the parent and fill the one group struct that all four actions
  // share.
  pr->persistentFlags().addString("host", &group->host, defaultForgejoHost(), "Forgejo hostname");
  pr->persistentFlags().addString(
      "repo", &group->repo, "",
      "repo in owner/name form (default: inferred from git remote, else the configured repo)");

  auto* create = pr->add("create", "Create a pull request");
  create->longHelp =
      "Create a pull request on Forgejo.\n"
      "\n"
      "Token is auto-discovered from the current slot's credentials.json, then FORGEJO_TOKEN,\n"
      "then the tea config — so per-slot identities work without extra flags.\n"
      "\n"
      "Examples:\n"
      "  kolta pr create --title \"Fix flaky test\" --body \"Closes #42\" --head fix/flaky-test\n"
      "  kolta pr create --title \"Fix flaky test\" --head fix/flaky-test --stdin < pr-body.md";
  auto cf = std::make_shared<PrCreateFlags>();
  create->flags().addString("title", &cf->title, "", "PR title (required)");
  create->flags().addString("body", &cf->body, "", "PR body text");
  create->flags().addString("body-file", &cf->bodyFile, "", "read PR body from file");
  create->flags().addBool("stdin", &cf->fromStdin, false, "read PR body from stdin");
  create->flags().addString("base", &cf->base, "main", "base branch");
  create->flags().addString("head", &cf->head, "", "head branch (default: current branch)");
  create->flags().markFilePath("body-file");
  create->flags().addBool("json", &cf->asJson, false, "print the created pull request as JSON");
  create->markRequired("title");
  create->action = [group, cf](cli::Command&, const std::vector<std::string>&) { return runCreate(*group, *cf); };

  auto* list = pr->add("list", "List pull requests");
  list->aliases = {"ls"};
  auto lf = std::make_shared<PrListFlags>();
  list->flags().addString("state", &lf->state, "open", "filter by state: open, closed, all");
  list->flags().setChoices("state", {"open", "closed", "all"});
  list->flags().addInt("limit", &lf->limit, 20, "maximum number of pull requests to list");
  list->flags().addBool("json", &lf->asJson, false, "print the pull requests as a JSON list");
  list->action = [group, lf](cli::Command&, const std::vector<std::string>&) { return runList(*group, *lf); };

  auto* view = pr->add("view <number>", "View a pull request");
  // The action reads args[0] without checking, relying on this rule to guarantee exactly one
  // argument; merge does the same.
  view->args = cli::ArgRule::exactly(1);
  auto vf = std::make_shared<PrViewFlags>();
  view->flags().addBool("comments", &vf->comments, false, "also print comments");
  view->flags().addBool("json", &vf->asJson, false,
                        "print the pull request as JSON (with --comments, under \"comments\")");
  view->action = [group, vf](cli::Command&, const std::vector<std::string>& args) {
    return runView(*group, *vf, args[0]);
  };

  auto* merge = pr->add("merge <number>", "Merge a pull request");
  merge->args = cli::ArgRule::exactly(1);
  auto mf = std::make_shared<PrMergeFlags>();
  merge->flags().addString("style", &mf->style, "squash", "merge style: merge, squash, rebase");
  // The chosen word is sent unchanged as the "Do" value in runMerge, so these choices must be
  // spelled as the server expects them.
  merge->flags().setChoices("style", {"merge", "squash", "rebase"});
  merge->action = [group, mf](cli::Command&, const std::vector<std::string>& args) {
    return runMerge(*group, *mf, args[0]);
  };
}

}  // namespace kolta
