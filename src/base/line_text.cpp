#include "base/line_text.h"

#include <cstdint>
#include <cstring>

#include "base/format.h"

namespace kolta {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighs = 0x8080808080808080ull;

// Whether any byte of w is zero (the classic bit trick: exact as a yes or no).
constexpr uint64_t anyZero(uint64_t w) { return (w - kOnes) & ~w & kHighs; }

bool needsLook(unsigned char c, bool backslash) { return c < 0x20 || c >= 0x7f || (backslash && c == '\\'); }

void appendUnit(std::string& out, unsigned code) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(code >> shift) & 15];
}

// Walks the text and hands each character that must not stay raw to `escape(at, width, r,
// valid)`, which appends its replacement to out; the text between them is copied as is.
// False when nothing was handed over (out untouched).
template <typename Escape>
bool rewrite(std::string_view s, std::string& out, Escape escape) {
  size_t copied = 0;  // s before this offset is in out
  bool changed = false;
  for (size_t i = plainRunEnd(s, 0, false); i < s.size(); i = plainRunEnd(s, i, false)) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    char32_t r = c;
    size_t w = 1;
    bool valid = true;
    if (c >= 0x80) {
      w = decodeRune(s, i, r);
      valid = !(w == 1 && r == 0xFFFD);
    }
    if (valid && !isLineControl(r)) {
      i += w;
      continue;
    }
    if (!changed) {
      out.clear();
      out.reserve(s.size() + 16);
      changed = true;
    }
    out.append(s.substr(copied, i - copied));
    escape(s, i, w, r, valid);
    i += w;
    copied = i;
  }
  if (changed) out.append(s.substr(copied));
  return changed;
}

}  // namespace

bool isLineControl(char32_t r) {
  if (r < 0x20 || (r >= 0x7f && r <= 0x9f)) return true;
  if (r < 0x200e || r > 0x2069) return false;
  return r == 0x200e || r == 0x200f || r == 0x2028 || r == 0x2029 || (r >= 0x202a && r <= 0x202e) || r >= 0x2066;
}

size_t plainRunEnd(std::string_view s, size_t from, bool backslash) {
  const char* p = s.data();
  size_t i = from;
  const uint64_t del = kOnes * 0x7f;
  const uint64_t slash = kOnes * '\\';
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    // A byte with its top bit set, below 0x20 (exact for a bound under 0x80), DEL, or "\".
    uint64_t flagged = (w & kHighs) | ((w - kOnes * 0x20) & ~w & kHighs) | anyZero(w ^ del);
    if (backslash) flagged |= anyZero(w ^ slash);
    if (flagged != 0) break;
  }
  for (; i < s.size(); ++i) {
    if (needsLook(static_cast<unsigned char>(p[i]), backslash)) return i;
  }
  return i;
}

bool escapeTextLine(std::string_view body, std::string& out) {
  return rewrite(body, out, [&](std::string_view s, size_t at, size_t, char32_t r, bool valid) {
    if (valid) {
      appendUnit(out, static_cast<unsigned>(r));
      return;
    }
    const unsigned char b = static_cast<unsigned char>(s[at]);
    out += "\\x";
    out += kHex[b >> 4];
    out += kHex[b & 15];
  });
}

bool escapeJsonLine(std::string_view doc, std::string& out) {
  return rewrite(doc, out, [&](std::string_view, size_t, size_t, char32_t r, bool valid) {
    if (!valid) {
      out += "\xEF\xBF\xBD";
    } else if (r < 0x20) {
      out += ' ';  // white space between tokens: a JSON string holds no raw control byte
    } else {
      appendUnit(out, static_cast<unsigned>(r));
    }
  });
}

}  // namespace kolta
