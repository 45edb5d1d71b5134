// The relay's HTTP routes: POST /forgejo (Forgejo's webhook: size cap, signature, then the
// translation table, answered 200 only once the event's outbox rows are committed),
// POST and DELETE /register (the services' registrations), GET /registrations (what doctor
// reads), /metrics and /healthz. The key guard in front (service/lifecycle) covers every
// route but the webhook, which the signature covers, and GET /healthz.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/http_server.h"
#include "relay/delivery.h"
#include "relay/store.h"
#include "service/metrics.h"

namespace kolta::relay {

struct RelayOptions {
  std::string secret;  // the hook's secret
  // The service key ("" for none): /register takes it in the header, the query or the
  // registered URL; the other routes are guarded in front (service/lifecycle).
  std::string key;
  std::vector<std::string> repos;  // the only repositories taken; empty: any a registration names
  std::function<void(const std::string&)> log;
  std::function<int64_t()> now;     // ms since the epoch
  size_t maxLabelledTargets = 100;  // beyond: summed under target="other"
};

class RelayApi {
 public:
  RelayApi(std::shared_ptr<Store> store, std::shared_ptr<Deliverer> deliverer, std::shared_ptr<Metrics> metrics,
           RelayOptions options);

  void routes(net::HttpServer& server);

  void handleWebhook(const net::ServerRequest& req, net::ServerResponse& res);
  void handleRegister(const net::ServerRequest& req, net::ServerResponse& res);
  void handleRegistrations(const net::ServerRequest& req, net::ServerResponse& res);

  // Expires registrations and drops day-old events (logged and counted); wakes every target
  // with deliverable events (after a restart, and after a failed wake).
  void housekeeping();

 private:
  void countWebhook(const std::string& eventType, const char* result);
  void badSignature(const net::ServerRequest& req, const std::string& eventType);
  // Whether a refusal from this address may be logged: at most once a minute each.
  bool logRefusal(const std::string& remoteAddr);
  bool repoAllowed(const std::string& repo) const;
  MetricSamples backlogSamples(bool ages);

  const std::shared_ptr<Store> store_;
  const std::shared_ptr<Deliverer> deliverer_;
  const std::shared_ptr<Metrics> metrics_;
  const RelayOptions options_;
  std::mutex logMu_;  // guards lastRefusalLog_
  std::map<std::string, std::chrono::steady_clock::time_point> lastRefusalLog_;
};

}  // namespace kolta::relay
