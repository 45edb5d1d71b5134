// Small string helpers shared across the program.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kolta {

std::string trimSpace(std::string_view s);  // ASCII and Unicode white space at both ends
bool startsWith(std::string_view s, std::string_view prefix);
bool endsWith(std::string_view s, std::string_view suffix);
std::vector<std::string> split(std::string_view s, std::string_view sep);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
std::string toLower(std::string_view s);
bool equalsIgnoreCase(std::string_view a, std::string_view b);  // ASCII letters fold
std::string trimRight(std::string_view s, std::string_view chars);
std::string trimLeft(std::string_view s, std::string_view chars);

// Unicode white space (the ASCII set, U+0085, U+00A0 and the Unicode Z-category spaces).
bool isUnicodeSpace(char32_t r);

// The value of a hexadecimal digit (either case); -1 for any other character.
int hexValue(char c);

// Whole-string decimal integer with optional sign, no spaces ("12" yes, "12a" no).
std::optional<int64_t> parseInt(std::string_view s);

// The one reader of base-prefixed integers: at the start of `s`, an optional sign, then a
// base prefix (0x/0X hex, 0o/0O or a bare leading 0 octal, 0b/0B binary) or decimal digits.
// A prefix counts only when a digit of its base follows. With `underscores`, a '_' between
// two digits (or between a prefix and a digit) is skipped. Reading stops at the first
// character that cannot continue the number.
struct PrefixedInt {
  int64_t value = 0;
  size_t length = 0;        // bytes read; 0 when no number starts here
  bool outOfRange = false;  // the digits read do not fit an int64_t (value stays 0)
};
PrefixedInt scanPrefixedInt(std::string_view s, bool underscores = false);

// Reads an integer the way C's scanf("%i") does: leading ASCII white space, then a
// base-prefixed integer (no underscores); whatever follows is ignored. nullopt when
// nothing reads or the number does not fit.
std::optional<int64_t> scanInt(std::string_view s);

// Overwrites a secret's bytes (a token, a password) before the string is released.
void wipeSecret(std::string& s);

// Environment variable, empty when unset.
std::string getEnv(const char* name);

// The user's home directory ($HOME, else the password database); empty when unknown.
std::string homeDir();

}  // namespace kolta
