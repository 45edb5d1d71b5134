// The text the Forgejo commands print: issues and pull requests as Markdown-flavoured text,
// and the fixed-width tables of pull requests, Actions runs, tasks and workflow files.
// Column widths count characters; the cuts of long titles and refs count bytes. `--json`
// output is one document indented by two spaces.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "forgejo/records.h"

namespace kolta {

// "# #N title (state)", the author line, then the body or "_(no body)_".
void printIssue(std::ostream& out, const IssueResponse& issue);
void printPullRequest(std::ostream& out, const PullRequest& pr);
// One "---" separated comment with its date and time in the server's offset.
void printComment(std::ostream& out, const IssueComment& c);

void printPullRequests(std::ostream& out, const std::vector<PullRequest>& prs);
void printRuns(std::ostream& out, const std::vector<WorkflowRun>& runs);
void printTaskList(std::ostream& out, const std::vector<CiTask>& tasks);
void printWorkflows(std::ostream& out, const std::vector<WorkflowFile>& files);

// One JSON document (an object or a list of records) and a newline.
void printJson(std::ostream& out, const OrderedJson& doc);

// Wall time from created to updated: "7s", "1m05s", "2h03m04s", or "-" when unknown.
std::string duration(const WorkflowRun& run);

}  // namespace kolta
