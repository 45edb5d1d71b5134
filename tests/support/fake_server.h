// A scriptable stand-in for an outside HTTP(S) server on loopback: it records every request
// and answers from handlers matched by method and a full-match path pattern. HTTPS servers
// use a certificate from the per-process test CA, trusted through SSL_CERT_FILE. Requests
// under /api/v1/ are Forgejo's: each is held against Forgejo's API description
// (forgejo_contract.h) and one that Forgejo does not declare fails the running test.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kolta::testing {

struct RecordedRequest {
  std::string method;
  std::string path;   // as sent (percent-escapes kept), without query
  std::string query;  // raw query, without "?"
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // as received
  std::string header(const std::string& name) const;         // case-insensitive; "" when absent
  bool hasHeader(const std::string& name) const;
  std::string param(const std::string& name) const;  // decoded query parameter
  int remotePort = 0;                                // the client's end of the connection
};

struct FakeResponse {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  int delayMs = 0;       // sleep before answering
  bool cutBody = false;  // the head and half the body go out, then the connection is closed
};

using FakeHandler = std::function<FakeResponse(const RecordedRequest&)>;

class FakeServer {
 public:
  explicit FakeServer(bool tls = false);  // starts listening on 127.0.0.1, a free port
  ~FakeServer();                          // stops and joins
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  // Later registrations win over earlier ones for the same request. pathPattern is an
  // ECMAScript regex that must match the whole path (query excluded). method "*" = any.
  void on(const std::string& method, const std::string& pathPattern, FakeHandler h);
  void on(const std::string& method, const std::string& pathPattern, int status, const std::string& body,
          const std::string& contentType = "application/json");
  // Unmatched requests get 404 with body "no fake route".

  int port() const;
  std::string hostPort() const;  // "127.0.0.1:PORT"
  std::string baseUrl() const;   // "http(s)://127.0.0.1:PORT"

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requestsTo(const std::string& method, const std::string& path) const;
  // The connections the recorded requests came over (each client port once).
  size_t connections() const;
  // The TLS handshakes of a TLS server so far: full ones and those that resumed a session.
  struct TlsHandshakes {
    size_t full = 0;
    size_t resumed = 0;
    bool operator==(const TlsHandshakes&) const = default;
  };
  TlsHandshakes tlsHandshakes() const;
  // What the Forgejo contract found wrong with the recorded requests, one line each.
  std::vector<std::string> contractViolations() const;
  // Waits until at least n requests were recorded; false on time-out.
  bool waitForRequests(size_t n, std::chrono::milliseconds timeout) const;
  void clearRequests();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The test CA's certificate file (PEM), made once per process in a temporary directory.
const std::string& testCaFile();

}  // namespace kolta::testing
