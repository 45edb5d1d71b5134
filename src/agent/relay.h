// Registration with the outside webhook relay: the registration record and relayCall, the
// one function that sends it (POST to register, DELETE to withdraw).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "cli/command.h"

namespace kolta {

struct agentRegistration {
  std::string Repo;
  int64_t Issue = 0;   // omitted when 0
  std::string Branch;  // omitted when empty
  std::string URL;
};

// Compact JSON: repo, [issue], [branch], url.
std::string registrationJSON(const agentRegistration& r);

// method "POST" or "DELETE"; endpoint is the relay base URL + "/register". No time-out.
// A status >= 300 fails with "relay returned HTTP %d: %s" (whole body).
Error relayCall(const std::string& method, const std::string& endpoint, const std::string& repo,
                int64_t issue, const std::string& branch, const std::string& wakeupURL);

// Runs this program again with `args` (a command in its hidden one-relay-call mode) and
// returns the error the child reports. The long-running services call the relay this way so
// that they never map libcurl and the TLS libraries it drags in (some 4.5 MiB resident) for
// a few requests a day. The child prints nothing on success and the error's message on
// failure.
Error relayCallInChild(const std::vector<std::string>& args);

// The six relay flags shared by `agent wakeup`, `agent register` and `agent deregister`.
struct relayFlags {
  std::string relay;   // --relay
  std::string repo;    // --repo
  int issue = 0;       // --issue
  std::string branch;  // --branch
  bool all = false;    // --all
  std::string url;     // --url
};
void addRelayFlags(cli::Command& cmd, relayFlags& f);

}  // namespace kolta
