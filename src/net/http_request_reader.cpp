#include "net/http_request_reader.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "base/strings.h"

namespace kolta::net {
namespace {

constexpr size_t kMaxHead = 1u << 20;     // request line and headers
constexpr size_t kMaxBody = 64u << 20;    // handlers apply their own, smaller limits
constexpr int kReadTimeoutMs = 60000;     // for the rest of a request once it began
constexpr int kIdleTimeoutMs = 120000;    // a keep-alive connection between requests

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The path of a request target ("/p?q", or "http://host/p?q"), percent-decoded; false when
// the target or an escape in it is malformed.
bool targetPath(std::string_view target, std::string& path) {
  if (target.empty()) return false;
  if (target[0] != '/') {
    size_t scheme = target.find("://");
    if (scheme == std::string_view::npos) return target == "*" ? (path = "*", true) : false;
    size_t slash = target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  size_t query = target.find('?');
  if (query != std::string_view::npos) target = target.substr(0, query);
  path.clear();
  path.reserve(target.size());
  for (size_t i = 0; i < target.size(); ++i) {
    if (target[i] != '%') {
      path += target[i];
      continue;
    }
    if (i + 2 >= target.size()) return false;
    int hi = hexDigit(target[i + 1]);
    int lo = hexDigit(target[i + 2]);
    if (hi < 0 || lo < 0) return false;
    path += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

}  // namespace

RequestReader::RequestReader(int fd, int stopFd, std::string remote)
    : fd_(fd), stopFd_(stopFd), remote_(std::move(remote)) {}

RequestReader::End RequestReader::next(IncomingRequest& in) {
  // Empty lines before a request line are tolerated.
  while (true) {
    size_t skip = 0;
    while (skip < buf_.size() && (buf_[skip] == '\r' || buf_[skip] == '\n')) ++skip;
    buf_.erase(0, skip);
    if (!buf_.empty()) break;
    if (!fill(kIdleTimeoutMs, true)) return End::kClosed;
  }
  size_t headEnd;
  size_t bodyStart;
  while (!findHeadEnd(headEnd, bodyStart)) {
    if (buf_.size() > kMaxHead) return fail(431);
    if (!fill(kReadTimeoutMs, false)) return End::kClosed;
  }
  if (headEnd > kMaxHead) return fail(431);
  std::string_view head(buf_.data(), headEnd);
  int status = parseHead(head, in);
  if (status != 0) return fail(status);
  buf_.erase(0, bodyStart);
  return readBody(in);
}

bool RequestReader::send(const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

RequestReader::End RequestReader::fail(int status) {
  refusal_ = status;
  return End::kRefused;
}

// Reads more bytes. Between requests (idle) a stop ends the wait unless bytes are
// already there. False on end of stream, error, time-out or stop.
bool RequestReader::fill(int timeoutMs, bool idle) {
  pollfd fds[2] = {{fd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
  for (;;) {
    int rc = ::poll(fds, idle ? 2 : 1, timeoutMs);
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return false;
    if (fds[0].revents == 0) return false;  // only the stop fired
    break;
  }
  char chunk[16384];
  for (;;) {
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }
}

// The end of the head (its last line break) and where the body starts.
bool RequestReader::findHeadEnd(size_t& headEnd, size_t& bodyStart) const {
  for (size_t i = buf_.find('\n'); i != std::string::npos; i = buf_.find('\n', i + 1)) {
    if (i + 1 < buf_.size() && buf_[i + 1] == '\n') {
      headEnd = i + 1;
      bodyStart = i + 2;
      return true;
    }
    if (i + 2 < buf_.size() && buf_[i + 1] == '\r' && buf_[i + 2] == '\n') {
      headEnd = i + 1;
      bodyStart = i + 3;
      return true;
    }
  }
  return false;
}

// Request line and header fields; 0, or the status to refuse the request with.
int RequestReader::parseHead(std::string_view head, IncomingRequest& in) {
  std::vector<std::string_view> lines;
  while (!head.empty()) {
    size_t nl = head.find('\n');
    std::string_view line = head.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    head = nl == std::string_view::npos ? std::string_view() : head.substr(nl + 1);
  }
  if (lines.empty()) return 400;
  std::string_view line = lines[0];
  size_t sp1 = line.find(' ');
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) return 400;
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (!isToken(method)) return 400;
  if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || version[6] != '.') return 400;
  if (version[5] != '1') return 505;
  bool http10 = version == "HTTP/1.0";
  if (!http10 && version != "HTTP/1.1") return 505;
  in.req = ServerRequest();
  in.req.method = std::string(method);
  in.req.remoteAddr = remote_;
  if (!targetPath(target, in.req.path)) return 400;
  if (size_t q = target.find('?'); q != std::string_view::npos) in.req.query = std::string(target.substr(q + 1));
  in.head = method == "HEAD";

  bool closeAsked = false;
  bool keepAliveAsked = false;
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view field = lines[i];
    if (field.empty()) continue;
    if (field[0] == ' ' || field[0] == '\t') return 400;  // folded lines are not accepted
    size_t colon = field.find(':');
    if (colon == std::string_view::npos) return 400;
    std::string_view name = field.substr(0, colon);
    if (!isToken(name)) return 400;
    std::string_view value = trimOWS(field.substr(colon + 1));
    for (char c : value) {
      if (c == '\r' || c == '\0') return 400;
    }
    if (equalsIgnoreCase(name, "Connection")) {
      // A comma-separated list of options.
      std::string_view rest = value;
      while (!rest.empty()) {
        size_t comma = rest.find(',');
        std::string_view opt = trimOWS(rest.substr(0, comma));
        if (equalsIgnoreCase(opt, "close")) closeAsked = true;
        if (equalsIgnoreCase(opt, "keep-alive")) keepAliveAsked = true;
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      }
    }
    in.req.headers.emplace_back(std::string(name), std::string(value));
  }
  in.keepAlive = http10 ? keepAliveAsked && !closeAsked : !closeAsked;
  http10_ = http10;
  return 0;
}

const std::string* RequestReader::header(const IncomingRequest& in, std::string_view name) const {
  for (const auto& [n, v] : in.req.headers) {
    if (equalsIgnoreCase(n, name)) return &v;
  }
  return nullptr;
}

// Waits for n bytes in the buffer.
bool RequestReader::need(size_t n) {
  while (buf_.size() < n) {
    if (!fill(kReadTimeoutMs, false)) return false;
  }
  return true;
}

RequestReader::End RequestReader::readBody(IncomingRequest& in) {
  // The framing fields: every Content-Length must read the same length.
  const std::string* te = nullptr;
  int teCount = 0;
  bool hasLength = false;
  size_t length = 0;
  for (const auto& [n, v] : in.req.headers) {
    if (equalsIgnoreCase(n, "Transfer-Encoding")) {
      if (te == nullptr) te = &v;
      ++teCount;
    } else if (equalsIgnoreCase(n, "Content-Length")) {
      size_t value = 0;
      if (!parseLength(v, value) || (hasLength && value != length)) return fail(400);
      hasLength = true;
      length = value;
    }
  }
  if (te != nullptr) {
    // A request with both could be read two ways by two servers: refuse it.
    if (hasLength || teCount > 1) return fail(400);
    if (!equalsIgnoreCase(*te, "chunked")) return fail(501);
    askContinue(in);
    return readChunked(in);
  }
  if (!hasLength) return End::kRequest;
  if (length > kMaxBody) return fail(413);
  if (length == 0) return End::kRequest;
  if (buf_.size() < length) askContinue(in);
  if (!need(length)) return End::kClosed;
  in.req.body.assign(buf_, 0, length);
  buf_.erase(0, length);
  return End::kRequest;
}

bool RequestReader::parseLength(const std::string& text, size_t& out) {
  if (text.empty() || text.size() > 18) return false;
  size_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<size_t>(c - '0');
  }
  out = v;
  return true;
}

// A client waiting for the go-ahead before it sends its body gets it now.
void RequestReader::askContinue(const IncomingRequest& in) {
  if (http10_) return;
  const std::string* expect = header(in, "Expect");
  if (expect != nullptr && equalsIgnoreCase(*expect, "100-continue")) send("HTTP/1.1 100 Continue\r\n\r\n");
}

// Chunk sizes in hex (extensions after ';' ignored), each chunk followed by a line break;
// a zero-sized chunk, optional trailer fields and an empty line end the body.
RequestReader::End RequestReader::readChunked(IncomingRequest& in) {
  std::string body;
  for (;;) {
    size_t nl;
    while ((nl = buf_.find('\n')) == std::string::npos) {
      if (buf_.size() > 4096) return fail(400);
      if (!fill(kReadTimeoutMs, false)) return End::kClosed;
    }
    std::string_view line(buf_.data(), nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t semi = line.find(';');
    std::string_view digits = trimOWS(line.substr(0, semi));
    if (digits.empty() || digits.size() > 15) return fail(400);
    size_t size = 0;
    for (char c : digits) {
      int d = hexDigit(c);
      if (d < 0) return fail(400);
      size = size * 16 + static_cast<size_t>(d);
    }
    buf_.erase(0, nl + 1);
    if (size == 0) break;
    if (body.size() + size > kMaxBody) return fail(413);
    if (!need(size + 1)) return End::kClosed;
    body.append(buf_, 0, size);
    size_t end = size;
    if (buf_[end] == '\r') {
      if (!need(size + 2)) return End::kClosed;
      ++end;
    }
    if (buf_[end] != '\n') return fail(400);
    buf_.erase(0, end + 1);
  }
  // Trailer fields, up to the empty line.
  for (;;) {
    size_t nl;
    while ((nl = buf_.find('\n')) == std::string::npos) {
      if (buf_.size() > kMaxHead) return fail(431);
      if (!fill(kReadTimeoutMs, false)) return End::kClosed;
    }
    bool empty = nl == 0 || (nl == 1 && buf_[0] == '\r');
    buf_.erase(0, nl + 1);
    if (empty) break;
  }
  in.req.body = std::move(body);
  return End::kRequest;
}

}  // namespace kolta::net
