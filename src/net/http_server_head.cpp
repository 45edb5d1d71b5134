// A request's head, checked before any of its body is read: the request line (its target's
// length, a NUL byte in it), the head's size, its field names, a NUL byte anywhere in it, the
// head hook, the framing of the body (Content-Length and Transfer-Encoding read one way
// only), the route's body limit and the budget of bodies held at once.
#include <algorithm>
#include <array>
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

// The characters a header field's name may have (an HTTP token's).
constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> table{};
  for (int c = '0'; c <= '9'; ++c) table[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) table[c] = table[c - 'a' + 'A'] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

bool isToken(std::string_view name) {
  return !name.empty() &&
         std::all_of(name.begin(), name.end(), [](char ch) { return kTokenChars[static_cast<unsigned char>(ch)]; });
}

// What the library leaves between the pieces of a head it has parsed: it reads the head in
// place, turning each line's end and each field's colon into NUL bytes, and skips the blanks
// around a value.
bool isFiller(char ch) { return ch == '\0' || ch == '\r' || ch == '\n' || ch == ' ' || ch == '\t'; }

bool onlyFiller(const char* from, const char* to) { return std::all_of(from, to, isFiller); }

// One pass over a complete head's fields, in their order: whether every name is a token,
// whether a NUL byte cut a piece short, and the values that frame the body.
//
// The cut: the library keeps the head as one block from the method on,
// "GET\0/path\0HTTP/1.1\0\0Host\0 x\0\0...", and ends each piece (version, name, value) at
// its first NUL, so the rest of a cut piece stays in the head after it, where only filler
// belongs. When the pieces are not where that layout puts them, nothing is claimed.
class HeadWalk {
 public:
  HeadWalk(const char* head, size_t size, const char* version) : end_(head + size) {
    if (version != nullptr && version >= head && version < end_) at_ = version + std::strlen(version);
  }

  static MHD_Result fieldCb(void* cls, MHD_ValueKind, const char* key, size_t keySize, const char* value,
                            size_t valueSize) {
    auto* walk = static_cast<HeadWalk*>(cls);
    if (key == nullptr || !isToken(std::string_view(key, keySize))) {
      walk->malformed_ = true;
      return MHD_NO;
    }
    walk->follow(key, keySize);
    if (value != nullptr) walk->follow(value, valueSize);
    if (walk->malformed_) return MHD_NO;
    auto text = [&] { return value != nullptr ? std::string(value, valueSize) : std::string(); };
    if (equalsIgnoreCase(key, MHD_HTTP_HEADER_CONTENT_LENGTH)) walk->lengths.push_back(text());
    if (equalsIgnoreCase(key, MHD_HTTP_HEADER_TRANSFER_ENCODING)) walk->codings.push_back(text());
    return MHD_YES;
  }

  // After the fields: a name that is not a token, or a NUL byte anywhere in the head.
  bool malformed() const { return malformed_ || (at_ != nullptr && !onlyFiller(at_, end_)); }

  std::vector<std::string> lengths;  // each Content-Length value
  std::vector<std::string> codings;  // each Transfer-Encoding value

 private:
  // The next piece: only filler may lie between the last one and it.
  void follow(const char* piece, size_t size) {
    if (at_ == nullptr) return;
    if (piece < at_ || piece + size > end_) {
      at_ = nullptr;  // not the layout looked for
    } else if (!onlyFiller(at_, piece)) {
      malformed_ = true;
      at_ = nullptr;
    } else {
      at_ = piece + size;
    }
  }

  const char* end_;
  const char* at_ = nullptr;  // just past the last piece; null once nothing is claimed
  bool malformed_ = false;
};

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
    // The library goes on to read the query of a request refused here, and running out of
    // memory there on a socket already shut down crashes it (libmicrohttpd 0.9.75, with the
    // polling threads busy): the query is blanked out in the library's own copy of the line
    // (the target is in its read buffer), so that it finds none to read.
    if (q != std::string::npos) std::memset(const_cast<char*>(uri) + q, 0, conn->rawTarget.size() - q);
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
MHD_Result MhdServer::onHead(MHD_Connection* c, Conn* conn, const char* url, const char* method, const char* version) {
  auto it = routes_.find(url);
  conn->route = it == routes_.end() ? nullptr : it->second;
  const HeadCheck* check = headCheck_.get();
  conn->routeSeen.store(conn->route.get());
  if (!watchFrom(conn, kBody, opts_.bodyDeadline, false)) return MHD_NO;  // already answered 408
  const MhdApi& api = mhd();
  const MHD_ConnectionInfo* size = api.connectionInfo(c, MHD_CONNECTION_INFO_REQUEST_HEADER_SIZE);
  if (size != nullptr && size->header_size > opts_.maxHead) return answer(c, conn, refusal(431));
  // A field whose name is not a token (such as "Transfer-Encoding " before its colon), or a
  // NUL byte anywhere in the head, would have it read one way here and another elsewhere.
  HeadWalk walk(method, size != nullptr ? size->header_size : 0, size != nullptr ? version : nullptr);
  api.connectionValuesN(c, MHD_HEADER_KIND, &HeadWalk::fieldCb, &walk);
  if (walk.malformed()) return answer(c, conn, refusal(400), true);
  if (check) {
    ServerRequest head = requestOf(c, conn, url, method);
    std::optional<ServerResponse> refused = (*check)(head);
    if (refused) return answer(c, conn, std::move(*refused), true);
  }
  conn->maxBody = conn->route ? conn->route->options.maxBody : kDefaultMaxBody;
  // A body whose length could be read two ways is refused rather than guessed at.
  if (!walk.codings.empty() && !walk.lengths.empty()) return answer(c, conn, refusal(400));
  for (const std::string& coding : walk.codings) {
    if (!equalsIgnoreCase(trimSpace(coding), "chunked")) return answer(c, conn, refusal(501));
  }
  for (const std::string& length : walk.lengths) {
    if (length != walk.lengths[0]) return answer(c, conn, refusal(400));
  }
  if (!walk.lengths.empty()) {
    std::optional<int64_t> n = parseInt(walk.lengths[0]);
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
  size_t fromClient = conn->address != nullptr ? conn->address->bodyBytes : 0;
  if (bodyBytes_ + n > opts_.bodyBudget || fromClient + n > opts_.bodyBudgetPerAddress) return false;
  bodyBytes_ += n;
  if (conn->address != nullptr) conn->address->bodyBytes += n;
  conn->reserved += n;
  return true;
}

void MhdServer::releaseBody(Conn* conn) {
  if (conn->reserved == 0) return;
  std::lock_guard<std::mutex> lock(bodyMu_);
  bodyBytes_ -= conn->reserved;
  if (conn->address != nullptr) conn->address->bodyBytes -= conn->reserved;
  conn->reserved = 0;
}

}  // namespace kolta::net::server_detail
