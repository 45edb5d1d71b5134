// `kolta ci logs`: Actions runs of a pull request or branch (as a table or, with --json, a
// JSON list), the tasks of one run, and task logs read from the Forgejo pod.
#include <cinttypes>
#include <cstdio>
#include <iostream>

#include "base/format.h"
#include "cli/families.h"
#include "config/credentials.h"
#include "config/defaults.h"
#include "forgejo/ci_client.h"
#include "forgejo/forgejo_api.h"
#include "forgejo/printers.h"

namespace kolta {
namespace {

// Zero and the empty string mean that a flag was not given, which is what the choices in runCiLogs
// rest on.
struct CiLogsFlags {
  std::string host;
  std::string repo;
  std::string ns;
  std::string deployment;
  std::string container;
  std::string logPrefix;
  int pr = 0;
  std::string branch;
  int64_t run = 0;
  int64_t task = 0;
  bool logs = false;
  bool asJson = false;
};

Result<std::string> taskLogs(const CiLogsFlags& f, int64_t taskId) {
  return fetchTaskLogs(f.ns, f.deployment, f.container, f.logPrefix, f.repo, taskId);
}

// The tasks of one run: their logs, or a table of them under the run's line.
Error showRun(const CiLogsFlags& f, const ActionsClient& client) {
  auto tasks = client.tasksForRun(f.run);
  if (!tasks.ok()) return wrap("fetching tasks", tasks.err);
  // A run that was cut is refused outright, since a partial table or log would look complete. The
  // number shown counts the tasks read for the search, not those of the run.
  if (tasks.value.cut) {
    return errorf(strf("run %" PRId64 " goes on past the newest %zu tasks, the most kolta reads; its tasks are not "
                       "shown, since some would be missing",
                       f.run, tasks.value.read));
  }
  if (tasks.value.tasks.empty()) {
    return errorf(strf("run %" PRId64 " not found among the newest %zu tasks", f.run, tasks.value.read));
  }
  if (f.logs) {
    for (const CiTask& t : tasks.value.tasks) {
      std::cout << strf("=== Task %" PRId64 ": ", t.id) << t.name << " [" << t.status << "] ===\n";
      // Flushed so that the heading is out before the slow fetch and before an error goes to
      // stderr, which is a separate stream.
      std::cout.flush();
      auto text = taskLogs(f, t.id);
      if (!text.ok()) {
        std::cerr << "  error fetching logs: " << text.err.message() << "\n";
        // One unreadable log does not stop the others, and the command still ends without an
        // error.
        continue;
      }
      std::cout << text.value << "\n";
      std::cout.flush();
    }
    return Error();
  }
  auto run = client.runByIndex(f.run);
  // The run's line is only a heading: if the lookup fails, the table is printed without it and the
  // error is dropped.
  if (run.ok()) {
    const WorkflowRun& r = run.value;
    std::cout << strf("Run %" PRId64 ": ", r.indexInRepo) << r.status << " [" << r.prettyRef << "] " << r.title
              << "\n\n";
  }
  printTaskList(std::cout, tasks.value.tasks);
  std::cout << strf("\nUse --run %" PRId64 " --logs to print all logs, or --task <TASK_ID> --logs for one task.\n",
                    f.run);
  return Error();
}

// Picks one job by precedence: the log of a single task, then one run, then a list of runs. The
// list is for the pull request if given, else the branch, else main.
Error runCiLogs(const CiLogsFlags& f) {
  // Refused before the token is looked up or a request is sent, because these modes print plain
  // text and not a run list.
  if (f.asJson && (f.run != 0 || (f.task != 0 && f.logs))) {
    return errorf("--json lists runs only: it cannot be combined with --run or --task --logs");
  }
  if (Error e = checkRepo(f.repo)) return e;
  auto token = resolveToken(f.host);
  if (!token.ok()) return token.err;
  ActionsClient client(f.host, f.repo, token.value);

  // The log's path follows from the repo and task ID alone, so this needs no Actions request. The
  // text goes out as it is, without the heading and extra newline that showRun adds.
  if (f.task != 0 && f.logs) {
    auto text = taskLogs(f, f.task);
    if (!text.ok()) return text.err;
    std::cout << text.value;
    return Error();
  }

  std::string branch = f.branch;
  // A branch given by hand wins over the pull request's own head and saves the request for it.
  if (f.pr > 0 && branch.empty()) {
    auto head = client.prBranch(f.pr);
    if (!head.ok()) return wrap("fetching PR", head.err);
    branch = head.value;
  }

  if (f.run != 0) return showRun(f, client);

  // Starts as an empty success only because a Result needs a value; each path below assigns it.
  Result<std::vector<WorkflowRun>> runs = std::vector<WorkflowRun>{};
  if (f.pr > 0) {
    // With --json, standard output must hold nothing but the JSON, so this line is left out.
    if (!f.asJson) {
      std::cout << strf("PR #%d → branch: ", f.pr) << branch << "\n\n";
      std::cout.flush();
    }
    runs = client.runsForPr(f.pr, branch);
  } else if (!branch.empty()) {
    runs = client.runsForBranch(branch);
  } else {
    runs = client.runsForBranch("main");
  }
  if (!runs.ok()) return wrap("fetching runs", runs.err);
  // Comes before the check for an empty list, so that a script gets JSON even when there are no
  // runs.
  if (f.asJson) {
    printJson(std::cout, toJson(runs.value));
    return Error();
  }
  if (runs.value.empty()) {
    std::cout << "no runs found\n";
    return Error();
  }
  printRuns(std::cout, runs.value);
  std::cout << "\nUse --run <INDEX> to list tasks, or --run <INDEX> --logs to print logs.\n";
  return Error();
}

}  // namespace

// Registers the command and its flags; nothing is fetched until the action runs.
void attachCiLogs(cli::Command& ci) {
  // Shared because the flag set keeps raw pointers into this struct after the function has
  // returned. The action's copy of the pointer keeps it alive.
  auto flags = std::make_shared<CiLogsFlags>();
  auto* logs = ci.add("logs", "View Forgejo Actions run/task logs");
  logs->longHelp =
      "View CI run and task logs from Forgejo Actions.\n"
      "\n"
      "Token is read from the tea config file or $FORGEJO_TOKEN.\n"
      "kubectl context must have access to the Forgejo pod.\n"
      "\n"
      "Examples:\n"
      "  kolta ci logs --pr 42                 # list runs for a PR\n"
      "  kolta ci logs --branch feat/foo       # list push-event runs for a branch\n"
      "  kolta ci logs --run 862               # list tasks for run 862\n"
      "  kolta ci logs --run 862 --logs        # print logs for all tasks in run 862\n"
      "  kolta ci logs --task 1326 --logs      # print logs for a specific task";
  auto& fs = logs->flags();
  // The host and repo defaults are worked out here, when the command is attached, and not when it
  // runs.
  fs.addString("host", &flags->host, defaultForgejoHost(), "Forgejo hostname");
  fs.addString("repo", &flags->repo, defaultRepo(), "repo in owner/name form");
  fs.addString("namespace", &flags->ns, "dev", "Kubernetes namespace of the Forgejo pod");
  fs.addString("deployment", &flags->deployment, "forgejo", "Deployment name for kubectl exec");
  fs.addString("container", &flags->container, "forgejo", "Container name inside the pod");
  fs.addString("log-prefix", &flags->logPrefix, "/data/gitea/actions_log",
               "path prefix in pod where action logs are stored");
  fs.addInt("pr", &flags->pr, 0, "PR number");
  fs.addString("branch", &flags->branch, "", "branch name (push-event runs only)");
  fs.addInt64("run", &flags->run, 0, "run index (user-visible number)");
  fs.addInt64("task", &flags->task, 0, "task (job) ID");
  fs.addBool("logs", &flags->logs, false, "fetch and print logs for selected task(s)");
  fs.addBool("json", &flags->asJson, false, "print the run list as JSON (not with --run or --task --logs)");
  // Reads the flags through the pointer when called, so it sees the parsed values and not the
  // defaults of this moment.
  logs->action = [flags](cli::Command&, const std::vector<std::string>&) { return runCiLogs(*flags); };
}

}  // namespace kolta
