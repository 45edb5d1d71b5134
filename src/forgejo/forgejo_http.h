// Authenticated JSON requests to the Forgejo REST API shared by the Forgejo commands:
// the POST builder, and the GET/POST pair with a 15-second time-out that the pr commands
// use. Every request carries "Authorization: token <token>" and "Accept: application/json".
#pragma once

#include <string>

#include "base/error.h"
#include "net/http_client.h"

namespace kolta {

// A POST of body to url with Authorization, Content-Type and Accept set; only built, not
// sent. Fails when the URL cannot be a request target.
Result<net::Request> newPostRequest(const std::string& url, const std::string& token,
                                    const std::string& body);

// base with its trailing "/" removed, "/api/v1/", then path without one leading "/".
std::string forgejoAPIURL(const std::string& base, const std::string& path);

// Time-out of the pr commands' requests.
constexpr long kForgejoRequestTimeoutMs = 15000;

// GET; a status below 300 gives the reply body, any other status the error
// "Forgejo returned HTTP <status>: <trimmed body>".
Result<std::string> forgejoGet(const std::string& base, const std::string& path,
                               const std::string& token);

struct PostReply {
  std::string body;
  int status = 0;
};

// POST built by newPostRequest; the reply whatever its status (the caller judges it).
Result<PostReply> forgejoPost(const std::string& base, const std::string& path,
                              const std::string& token, const std::string& body);

// "Forgejo returned HTTP %d: %s" with the reply trimmed of white space at both ends.
Error forgejoStatusError(int status, const std::string& body);

}  // namespace kolta
