// Registration with the outside webhook relay: the registration record, relayCall (the one
// function that sends it: POST to register, DELETE to withdraw), and the way the services
// make that call, in a child process of this executable that gets the request on its
// standard input, gives up after 10 s and dies with its parent.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace kolta {

struct AgentRegistration {
  std::string repo;
  int64_t issue = 0;   // omitted when 0
  std::string branch;  // omitted when empty
  std::string url;
};

// Compact JSON: repo, [issue], [branch], url.
std::string registrationJson(const AgentRegistration& r);

// A relay that has not answered within this long has failed.
constexpr long kRelayTimeoutMs = 10000;

// method "POST" or "DELETE"; endpoint is the relay base URL + "/register".
// A status >= 300 fails with "relay returned HTTP %d: %s" (whole body).
Error relayCall(const std::string& method, const std::string& endpoint, const std::string& repo, int64_t issue,
                const std::string& branch, const std::string& wakeupUrl);

namespace service {

// Makes the call in `<this executable> <helperCommand...> --relay-call` (service/helper_child:
// the registration URL may carry the service key, so the call goes on standard input) and
// returns the error the child reports.
Error relayCallInChild(const std::vector<std::string>& helperCommand, const std::string& method,
                       const std::string& endpoint, const AgentRegistration& reg);

// The child's side, run by a command's hidden --relay-call mode: reads the call from standard
// input and makes it. Returns what the child prints for its parent: nothing on success, the
// error's message on failure.
std::string runRelayCallChild();

}  // namespace service
}  // namespace kolta
