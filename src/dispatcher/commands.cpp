#include "cli/families.h"

namespace kolta {

static Error notImplemented(cli::Command&, const std::vector<std::string>&) {
  return errorf("not implemented yet");
}

void attachDispatcher(cli::Command& root) {
  auto* d = root.add("dispatcher", "Non-LLM dispatcher that routes Forgejo events to Claude agent slots");
  d->add("run", "Start the dispatcher: register with the relay and route events to slots")->action = notImplemented;
  d->add("broadcast", "Send a message to all slot wakeup listeners via the local dispatcher")->action = notImplemented;
}

}  // namespace kolta
