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

// Whole-string decimal integer with optional sign, no spaces ("12" yes, "12a" no).
std::optional<int64_t> parseInt(std::string_view s);

// Reads an integer the way C's scanf("%i") does: leading white space, optional sign, then
// decimal digits or a base prefix (0x hex, 0o or a bare leading 0 octal, 0b binary);
// stops at the first character that cannot continue the number. nullopt when nothing reads.
std::optional<int64_t> scanInt(std::string_view s);

// Overwrites a secret's bytes (a token, a password) before the string is released.
void wipeSecret(std::string& s);

// Environment variable, empty when unset.
std::string getEnv(const char* name);

// The user's home directory ($HOME, else the password database); empty when unknown.
std::string homeDir();

}  // namespace kolta
