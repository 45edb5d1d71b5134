#include "forgejo/forgejo_http.h"

#include "base/format.h"
#include "base/strings.h"

namespace kolta {

Result<net::Request> newPostRequest(const std::string& url, const std::string& token,
                                    const std::string& body) {
  // A control character or space would let the URL split the request line.
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) {
      return errorf(strf("parse %s: net/url: invalid control character in URL", quote(url).c_str()));
    }
  }
  net::Request req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Authorization", "token " + token},
                 {"Content-Type", "application/json"},
                 {"Accept", "application/json"}};
  req.body = body;
  req.hasBody = true;
  return req;
}

std::string forgejoAPIURL(const std::string& base, const std::string& path) {
  std::string_view p = path;
  if (!p.empty() && p.front() == '/') p.remove_prefix(1);
  return trimRight(base, "/") + "/api/v1/" + std::string(p);
}

Error forgejoStatusError(int status, const std::string& body) {
  return errorf(strf("Forgejo returned HTTP %d: %s", status, trimSpace(body).c_str()));
}

Result<std::string> forgejoGet(const std::string& base, const std::string& path,
                               const std::string& token) {
  net::HttpClient client(kForgejoRequestTimeoutMs);
  net::Request req;
  req.method = "GET";
  req.url = forgejoAPIURL(base, path);
  req.headers = {{"Authorization", "token " + token}, {"Accept", "application/json"}};
  req.keepCutBody = true;
  auto resp = client.send(req);
  if (!resp.ok()) return resp.err;
  if (resp.value.status >= 300) return forgejoStatusError(resp.value.status, resp.value.body);
  return std::move(resp.value.body);
}

Result<PostReply> forgejoPost(const std::string& base, const std::string& path,
                              const std::string& token, const std::string& body) {
  auto req = newPostRequest(forgejoAPIURL(base, path), token, body);
  if (!req.ok()) return req.err;
  req.value.keepCutBody = true;
  net::HttpClient client(kForgejoRequestTimeoutMs);
  auto resp = client.send(req.value);
  if (!resp.ok()) return resp.err;
  return PostReply{std::move(resp.value.body), resp.value.status};
}

}  // namespace kolta
