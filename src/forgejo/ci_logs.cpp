#include "cli/families.h"

namespace kolta {

static Error notImplemented(cli::Command&, const std::vector<std::string>&) {
  return errorf("not implemented yet");
}

void attachCILogs(cli::Command& root) {
  auto* ci = root.add("ci", "Interact with Forgejo Actions CI");
  auto* logs = ci->add("logs", "View Forgejo Actions run/task logs");
  logs->action = notImplemented;
}

}  // namespace kolta
