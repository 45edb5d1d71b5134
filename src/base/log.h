// The process logger of the services: one line per call on standard error, prefixed with
// the local "YYYY/MM/DD HH:MM:SS ", written with a single write so lines never interleave.
// A service that logs a line per request batches its lines while it serves
// (startLogBatching): a writer thread writes what gathered within a millisecond in one
// write, in the order the lines were logged.
// Values from outside (user names, branches, intents, paths) go through escapeForLog first,
// so that one message stays one line and no terminal control sequence reaches the reader.
#pragma once

#include <string>
#include <string_view>

namespace kolta {

void logLine(const std::string& message);  // adds prefix and newline
void logf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void logPlain(const std::string& line);  // adds only the newline

// From here on lines are written by a writer thread, at most about a millisecond after they
// were logged; a caller waits only when 1 MiB is waiting to be written. The thread starts
// with the next line; when none can be started, callers go on writing their own lines.
void startLogBatching();
// Writes every line logged so far and returns to writing each line at once. Also runs at
// exit.
void stopLogBatching();

// The value with its control characters escaped: \n \r \t, other C0 bytes and DEL as
// \xNN, C1 characters (U+0080 to U+009F) as \uNNNN. Everything else is kept as it is.
std::string escapeForLog(std::string_view value);

}  // namespace kolta
