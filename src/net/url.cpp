#include "net/url.h"

#include "base/format.h"
#include "base/strings.h"

namespace kolta::net {
namespace {

bool isAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool isUnreserved(unsigned char c) { return isAlnum(c) || c == '-' || c == '_' || c == '.' || c == '~'; }

void appendEscaped(std::string& out, unsigned char c) {
  static const char* hex = "0123456789ABCDEF";
  out += '%';
  out += hex[c >> 4];
  out += hex[c & 15];
}

Error parseError(std::string_view url, const std::string& reason) {
  return errorf("invalid URL " + quote(redactedUrl(url)) + ": " + reason);
}

// The first malformed percent escape of s ("" when all are well formed).
std::string badEscape(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || hexValue(s[i + 1]) < 0 || hexValue(s[i + 2]) < 0) return std::string(s.substr(i, 3));
    i += 2;
  }
  return "";
}

bool validPort(std::string_view colonPort) {  // "" or ":" followed by digits
  if (colonPort.empty()) return true;
  if (colonPort[0] != ':') return false;
  for (char c : colonPort.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Characters a host name may hold unescaped.
bool hostChar(unsigned char c) {
  if (c >= 0x80 || isUnreserved(c)) return true;
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '[':
    case ']':
    case '<':
    case '>':
    case '"':
    case '%':
      return true;
    default:
      return false;
  }
}

bool userinfoChar(unsigned char c) {
  if (isUnreserved(c)) return true;
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '%':
    case '@':
      return true;
    default:
      return c >= 0x80;
  }
}

// Splits the authority into host and port; the reason on failure.
std::string parseHost(std::string_view authority, URL& u) {
  std::string_view host = authority;
  size_t at = host.rfind('@');
  if (at != std::string_view::npos) {
    for (unsigned char c : host.substr(0, at)) {
      if (!userinfoChar(c)) return "invalid user name or password";
    }
    host = host.substr(at + 1);
  }
  if (!host.empty() && host[0] == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return "no closing \"]\" after the host";
    std::string_view colonPort = host.substr(close + 1);
    if (!validPort(colonPort)) return "port " + quote(colonPort.substr(1)) + " is not a number";
    u.host = std::string(host.substr(1, close - 1));
    if (colonPort.size() > 1) u.port = std::string(colonPort.substr(1));
    return "";
  }
  size_t colon = host.rfind(':');
  if (colon != std::string_view::npos) {
    std::string_view colonPort = host.substr(colon);
    if (!validPort(colonPort)) return "port " + quote(colonPort.substr(1)) + " is not a number";
    if (colonPort.size() > 1) u.port = std::string(colonPort.substr(1));
    host = host.substr(0, colon);
  }
  std::string bad = badEscape(host);
  if (!bad.empty()) return "malformed percent escape " + quote(bad);
  for (unsigned char c : host) {
    if (!hostChar(c)) return "character " + quote(std::string(1, static_cast<char>(c))) + " not allowed in a host name";
  }
  u.host = std::string(host);
  return "";
}

}  // namespace

std::string pathEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    bool keep = isUnreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

std::string queryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (isUnreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

std::string encodeQuery(const std::map<std::string, std::string>& params) {
  std::string out;
  for (const auto& [key, value] : params) {
    if (!out.empty()) out += '&';
    out += queryEscape(key);
    out += '=';
    out += queryEscape(value);
  }
  return out;
}

std::string redactedUrl(std::string_view url) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return std::string(url);
  size_t start = sep + 3;
  size_t end = url.find_first_of("/?#", start);
  std::string_view authority = url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  size_t at = authority.rfind('@');
  size_t colon = authority.find(':');
  if (at == std::string_view::npos || colon == std::string_view::npos || colon > at) return std::string(url);
  return std::string(url.substr(0, start + colon + 1)) + "***" + std::string(url.substr(start + at));
}

Result<URL> parseUrl(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return parseError(s, "control character in URL");
  }
  std::string_view rest = s;
  size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    std::string bad = badEscape(rest.substr(hash + 1));
    if (!bad.empty()) return parseError(s, "malformed percent escape " + quote(bad));
    rest = rest.substr(0, hash);
  }
  URL u;
  if (rest == "*") {
    u.path = "*";
    return u;
  }
  // Scheme: a letter, then letters, digits, "+", "-" or ".", up to the first ":".
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return parseError(s, "no scheme (such as https://)");
      for (char sc : rest.substr(0, i)) u.scheme += static_cast<char>(sc >= 'A' && sc <= 'Z' ? sc - 'A' + 'a' : sc);
      rest = rest.substr(i + 1);
    }
    break;
  }
  size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest[0] != '/') {
    if (!u.scheme.empty()) {
      u.path = std::string(rest);  // opaque form such as "mailto:x"
      return u;
    }
    size_t slash = rest.find('/');
    if (rest.substr(0, slash).find(':') != std::string_view::npos) {
      return parseError(s, "a colon in the first path segment");
    }
  }
  if (rest.substr(0, 2) == "//" && (!u.scheme.empty() || rest.substr(0, 3) != "///")) {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    std::string reason = parseHost(authority, u);
    if (!reason.empty()) return parseError(s, reason);
  }
  std::string bad = badEscape(rest);
  if (!bad.empty()) return parseError(s, "malformed percent escape " + quote(bad));
  u.path = std::string(rest);
  return u;
}

}  // namespace kolta::net
