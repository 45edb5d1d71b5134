// The process logger of the services: one line per call on standard error, prefixed with
// the local "YYYY/MM/DD HH:MM:SS ", written with a single write so lines never interleave.
// A service that logs a line per request batches its lines while it serves
// (startLogBatching): a writer thread writes what gathered within a millisecond in one
// write, in the order the lines were logged.
// Values from outside (user names, branches, intents, paths, a remote server's errors)
// reach a line only through outside(), so that one message stays one line and no terminal
// control sequence reaches the reader.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>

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

// The value with its line controls (line_text.h) escaped: \n \r \t, other C0 bytes, DEL
// and bytes that are not UTF-8 as \xNN, the other characters (C1, line separators, bidi
// controls) as \uNNNN, and "\" as "\\" (so an escape in the value cannot pass for one of
// ours). Everything else is kept as it is.
std::string escapeForLog(std::string_view value);

// A value from outside on its way into a log line, already escaped (escapeForLog). Lines
// are made of kolta's own words and such values:
//   logLine("slot " + outside(name) + " marked free");
//   logf("slot %s marked free", outside(name).c_str());
//   logJoin("slot ", outside(name), " marked free");
class Outside {
 public:
  explicit Outside(std::string_view raw) : text_(escapeForLog(raw)) {}
  const std::string& text() const { return text_; }
  const char* c_str() const { return text_.c_str(); }  // NOLINT(readability-identifier-naming): as std::string

 private:
  std::string text_;
};

inline Outside outside(std::string_view raw) { return Outside(raw); }

inline std::string operator+(std::string own, const Outside& v) { return own.append(v.text()); }
inline std::string operator+(const char* own, const Outside& v) { return std::string(own).append(v.text()); }
inline std::string operator+(const Outside& v, std::string_view own) { return std::string(v.text()).append(own); }

namespace log_detail {
inline void append(std::string& line, const char* own) { line += own; }
inline void append(std::string& line, const Outside& v) { line += v.text(); }
template <typename T>
void append(std::string& line, const T& value) {
  // A std::string may hold anything: it goes in as outside(value), or as kolta's own text
  // through a string literal or std::string_view.
  static_assert(std::is_arithmetic_v<T> || std::is_same_v<T, std::string_view>,
                "a log part is a string literal, a number, std::string_view of kolta's own text or outside(...)");
  if constexpr (std::is_same_v<T, std::string_view>) {
    line.append(value);
  } else if constexpr (std::is_same_v<T, bool>) {
    line += value ? "true" : "false";
  } else {
    line += std::to_string(value);
  }
}
}  // namespace log_detail

// One line joined from its parts: string literals (kolta's words), numbers and outside
// values; a std::string does not compile here unless it says which it is.
template <typename... Parts>
void logJoin(const Parts&... parts) {
  std::string line;
  (log_detail::append(line, parts), ...);
  logLine(line);
}

}  // namespace kolta
