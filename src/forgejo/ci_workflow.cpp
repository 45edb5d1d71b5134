#include "cli/families.h"

namespace kolta {

static Error notImplemented(cli::Command&, const std::vector<std::string>&) {
  return errorf("not implemented yet");
}

void attachCIWorkflow(cli::Command& root) {
  cli::Command* parent = root.child("ci");
  if (parent == nullptr || parent->use != "ci") parent = &root;
  auto* wf = parent->add("workflow", "Manage Forgejo Actions workflows");
  wf->add("list", "List all workflows in the repo")->action = notImplemented;
  auto* run = wf->add("run <workflow-file>", "Dispatch a workflow_dispatch event");
  run->args = cli::ArgRule::exactly(1);
  run->action = notImplemented;
}

}  // namespace kolta
