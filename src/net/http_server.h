// The HTTP server the services use, on libmicrohttpd (loaded when a service starts): a few
// polling threads own every connection, handlers run on a bounded worker pool while their
// connection waits suspended, and hostile clients meet caps (connections in all and per
// address, head size, body size per route) and deadlines (the whole head, the body, idle
// time). Exact-path routing: any method reaches the handler, which checks it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace kolta::net {

struct ServerRequest {
  std::string method;
  std::string path;   // percent-decoded, without the query
  std::string query;  // the raw text after "?", not decoded; empty without one
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string remoteAddr;  // "ip:port" or "[ip6]:port"
};

struct ServerResponse {
  int status = 200;
  std::string body;
  std::string contentType = "text/plain; charset=utf-8";
  std::vector<std::pair<std::string, std::string>> headers;
};

using Handler = std::function<void(const ServerRequest&, ServerResponse&)>;

// Looks at a request whose head is complete (its body empty and not yet read): nullopt lets
// it go on, else the answer is sent at once, before any body or "100 Continue", and the
// connection is closed. Runs on a polling thread: it must not block.
using HeadCheck = std::function<std::optional<ServerResponse>(const ServerRequest& head)>;

// Told the status of each answer on one route. Runs on the thread that answered (a polling
// thread, a worker or the deadline watch): it must not block.
using AnswerCount = std::function<void(int status)>;

// Asked once for each route when serving begins, with the route's registered path, and once
// with "" (requests whose path has no route, and refusals made before the path was read):
// what it returns is told every answer on that route. Resolving a route once keeps the
// per-answer work to the call itself.
using AnswerObserver = std::function<AnswerCount(const std::string& route)>;

struct RouteOptions {
  size_t maxBody = 1u << 20;  // a longer body is refused with 413 before it is read
  // Runs the handler on the polling thread that read the request, never queued behind the
  // pool: only for handlers that never block (health answers from memory).
  bool inlineHandler = false;
};

// The bounds every connection lives within; tests shorten the deadlines.
struct ServerOptions {
  unsigned maxConnections = 512;
  unsigned maxPerAddress = 32;                    // beyond: the connection is closed at once
  size_t maxHead = 64u << 10;                     // request line and header fields; beyond: 431
  std::chrono::milliseconds headDeadline{10000};  // from the connection's start or its last answer: 408
  std::chrono::milliseconds bodyDeadline{30000};  // from the end of the head: 408
  size_t bodyBudget = 64u << 20;                  // bodies held at once, in all; beyond: 503
  size_t bodyBudgetPerAddress = 8u << 20;         // bodies held at once from one client address; beyond: 503
  unsigned idleTimeoutSec = 30;                   // no byte moved either way: closed
  unsigned pollingThreads = 2;
  size_t workers = 16;          // handler threads at most
  size_t queuedRequests = 256;  // requests waiting for a handler thread; beyond: 503
};

class HttpServer {
 public:
  virtual ~HttpServer() = default;
  // Registers a handler for exactly this path; other paths answer 404 "404 page not found\n".
  // Set before serve(): the routes are read without a lock while serving (after, it throws
  // std::logic_error).
  virtual void handle(const std::string& path, Handler h, RouteOptions options = {}) = 0;
  // Every request, whatever its path (unknown ones included), passes check first. Set before
  // serve() (after, it throws std::logic_error).
  virtual void checkHeads(HeadCheck check) = 0;
  // Every answer goes to observe: a handler's, the head check's, and the server's own
  // refusals (404, 400, 408, 413, 414, 431, 500, 501, 503), whether the library sends them or
  // they are written straight to the socket. Set before serve().
  virtual void observeAnswers(AnswerObserver observe) = 0;
  // Binds host:port now (so a taken port fails before anything else happens); port 0 lets
  // the system pick one.
  virtual Error bind(const std::string& host, int port) = 0;
  // The port bind() took (the system's pick for port 0); 0 before a bind.
  virtual int boundPort() const { return 0; }
  // Serves until stop(); returns once the requests in flight were answered and every
  // connection is closed.
  virtual Error serve() = 0;
  // Stops accepting and closes idle connections; requests in flight are answered. Waits up
  // to timeoutMs for serve() to finish.
  virtual void stop(long timeoutMs) = 0;
};

// A new server; fails when libmicrohttpd cannot be loaded or the system refuses the
// descriptor its stop needs.
Result<std::shared_ptr<HttpServer>> newHttpServer(const ServerOptions& options = {});

}  // namespace kolta::net
