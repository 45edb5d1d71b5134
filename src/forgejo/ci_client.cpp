#include "forgejo/ci_client.h"

#include <cinttypes>

#include "base/format.h"
#include "base/json.h"
#include "config/defaults.h"
#include "system/process.h"

namespace kolta {

namespace {
constexpr int kTaskPageSize = 50;
constexpr int kMaxTaskPages = 10;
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

Result<std::string> ActionsClient::get(const ApiPath& rest, const Query& query) const {
  return ForgejoClient(forgejoBaseUrl(host), token, 0).fetch({.path = repoPath(rest), .query = query}, ciStatus);
}

Result<std::vector<WorkflowRun>> ActionsClient::runsForBranch(const std::string& branch) const {
  auto body = get({"actions/runs"}, {{"ref", "refs/heads/" + branch}, {"limit", "20"}});
  if (!body.ok()) return body.err;
  std::vector<WorkflowRun> runs;
  if (Error e = decodeRuns(body.value, runs)) return e;
  return runs;
}

Result<std::vector<WorkflowRun>> ActionsClient::runsForPr(int64_t number, const std::string& branch) const {
  auto runs = runsForBranch(branch);
  if (!runs.ok()) return runs.err;
  auto body = get({"actions/runs"}, {{"limit", "50"}});
  if (!body.ok()) return body.err;
  std::vector<WorkflowRun> recent;
  if (Error e = decodeRuns(body.value, recent)) return e;
  std::string label = strf("#%" PRId64, number);
  std::vector<WorkflowRun> merged = std::move(runs.value);
  for (WorkflowRun& r : recent) {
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

Result<std::vector<CiTask>> ActionsClient::tasksForRun(int64_t run) const {
  // The task listing cannot be filtered by run; it lists the newest first.
  std::vector<CiTask> kept;
  for (int page = 1; page <= kMaxTaskPages; page++) {
    auto body = get({"actions/tasks"}, {{"limit", std::to_string(kTaskPageSize)}, {"page", std::to_string(page)}});
    if (!body.ok()) return body.err;
    std::vector<CiTask> tasks;
    if (Error e = decodeTasks(body.value, tasks)) return e;
    for (const CiTask& t : tasks) {
      if (t.runNumber == run) kept.push_back(t);
    }
    if (tasks.empty()) break;
    // Wide arithmetic: run numbers come from the command line and may be extreme.
    if (static_cast<__int128>(run) - tasks.back().runNumber > kRunNumberSlack) break;
    if (tasks.size() < static_cast<size_t>(kTaskPageSize)) break;
  }
  return kept;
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
  return ForgejoClient(forgejoBaseUrl(host), token, 0).fetch(req, ciStatus).err;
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
