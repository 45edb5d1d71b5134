// Reads a comment or pull request body from standard input or from a file, whole and
// unchanged (trailing newlines included).
#pragma once

#include <string>

#include "base/error.h"

namespace kolta {

// Standard input to its end; "reading stdin: <reason>" on a read failure.
Result<std::string> readAllStdin();

// The whole file; "reading <path>: open <path>: <reason>" (or "read ...") on failure.
Result<std::string> readBodyFile(const std::string& path);

}  // namespace kolta
