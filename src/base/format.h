// Text formatting with the program's own rules: printf-style building of messages,
// the double-quoted form of a string ("%q"), padded columns and byte cuts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kolta {

// printf-style formatting into a std::string (%s takes const char*; use .c_str()).
std::string strf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The quoted form: double quotes; \" and \\; \a \b \f \n \r \t \v; other control bytes and
// invalid UTF-8 bytes as \xNN; printable Unicode kept; non-printable as \uNNNN or \UNNNNNNNN.
std::string quote(std::string_view s);

// True for letters, marks, numbers, punctuation, symbols and U+0020.
bool isPrintable(char32_t r);

// Decodes the UTF-8 sequence at s[pos]: sets r and returns its length in bytes. An invalid
// or truncated sequence (overlong form, surrogate, beyond U+10FFFF) gives U+FFFD and 1.
size_t decodeRune(std::string_view s, size_t pos, char32_t& r);

// Appends the UTF-8 form of r (a surrogate or out-of-range value becomes U+FFFD).
void appendRune(std::string& out, char32_t r);

// "true" / "false".
inline const char* boolText(bool b) { return b ? "true" : "false"; }

// Number of characters (UTF-8 code points; an invalid byte counts as one).
size_t charCount(std::string_view s);

// Left-aligned field: s followed by spaces up to width characters (never cut).
std::string padRight(std::string_view s, size_t width);

// At most n bytes of s; when cut, the first n bytes followed by suffix (e.g. "...").
std::string cutBytes(std::string_view s, size_t n, std::string_view suffix);

}  // namespace kolta
