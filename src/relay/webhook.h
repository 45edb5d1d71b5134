// Forgejo's webhooks as the relay reads them: the event type header picks the row of the
// translation table, the body's fields fill a wakeupEvent (empty members left out), and a
// replay key names the event itself (a replay from the web UI comes with a new delivery id
// but the same comment or run and action). Pure: no I/O, tested as a table.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "dispatcher/state.h"
#include "net/http_server.h"

namespace kolta::relay {

// The event sent on to the registered receivers: the system's one event record (its
// `delivery` is X-Forgejo-Delivery).
using RelayEvent = WakeupEvent;

// Compact JSON, keys in field order, empty members left out.
std::string relayEventJson(const RelayEvent& e);

struct Translation {
  enum class Outcome { kEvent, kIgnored, kInvalid };
  Outcome outcome = Outcome::kIgnored;
  RelayEvent event;       // kEvent
  std::string replayKey;  // kEvent: "comment:<id>:<action>", "run:<id>:<action>", or ""
  std::string reason;     // kInvalid: what is wrong with the body
};

// The body of one webhook of the given X-Forgejo-Event-Type, delivered as deliveryId.
Translation translateWebhook(std::string_view eventType, std::string_view deliveryId, std::string_view body);

// A request header by name, case-insensitive: the Forgejo name first, then Gitea's, which
// carries the same value ("X-Forgejo-Delivery" then "X-Gitea-Delivery"); "" when neither.
std::string forgejoHeader(const net::ServerRequest& req, std::string_view suffix);

// The event types the relay knows (for metric labels: anything else counts as "other").
const std::vector<std::string>& knownEventTypes();

}  // namespace kolta::relay
