// The service key: one secret a deployment may share between its dispatcher and its wakeup
// listeners. With a key, every request to either service but GET /healthz and GET / must
// carry it, as "Authorization: Bearer <key>" or as the query parameter "key" (the relay can
// only call the URL it was given); kolta's own clients send the header.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/http_client.h"
#include "net/http_server.h"

namespace kolta::service {

// A key is at least this many characters: a short one is guessed in a few requests.
constexpr size_t kMinKeyLength = 16;

// KOLTA_SERVICE_KEY, else the first line of ~/.config/kolta/service-key (white space trimmed);
// "" only when neither is there. KOLTA_SERVICE_KEY set but blank, a key file that is not the
// user's own, that group or others can read or write, that cannot be read, or whose first
// line is blank, is an error, as is a key shorter than kMinKeyLength (naming where it came
// from and what to do).
Result<std::string> loadServiceKey();

// This process's key: loaded at the first call, the same answer after.
const Result<std::string>& processServiceKey();

// The header kolta's own requests to a service carry: none without a key (or when the key
// failed to load: a command checks processServiceKey() first and reports that).
net::Headers serviceKeyHeaders();

// url with "key=<key>" added to its query (the registration URL the relay is given).
std::string withKey(const std::string& url, const std::string& key);

// text with every occurrence of the key (as is, or escaped for a query) shown as "***".
std::string maskKey(std::string text, const std::string& key);

// Equal strings, in a time that depends on their lengths only.
bool sameKey(std::string_view a, std::string_view b);

// Whether the request carries the key in its Authorization header or its query. A request
// with more than one "key" query parameter carries none: guesses do not come in bulk.
bool carriesKey(const net::ServerRequest& req, const std::string& key);

// The key check's verdict on one request: served, 400, 401 or 429. One guess per request: a
// request with more than one Authorization header or "key" parameter is answered 400. After
// kMaxFailures requests without the key from one address within a minute, that address's
// requests without the key are answered 429 for a minute; after kMaxFailuresEverywhere from
// all addresses together, every address's are. A request with the key, GET /healthz and the
// status page's shell (GET /) always pass.
class KeyCheck {
 public:
  static constexpr int kMaxFailures = 10;
  static constexpr int kMaxFailuresEverywhere = 100;
  static constexpr std::chrono::seconds kWindow{60};

  KeyCheck(std::string key, std::function<void(const std::string&)> log);

  // nullopt: the request goes on; else the answer to send instead. now is for tests.
  std::optional<net::ServerResponse> check(
      const net::ServerRequest& head, std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

 private:
  struct Failures {
    std::chrono::steady_clock::time_point since;  // the first failure of the current minute
    int count = 0;
    std::chrono::steady_clock::time_point blockedUntil;
    std::chrono::steady_clock::time_point lastLogged;
    bool logged = false;
  };

  bool countEverywhere(std::chrono::steady_clock::time_point now, std::vector<std::string>& lines);

  const std::string key_;
  const std::function<void(const std::string&)> log_;
  std::mutex mu_;  // guards failures_ and everywhere_
  std::map<std::string, Failures> failures_;
  Failures everywhere_;  // all addresses together
};

// The client's address without its port: "10.0.0.5:40000" -> "10.0.0.5", "[::1]:5" -> "::1".
std::string addressOf(const std::string& remote);

// The server a service answers with: without a key, inner as it is; else inner with a head
// check that answers every request but GET /healthz and GET / as KeyCheck says (401
// "unauthorized\n" without the key, 429 "too many requests\n" while failures are over
// budget, 400 for more than one key), whatever its path, before any body is read. Refusals
// are logged through `log`, at most once a minute per client address. Requests to a path in
// keyFree pass without the key.
std::shared_ptr<net::HttpServer> guardWithKey(std::shared_ptr<net::HttpServer> inner, const std::string& key,
                                              std::function<void(const std::string&)> log,
                                              std::vector<std::string> keyFree = {});

}  // namespace kolta::service
