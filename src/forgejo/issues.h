// Issue and comment calls of `comment` and `issue view` (no time-out), and the argument
// handling the two commands share: "[repo] <issue>" with the repository inferred from the
// git remote when neither the first argument nor --repo names it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "forgejo/forgejo_api.h"
#include "forgejo/records.h"

namespace kolta {

struct IssueTarget {
  std::string repo;
  int64_t number = 0;
};

// args holds one ("<issue>") or two ("<repo> <issue>") values; repoFlag is --repo.
Result<IssueTarget> resolveIssueTarget(const std::vector<std::string>& args, const std::string& repoFlag);

// Parses a positive decimal number (optional sign); nullopt otherwise.
std::optional<int64_t> parsePositive(const std::string& s);

Result<int64_t> postComment(const std::string& host, const std::string& repo, int64_t number, const std::string& body,
                            const std::string& token);
Result<IssueResponse> getIssue(const std::string& host, const std::string& repo, int64_t number,
                               const std::string& token);
Result<std::vector<IssueComment>> getIssueComments(const std::string& host, const std::string& repo, int64_t number,
                                                   const std::string& token);

// "repos/<owner>/<name>/issues/<number>" followed by the parts in rest.
ApiPath issuePath(const std::string& repo, int64_t number, const ApiPath& rest = {});

}  // namespace kolta
