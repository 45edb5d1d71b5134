/*
 * Text and number helpers that keep no state between calls. Trimming goes by UTF-8 code points:
 * decodeRune steps forward and lastRuneStart steps back from the end. Case folding touches ASCII
 * letters only. The integer readers gather an unsigned magnitude first and share signedValue for
 * the sign and range; scanInt skips white space and hands over to scanPrefixedInt, while parseInt
 * wants the whole string.
 */
#include "base/strings.h"

#include <pwd.h>
#include <unistd.h>

#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/format.h"

namespace kolta {

bool isUnicodeSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

namespace {

// Start of the last code point that ends at `end` (exclusive); invalid bytes stand alone.
size_t lastRuneStart(std::string_view s, size_t end, char32_t& r) {
  // A UTF-8 code point has at most four bytes, so the search goes no further back. end must be
  // above 0, or end - 1 wraps.
  size_t lim = end >= 4 ? end - 4 : 0;
  for (size_t start = end - 1;; --start) {
    if ((static_cast<unsigned char>(s[start]) & 0xC0) != 0x80) {
      size_t w = decodeRune(s, start, r);
      // A lead byte counts only when its sequence stops exactly at end. In C3 A9 A9 with end 3,
      // the lead at 0 decodes to two bytes, so the last A9 stands alone as U+FFFD.
      if (start + w == end) return start;
      break;
    }
    if (start == lim) break;
  }
  r = 0xFFFD;
  return end - 1;
}

bool inCutset(std::string_view chars, char32_t r) {
  for (size_t i = 0; i < chars.size();) {
    char32_t c;
    i += decodeRune(chars, i, c);
    if (c == r) return true;
  }
  return false;
}

// 99 is above every base used here, so comparing with the base refuses it, just as it refuses the
// 16 of 'g' in hex.
int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

}  // namespace

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string trimSpace(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    char32_t r;
    size_t w = decodeRune(s, b, r);
    if (!isUnicodeSpace(r) || (r == 0xFFFD && w == 1)) break;
    b += w;
  }
  size_t e = s.size();
  while (e > b) {
    char32_t r;
    size_t start = lastRuneStart(s, e, r);
    if (!isUnicodeSpace(r)) break;
    e = start;
  }
  return std::string(s.substr(b, e - b));
}

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  // Without the size test first, a longer suffix would wrap the subtraction and compare would
  // throw.
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::vector<std::string> split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  // find would match an empty separator at the same place forever, so the text is cut into code
  // points. Empty text gives no pieces here, but one empty piece with a real separator.
  if (sep.empty()) {
    for (size_t i = 0; i < s.size();) {
      char32_t r;
      size_t w = decodeRune(s, i, r);
      out.emplace_back(s.substr(i, w));
      i += w;
    }
    return out;
  }
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

std::string toLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string trimRight(std::string_view s, std::string_view chars) {
  size_t e = s.size();
  while (e > 0) {
    char32_t r;
    size_t start = lastRuneStart(s, e, r);
    if (!inCutset(chars, r)) break;
    e = start;
  }
  return std::string(s.substr(0, e));
}

std::string trimLeft(std::string_view s, std::string_view chars) {
  size_t b = 0;
  while (b < s.size()) {
    char32_t r;
    size_t w = decodeRune(s, b, r);
    if (!inCutset(chars, r)) break;
    b += w;
  }
  return std::string(s.substr(b));
}

// The magnitude and sign of a number whose digits are read: its value when it fits.
std::optional<int64_t> signedValue(uint64_t magnitude, bool negative) {
  // INT64_MIN has magnitude 2^63, one above INT64_MAX. That value does not fit an int64_t before
  // negation, so it is returned by name below.
  const uint64_t limit = negative ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
  if (magnitude > limit) return std::nullopt;
  if (!negative) return static_cast<int64_t>(magnitude);
  return magnitude == limit ? INT64_MIN : -static_cast<int64_t>(magnitude);
}

std::optional<int64_t> parseInt(std::string_view s) {
  bool neg = !s.empty() && s[0] == '-';
  // The sign is taken off by hand because from_chars reads no '+', and no '-' into an unsigned
  // type. Only one goes, so "+-5" still fails.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return signedValue(v, neg);
}

PrefixedInt scanPrefixedInt(std::string_view s, bool underscores) {
  PrefixedInt out;
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    neg = s[i] == '-';
    ++i;
  }
  if (i == s.size() || s[i] < '0' || s[i] > '9') return out;
  auto isDigit = [&](size_t at, int base) { return at < s.size() && digitValue(s[at]) < base; };
  // A '_' is part of the number only between a digit (or prefix) and a digit.
  auto startsDigits = [&](size_t at, int base) {
    return isDigit(at, base) || (underscores && at < s.size() && s[at] == '_' && isDigit(at + 1, base));
  };
  int base = 10;
  if (s[i] == '0') {
    base = 8;  // the leading 0 is itself an octal digit
    char p = i + 1 < s.size() ? s[i + 1] : '\0';
    int prefixBase = (p == 'x' || p == 'X') ? 16 : (p == 'o' || p == 'O') ? 8 : (p == 'b' || p == 'B') ? 2 : 0;
    // Without a digit after the prefix the base stays 8: "0xg" reads just the 0 and stops at 'x',
    // length 1.
    if (prefixBase != 0 && startsDigits(i + 2, prefixBase)) {
      base = prefixBase;
      i += 2;
    }
  }
  // Digits are gathered without underscores, which from_chars does not know. "1__2" stops at the
  // first '_' because no digit follows it directly.
  std::string digits;
  for (; i < s.size(); ++i) {
    if (isDigit(i, base)) {
      digits += s[i];
    } else if (!(underscores && s[i] == '_' && isDigit(i + 1, base))) {
      break;
    }
  }
  out.length = i;
  uint64_t v = 0;
  // digits is never empty here, so a failure means uint64_t overflow; signedValue then applies the
  // int64_t limit. length is already set, so a number out of range still reports its bytes.
  bool fits = std::from_chars(digits.data(), digits.data() + digits.size(), v, base).ec == std::errc();
  std::optional<int64_t> value = fits ? signedValue(v, neg) : std::nullopt;
  out.value = value.value_or(0);
  out.outOfRange = !value;
  return out;
}

std::optional<int64_t> scanInt(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r'))) ++i;
  PrefixedInt n = scanPrefixedInt(s.substr(i));
  if (n.length == 0 || n.outOfRange) return std::nullopt;
  return n.value;
}

void wipeSecret(std::string& s) {
  // A compiler may drop a plain memset of memory that is not read again, but not explicit_bzero.
  // It must run before clear, which sets the size to 0.
  if (!s.empty()) explicit_bzero(s.data(), s.size());
  s.clear();
}

std::string getEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string homeDir() {
  std::string home = getEnv("HOME");
  if (!home.empty()) return home;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buf(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
  struct passwd pw;
  struct passwd* result = nullptr;
  // A user without an entry can give 0 with a null result. pw_dir points into buf, so returning it
  // copies the text before buf goes away.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result && result->pw_dir) {
    return result->pw_dir;
  }
  return std::string();
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace kolta
