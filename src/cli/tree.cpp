#include "cli/families.h"

namespace kolta {

std::unique_ptr<cli::Command> buildCommandTree() {
  auto root = std::make_unique<cli::Command>("kolta", "QRVL kolta monorepo toolkit");
  // The forgejo group exists before any family attaches; provisioning adds it to the root.
  auto forgejo = std::make_unique<cli::Command>("forgejo", "Manage Forgejo resources (users, tokens, etc.)");
  cli::Command& forgejoGroup = *forgejo;

  attachAgent(*root);
  attachCILogs(*root);
  attachCIWorkflow(*root);
  attachComment(*root);
  attachCodesearch(*root);
  attachDispatcher(*root);
  attachForgejoMirror(forgejoGroup);
  root->add(std::move(forgejo));
  attachForgejoProvision(*root, forgejoGroup);
  attachIssue(*root);
  attachKeycloak(*root);
  attachMatrixMessaging(*root);
  attachMatrixProvision(*root);
  attachPR(*root);
  return root;
}

}  // namespace kolta
