#include "agent/wakeup.h"

namespace kolta {

void attachWakeup(cli::Command& agent) {
  agent.add("wakeup", "Start a local wakeup listener, register with the relay, and deregister on exit")
      ->action = [](cli::Command&, const std::vector<std::string>&) { return errorf("not implemented yet"); };
}

}  // namespace kolta
