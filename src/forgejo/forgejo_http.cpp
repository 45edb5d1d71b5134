#include "forgejo/forgejo_http.h"

#include "base/format.h"
#include "base/strings.h"

namespace kolta {

Error forgejoStatusError(int status, const std::string& body) {
  return errorf(strf("Forgejo returned HTTP %d: %s", status, trimSpace(body).c_str()));
}

Error below300(int status, const std::string& body) {
  return status < 300 ? Error() : forgejoStatusError(status, body);
}

ForgejoClient::ForgejoClient(std::string base, std::string token, net::HttpClient http)
    : base_(std::move(base)), token_(std::move(token)), http_(http) {}

Result<ForgejoReply> ForgejoClient::send(const ForgejoRequest& req) const {
  auto path = apiPath(req.path, req.query);
  if (!path.ok()) return path.err;
  net::Request out;
  out.method = req.method;
  out.url = base_ + "/api/v1/" + path.value;
  if (req.basicUser.empty() && req.basicPassword.empty()) {
    out.headers.emplace_back("Authorization", "token " + token_);
  } else {
    out.useBasicAuth = true;
    out.basicUser = req.basicUser;
    out.basicPassword = req.basicPassword;
  }
  if (req.body) {
    bool named = false;
    for (const auto& h : headers) named = named || equalsIgnoreCase(h.first, "Content-Type");
    if (!named) out.headers.emplace_back("Content-Type", "application/json");
    out.body = *req.body;
    out.hasBody = true;
  }
  out.headers.insert(out.headers.end(), headers.begin(), headers.end());
  out.keepCutBody = req.keepCutBody;
  auto resp = http_.send(out);
  wipeSecret(out.body);
  wipeSecret(out.basicPassword);
  if (!resp.ok()) return resp.err;
  return ForgejoReply{resp.value.status, std::move(resp.value.body)};
}

Result<std::string> ForgejoClient::fetch(const ForgejoRequest& req, const StatusCheck& check) const {
  auto reply = send(req);
  if (!reply.ok()) return reply.err;
  if (Error e = check(reply.value.status, reply.value.body)) return e;
  return std::move(reply.value.body);
}

}  // namespace kolta
