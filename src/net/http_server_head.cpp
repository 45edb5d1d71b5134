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

struct Framing {
  std::vector<std::string> lengths;  // each Content-Length value
  std::vector<std::string> codings;  // each Transfer-Encoding value
};

// A header field as the library holds it: pointers into its copy of the head.
struct Field {
  const char* name;
  size_t nameSize;
  const char* value;  // null for a field without one
  size_t valueSize;
};

struct Fields {
  std::vector<Field> list;  // in the order of the head
  bool namesAreTokens = true;
};

MHD_Result collectFieldCb(void* cls, MHD_ValueKind, const char* key, size_t keySize, const char* value,
                          size_t valueSize) {
  auto* fields = static_cast<Fields*>(cls);
  if (key == nullptr || !isToken(std::string_view(key, keySize))) {
    fields->namesAreTokens = false;
    return MHD_NO;
  }
  fields->list.push_back({key, keySize, value, valueSize});
  return MHD_YES;
}

// What the library leaves between the pieces of a head it has parsed: it reads the head in
// place, turning each line's end and each field's colon into NUL bytes, and skips the blanks
// around a value.
bool isFiller(char ch) { return ch == '\0' || ch == '\r' || ch == '\n' || ch == ' ' || ch == '\t'; }

bool onlyFiller(const char* from, const char* to) { return std::all_of(from, to, isFiller); }

// Whether a NUL byte in the head cut a field's name or value, or the version, short: the
// library ends each piece at its first NUL, so the rest of it stays in the head after the
// piece, where only filler belongs. The head is [head, head + size): the library keeps it as
// one block from the method on, "GET\0/path\0HTTP/1.1\0\0Host\0 x\0\0...". When the pieces
// are not where that layout puts them, nothing is claimed.
bool cutByNul(const char* head, size_t size, const char* version, const std::vector<Field>& fields) {
  const char* end = head + size;
  if (version == nullptr || version < head || version >= end) return false;
  const char* at = version + std::strlen(version);
  for (const Field& f : fields) {
    if (f.name < at || f.name + f.nameSize > end) return false;
    if (!onlyFiller(at, f.name)) return true;
    at = f.name + f.nameSize;
    if (f.value == nullptr) continue;
    if (f.value < at || f.value + f.valueSize > end) return false;
    if (!onlyFiller(at, f.value)) return true;
    at = f.value + f.valueSize;
  }
  return at <= end && !onlyFiller(at, end);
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
  Fields fields;
  api.connectionValuesN(c, MHD_HEADER_KIND, &collectFieldCb, &fields);
  if (!fields.namesAreTokens || (size != nullptr && cutByNul(method, size->header_size, version, fields.list))) {
    return answer(c, conn, refusal(400), true);
  }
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
