// The one HTTP(S) client: libcurl, loaded with dlopen at the first request so commands that
// make none start without it. Per-client overall time-out, basic auth, redirects (at most
// 10, credentials never sent to another host), SSL_CERT_FILE / SSL_CERT_DIR honoured,
// proxies from the environment. Requests carry exactly the headers the caller sets. Every
// client of a process shares one connection cache, made at the first request: connections
// are kept between requests and TLS sessions reused, from any thread.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace kolta::net {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;  // sent exactly as given, in order
  std::string body;
  bool hasBody = false;   // send body (even empty) with Content-Length
  std::string basicUser;  // HTTP basic authentication when useBasicAuth
  std::string basicPassword;
  bool useBasicAuth = false;
  bool keepCutBody = false;     // a reply cut off inside its body is returned as far as it arrived
  bool followRedirects = true;  // false: a 3xx is the response
  // When set, told whether the request went out before the transfer ended, answer or not: a
  // server that got it may have acted on it although no answer came in time.
  bool* sent = nullptr;
};

struct Response {
  int status = 0;
  std::string body;
  Headers headers;                                    // names as received
  std::string header(const std::string& name) const;  // case-insensitive, first match
};

class HttpClient {
 public:
  explicit HttpClient(long timeoutMs = 0) : timeoutMs_(timeoutMs) {}  // 0: no time-out
  // A transport failure reads like `Post "http://h/p": <reason>` (method in title case);
  // an exceeded time-out carries Error::kTimeout. Any HTTP status is a response, not an error.
  Result<Response> send(const Request& req) const;

  // Shorthands; a body makes Content-Type the caller's job (pass it in headers).
  Result<Response> get(const std::string& url, const Headers& headers = {}) const;
  Result<Response> post(const std::string& url, const std::string& body, const Headers& headers) const;

  long timeoutMs() const { return timeoutMs_; }

 private:
  long timeoutMs_;
};

}  // namespace kolta::net
