// Reads HTTP/1.1 requests off a connected socket, one after another (keep-alive and
// pipelining): request line and header fields, Content-Length and chunked bodies, Expect:
// 100-continue. Requests that could be read two ways, or exceed the limits (1 MiB of head,
// 64 MiB of body), are refused with the status to answer before closing.
#pragma once

#include <string>
#include <string_view>

#include "net/http_server.h"

namespace kolta::net {

struct IncomingRequest {
  ServerRequest req;
  bool keepAlive = true;  // the client allows another request on this connection
  bool head = false;      // HEAD: the answer carries no body
};

class RequestReader {
 public:
  enum class End { kRequest, kClosed, kRefused };

  // fd: the connection (not owned); stopFd: readable once the server stops, which ends the
  // wait between two requests; remote: the peer, copied into each request.
  RequestReader(int fd, int stopFd, std::string remote);

  // The next request. kClosed: the peer left, stayed silent too long, or a stop found the
  // connection between requests; kRefused: refusal() is the status to answer with.
  End next(IncomingRequest& in);
  int refusal() const { return refusal_; }

  // Writes all of data to the connection; false when it is gone.
  bool send(const std::string& data);

 private:
  End fail(int status);
  bool fill(int timeoutMs, bool idle);
  bool findHeadEnd(size_t& headEnd, size_t& bodyStart) const;
  int parseHead(std::string_view head, IncomingRequest& in);
  const std::string* header(const IncomingRequest& in, std::string_view name) const;  // first match
  bool need(size_t n);
  End readBody(IncomingRequest& in);
  static bool parseLength(const std::string& text, size_t& out);
  void askContinue(const IncomingRequest& in);
  End readChunked(IncomingRequest& in);

  int fd_;
  int stopFd_;
  std::string remote_;
  std::string buf_;  // bytes read and not yet consumed (the start of a pipelined request)
  bool http10_ = false;
  int refusal_ = 0;
};

}  // namespace kolta::net
