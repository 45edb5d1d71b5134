// The operator's levers on a running dispatcher (`dispatcher slot free|cordon|uncordon`,
// `dispatcher queue cancel`), sent over its authenticated routes with the service key, and
// the one way every command that talks to a dispatcher finds it: --dispatcher-url, or
// --dispatcher-port for one on this machine.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "cli/command.h"
#include "dispatcher/state.h"
#include "net/http_client.h"

namespace kolta {

// An http:// or https:// URL with a host; `flag` names it in the error ("dispatcher-url").
Error checkBaseUrl(const std::string& flag, const std::string& url);

// The dispatcher a command talks to: --dispatcher-url as given, or http://127.0.0.1:PORT
// when --dispatcher-port was given instead. Giving both is an error.
Result<std::string> dispatcherBase(const std::string& url, bool urlGiven, int port, bool portGiven);
// The same for a command's own flags, "dispatcher-port" counted only where it has one.
Result<std::string> dispatcherBase(cli::Command& cmd, const std::string& url, int port);

// "no dispatcher answering at BASE (...)": a request that reached nothing.
Error noDispatcherAt(const std::string& base, const Error& cause);
// An answer that no command expects: 401 says which key to set; others show the status
// and the dispatcher's own text.
Error unexpectedAnswer(const net::Response& r);

// A queued item as the operator names it: "owner/name#N", or its 1-based position in the
// queue (resolved through GET /queue, since positions move as work is handed out).
struct QueueItemRef {
  std::string repo;  // with issue, when named as repo#issue
  int64_t issue = 0;
  size_t position = 0;  // when named by position
};
Result<QueueItemRef> parseQueueItem(const std::string& text);
// The item at a 1-based position of the queue (oldest first), as repo and issue.
Result<QueueItemRef> itemAtPosition(const std::vector<QueuedWork>& queue, size_t position);

// Each verb's request: a 200 is done; a refusal is an error in the dispatcher's words
// ("unknown slot", "not queued", "being handed out", "state not saved").
// answer, when given, receives the dispatcher's note when the slot was already so ("already free").
Error freeSlot(const std::string& base, const std::string& slot, std::string* answer = nullptr);
Error cordonSlot(const std::string& base, const std::string& slot, bool cordon, std::string* answer = nullptr);
Error cancelQueued(const std::string& base, const std::string& repo, int64_t issue);
// GET /queue, oldest first.
Result<std::vector<QueuedWork>> fetchQueue(const std::string& base);

// Adds the `slot` and `queue` groups under `dispatcher`.
void attachControl(cli::Command& dispatcher);

}  // namespace kolta
