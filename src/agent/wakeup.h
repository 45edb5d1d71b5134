// The wakeup listener: `kolta agent wakeup`, the slot's local HTTP endpoint that turns every
// event for the slot into a WAKEUP line in the log file the agent's session follows.
#pragma once

#include "cli/command.h"

namespace kolta {

// Adds `wakeup` (with the shared relay flags) under the agent group.
void attachWakeup(cli::Command& agent);

}  // namespace kolta
