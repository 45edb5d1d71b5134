#include "cli/families.h"

namespace kolta {

static Error notImplemented(cli::Command&, const std::vector<std::string>&) {
  return errorf("not implemented yet");
}

void attachMatrixMessaging(cli::Command& root) {
  auto* s = root.add("matrix-send <room-id>", "Send a message to a Matrix room");
  s->args = cli::ArgRule::exactly(1);
  s->action = notImplemented;
  auto* r = root.add("matrix-read <room-id>", "Read recent messages from a Matrix room");
  r->args = cli::ArgRule::exactly(1);
  r->action = notImplemented;
}

}  // namespace kolta
