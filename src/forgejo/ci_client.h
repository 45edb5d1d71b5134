// ActionsClient: the read-only Forgejo Actions client of `ci logs` and `ci workflow` (runs,
// tasks, workflow files, a pull request's branch, and the one workflow dispatch), and the
// task log reader that pulls a compressed log out of the Forgejo pod through kubectl.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "forgejo/forgejo_http.h"
#include "forgejo/records.h"

namespace kolta {

struct ActionsClient {
  std::string host;  // bare host[:port]
  std::string repo;  // owner/name
  std::string token;

  ActionsClient() = default;
  ActionsClient(std::string host, std::string repo, std::string token)
      : host(std::move(host)), repo(std::move(repo)), token(std::move(token)) {}

  // GET https://<host>/api/v1/repos/<owner>/<name>/<rest> without time-out; a status of 400
  // or more is "HTTP %d: %s" with the reply untouched; otherwise the reply body to decode.
  Result<std::string> get(const ApiPath& rest, const Query& query = {}) const;

  Result<std::vector<WorkflowRun>> runsForBranch(const std::string& branch) const;
  // The branch's runs, then recent runs labelled "#<number>" that are not listed yet.
  Result<std::vector<WorkflowRun>> runsForPr(int64_t number, const std::string& branch) const;
  Result<WorkflowRun> runByIndex(int64_t number) const;
  // Pages through the newest-first task listing (at most 10 pages of 50) for one run.
  Result<std::vector<CiTask>> tasksForRun(int64_t run) const;
  Result<std::string> prBranch(int64_t number) const;

  Result<std::vector<WorkflowFile>> listWorkflows() const;
  Error dispatchWorkflow(const std::string& file, const std::string& ref) const;

  // "repos/<owner>/<name>" followed by the parts in rest.
  ApiPath repoPath(const ApiPath& rest) const;
};

// The log file of a task: <prefix>/<owner/name>/<id mod 256 as %02x>/<id>.log.zst.
std::string taskLogPath(const std::string& prefix, const std::string& repo, int64_t taskId);

// Reads the task's log with `kubectl exec ... cat <path>` and decompresses it with zstd.
Result<std::string> fetchTaskLogs(const std::string& ns, const std::string& deployment, const std::string& container,
                                  const std::string& prefix, const std::string& repo, int64_t taskId);

}  // namespace kolta
