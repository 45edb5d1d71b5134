// Passwords for provisioned bot accounts: drawn from the operating system's secure random
// source. A password lives only in memory for the requests that need it; callers wipe it.
#pragma once

#include <string>

#include "base/error.h"
#include "base/strings.h"  // wipeSecret

namespace kolta {

// 32 characters, each uniform over [a-zA-Z0-9], from getrandom(2).
Result<std::string> generatePassword();

}  // namespace kolta
