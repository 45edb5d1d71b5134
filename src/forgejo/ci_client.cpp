#include "forgejo/ci_client.h"

#include <cinttypes>

#include "base/format.h"
#include "base/json.h"
#include "forgejo/forgejo_http.h"
#include "net/url.h"
#include "forgejo/forgejo_api.h"
#include "system/process.h"

namespace kolta {

namespace {
constexpr int kTaskPageSize = 50;
constexpr int kMaxTaskPages = 10;
// Paging stops once the listing is this many run numbers past the run asked for.
constexpr int64_t kRunNumberSlack = 100;
}  // namespace

std::string forgejoClient::repoPath(const std::string& rest) const {
  return apiPath({seg("repos"), repoSegments(repo)}) + "/" + rest;
}

Result<std::string> forgejoClient::get(const std::string& path) const {
  net::Request req;
  req.method = "GET";
  req.url = forgejoURLFromHost(host, path);
  req.headers = {{"Authorization", "token " + token}, {"Accept", "application/json"}};
  auto resp = http.send(req);
  if (!resp.ok()) return resp.err;
  if (resp.value.status >= 400) {
    return errorf(strf("HTTP %d: %s", resp.value.status, resp.value.body.c_str()));
  }
  return std::move(resp.value.body);
}

Result<std::vector<workflowRun>> forgejoClient::runsForBranch(const std::string& branch) const {
  auto body = get(repoPath("actions/runs?ref=" + net::queryEscape("refs/heads/" + branch) + "&limit=20"));
  if (!body.ok()) return body.err;
  std::vector<workflowRun> runs;
  if (Error e = decodeRuns(body.value, runs)) return e;
  return runs;
}

Result<std::vector<workflowRun>> forgejoClient::runsForPR(int64_t number, const std::string& branch) const {
  auto runs = runsForBranch(branch);
  if (!runs.ok()) return runs.err;
  auto body = get(repoPath("actions/runs?limit=50"));
  if (!body.ok()) return body.err;
  std::vector<workflowRun> recent;
  if (Error e = decodeRuns(body.value, recent)) return e;
  std::string label = strf("#%" PRId64, number);
  std::vector<workflowRun> merged = std::move(runs.value);
  for (workflowRun& r : recent) {
    if (r.PrettyRef != label) continue;
    bool listed = false;
    for (const workflowRun& m : merged) listed = listed || m.ID == r.ID;
    if (!listed) merged.push_back(std::move(r));
  }
  return merged;
}

Result<workflowRun> forgejoClient::runByIndex(int64_t number) const {
  auto body = get(repoPath(strf("actions/runs?run_number=%" PRId64 "&limit=1", number)));
  if (!body.ok()) return body.err;
  std::vector<workflowRun> runs;
  if (Error e = decodeRuns(body.value, runs)) return e;
  if (runs.empty()) return errorf(strf("run %" PRId64 " not found", number));
  return runs.front();
}

Result<std::vector<ciTask>> forgejoClient::tasksForRun(int64_t run) const {
  // The task listing cannot be filtered by run; it lists the newest first.
  std::vector<ciTask> kept;
  for (int page = 1; page <= kMaxTaskPages; page++) {
    auto body = get(repoPath(strf("actions/tasks?limit=%d&page=%d", kTaskPageSize, page)));
    if (!body.ok()) return body.err;
    std::vector<ciTask> tasks;
    if (Error e = decodeTasks(body.value, tasks)) return e;
    for (const ciTask& t : tasks) {
      if (t.RunNumber == run) kept.push_back(t);
    }
    if (tasks.empty()) break;
    // Wide arithmetic: run numbers come from the command line and may be extreme.
    if (static_cast<__int128>(run) - tasks.back().RunNumber > kRunNumberSlack) break;
    if (tasks.size() < static_cast<size_t>(kTaskPageSize)) break;
  }
  return kept;
}

Result<std::string> forgejoClient::prBranch(int64_t number) const {
  auto body = get(repoPath(strf("pulls/%" PRId64, number)));
  if (!body.ok()) return body.err;
  std::string head;
  if (Error e = decodePRHead(body.value, head)) return e;
  return head;
}

Result<std::vector<workflowFile>> forgejoClient::listWorkflows() const {
  auto body = get(repoPath("contents/.forgejo/workflows"));
  if (!body.ok()) return body.err;
  std::vector<workflowFile> files;
  if (Error e = decodeWorkflowFiles(body.value, files)) return e;
  return files;
}

Error forgejoClient::dispatchWorkflow(const std::string& file, const std::string& ref) const {
  std::string url = forgejoURLFromHost(host, repoPath("actions/workflows/" + net::pathEscape(file) + "/dispatches"));
  ordered_json body = {{"ref", ref}};
  auto req = newPostRequest(url, token, jsonText(body));
  if (!req.ok()) return req.err;
  req.value.keepCutBody = true;
  auto resp = http.send(req.value);
  if (!resp.ok()) return resp.err;
  if (resp.value.status >= 400) {
    return errorf(strf("HTTP %d: %s", resp.value.status, resp.value.body.c_str()));
  }
  return Error();
}

std::string taskLogPath(const std::string& prefix, const std::string& repo, int64_t taskID) {
  // The bucket keeps the sign of a negative ID, as the remainder does.
  int64_t bucket = taskID % 256;
  std::string dir = bucket < 0 ? strf("-%" PRIx64, static_cast<uint64_t>(-bucket))
                               : strf("%02" PRIx64, static_cast<uint64_t>(bucket));
  return prefix + "/" + repo + "/" + dir + "/" + strf("%" PRId64, taskID) + ".log.zst";
}

Result<std::string> fetchTaskLogs(const std::string& ns, const std::string& deployment,
                                  const std::string& container, const std::string& prefix,
                                  const std::string& repo, int64_t taskID) {
  std::string path = taskLogPath(prefix, repo, taskID);
  ProcessResult cat = kubectlExec(
      {"exec", "-n", ns, "deployment/" + deployment, "-c", container, "--", "cat", path},
      OutputMode::Captured);
  if (cat.err) return wrap("kubectl exec cat " + path, cat.err);
  ProcessResult plain = runProcess({"zstd", "-d", "--stdout", "-"}, OutputMode::CapturedQuiet, cat.output);
  if (plain.err) return wrap("zstd decompress", plain.err);
  return std::move(plain.output);
}

}  // namespace kolta
