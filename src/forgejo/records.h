// The Forgejo replies the Forgejo commands read (issues, comments, pull requests, Actions
// runs and tasks, workflow files) and their JSON decoding: fields a reply lacks stay empty,
// unknown keys are ignored, a value of the wrong type is an error. `--json` writes the same
// fields back under the server's names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace kolta {

struct IssueResponse {
  int64_t number = 0;
  std::string title;
  std::string state;
  std::string body;
  std::string userLogin;  // user.login
  Time createdAt;         // created_at
  std::string htmlUrl;    // html_url
};

// A comment of an issue or pull request.
struct IssueComment {
  int64_t id = 0;
  std::string body;
  std::string userLogin;
  Time createdAt;
};
using PullRequestComment = IssueComment;

struct PullRequest {
  int64_t number = 0;
  std::string title;
  std::string state;
  std::string body;
  std::string htmlUrl;
  std::string userLogin;  // user.login
  std::string headRef;    // head.ref
  std::string baseRef;    // base.ref
  Time createdAt;
};

struct WorkflowRun {
  int64_t id = 0;
  int64_t indexInRepo = 0;
  std::string prettyRef;
  std::string title;
  std::string status;
  std::string event;
  std::string htmlUrl;
  Time created;
  Time updated;
};

struct CiTask {
  int64_t id = 0;
  std::string name;
  int64_t runNumber = 0;
  std::string headBranch;
  std::string status;
  std::string displayTitle;
};

struct WorkflowFile {
  std::string name;
  std::string path;
};

// Each decoder parses the whole reply text. A list reply of null decodes as empty.
Error decodeIssue(std::string_view text, IssueResponse& out);
Error decodeComments(std::string_view text, std::vector<IssueComment>& out);
Error decodeCommentId(std::string_view text, int64_t& id);
Error decodePullRequest(std::string_view text, PullRequest& out);
Error decodePullRequests(std::string_view text, std::vector<PullRequest>& out);
// Both Actions listings wrap their list under "workflow_runs"; total, when given, receives
// the whole list's length from "total_count" (none when the reply lacks it).
Error decodeRuns(std::string_view text, std::vector<WorkflowRun>& out, std::optional<int64_t>* total = nullptr);
Error decodeTasks(std::string_view text, std::vector<CiTask>& out, std::optional<int64_t>* total = nullptr);
Error decodeWorkflowFiles(std::string_view text, std::vector<WorkflowFile>& out);
// A pull request read only for head.ref.
Error decodePrHead(std::string_view text, std::string& headRef);

// The fields read, under the server's own names and nesting, in the order they are read;
// timestamps in the offset the server gave.
OrderedJson toJson(const IssueResponse& issue);
OrderedJson toJson(const IssueComment& comment);
OrderedJson toJson(const PullRequest& pr);
OrderedJson toJson(const WorkflowRun& run);
OrderedJson toJson(const WorkflowFile& file);

template <class T>
OrderedJson toJson(const std::vector<T>& list) {
  OrderedJson out = OrderedJson::array();
  for (const T& item : list) out.push_back(toJson(item));
  return out;
}

}  // namespace kolta
