#include "base/strings.h"

#include <pwd.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/format.h"

namespace kolta {
namespace {

bool isUnicodeSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F:
    case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Start of the last code point that ends at `end` (exclusive); invalid bytes stand alone.
size_t lastRuneStart(std::string_view s, size_t end, char32_t& r) {
  size_t lim = end >= 4 ? end - 4 : 0;
  for (size_t start = end - 1;; --start) {
    if ((static_cast<unsigned char>(s[start]) & 0xC0) != 0x80) {
      size_t w = decodeRune(s, start, r);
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

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

}  // namespace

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
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::vector<std::string> split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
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

std::optional<int64_t> parseInt(std::string_view s) {
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    neg = s[i] == '-';
    ++i;
  }
  if (i == s.size()) return std::nullopt;
  uint64_t v = 0;
  const uint64_t limit = neg ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(s[i] - '0');
    if (v > (limit - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  if (neg) return v == uint64_t(INT64_MAX) + 1 ? INT64_MIN : -static_cast<int64_t>(v);
  return static_cast<int64_t>(v);
}

std::optional<int64_t> scanInt(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r'))) ++i;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    neg = s[i] == '-';
    ++i;
  }
  int base = 10;
  bool haveDigits = false;
  if (i < s.size() && s[i] == '0') {
    haveDigits = true;  // the lone "0" already reads as zero
    ++i;
    base = 8;
    if (i < s.size()) {
      char p = s[i];
      int prefixBase = (p == 'x' || p == 'X') ? 16 : (p == 'o' || p == 'O') ? 8 : (p == 'b' || p == 'B') ? 2 : 0;
      if (prefixBase != 0 && i + 1 < s.size() && digitValue(s[i + 1]) < prefixBase) {
        base = prefixBase;
        ++i;
      }
    }
  }
  uint64_t v = 0;
  bool overflow = false;
  for (; i < s.size(); ++i) {
    int d = digitValue(s[i]);
    if (d >= base) break;
    haveDigits = true;
    if (v > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) overflow = true;
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  if (!haveDigits) return std::nullopt;
  const uint64_t limit = neg ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
  if (overflow || v > limit) return std::nullopt;
  if (neg) return v == uint64_t(INT64_MAX) + 1 ? INT64_MIN : -static_cast<int64_t>(v);
  return static_cast<int64_t>(v);
}

void wipeSecret(std::string& s) {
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
