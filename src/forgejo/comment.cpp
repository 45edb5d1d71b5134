// `kolta comment`: posts a comment on an issue or pull request.
#include <iostream>

#include "base/format.h"
#include "cli/families.h"
#include "config/credentials.h"
#include "config/defaults.h"
#include "forgejo/body_input.h"
#include "forgejo/issues.h"

namespace kolta {
namespace {

struct CommentFlags {
  std::string host;
  std::string repo;
  std::string body;
  bool fromStdin = false;
};

// Settles the target, then the body, then the token, and posts last, so each failure returns
// before a comment exists.
Error runComment(const CommentFlags& f, const std::vector<std::string>& args) {
  // Done before standard input is read, so a bad target is reported without waiting for piped
  // text.
  auto target = resolveIssueTarget(args, f.repo);
  if (!target.ok()) return target.err;
  std::string body = f.body;
  if (f.fromStdin) {
    // Goes by the text and not by whether the flag was given: --stdin together with --body "" is
    // let through and reads standard input.
    if (!f.body.empty()) return errorf("--body and --stdin are mutually exclusive");
    auto in = readAllStdin();
    if (!in.ok()) return in.err;
    body = std::move(in.value);
  }
  // Placed after both sources so that empty piped input is refused like a missing --body. Only a
  // length of zero counts as empty here.
  if (body.empty()) return errorf("comment body is empty; use --body or --stdin");
  auto token = resolveToken(f.host);
  if (!token.ok()) return token.err;
  auto id = postComment(f.host, target.value.repo, target.value.number, body, token.value);
  if (!id.ok()) return id.err;
  std::cout << id.value << "\n";
  return Error();
}

}  // namespace

void attachComment(cli::Command& root) {
  // The flags write through raw pointers into this struct, and the action's copy of the shared
  // pointer keeps it alive after this function returns.
  auto flags = std::make_shared<CommentFlags>();
  auto* c = root.add("comment [repo] <issue>", "Post a comment on a Forgejo issue or PR");
  c->longHelp =
      "Post a comment on a Forgejo issue or PR.\n"
      "\n"
      "If repo is omitted it is inferred from the current git remote, else it is the\n"
      "configured repo (KOLTA_DEFAULT_REPO or a configuration file).\n"
      "Body is provided via --body or --stdin (for multiline content).\n"
      "\n"
      "Examples:\n"
      "  kolta comment 42 --body \"Looks good to me\"\n"
      "  kolta comment owner/name 42 --body \"Looks good to me\"\n"
      "  cat review.md | kolta comment 42 --stdin\n"
      "  kolta comment 42 --stdin <<'EOF'\n"
      "  Multi-line body\n"
      "  with **markdown**\n"
      "  EOF";
  c->args = cli::ArgRule::range(1, 2);
  c->flags().addString("host", &flags->host, defaultForgejoHost(), "Forgejo hostname");
  // Empty by default, unlike --repo of `kolta ci workflow`, so resolveIssueTarget receives "" when
  // the flag is left out.
  c->flags().addString("repo", &flags->repo, "",
                       "repo in owner/name form (default: inferred from git remote, else the configured repo)");
  c->flags().addString("body", &flags->body, "", "comment body text");
  c->flags().addBool("stdin", &flags->fromStdin, false, "read comment body from stdin");
  c->action = [flags](cli::Command&, const std::vector<std::string>& args) { return runComment(*flags, args); };
}

}  // namespace kolta
