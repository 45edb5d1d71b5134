// Passwords for provisioned bot accounts: drawn from the operating system's secure random
// source. A password lives only in memory for the requests that need it; callers wipe it.
#pragma once

#include <string>

#include "base/error.h"

namespace kolta {

// 32 characters, each uniform over [a-zA-Z0-9], from getrandom(2).
Result<std::string> generatePassword();

// Overwrites a secret's bytes before the string is released.
void wipeSecret(std::string& s);

}  // namespace kolta
