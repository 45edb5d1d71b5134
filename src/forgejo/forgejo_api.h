// Where Forgejo REST calls go: one place that builds API URLs with correct escaping and
// refuses path values that would make a segment ".", ".." or empty.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace kolta {

// Checks an "owner/name" repository: exactly two non-empty segments, neither "." nor "..".
Error checkRepo(const std::string& repo);
// Checks one path value (user, workflow file, ...): non-empty, not "." / "..", no "/".
Error checkPathValue(const std::string& what, const std::string& value);

// A path under /api/v1 built from literal parts and escaped values:
//   apiPath({"repos", repoSegments(repo), "issues", "42", "comments"})
// Each element is escaped as one segment, except repository elements made by repoSegments.
struct PathPart {
  PathPart() = default;
  PathPart(const char* t) : text(t) {}  // NOLINT: literal parts read naturally in a list
  PathPart(std::string t, bool r = false) : text(std::move(t)), raw(r) {}  // NOLINT
  std::string text;
  bool raw = false;  // already escaped (e.g. a repository's two segments)
};
PathPart seg(const std::string& value);  // one escaped segment
PathPart repoSegments(const std::string& repo);  // "owner/name" escaped as two segments
std::string apiPath(const std::vector<PathPart>& parts,
                    const std::map<std::string, std::string>& query = {});

// "<forgejoBaseURL(host)>/api/v1/<path>" and "<base>/api/v1/<path>" (one leading "/" of path
// dropped): a host is a bare host[:port] (HTTPS) or a URL with its scheme.
std::string forgejoURLFromHost(const std::string& host, const std::string& path);
std::string forgejoURLFromBase(const std::string& base, const std::string& path);

}  // namespace kolta
