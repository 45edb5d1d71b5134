// URL escaping and parsing.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kolta::net {

// Escapes a value for one path segment: letters, digits, "-_.~" and "$&+:=@" are kept;
// every other byte ("/", "?", ";", ",", "!", "#", "%", " ", non-ASCII ...) becomes %XX.
std::string pathEscape(std::string_view s);
// Escapes a query component (space as "+").
std::string queryEscape(std::string_view s);
// "a=1&b=2" with keys in byte order, each key and value query-escaped.
std::string encodeQuery(const std::map<std::string, std::string>& params);

struct URL {
  std::string scheme;    // "https"
  std::string host;      // without port, without IPv6 brackets
  std::string port;      // "" when absent
  std::string path;      // as written (may be empty)
  std::string rawQuery;  // after "?", without it
};
// The URL as messages may show it: a password in its user information becomes "***".
std::string redactedUrl(std::string_view url);

// Lenient parse in the manner of common URL parsers: needs a scheme or "//" for a host.
Result<URL> parseUrl(std::string_view s);

}  // namespace kolta::net
