// The slot lifecycle reports an agent sends to the dispatcher: the slot is free again, or
// it opened a pull request (so follow-ups on it come back to the same slot).
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace kolta {

// The handout of the slot's current work, as its listener answers GET <listenerUrl>/work;
// the error says why it could not be learned (no listener there, no current work, ...).
Result<std::string> currentHandout(const std::string& listenerUrl);

// POST <dispatcherUrl>/slot/free {"handout":...,"slot":...}, or {"slot":...} alone when the
// handout is not known; a status >= 300 fails with "HTTP %d: %s".
Error notifyDispatcherDone(const std::string& dispatcherUrl, const std::string& slot, const std::string& handout);
// POST <dispatcherUrl>/slot/opened-pr {"pr":...,"slot":...}; a transport failure is wrapped
// "notifying dispatcher: ..."; a status >= 300 fails with "HTTP %d: %s" alone.
Error notifyDispatcherOpenedPr(const std::string& dispatcherUrl, const std::string& slot, int64_t pr);

}  // namespace kolta
