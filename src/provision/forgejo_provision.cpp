#include "cli/families.h"

namespace kolta {

static Error notImplemented(cli::Command&, const std::vector<std::string>&) {
  return errorf("not implemented yet");
}

void attachForgejoProvision(cli::Command& root, cli::Command& forgejo) {
  (void)root;  // the forgejo group is already under the root
  forgejo.add("provision", "Declaratively provision per-slot Forgejo accounts and API tokens")->action = notImplemented;
}

}  // namespace kolta
