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
// Pages searched for a run; past them the reading goes on only while the run continues, up
// to the hard bound.
constexpr int kSearchTaskPages = 10;
constexpr int kMaxTaskPages = 40;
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
      {.path = repoPath({"actions/runs"}), .query = query}, 0,
      [&](const std::string& body) -> Result<PageRead> {
        std::vector<WorkflowRun> page;
        std::optional<int64_t> total;
        if (Error e = decodeRuns(body, page, &total)) return e;
        bool fresh = false;  // a server that ignores `page` repeats itself
        for (WorkflowRun& r : page) {
          if (runs.size() < limit && earlier.count(r.id) == 0) runs.push_back(r);
        }
        for (const WorkflowRun& r : page) fresh = earlier.insert(r.id).second || fresh;
        return PageRead{.items = page.size(), .total = total, .enough = runs.size() >= limit || !fresh};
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
  int pages = 0;
  bool lastIsOfRun = false;  // the last task read belongs to the run: more of it may follow
  auto read = client().readPages(
      {.path = repoPath({"actions/tasks"}), .query = {{"limit", std::to_string(kTaskPageSize)}, {"page", "1"}}},
      kMaxTaskPages,
      [&](const std::string& body) -> Result<PageRead> {
        std::vector<CiTask> tasks;
        std::optional<int64_t> total;
        if (Error e = decodeTasks(body, tasks, &total)) return e;
        ++pages;
        for (const CiTask& t : tasks) {
          if (t.runNumber == run && earlier.count(t.id) == 0) out.tasks.push_back(t);
        }
        bool fresh = false;  // a server that ignores `page` repeats itself
        for (const CiTask& t : tasks) fresh = earlier.insert(t.id).second || fresh;
        if (!tasks.empty()) lastIsOfRun = tasks.back().runNumber == run;
        // Wide arithmetic: run numbers come from the command line and may be extreme.
        bool pastIt = !tasks.empty() && static_cast<__int128>(run) - tasks.back().runNumber > kRunNumberSlack;
        bool searched = pages >= kSearchTaskPages && !lastIsOfRun;
        return PageRead{.items = tasks.size(), .total = total, .enough = pastIt || searched || !fresh};
      },
      ciStatus);
  if (!read.ok()) return read.err;
  out.read = read.value.items;
  out.cut = read.value.capped && lastIsOfRun;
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
