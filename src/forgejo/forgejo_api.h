// Paths of the Forgejo REST API (version 1): built from literal parts and values, each
// value checked and escaped as one path segment, so a value never adds, drops or climbs a
// segment: one that would make a segment ".", ".." or empty is refused before any request.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace kolta {

// Checks an "owner/name" repository: exactly two non-empty segments, neither "." nor "..".
Error checkRepo(const std::string& repo);
// Checks one path value (user, workflow file, ...): non-empty, not "." / "..", no "/".
Error checkPathValue(const std::string& what, const std::string& value);

// One element of a path: a literal written in the program (used as it is, "/" included),
// a number, a value (seg) or a repository (repoSegments).
class PathPart {
 public:
  PathPart(const char* literal) : text_(literal) {}            // NOLINT: literal parts read naturally in a list
  PathPart(int64_t number) : text_(std::to_string(number)) {}  // NOLINT: so do numbers
  PathPart(std::string escaped, Error refused) : text_(std::move(escaped)), refused_(std::move(refused)) {}
  const std::string& text() const { return text_; }
  // Why the value cannot be placed in a path; no error for a usable one.
  const Error& refused() const { return refused_; }

 private:
  std::string text_;
  Error refused_;
};
// A value escaped as one segment; refused when empty, "." or "..".
PathPart seg(const std::string& value, const char* what = "path segment");
// An "owner/name" repository escaped as its two segments; refused unless checkRepo passes.
PathPart repoSegments(const std::string& repo);

using ApiPath = std::vector<PathPart>;
// Query parameters in the order they are sent, each key and value query-escaped.
using Query = std::vector<std::pair<std::string, std::string>>;

// "repos/o%20x/n/issues/42?limit=50": the parts joined with "/", then the query.
Result<std::string> apiPath(const ApiPath& parts, const Query& query = {});

}  // namespace kolta
