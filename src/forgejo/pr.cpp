#include "cli/families.h"

namespace kolta {

static Error notImplemented(cli::Command&, const std::vector<std::string>&) {
  return errorf("not implemented yet");
}

void attachPR(cli::Command& root) {
  auto* pr = root.add("pr", "Manage Forgejo pull requests (per-slot identity aware)");
  auto* create = pr->add("create", "Create a pull request");
  create->action = notImplemented;
  auto* list = pr->add("list", "List pull requests");
  list->aliases = {"ls"};
  list->action = notImplemented;
  auto* view = pr->add("view <number>", "View a pull request");
  view->args = cli::ArgRule::exactly(1);
  view->action = notImplemented;
  auto* merge = pr->add("merge <number>", "Merge a pull request");
  merge->args = cli::ArgRule::exactly(1);
  merge->action = notImplemented;
}

}  // namespace kolta
