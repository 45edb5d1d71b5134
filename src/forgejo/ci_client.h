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

// The tasks of one run found in the task listing, and how many tasks were read to find them.
struct RunTasks {
  std::vector<CiTask> tasks;
  size_t read = 0;
  bool cut = false;  // the bound on pages was reached inside the run: tasks may be missing
};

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

  // The first `limit` runs of the listing the query selects (its "limit" is `limit`), read
  // page by page when the server's pages are smaller.
  Result<std::vector<WorkflowRun>> listRuns(const Query& query, size_t limit) const;
  // The newest 20 runs of the branch.
  Result<std::vector<WorkflowRun>> runsForBranch(const std::string& branch) const;
  // The branch's runs, then those of the newest 50 runs labelled "#<number>" that are not
  // listed yet.
  Result<std::vector<WorkflowRun>> runsForPr(int64_t number, const std::string& branch) const;
  Result<WorkflowRun> runByIndex(int64_t number) const;
  // Pages through the newest-first task listing for one run, 50 a page: ending at an empty
  // page, at a page whose last task is more than 100 run numbers below the run, when the
  // listing holds no more, or after 10 pages unless the last task read belongs to the run;
  // at most 40 pages (a run cut there is marked `cut`).
  Result<RunTasks> tasksForRun(int64_t run) const;
  Result<std::string> prBranch(int64_t number) const;

  Result<std::vector<WorkflowFile>> listWorkflows() const;
  Error dispatchWorkflow(const std::string& file, const std::string& ref) const;

  // "repos/<owner>/<name>" followed by the parts in rest.
  ApiPath repoPath(const ApiPath& rest) const;
  // https://<host>, no time-out.
  ForgejoClient client() const;
};

// The log file of a task: <prefix>/<owner/name>/<id mod 256 as %02x>/<id>.log.zst.
std::string taskLogPath(const std::string& prefix, const std::string& repo, int64_t taskId);

// Reads the task's log with `kubectl exec ... cat <path>` and decompresses it with zstd.
Result<std::string> fetchTaskLogs(const std::string& ns, const std::string& deployment, const std::string& container,
                                  const std::string& prefix, const std::string& repo, int64_t taskId);

}  // namespace kolta
