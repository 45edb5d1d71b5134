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
  return ForgejoReply{resp.value.status, std::move(resp.value.body), std::move(resp.value.headers)};
}

Result<std::string> ForgejoClient::fetch(const ForgejoRequest& req, const StatusCheck& check) const {
  auto reply = send(req);
  if (!reply.ok()) return reply.err;
  if (Error e = check(reply.value.status, reply.value.body)) return e;
  return std::move(reply.value.body);
}

namespace {

// X-Total-Count as a count; none when absent or not a decimal number.
std::optional<int64_t> totalCount(const net::Headers& headers) {
  for (const auto& [name, value] : headers) {
    if (!equalsIgnoreCase(name, "X-Total-Count")) continue;
    int64_t n = 0;
    if (value.empty() || value.size() > 18) return std::nullopt;
    for (char c : value) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + (c - '0');
    }
    return n;
  }
  return std::nullopt;
}

ForgejoRequest onPage(const ForgejoRequest& req, int page) {
  ForgejoRequest out = req;
  for (auto& [key, value] : out.query) {
    if (key == "page") {
      value = std::to_string(page);
      return out;
    }
  }
  out.query.emplace_back("page", std::to_string(page));
  return out;
}

}  // namespace

Result<size_t> ForgejoClient::readPages(const ForgejoRequest& req, size_t limit, int maxPages, const PageReader& read,
                                        const StatusCheck& check) const {
  size_t seen = 0;
  for (int page = 1; maxPages == 0 || page <= maxPages; page++) {
    auto reply = send(page == 1 ? req : onPage(req, page));
    if (!reply.ok()) return reply.err;
    if (Error e = check(reply.value.status, reply.value.body)) return e;
    auto got = read(reply.value.body);
    if (!got.ok()) return got.err;
    seen += got.value.items;
    if (got.value.enough || got.value.items == 0) break;
    std::optional<int64_t> total = totalCount(reply.value.headers);
    if (!total) total = got.value.total;
    bool more = total ? static_cast<int64_t>(seen) < *total : got.value.items >= limit;
    if (!more) break;
  }
  return seen;
}

}  // namespace kolta
