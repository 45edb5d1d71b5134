/*
 * Sends requests to Forgejo and turns the replies into bodies, item counts or errors. send builds
 * the URL and headers and returns a reply whatever its status. fetch and readPages both go through
 * send, judge the status with the caller's check and hand a refusal to advised, which adds advice
 * for a 401 or 404. The methods are const and keep nothing between calls, so a paged read holds
 * its whole state in local variables.
 */
#include "forgejo/forgejo_http.h"

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "config/credentials.h"

namespace kolta {
namespace {

// A TLS handshake that met a plain HTTP answer, in OpenSSL's words.
bool plainHttpAnswer(const std::string& base, const Error& err) {
  const std::string& m = err.message();
  return startsWith(base, "https://") &&
         (m.find("wrong version number") != std::string::npos || m.find("packet length too long") != std::string::npos);
}

Error plainHttpAdvice(const std::string& base) {
  const std::string plain = "http://" + base.substr(8);
  return errorf("the server at " + base + " answered in plain HTTP: use " + plain +
                " in --host or --forgejo-url (or forgejo_host in the configuration file), or serve that port over "
                "TLS");
}

// Where the refused token came from, found by comparing it with each place kolta reads one.
std::string tokenSource(const std::string& base, const std::string& token) {
  // Tested first so that an empty token is never compared with a setting that is empty too.
  if (token.empty()) return "nowhere: no token was sent";
  if (getEnv("FORGEJO_TOKEN") == token) return "FORGEJO_TOKEN";
  if (tokenFromTeaConfig(base) == token) return "the tea login for " + base + " (~/.config/tea/config.yml)";
  auto all = loadAllCredentials();
  // Credentials that fail to load are passed over: this text only completes an error that is
  // already being reported.
  if (all.ok()) {
    for (const auto& [name, c] : all.value) {
      if (c.forgejoToken == token) return "the forgejo_token of " + quote(name) + " in " + credentialsPath();
    }
  }
  // Reached by elimination, when the token equals none of the values compared above.
  return "the token flag";
}

// Forgejo's own words in an error body ({"message": ...}), else the body trimmed.
std::string forgejoMessage(const std::string& body) {
  auto doc = parseJson(body);
  if (doc.ok() && doc.value.is_object()) {
    auto m = doc.value.find("message");
    // A message that is absent, empty or not a string falls through to the trimmed body.
    if (m != doc.value.end() && m->is_string() && !m->get<std::string>().empty()) return m->get<std::string>();
  }
  return trimSpace(body);
}

// What a request path looked up, as an operator names it ("no issue 7 in o/r (...)").
std::string lookedUp(const std::string& pathWithQuery) {
  // Without a "?" find gives npos and substr keeps the whole path. The segments are still
  // percent-escaped, so "own er" shows up in the advice as "own%20er".
  const std::string path = pathWithQuery.substr(0, pathWithQuery.find('?'));
  std::vector<std::string> p = split(path, "/");
  if (p.size() >= 2 && p[0] == "users") return "no user " + quote(p[1]);
  if (p.size() >= 3 && p[0] == "admin" && p[1] == "users") return "no user " + quote(p[2]);
  if (p.size() < 3 || p[0] != "repos") return "nothing at /api/v1/" + path;
  const std::string repo = p[1] + "/" + p[2];
  if (p.size() == 3) return "no repository " + repo + " that this token can see";
  // At least four segments are left here, so the prefix with its last "/" is really in the path:
  // "repos/o/r/issues/7/comments" leaves "issues/7/comments".
  const std::string rest = path.substr(("repos/" + repo + "/").size());
  std::string what = "nothing at " + rest + " in " + repo;
  if (p.size() >= 5 && (p[3] == "issues" || p[3] == "pulls")) {
    what = (p[3] == "issues" ? "no issue " : "no pull request ") + p[4] + " in " + repo;
  } else if (p.size() >= 6 && p[3] == "actions" && p[4] == "workflows") {
    what = "no workflow " + quote(p[5]) + " in " + repo;
  } else if (p.size() >= 5 && p[3] == "contents") {
    what = "no " + rest.substr(std::string("contents/").size()) + " in " + repo;
  }
  // Forgejo also answers 404 for a repository the token may not see, so the status alone cannot
  // tell the two cases apart and both are named.
  return what + " (or no repository " + repo + " that this token can see)";
}

}  // namespace

Error forgejoStatusError(int status, const std::string& body) {
  return errorf(strf("Forgejo returned HTTP %d: %s", status, trimSpace(body).c_str()));
}

Error below300(int status, const std::string& body) {
  // A redirect status such as 302 counts as refused too.
  return status < 300 ? Error() : forgejoStatusError(status, body);
}

ForgejoClient::ForgejoClient(std::string base, std::string token, net::HttpClient http)
    : base_(std::move(base)), token_(std::move(token)), http_(http) {}

Result<ForgejoReply> ForgejoClient::send(const ForgejoRequest& req) const {
  auto path = apiPath(req.path, req.query);
  if (!path.ok()) return path.err;
  net::Request out;
  out.method = req.method;
  // The base is used as given: one that ends in "/" yields "//api/v1/".
  out.url = base_ + "/api/v1/" + path.value;
  // One non-empty field is enough to switch to basic authentication, and then the token is not
  // sent.
  if (req.basicUser.empty() && req.basicPassword.empty()) {
    out.headers.emplace_back("Authorization", "token " + token_);
  } else {
    out.useBasicAuth = true;
    out.basicUser = req.basicUser;
    out.basicPassword = req.basicPassword;
  }
  if (req.body) {
    bool named = false;
    // `headers` is the client's public member, not out.headers. If it already names a Content-Type
    // in whatever case, none is added, since the member's own follows below.
    for (const auto& h : headers) named = named || equalsIgnoreCase(h.first, "Content-Type");
    if (!named) out.headers.emplace_back("Content-Type", "application/json");
    out.body = *req.body;
    out.hasBody = true;
  }
  out.headers.insert(out.headers.end(), headers.begin(), headers.end());
  out.keepCutBody = req.keepCutBody;
  auto resp = http_.send(out);
  // Wiped before the result is looked at, so the error returns below are covered as well. Only the
  // copies in `out` are cleared; req still belongs to the caller.
  wipeSecret(out.body);
  wipeSecret(out.basicPassword);
  if (!resp.ok() && plainHttpAnswer(base_, resp.err)) return wrap(req.method + " " + out.url, plainHttpAdvice(base_));
  if (!resp.ok()) return resp.err;
  return ForgejoReply{resp.value.status, std::move(resp.value.body), std::move(resp.value.headers)};
}

Result<std::string> ForgejoClient::fetch(const ForgejoRequest& req, const StatusCheck& check) const {
  auto reply = send(req);
  if (!reply.ok()) return reply.err;
  if (Error e = check(reply.value.status, reply.value.body)) return advised(req, reply.value, e);
  return std::move(reply.value.body);
}

Error ForgejoClient::advised(const ForgejoRequest& req, const ForgejoReply& reply, const Error& refused) const {
  // The same test as in send. A 401 to a user name and password must not be blamed on a token that
  // was not sent.
  const bool byToken = req.basicUser.empty() && req.basicPassword.empty();
  if (reply.status == 401 && byToken) {
    // This replaces the text of the caller's check, while the 404 advice below keeps that text at
    // its end.
    return errorf("Forgejo refused the token (HTTP 401: " + forgejoMessage(reply.body) + "); it came from " +
                  tokenSource(base_, token_) +
                  ": make a new one in Forgejo (Settings, Applications, Generate new token; "
                  "`kolta forgejo provision --save` makes a slot's) and put it there");
  }
  if (reply.status == 404) {
    auto path = apiPath(req.path, req.query);
    if (path.ok()) return wrapWith("Forgejo has " + lookedUp(path.value) + ": " + refused.message(), refused);
  }
  return refused;
}

namespace {

// X-Total-Count as a count; none when absent or not a decimal number.
std::optional<int64_t> totalCount(const net::Headers& headers) {
  for (const auto& [name, value] : headers) {
    if (!equalsIgnoreCase(name, "X-Total-Count")) continue;
    int64_t n = 0;
    // Eighteen digits stay below the int64_t maximum, which has nineteen, so the loop cannot
    // overflow. A longer value counts as no total.
    if (value.empty() || value.size() > 18) return std::nullopt;
    for (char c : value) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + (c - '0');
    }
    return n;
  }
  return std::nullopt;
}

// Whether a Link header names a next page; none when there is no Link header.
std::optional<bool> linkNamesNext(const net::Headers& headers) {
  std::optional<bool> next;
  for (const auto& [name, value] : headers) {
    if (!equalsIgnoreCase(name, "Link")) continue;
    // Marks that a Link header exists, without losing a "next" found in an earlier one.
    next = next.value_or(false);
    // Each link is "<url>; param; ..."; the URL may hold commas and semicolons, so skip it whole.
    size_t at = 0;
    while (at < value.size()) {
      size_t close = value.find('>', value.find('<', at));
      if (close == std::string::npos) break;
      size_t end = value.find('<', close);
      // The parameters run from the ">" to the next link's "<", or to the end of the value. Lower
      // case makes REL="Next" match as well.
      std::string params = toLower(value.substr(close + 1, end == std::string::npos ? end : end - close - 1));
      for (const char* rel : {"rel=\"next\"", "rel=next"}) {
        size_t hit = params.find(rel);
        // When rel is not found this sum means nothing; the test of `hit` comes first and keeps it
        // from being used as an index. The character after the match must end the parameter, so
        // rel=nextish is not taken for rel=next.
        size_t after = hit + std::string(rel).size();
        if (hit != std::string::npos &&
            (after == params.size() || params[after] == ';' || params[after] == ',' || params[after] == ' ')) {
          next = true;
        }
      }
      at = end == std::string::npos ? value.size() : end;
    }
  }
  return next;
}

// Changes the page in place so that the query keeps its order: "state=open&page=1&limit=9" becomes
// "state=open&page=2&limit=9".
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

Result<PagesRead> ForgejoClient::readPages(const ForgejoRequest& req, int maxPages, const PageReader& read,
                                           const StatusCheck& check) const {
  PagesRead out;
  size_t pageSize = 0;  // the first page's length: the server's page size for this list
  for (int page = 1;; page++) {
    // Reached only after the previous page showed that more is left, so a list that ends exactly
    // on page maxPages is not reported as capped.
    if (maxPages > 0 && page > maxPages) {
      out.capped = true;
      break;
    }
    auto reply = send(page == 1 ? req : onPage(req, page));
    if (!reply.ok()) return reply.err;
    if (Error e = check(reply.value.status, reply.value.body)) return advised(req, reply.value, e);
    auto got = read(reply.value.body);
    if (!got.ok()) return got.err;
    out.items += got.value.items;
    if (page == 1) pageSize = got.value.items;
    std::optional<int64_t> total = totalCount(reply.value.headers);
    // The header's total wins; the one from the body is used only without it.
    if (!total) total = got.value.total;
    const bool belowTotal = total && static_cast<int64_t>(out.items) < *total;
    // Tested before the total is trusted again: if the list shrank, the total could stay out of
    // reach and the loop would keep asking for empty pages.
    if (got.value.items == 0) {
      out.shrank = belowTotal;
      break;
    }
    if (got.value.enough) break;
    std::optional<bool> next = linkNamesNext(reply.value.headers);
    // The page length decides only when there is neither a total nor a Link header. With pages of
    // 50, 50 and 20 items, the third is shorter than the first and ends the reading; a list of
    // exactly 100 would cost one more request, for an empty page.
    bool more = belowTotal || next.value_or(false) || (!total && !next && got.value.items >= pageSize);
    if (!more) break;
  }
  return out;
}

}  // namespace kolta
