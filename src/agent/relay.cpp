/*
 * Binds the shared relay options to one caller-owned RelayFlags, so commands that call it offer
 * the same names, defaults and help text. The flag set gets the addresses of f's members, so f
 * must outlive parsing.
 */
#include "agent/relay.h"

#include "config/defaults.h"

namespace kolta {

void addRelayFlags(cli::Command& cmd, RelayFlags& f) {
  auto& fl = cmd.flags();
  fl.addString("relay", &f.relay, defaultRelayUrl(), "Relay base URL");
  fl.addString("repo", &f.repo, defaultRepo(), "repo in owner/name form");
  fl.addInt("issue", &f.issue, 0, "issue or PR number to watch (mutually exclusive with --branch/--all)");
  fl.addString("branch", &f.branch, "", "branch to watch for CI events (mutually exclusive with --issue/--all)");
  fl.addBool("all", &f.all, false, "wildcard: receive all repo events regardless of branch or issue");
  fl.addString("url", &f.url, "", "wakeup URL the relay should POST to (default: auto-detected LAN IP)");
}

}  // namespace kolta
