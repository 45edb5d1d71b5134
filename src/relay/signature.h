// The webhook's signature: HMAC-SHA256 of the exact body bytes, keyed by the hook's secret,
// as lowercase hex. The hash comes from the system's libcrypto, loaded when the relay
// starts; the comparison takes the same time wherever the first difference lies.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kolta::relay {

// Why libcrypto cannot be used here ("" when it loaded with every entry point).
const std::string& cryptoLoadError();

// The lowercase hex HMAC-SHA256 of body under key.
Result<std::string> hmacSha256Hex(std::string_view key, std::string_view body);

// Whether signature (hex, either case) is body's HMAC under key, in constant time. An empty
// or malformed signature never matches.
bool signatureMatches(std::string_view key, std::string_view body, std::string_view signature);

}  // namespace kolta::relay
