/*
 * Builds messages and walks text as UTF-8. decodeRune is the base: quote and charCount advance by
 * the length it returns, which is at least 1, so their loops end, and padRight measures with
 * charCount. A bad byte comes back as U+FFFD with length 1, whereas a real U+FFFD has length 3, so
 * callers must look at both values.
 */
#include "base/format.h"

#include <cstdarg>
#include <cstdio>

namespace kolta {

std::string strf(const char* fmt, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, fmt);
  va_list ap2;
  // The first vsnprintf uses up ap, so the second pass needs its own copy, ended on each return
  // path.
  va_copy(ap2, ap);
  int n = vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n < 0) {
    va_end(ap2);
    return std::string();
  }
  // n leaves out the closing NUL: 255 characters fit in the buffer, 256 need the second pass.
  if (static_cast<size_t>(n) < sizeof buf) {
    va_end(ap2);
    return std::string(buf, static_cast<size_t>(n));
  }
  std::string out(static_cast<size_t>(n) + 1, '\0');
  vsnprintf(out.data(), out.size(), fmt, ap2);
  va_end(ap2);
  out.resize(static_cast<size_t>(n));
  return out;
}

size_t decodeRune(std::string_view s, size_t pos, char32_t& r) {
  // pos must lie inside s, since the first byte is read without a check.
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + pos;
  size_t left = s.size() - pos;
  unsigned char c0 = p[0];
  r = 0xFFFD;
  if (c0 < 0x80) {
    r = c0;
    return 1;
  }
  auto cont = [&](size_t i) { return i < left && (p[i] & 0xC0) == 0x80; };
  // C0 and C1 could only start overlong forms, so they fall through to the invalid case. C3 A9
  // gives (3 << 6) | 0x29 = 0xE9.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (!cont(1)) return 1;
    r = (char32_t(c0 & 0x1F) << 6) | (p[1] & 0x3F);
    return 2;
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return 1;
    char32_t v = (char32_t(c0 & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    // E0 80 AF would give 0x2F, an overlong form, and ED A0 80 the surrogate 0xD800; both count as
    // one invalid byte.
    if (v < 0x800 || (v >= 0xD800 && v <= 0xDFFF)) return 1;
    r = v;
    return 3;
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 1;
    char32_t v =
        (char32_t(c0 & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) | (char32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
    if (v < 0x10000 || v > 0x10FFFF) return 1;
    r = v;
    return 4;
  }
  return 1;
}

// Example: 0x20AC takes the three-byte branch and becomes E2 82 AC.
void appendRune(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

std::string quote(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    char32_t r;
    size_t w = decodeRune(s, i, r);
    // Just one byte is escaped before decoding resumes, so ED A0 80 comes out as \xed\xa0\x80.
    if (w == 1 && r == 0xFFFD) {
      unsigned char b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
      i += 1;
      continue;
    }
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (isPrintable(r)) {
      out.append(s.data() + i, w);
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < ' ' || r == 0x7F) {
            out += "\\x";
            out += kHex[(r >> 4) & 0xF];
            out += kHex[r & 0xF];
          } else if (r < 0x10000) {
            out += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 0xF];
          } else {
            out += "\\U";
            for (int shift = 28; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 0xF];
          }
      }
    }
    i += w;
  }
  out += '"';
  return out;
}

size_t charCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    i += decodeRune(s, i, r);
    ++n;
  }
  return n;
}

std::string padRight(std::string_view s, size_t width) {
  std::string out(s);
  size_t n = charCount(s);
  if (n < width) out.append(width - n, ' ');
  return out;
}

std::string cutBytes(std::string_view s, size_t n, std::string_view suffix) {
  // The suffix comes on top of n: cutting "abcdef" to 3 with "..." gives six bytes.
  if (s.size() <= n) return std::string(s);
  std::string out(s.substr(0, n));
  out += suffix;
  return out;
}

}  // namespace kolta
