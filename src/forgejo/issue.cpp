// `kolta issue view`: prints an issue, and optionally its comments, as Markdown-ish text or
// as one JSON object (comments under "comments").
#include <iostream>

#include "cli/families.h"
#include "config/credentials.h"
#include "config/defaults.h"
#include "forgejo/issues.h"
#include "forgejo/printers.h"

namespace kolta {
namespace {

struct IssueViewFlags {
  std::string host;
  std::string repo;
  bool comments = false;
  bool asJson = false;
};

// The target is settled before the token is looked up, and both before the first request. JSON
// mode collects everything and then prints; text mode prints the issue first and the comments
// after it.
Error runIssueView(const IssueViewFlags& f, const std::vector<std::string>& args) {
  auto target = resolveIssueTarget(args, f.repo);
  if (!target.ok()) return target.err;
  auto token = resolveToken(f.host);
  if (!token.ok()) return token.err;
  auto issue = getIssue(f.host, target.value.repo, target.value.number, token.value);
  if (!issue.ok()) return issue.err;
  // A lambda so that the second request is made only with --comments, at the point where each
  // output mode wants it.
  auto fetchComments = [&] { return getIssueComments(f.host, target.value.repo, target.value.number, token.value); };
  if (f.asJson) {
    // The comments are fetched before anything is written: a failure leaves no output.
    OrderedJson doc = toJson(issue.value);
    if (f.comments) {
      auto comments = fetchComments();
      if (!comments.ok()) return wrap("fetching comments", comments.err);
      doc["comments"] = toJson(comments.value);
    }
    printJson(std::cout, doc);
    return Error();
  }
  printIssue(std::cout, issue.value);
  // Pushes the issue out before the comments are requested, so the reader has it during the wait.
  // If that request then fails, the issue stays printed and the command returns the error.
  std::cout.flush();
  if (!f.comments) return Error();
  auto comments = fetchComments();
  if (!comments.ok()) return wrap("fetching comments", comments.err);
  for (const IssueComment& c : comments.value) printComment(std::cout, c);
  std::cout.flush();
  return Error();
}

}  // namespace

void attachIssue(cli::Command& root) {
  // Shared with the action, which outlives this function; the flags below are bound to the
  // object's fields by pointer.
  auto flags = std::make_shared<IssueViewFlags>();
  auto* g = root.add("issue", "Manage Forgejo issues");
  auto* v = g->add("view [repo] <issue>", "View a Forgejo issue with its full body");
  v->longHelp =
      "Fetch and display a Forgejo issue including its body text.\n"
      "If repo is omitted it is inferred from the current git remote, else it is the\n"
      "configured repo (KOLTA_DEFAULT_REPO or a configuration file).\n"
      "\n"
      "Examples:\n"
      "  kolta issue view 42\n"
      "  kolta issue view owner/name 42\n"
      "  kolta issue view 42 --comments";
  // resolveIssueTarget takes the last argument without checking for an empty list, so the lower
  // bound of one must stay.
  v->args = cli::ArgRule::range(1, 2);
  v->flags().addString("host", &flags->host, defaultForgejoHost(), "Forgejo hostname");
  // The default has to be empty: that is what makes resolveIssueTarget try the git remote. A
  // configured repository put here would always win over the clone's own.
  v->flags().addString("repo", &flags->repo, "",
                       "repo in owner/name form (default: inferred from git remote, else the configured repo)");
  v->flags().addBool("comments", &flags->comments, false, "also print comments");
  v->flags().addBool("json", &flags->asJson, false, "print the issue as JSON (with --comments, under \"comments\")");
  v->action = [flags](cli::Command&, const std::vector<std::string>& args) { return runIssueView(*flags, args); };
}

}  // namespace kolta
