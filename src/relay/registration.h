// Who receives what: a registration names a repository and a scope (one issue, one branch,
// or everything) and the URL to POST events to. The URL's `key` query parameter is taken
// off (deliveries carry the relay's service key as a header instead), so the target is the
// URL without it and is shown that way everywhere.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "relay/webhook.h"

namespace kolta::relay {

struct Registration {
  std::string repo;  // owner/name as registered
  int64_t issue = 0;
  std::string branch;
  std::string url;  // the target: without its key parameter
  bool operator==(const Registration&) const = default;
};

// The registration record of a /register body. Refused (400): not a JSON object, a repo
// not in owner/name form, a URL that is not http or https, a negative issue.
Result<Registration> parseRegistration(std::string_view body);

// url without any "key" query parameter (and without a "?" left with nothing after it).
std::string withoutKey(std::string_view url);

// The value of url's one "key" query parameter, decoded; "" when it has none or several.
std::string keyOf(std::string_view url);

// Whether a /register body's URL carries key: the services prove themselves so, as they
// have always registered their URL with the key in it.
bool registersWithKey(std::string_view body, const std::string& key);

// A repository as the relay compares it: without regard to case.
std::string repoKey(std::string_view repo);

// Whether an event goes to a registration: a wildcard (no issue, no branch) gets every
// event of its repository; an issue registration the comments and the pull-request close of
// that number; a branch registration the action runs of that branch.
bool matches(const Registration& r, const RelayEvent& e);

}  // namespace kolta::relay
