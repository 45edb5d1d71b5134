// The HTTP server the services use: exact-path routing (any method reaches the handler,
// which checks it), one task per request from a pool that grows so a slow handler never
// starves /healthz, immediate close and orderly stop with a time limit. HTTP/1.1 on plain
// sockets (src/net/http_server.cpp): no TLS, no library of its own, so a service's
// resident memory is mostly its own.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace kolta::net {

struct ServerRequest {
  std::string method;
  std::string path;
  std::string query;  // the raw query (after "?", not decoded); "" when none
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string remoteAddr;
};

struct ServerResponse {
  int status = 200;
  std::string body;
  std::string contentType = "text/plain; charset=utf-8";
  std::vector<std::pair<std::string, std::string>> headers;
};

using Handler = std::function<void(const ServerRequest&, ServerResponse&)>;

class HttpServer {
 public:
  virtual ~HttpServer() = default;
  // Registers a handler for exactly this path; other paths answer 404 "404 page not found\n".
  virtual void handle(const std::string& path, Handler h) = 0;
  // Binds host:port now (so a taken port fails before anything else happens).
  virtual Error bind(const std::string& host, int port) = 0;
  // Serves until stop(); returns after the listener closed.
  virtual Error serve() = 0;
  // Stops accepting, lets requests in flight finish for up to timeoutMs, then returns.
  virtual void stop(long timeoutMs) = 0;
};

// A new server; fails only when the system refuses the descriptor its stop needs.
Result<std::shared_ptr<HttpServer>> newHttpServer();

}  // namespace kolta::net
