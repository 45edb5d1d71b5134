// The relay flags shared by `agent wakeup`, `agent register` and `agent deregister`. The
// registration record and the call that sends it are in service/relay.h.
#pragma once

#include <string>

#include "cli/command.h"
#include "service/relay.h"

namespace kolta {

struct RelayFlags {
  std::string relay;   // --relay
  std::string repo;    // --repo
  int issue = 0;       // --issue
  std::string branch;  // --branch
  bool all = false;    // --all
  std::string url;     // --url
};
void addRelayFlags(cli::Command& cmd, RelayFlags& f);

}  // namespace kolta
