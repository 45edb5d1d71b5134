#include "cli/families.h"

namespace kolta {

static Error notImplemented(cli::Command&, const std::vector<std::string>&) {
  return errorf("not implemented yet");
}

void attachForgejoMirror(cli::Command& forgejo) {
  auto* m = forgejo.add("mirror-repo <remote-url>", "Create a live Forgejo mirror of an external repository");
  m->args = cli::ArgRule::exactly(1);
  m->action = notImplemented;
}

}  // namespace kolta
