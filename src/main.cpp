// kolta: the operator's toolkit for a team of coding agents on a Forgejo server.
// Builds the command tree, runs it over the arguments, and turns the outcome into the exit
// status: a failure is reported by the framework, then its message alone, and exits 1.
#include <cstdio>
#include <string>
#include <vector>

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

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto root = kolta::buildCommandTree();
  kolta::Error err = root->execute(args);
  if (err) {
    std::string line = err.message() + "\n";
    fwrite(line.data(), 1, line.size(), stderr);
    return 1;
  }
  return 0;
}
