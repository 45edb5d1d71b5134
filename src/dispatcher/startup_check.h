// Who answers at each slot's address: the dispatcher asks every configured slot's listener
// for its name at start (in parallel, beside serving) and logs one line per slot, so a
// listener that is down or runs under another name is seen before work is lost on it;
// `dispatcher status` asks the same question for its table.
#pragma once

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "dispatcher/dispatcher.h"
#include "net/http_client.h"
#include "service/service_key.h"

namespace kolta {

// What a slot's /healthz said about who listens there.
struct SlotAnswer {
  enum Kind {
    kAsItsName,    // 200 and the configured name
    kAsOtherName,  // 200 and another name: the --slot names and the slot directories differ
    kWithoutName,  // 200 without a name (a listener started outside a slot directory)
    kDispatcher,   // a dispatcher answers there, not a wakeup listener
    kBadStatus,    // a status other than 200
    kUnreachable,  // no answer
  };
  Kind kind = kUnreachable;
  std::string reported;  // the name it gave, for kAsOtherName
  std::string error;     // for kBadStatus and kUnreachable
};

// Asks one slot's listener (GET <URL>/healthz) with the given client. The request carries
// the service key when one is set.
SlotAnswer askSlot(const net::HttpClient& client, const SlotConfig& slot);

// The start-up check's log line for one slot ("dispatcher: start-up check: slot ...").
std::string startupCheckLine(const SlotConfig& slot, const SlotAnswer& answer);

// Asks every slot at once on threads of their own and hands each answer's line to emit as
// it comes (one at a time); returns when all have answered, each within 5 s.
void checkSlots(const std::vector<SlotConfig>& slots, const std::function<void(const std::string&)>& emit);

// Runs checkSlots in a child (`kolta <helperCommand> --check-slots`) and logs its lines: the
// HTTP client stays out of the idle service's memory. The returned thread ends with the child.
std::thread startStartupCheck(std::vector<SlotConfig> slots, std::vector<std::string> helperCommand);

// The child's side: reads the slots from standard input, writes one line per slot.
void runStartupCheckChild();

// kolta's own requests to a service carry the service key (environment or key file).
using service::serviceKeyHeaders;

}  // namespace kolta
