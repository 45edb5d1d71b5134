#include "relay/duration.h"

#include <string>

namespace kolta::relay {

Result<std::chrono::milliseconds> parseDuration(std::string_view text) {
  const Error bad = errorf("\"" + std::string(text) + "\" is not a duration such as 250ms, 30s, 5m or 1h");
  if (text.empty()) return bad;
  int64_t total = 0;
  size_t i = 0;
  while (i < text.size()) {
    int64_t n = 0;
    size_t digits = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
      if (n > 1000000000) return bad;
      n = n * 10 + (text[i] - '0');
    }
    if (digits == 0) return bad;
    std::string_view rest = text.substr(i);
    if (rest.substr(0, 2) == "ms") {
      i += 2;
    } else if (!rest.empty() && (rest[0] == 's' || rest[0] == 'm' || rest[0] == 'h')) {
      n *= rest[0] == 's' ? 1000 : rest[0] == 'm' ? 60000 : 3600000;
      ++i;
    } else {
      return bad;
    }
    total += n;
  }
  return std::chrono::milliseconds(total);
}

}  // namespace kolta::relay
