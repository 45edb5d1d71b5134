// The process logger of the services: one line per call on standard error, prefixed with
// the local "YYYY/MM/DD HH:MM:SS ", written with a single write so lines never interleave.
#pragma once

#include <string>

namespace kolta {

void logLine(const std::string& message);  // adds prefix and newline
void logf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace kolta
