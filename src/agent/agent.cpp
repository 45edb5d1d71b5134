#include "cli/families.h"

namespace kolta {

static Error notImplemented(cli::Command&, const std::vector<std::string>&) {
  return errorf("not implemented yet");
}

void attachAgent(cli::Command& root) {
  auto* a = root.add("agent", "Agent session utilities (relay registration, wakeup listener)");
  a->add("wakeup", "Start a local wakeup listener, register with the relay, and deregister on exit")->action = notImplemented;
  a->add("register", "Register a wakeup URL with the relay (one-shot)")->action = notImplemented;
  a->add("deregister", "Deregister a wakeup URL from the relay (one-shot)")->action = notImplemented;
  a->add("slot-info", "Print the slot name and wakeup listener port for the current worktree")->action = notImplemented;
  a->add("done", "Signal the dispatcher that this slot has finished its assigned work")->action = notImplemented;
  auto* op = a->add("opened-pr <pr>", "Tell the dispatcher which PR this slot just opened");
  op->args = cli::ArgRule::exactly(1);
  op->action = notImplemented;
}

}  // namespace kolta
