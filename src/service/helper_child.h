// Work a long-running service hands to a child process of this executable, so that the
// service itself never maps libcurl and the TLS libraries it drags in (some 4.5 MiB
// resident) for a few requests: `<this executable> <helperCommand...> <flag>` gets a JSON
// request on its standard input (which may carry secrets, so never in arguments), dies with
// its parent, and gives up when its parent is gone before it starts.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "system/process.h"

namespace kolta::service {

// Runs the child with request (plus the parent's process id) on its standard input and
// returns what it printed.
ProcessResult runHelperChild(const std::vector<std::string>& helperCommand, const std::string& flag,
                             OrderedJson request);

// The child's side: ties the child's life to its parent and reads the request. An
// unreadable request is an error; a parent that is already gone gives no request.
Result<std::optional<Json>> readHelperRequest();

}  // namespace kolta::service
