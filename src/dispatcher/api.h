// The dispatcher's HTTP API: events from the relay (/wakeup), reports from the agents
// (/slot/free, /slot/opened-pr), views of the state for the operator (/slots, /queue,
// /decisions, /metrics, the status page at "/"), the broadcast to every slot, and /healthz.
// Each handler reads its request, calls the Dispatcher's interface and writes the answer.
#pragma once

#include <memory>

#include "dispatcher/dispatcher.h"
#include "net/http_server.h"

namespace kolta {

void handleWakeup(Dispatcher& d, const net::ServerRequest& req, net::ServerResponse& resp);
void handleSlotFree(Dispatcher& d, const net::ServerRequest& req, net::ServerResponse& resp);
void handleSlotOpenedPr(Dispatcher& d, const net::ServerRequest& req, net::ServerResponse& resp);
// The operator's levers: cordon and uncordon a slot, remove a queued item.
void handleSlotCordon(Dispatcher& d, const net::ServerRequest& req, net::ServerResponse& resp);
void handleSlotUncordon(Dispatcher& d, const net::ServerRequest& req, net::ServerResponse& resp);
void handleQueueCancel(Dispatcher& d, const net::ServerRequest& req, net::ServerResponse& resp);
void handleSlots(Dispatcher& d, const net::ServerRequest& req, net::ServerResponse& resp);
void handleQueue(Dispatcher& d, const net::ServerRequest& req, net::ServerResponse& resp);
void handleBroadcast(Dispatcher& d, const net::ServerRequest& req, net::ServerResponse& resp);
void handleDecisions(Dispatcher& d, const net::ServerRequest& req, net::ServerResponse& resp);

// Registers the API's paths on a server.
void router(const std::shared_ptr<Dispatcher>& d, net::HttpServer& server);

}  // namespace kolta
