// The Forgejo replies the Forgejo commands read (issues, comments, pull requests, Actions
// runs and tasks, workflow files) and their JSON decoding: fields a reply lacks stay empty,
// unknown keys are ignored, a value of the wrong type is an error. `--json` writes the same
// fields back under the server's names.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace kolta {

struct issueResponse {
  int64_t number = 0;
  std::string title;
  std::string state;
  std::string body;
  std::string userLogin;  // user.login
  Time createdAt;         // created_at
  std::string htmlURL;    // html_url
};

// A comment of an issue or pull request.
struct issueComment {
  int64_t id = 0;
  std::string body;
  std::string userLogin;
  Time createdAt;
};
using pullRequestComment = issueComment;

struct pullRequest {
  int64_t number = 0;
  std::string title;
  std::string state;
  std::string body;
  std::string htmlURL;
  std::string userLogin;  // user.login
  std::string headRef;    // head.ref
  std::string baseRef;    // base.ref
  Time createdAt;
};

struct workflowRun {
  int64_t ID = 0;
  int64_t IndexInRepo = 0;
  std::string PrettyRef;
  std::string Title;
  std::string Status;
  std::string Event;
  std::string HTMLURL;
  Time Created;
  Time Updated;
};

struct ciTask {
  int64_t ID = 0;
  std::string Name;
  int64_t RunNumber = 0;
  std::string HeadBranch;
  std::string Status;
  std::string DisplayTitle;
};

struct workflowFile {
  std::string name;
  std::string path;
};

// Each decoder parses the whole reply text. A list reply of null decodes as empty.
Error decodeIssue(std::string_view text, issueResponse& out);
Error decodeComments(std::string_view text, std::vector<issueComment>& out);
Error decodeCommentID(std::string_view text, int64_t& id);
Error decodePullRequest(std::string_view text, pullRequest& out);
Error decodePullRequests(std::string_view text, std::vector<pullRequest>& out);
// Both Actions listings wrap their list under "workflow_runs".
Error decodeRuns(std::string_view text, std::vector<workflowRun>& out);
Error decodeTasks(std::string_view text, std::vector<ciTask>& out);
Error decodeWorkflowFiles(std::string_view text, std::vector<workflowFile>& out);
// A pull request read only for head.ref.
Error decodePRHead(std::string_view text, std::string& headRef);

// The fields read, under the server's own names and nesting, in the order they are read;
// timestamps in the offset the server gave.
ordered_json toJson(const issueResponse& issue);
ordered_json toJson(const issueComment& comment);
ordered_json toJson(const pullRequest& pr);
ordered_json toJson(const workflowRun& run);
ordered_json toJson(const workflowFile& file);

template <class T>
ordered_json toJson(const std::vector<T>& list) {
  ordered_json out = ordered_json::array();
  for (const T& item : list) out.push_back(toJson(item));
  return out;
}

}  // namespace kolta
