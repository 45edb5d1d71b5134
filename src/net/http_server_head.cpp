// A request's head, checked before any of its body is read: the request line (its target's
// length, a NUL byte in it), the head's size, its field names, the head hook, the framing of
// the body (Content-Length and Transfer-Encoding read one way only), the route's body limit
// and the budget of bodies held at once.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>
#include <string_view>

#include "base/strings.h"
#include "net/http_server_internal.h"

namespace kolta::net::server_detail {
namespace {

constexpr size_t kDefaultMaxBody = RouteOptions().maxBody;
constexpr size_t kMaxRequestTarget = 8u << 10;  // longer: 414
constexpr size_t kMaxQueryParameters = 256;     // more: 414

// Whether name is an HTTP token (the characters a header field's name may have).
bool isToken(std::string_view name) {
  if (name.empty()) return false;
  for (char ch : name) {
    if (std::isalnum(static_cast<unsigned char>(ch)) == 0 && std::strchr("!#$%&'*+-.^_`|~", ch) == nullptr) {
      return false;
    }
  }
  return true;
}

struct Framing {
  std::vector<std::string> lengths;  // each Content-Length value
  std::vector<std::string> codings;  // each Transfer-Encoding value
};

MHD_Result checkFieldCb(void* cls, MHD_ValueKind, const char* key, size_t keySize, const char* value,
                        size_t valueSize) {
  bool ok = key != nullptr && std::strlen(key) == keySize && isToken(std::string_view(key, keySize)) &&
            (value == nullptr || std::strlen(value) == valueSize);
  if (!ok) *static_cast<bool*>(cls) = false;
  return ok ? MHD_YES : MHD_NO;
}

MHD_Result addFramingCb(void* cls, MHD_ValueKind, const char* key, const char* value) {
  auto* framing = static_cast<Framing*>(cls);
  if (equalsIgnoreCase(key, MHD_HTTP_HEADER_CONTENT_LENGTH)) framing->lengths.emplace_back(value ? value : "");
  if (equalsIgnoreCase(key, MHD_HTTP_HEADER_TRANSFER_ENCODING)) framing->codings.emplace_back(value ? value : "");
  return MHD_YES;
}

}  // namespace

// The request line has arrived: the request's context is its connection.
void* MhdServer::onRequestLineCb(void* cls, const char* uri, MHD_Connection* c) {
  const MHD_ConnectionInfo* info = mhd().connectionInfo(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  if (info == nullptr || info->socket_context == nullptr) return nullptr;
  auto* conn = static_cast<Conn*>(info->socket_context);
  auto* self = static_cast<MhdServer*>(cls);
  conn->pollingThread.store(std::this_thread::get_id());
  conn->stage = Conn::Stage::kHead;
  conn->rawTarget = uri;
  int expected = kWaiting;
  conn->phase.compare_exchange_strong(expected, kHead);
  // The library keeps a record of each query parameter in the connection's memory, and when
  // they do not fit it never answers: a target that long, or of that many parameters, is
  // refused here, before the library reads them.
  size_t params = 0;
  size_t q = conn->rawTarget.find('?');
  if (q != std::string::npos) params = 1 + std::count(conn->rawTarget.begin() + q, conn->rawTarget.end(), '&');
  if (conn->rawTarget.size() > kMaxRequestTarget || params > kMaxQueryParameters) {
    self->refuseOnSocket(conn, 414, "its request target is too long");
  } else if (std::strncmp(uri + conn->rawTarget.size() + 1, "HTTP/", 5) != 0) {
    // The target the library gives ends at a NUL byte: the rest of the line follows it.
    // (The library has put the line in its memory as "target\0HTTP/x.y\0".)
    self->refuseOnSocket(conn, 400, "a NUL byte in its request line");
  }
  return conn;
}

// The head is complete: its size, the head check, its route and its announced body length
// are checked before any of the body is read.
MHD_Result MhdServer::onHead(MHD_Connection* c, Conn* conn, const char* url, const char* method) {
  std::shared_ptr<const HeadCheck> check;
  {
    std::shared_lock<std::shared_mutex> lock(routesMu_);
    auto it = routes_.find(url);
    conn->route = it == routes_.end() ? nullptr : it->second;
    check = headCheck_;
  }
  conn->routeSeen.store(conn->route.get());
  if (!watchFrom(conn, kBody, opts_.bodyDeadline, false)) return MHD_NO;  // already answered 408
  const MhdApi& api = mhd();
  const MHD_ConnectionInfo* size = api.connectionInfo(c, MHD_CONNECTION_INFO_REQUEST_HEADER_SIZE);
  if (size != nullptr && size->header_size > opts_.maxHead) return answer(c, conn, refusal(431));
  // A field whose name is not a token (such as "Transfer-Encoding " before its colon) or
  // whose value holds a NUL byte would be read one way here and another elsewhere.
  bool wellFormed = true;
  api.connectionValuesN(c, MHD_HEADER_KIND, &checkFieldCb, &wellFormed);
  if (!wellFormed) return answer(c, conn, refusal(400), true);
  if (check) {
    ServerRequest head = requestOf(c, conn, url, method);
    std::optional<ServerResponse> refused = (*check)(head);
    if (refused) return answer(c, conn, std::move(*refused), true);
  }
  conn->maxBody = conn->route ? conn->route->options.maxBody : kDefaultMaxBody;
  // A body whose length could be read two ways is refused rather than guessed at.
  Framing framing;
  api.connectionValues(c, MHD_HEADER_KIND, &addFramingCb, &framing);
  if (!framing.codings.empty() && !framing.lengths.empty()) return answer(c, conn, refusal(400));
  for (const std::string& coding : framing.codings) {
    if (!equalsIgnoreCase(trimSpace(coding), "chunked")) return answer(c, conn, refusal(501));
  }
  for (const std::string& length : framing.lengths) {
    if (length != framing.lengths[0]) return answer(c, conn, refusal(400));
  }
  if (!framing.lengths.empty()) {
    std::optional<int64_t> n = parseInt(framing.lengths[0]);
    if (!n || *n < 0 || static_cast<uint64_t>(*n) > conn->maxBody) return answer(c, conn, refusal(413));
    if (!reserveBody(conn, static_cast<size_t>(*n))) {
      warnings_.write("http server: refused a request from " + conn->remote + " (503): the bodies held at once " +
                      "would pass " + std::to_string(opts_.bodyBudget) + " bytes, or " +
                      std::to_string(opts_.bodyBudgetPerAddress) + " from its address");
      return answer(c, conn, refusal(503));
    }
  }
  conn->stage = Conn::Stage::kBody;
  return MHD_YES;
}

// Takes n bytes of the budget for bodies held at once, in all and from conn's address; false
// when either would run out.
bool MhdServer::reserveBody(Conn* conn, size_t n) {
  std::lock_guard<std::mutex> lock(bodyMu_);
  size_t& fromClient = bodyByAddress_[conn->client];
  if (bodyBytes_ + n > opts_.bodyBudget || fromClient + n > opts_.bodyBudgetPerAddress) {
    if (fromClient == 0) bodyByAddress_.erase(conn->client);
    return false;
  }
  bodyBytes_ += n;
  fromClient += n;
  conn->reserved += n;
  return true;
}

void MhdServer::releaseBody(Conn* conn) {
  if (conn->reserved == 0) return;
  std::lock_guard<std::mutex> lock(bodyMu_);
  bodyBytes_ -= conn->reserved;
  auto it = bodyByAddress_.find(conn->client);
  if (it != bodyByAddress_.end() && (it->second -= conn->reserved) == 0) bodyByAddress_.erase(it);
  conn->reserved = 0;
}

}  // namespace kolta::net::server_detail
