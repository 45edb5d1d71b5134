#include "cli/families.h"

namespace kolta {

static Error notImplemented(cli::Command&, const std::vector<std::string>&) {
  return errorf("not implemented yet");
}

void attachIssue(cli::Command& root) {
  auto* g = root.add("issue", "Manage Forgejo issues");
  auto* v = g->add("view [repo] <issue>", "View a Forgejo issue with its full body");
  v->args = cli::ArgRule::range(1, 2);
  v->action = notImplemented;
}

}  // namespace kolta
