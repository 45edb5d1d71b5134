/*
 * Finds out who listens at each slot's address and reports it as one line per slot. The
 * dispatcher's side passes the slots as JSON to a helper child from a background thread, then logs
 * the lines the child printed. In the child, the request is turned back into a slot list, every
 * slot is asked on its own thread, and each classified answer is worded and written to standard
 * output. The newline is the only separator between the two sides, so a line must not contain one.
 */
#include "dispatcher/startup_check.h"

#include <functional>
#include <mutex>
#include <system_error>

#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "net/url.h"
#include "service/helper_child.h"

namespace kolta {

// Classifies in a fixed order: no answer, wrong status, dispatcher, no name, then the name itself.
// A 503 is a bad status even if its body names the slot.
SlotAnswer askSlot(const net::HttpClient& client, const SlotConfig& slot) {
  SlotAnswer a;
  auto res = client.get(slot.url + "/healthz", serviceKeyHeaders());
  if (!res.ok()) {
    a.kind = SlotAnswer::kUnreachable;
    a.error = res.err.message();
    return a;
  }
  if (res.value.status != 200) {
    a.kind = SlotAnswer::kBadStatus;
    a.error = strf("healthz returned %d", res.value.status);
    return a;
  }
  // As the routing's identity probe reads it: a body without a name proves only that the
  // listener is up.
  std::string name, service;
  auto parsed = parseJson(res.value.body);
  const bool object = parsed.ok() && parsed.value.is_object();
  // The dispatcher test comes before the name test, since such a body without a slot name would
  // otherwise count as a nameless listener. For a body like "not json", object is false, so the
  // parsed value is not read and the next branch gives kWithoutName.
  if (object && !readString(parsed.value, "service", service) && service == "dispatcher") {
    a.kind = SlotAnswer::kDispatcher;
  } else if (!object || readString(parsed.value, "slot", name) || name.empty()) {
    a.kind = SlotAnswer::kWithoutName;
  } else if (name == slot.name) {
    a.kind = SlotAnswer::kAsItsName;
  } else {
    a.kind = SlotAnswer::kAsOtherName;
    a.reported = name;
  }
  return a;
}

std::string startupCheckLine(const SlotConfig& slot, const SlotAnswer& a) {
  // The line ends up in the log, so the address is redacted first.
  const std::string url = net::redactedUrl(slot.url);
  const std::string head = "dispatcher: start-up check: slot " + slot.name;
  switch (a.kind) {
    case SlotAnswer::kAsItsName:
      return head + " answers as its name at " + url;
    case SlotAnswer::kAsOtherName:
      // The reported name comes from whoever answered. Quoting escapes its control characters,
      // which keeps the message on one line.
      return head + " at " + url + " answers as " + quote(a.reported) +
             ": check the --slot names (each must be its listener's slot name, the name of its slot directory)";
    case SlotAnswer::kWithoutName:
      return head + " at " + url + " answers without a name (its listener does not know its slot)";
    case SlotAnswer::kDispatcher:
      return head + " at " + url + " is a dispatcher, not a wakeup listener: check the --slot URLs";
    case SlotAnswer::kBadStatus:
      return head + " at " + url + ": " + a.error;
    case SlotAnswer::kUnreachable:
      break;
  }
  return head + " unreachable at " + url + ": " + a.error;
}

// The threads use the client, the mutex and emit by reference, so they must all be joined before
// this returns.
void checkSlots(const std::vector<SlotConfig>& slots, const std::function<void(const std::string&)>& emit) {
  net::HttpClient client(5000);  // the time-out of every call to a slot
  std::mutex emitMu;             // one line at a time
  auto ask = [&](const SlotConfig& slot) {
    // The request is made before the lock is taken, so a slow slot does not delay the lines of the
    // others.
    std::string line = startupCheckLine(slot, askSlot(client, slot));
    std::lock_guard<std::mutex> lock(emitMu);
    emit(line);
  };
  std::vector<std::thread> asks;
  for (const SlotConfig& slot : slots) {
    try {
      asks.emplace_back(ask, std::cref(slot));
    } catch (const std::system_error&) {
      ask(slot);  // no thread to be had: this slot is asked in turn
    }
  }
  for (std::thread& t : asks) t.join();
}

// The closure owns its copies, so the caller's arguments need not outlive the call. When no thread
// can be started the returned thread is empty, and the caller must test joinable() before joining
// it.
std::thread startStartupCheck(std::vector<SlotConfig> slots, std::vector<std::string> helperCommand) {
  auto check = [slots = std::move(slots), helperCommand = std::move(helperCommand)] {
    // The slot names and addresses go on standard input: an address may carry a password.
    OrderedJson request = OrderedJson::object();
    OrderedJson list = OrderedJson::array();
    for (const SlotConfig& s : slots) list.push_back(OrderedJson{{"name", s.name}, {"url", s.url}});
    request["slots"] = list;
    ProcessResult r = service::runHelperChild(helperCommand, "--check-slots", std::move(request));
    if (r.err) {
      logf("dispatcher: start-up check failed: %s", outside(r.err.message()).c_str());
      return;
    }
    for (const std::string& line : split(r.output, "\n")) {
      if (!line.empty()) logLine(line);
    }
  };
  try {
    return std::thread(std::move(check));
  } catch (const std::system_error&) {
    logf("dispatcher: start-up check skipped: no thread could be started for it");
    return std::thread();
  }
}

void runStartupCheckChild() {
  Result<std::optional<Json>> request = service::readHelperRequest();
  if (!request.ok() || !request.value) return;
  std::vector<SlotConfig> slots;
  // A request without "slots" gives an empty list and no output, and entries that are not objects
  // are skipped.
  for (const Json& s : request.value->value("slots", Json::array())) {
    if (s.is_object()) slots.push_back(SlotConfig{s.value("name", ""), s.value("url", ""), ""});
  }
  checkSlots(slots, [](const std::string& line) { writeFd(1, line + "\n"); });
}

}  // namespace kolta
