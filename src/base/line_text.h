// The one escaping for every line that leaves a service: the process log and the WAKEUP
// lines. What would end a line for some reader, or change how a terminal or a page shows the
// text after it, never leaves raw: C0 and C1 controls, DEL, the Unicode line and paragraph
// separators, the bidirectional marks and controls, and bytes that are not UTF-8. Each form
// of line writes them its own way (log.h's escapeForLog, and the two WAKEUP forms below).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kolta {

// C0 (U+0000-U+001F), DEL, C1 (U+0080-U+009F), U+2028, U+2029, U+200E, U+200F,
// U+202A-U+202E and U+2066-U+2069.
bool isLineControl(char32_t r);

// The offset of the first byte at or after `from` that may need escaping: a C0 byte, DEL, a
// byte of a non-ASCII character, or a backslash when `backslash` is set; s.size() when none.
// Plain ASCII text goes by eight bytes at a time.
size_t plainRunEnd(std::string_view s, size_t from, bool backslash);

// A body that is not JSON, as one line: the characters above as \uXXXX, each byte that is not
// UTF-8 as \xNN. False when the body has none of them (out is left alone).
bool escapeTextLine(std::string_view body, std::string& out);

// A JSON document, as one line with its meaning kept: a control byte between tokens (CR, LF,
// tab) becomes a space, the characters above inside strings become \uXXXX escapes, and each
// byte that is not UTF-8 becomes U+FFFD. False when the document has none of them.
bool escapeJsonLine(std::string_view doc, std::string& out);

}  // namespace kolta
