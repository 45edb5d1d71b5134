// The one Forgejo REST client: every request to Forgejo's API goes through it. It builds
// the URL (<base>/api/v1/<path>, the path from forgejo_api with its checks), sets the
// authentication and JSON headers, applies the client's time-out, turns a status the
// caller does not accept into an error in the caller's wording, and reads lists page by
// page as Forgejo serves them.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "forgejo/forgejo_api.h"
#include "net/http_client.h"

namespace kolta {

// Written with designated initializers; every member has a default so any may be left out.
struct ForgejoRequest {
  std::string method = "GET";
  ApiPath path = {};
  Query query = {};
  std::optional<std::string> body = {};  // JSON, sent with Content-Type "application/json"
  bool keepCutBody = false;              // a reply cut off inside its body is used as far as read
  // HTTP basic authentication instead of the token (token creation).
  std::string basicUser = {};
  std::string basicPassword = {};
};

struct ForgejoReply {
  int status = 0;
  std::string body;
  net::Headers headers;
};

// One page of a list as its reader took it.
struct PageRead {
  size_t items = 0;              // how many items the page held
  std::optional<int64_t> total;  // the whole list's length, when the body gives it
  bool enough = false;           // the reader wants no further page
};
// What readPages read: the items of every page, whether it stopped at maxPages with more
// left, and whether a page came back empty before the list's total was read (the list
// shrank while it was read).
struct PagesRead {
  size_t items = 0;
  bool capped = false;
  bool shrank = false;
};
// Decodes one page's body and keeps what it wants of it; an error ends the reading.
using PageReader = std::function<Result<PageRead>(const std::string& body)>;

// Judges a reply's status: no error accepts it.
using StatusCheck = std::function<Error(int status, const std::string& body)>;

// "Forgejo returned HTTP %d: %s" with the reply trimmed of white space at both ends.
Error forgejoStatusError(int status, const std::string& body);
// The usual rule: a status below 300 is accepted, any other is forgejoStatusError. (fetch and
// readPages add advice to a refused 401 or 404.)
Error below300(int status, const std::string& body);

class ForgejoClient {
 public:
  // Requests go to <base>/api/v1/<path> with "Authorization: token <token>", sent by http
  // (whose time-out applies) or by a client with timeoutMs (0: no time-out).
  ForgejoClient(std::string base, std::string token, net::HttpClient http);
  ForgejoClient(std::string base, std::string token, long timeoutMs)
      : ForgejoClient(std::move(base), std::move(token), net::HttpClient(timeoutMs)) {}

  // Headers every request carries after the authentication (and Content-Type, when the
  // request has a body and they do not name it).
  net::Headers headers = {{"Accept", "application/json"}};

  // The reply whatever its status. The request's copies of the body and the password are
  // wiped once sent: a body may carry a password.
  Result<ForgejoReply> send(const ForgejoRequest& req) const;
  // The reply body when check accepts the status; otherwise check's error.
  Result<std::string> fetch(const ForgejoRequest& req, const StatusCheck& check = below300) const;

  // Reads a list as Forgejo serves it: in 1-based pages that hold at most the server's
  // MAX_RESPONSE_ITEMS (50 by default) whatever `limit` asks. The first request is req as it
  // is; each next one repeats it with "page" set to 2, 3, ... (req's own "page" replaced,
  // appended when it has none). Another page is asked for while the reader wants more,
  // maxPages are not yet read (0: no bound) and the list holds more: X-Total-Count (else the
  // reader's total) is above the items read so far, or a Link header names a next page, or,
  // with neither header nor total, the last page was as long as the first (the server's page
  // size). An empty page ends the reading; `shrank` tells when it came before the total.
  Result<PagesRead> readPages(const ForgejoRequest& req, int maxPages, const PageReader& read,
                              const StatusCheck& check = below300) const;

  const std::string& base() const { return base_; }

 private:
  // A refusal with advice where Forgejo's status alone says little: a 401 names where the
  // token came from and how to make a new one, a 404 what was looked up.
  Error advised(const ForgejoRequest& req, const ForgejoReply& reply, const Error& refused) const;

  std::string base_;
  std::string token_;
  net::HttpClient http_;
};

}  // namespace kolta
