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
void printIssue(std::ostream& out, const issueResponse& issue);
void printPullRequest(std::ostream& out, const pullRequest& pr);
// One "---" separated comment with its date and time in the server's offset.
void printComment(std::ostream& out, const issueComment& c);

void printPullRequests(std::ostream& out, const std::vector<pullRequest>& prs);
void printRuns(std::ostream& out, const std::vector<workflowRun>& runs);
void printTaskList(std::ostream& out, const std::vector<ciTask>& tasks);
void printWorkflows(std::ostream& out, const std::vector<workflowFile>& files);

// One JSON document (an object or a list of records) and a newline.
void printJson(std::ostream& out, const ordered_json& doc);

// Wall time from created to updated: "7s", "1m05s", "2h03m04s", or "-" when unknown.
std::string duration(const workflowRun& run);

}  // namespace kolta
