#include "dispatcher/startup_check.h"

#include <functional>
#include <system_error>

#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "net/url.h"

namespace kolta {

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
  const std::string url = net::redactedURL(slot.url);
  const std::string head = "dispatcher: start-up check: slot " + slot.name;
  switch (a.kind) {
    case SlotAnswer::kAsItsName:
      return head + " answers as its name at " + url;
    case SlotAnswer::kAsOtherName:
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

std::thread startStartupCheck(std::vector<SlotConfig> slots) {
  auto check = [slots = std::move(slots)] {
    net::HttpClient client(5000);  // the time-out of every call to a slot
    auto ask = [&client](const SlotConfig& slot) { logLine(startupCheckLine(slot, askSlot(client, slot))); };
    std::vector<std::thread> asks;
    for (const SlotConfig& slot : slots) {
      try {
        asks.emplace_back(ask, std::cref(slot));
      } catch (const std::system_error&) {
        ask(slot);  // no thread to be had: this slot is asked in turn
      }
    }
    for (std::thread& t : asks) t.join();
  };
  try {
    return std::thread(std::move(check));
  } catch (const std::system_error&) {
    logf("dispatcher: start-up check skipped: no thread could be started for it");
    return std::thread();
  }
}

}  // namespace kolta
