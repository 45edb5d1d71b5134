#include "cli/families.h"

namespace kolta {

static Error notImplemented(cli::Command&, const std::vector<std::string>&) {
  return errorf("not implemented yet");
}

void attachMatrixProvision(cli::Command& root) {
  auto* m = root.add("matrix", "Manage Matrix resources (users, tokens, etc.)");
  m->add("provision", "Declaratively provision per-slot Matrix accounts and access tokens")->action = notImplemented;
}

}  // namespace kolta
