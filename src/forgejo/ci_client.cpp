#include "forgejo/ci_client.h"

#include <cinttypes>
#include <set>

#include "base/format.h"
#include "base/json.h"
#include "config/defaults.h"
#include "system/process.h"

namespace kolta {

namespace {
constexpr size_t kTaskPageSize = 50;
constexpr int kMaxTaskPages = 10;
// The runs listed for a branch, and the recent runs searched for a pull request's.
constexpr size_t kBranchRunLimit = 20;
constexpr size_t kRecentRunLimit = 50;
// Paging stops once the listing is this many run numbers past the run asked for.
constexpr int64_t kRunNumberSlack = 100;

// The Actions client's rule: below 400 is accepted; otherwise the status and the reply as sent.
Error ciStatus(int status, const std::string& body) {
  return status < 400 ? Error() : errorf(strf("HTTP %d: %s", status, body.c_str()));
}

}  // namespace

ApiPath ActionsClient::repoPath(const ApiPath& rest) const {
  ApiPath path = {"repos", repoSegments(repo)};
  path.insert(path.end(), rest.begin(), rest.end());
  return path;
}

ForgejoClient ActionsClient::client() const { return ForgejoClient(forgejoBaseUrl(host), token, 0); }

Result<std::string> ActionsClient::get(const ApiPath& rest, const Query& query) const {
  return client().fetch({.path = repoPath(rest), .query = query}, ciStatus);
}

Result<std::vector<WorkflowRun>> ActionsClient::listRuns(const Query& query, size_t limit) const {
  std::vector<WorkflowRun> runs;
  std::set<int64_t> earlier;  // a run an earlier page held: the list moved meanwhile
  auto read = client().readPages(
      {.path = repoPath({"actions/runs"}), .query = query}, limit, 0,
      [&](const std::string& body) -> Result<PageRead> {
        std::vector<WorkflowRun> page;
        std::optional<int64_t> total;
        if (Error e = decodeRuns(body, page, &total)) return e;
        for (WorkflowRun& r : page) {
          if (runs.size() < limit && earlier.count(r.id) == 0) runs.push_back(r);
        }
        for (const WorkflowRun& r : page) earlier.insert(r.id);
        return PageRead{.items = page.size(), .total = total, .enough = runs.size() >= limit};
      },
      ciStatus);
  if (!read.ok()) return read.err;
  return runs;
}

Result<std::vector<WorkflowRun>> ActionsClient::runsForBranch(const std::string& branch) const {
  return listRuns({{"ref", "refs/heads/" + branch}, {"limit", std::to_string(kBranchRunLimit)}}, kBranchRunLimit);
}

Result<std::vector<WorkflowRun>> ActionsClient::runsForPr(int64_t number, const std::string& branch) const {
  auto runs = runsForBranch(branch);
  if (!runs.ok()) return runs.err;
  auto recent = listRuns({{"limit", std::to_string(kRecentRunLimit)}}, kRecentRunLimit);
  if (!recent.ok()) return recent.err;
  std::string label = strf("#%" PRId64, number);
  std::vector<WorkflowRun> merged = std::move(runs.value);
  for (WorkflowRun& r : recent.value) {
    if (r.prettyRef != label) continue;
    bool listed = false;
    for (const WorkflowRun& m : merged) listed = listed || m.id == r.id;
    if (!listed) merged.push_back(std::move(r));
  }
  return merged;
}

Result<WorkflowRun> ActionsClient::runByIndex(int64_t number) const {
  auto body = get({"actions/runs"}, {{"run_number", std::to_string(number)}, {"limit", "1"}});
  if (!body.ok()) return body.err;
  std::vector<WorkflowRun> runs;
  if (Error e = decodeRuns(body.value, runs)) return e;
  if (runs.empty()) return errorf(strf("run %" PRId64 " not found", number));
  return runs.front();
}

Result<RunTasks> ActionsClient::tasksForRun(int64_t run) const {
  // The task listing cannot be filtered by run; it lists the newest first.
  RunTasks out;
  std::set<int64_t> earlier;  // a task an earlier page held: the list moved meanwhile
  auto read = client().readPages(
      {.path = repoPath({"actions/tasks"}), .query = {{"limit", std::to_string(kTaskPageSize)}, {"page", "1"}}},
      kTaskPageSize, kMaxTaskPages,
      [&](const std::string& body) -> Result<PageRead> {
        std::vector<CiTask> tasks;
        std::optional<int64_t> total;
        if (Error e = decodeTasks(body, tasks, &total)) return e;
        for (const CiTask& t : tasks) {
          if (t.runNumber == run && earlier.count(t.id) == 0) out.tasks.push_back(t);
        }
        for (const CiTask& t : tasks) earlier.insert(t.id);
        // Wide arithmetic: run numbers come from the command line and may be extreme.
        bool pastIt = !tasks.empty() && static_cast<__int128>(run) - tasks.back().runNumber > kRunNumberSlack;
        return PageRead{.items = tasks.size(), .total = total, .enough = pastIt};
      },
      ciStatus);
  if (!read.ok()) return read.err;
  out.read = read.value;
  return out;
}

Result<std::string> ActionsClient::prBranch(int64_t number) const {
  auto body = get({"pulls", number});
  if (!body.ok()) return body.err;
  std::string head;
  if (Error e = decodePrHead(body.value, head)) return e;
  return head;
}

Result<std::vector<WorkflowFile>> ActionsClient::listWorkflows() const {
  auto body = get({"contents/.forgejo/workflows"});
  if (!body.ok()) return body.err;
  std::vector<WorkflowFile> files;
  if (Error e = decodeWorkflowFiles(body.value, files)) return e;
  return files;
}

Error ActionsClient::dispatchWorkflow(const std::string& file, const std::string& ref) const {
  OrderedJson body = {{"ref", ref}};
  ForgejoRequest req{.method = "POST",
                     .path = repoPath({"actions/workflows", seg(file, "workflow file"), "dispatches"}),
                     .body = jsonText(body),
                     .keepCutBody = true};
  return client().fetch(req, ciStatus).err;
}

std::string taskLogPath(const std::string& prefix, const std::string& repo, int64_t taskId) {
  // The bucket keeps the sign of a negative ID, as the remainder does.
  int64_t bucket = taskId % 256;
  std::string dir = bucket < 0 ? strf("-%" PRIx64, static_cast<uint64_t>(-bucket))
                               : strf("%02" PRIx64, static_cast<uint64_t>(bucket));
  return prefix + "/" + repo + "/" + dir + "/" + strf("%" PRId64, taskId) + ".log.zst";
}

Result<std::string> fetchTaskLogs(const std::string& ns, const std::string& deployment, const std::string& container,
                                  const std::string& prefix, const std::string& repo, int64_t taskId) {
  std::string path = taskLogPath(prefix, repo, taskId);
  ProcessResult cat = kubectlExec({"exec", "-n", ns, "deployment/" + deployment, "-c", container, "--", "cat", path},
                                  OutputMode::kCaptured);
  if (cat.err) return wrap("kubectl exec cat " + path, cat.err);
  ProcessResult plain = runProcess({"zstd", "-d", "--stdout", "-"}, OutputMode::kCapturedQuiet, cat.output);
  if (plain.err) return wrap("zstd decompress", plain.err);
  return std::move(plain.output);
}

}  // namespace kolta
