// `kolta ci logs` and `kolta ci workflow list|run` against a Forgejo stand-in, with a
// `kubectl` stand-in on PATH that serves real zstd-compressed task logs.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <functional>

#include "forgejo_fixture.h"

namespace forgejo_test {
namespace {

using Json = nlohmann::json;

// Follows the rows of a run table. An empty result prints "no runs found" instead, without this
// hint.
const std::string kRunsHint = "\nUse --run <INDEX> to list tasks, or --run <INDEX> --logs to print logs.\n";

// The default timestamps lie 65 seconds apart, which the DURATION column shows as "1m05s". A test
// that changes either one must also change the duration it expects.
Json run(int64_t id, int64_t index, const std::string& ref, const std::string& title = "t",
         const std::string& created = "2026-01-01T10:00:00Z", const std::string& updated = "2026-01-01T10:01:05Z") {
  return {{"id", id},        {"index_in_repo", index}, {"prettyref", ref},   {"title", title},    {"status", "success"},
          {"event", "push"}, {"html_url", "u"},        {"created", created}, {"updated", updated}};
}

// The run a task belongs to is carried by run_number, which holds a run's index_in_repo and not
// its id. The task's own id is what selects the log file.
Json task(int64_t id, int64_t runNumber, const std::string& name = "build", const std::string& status = "success") {
  return {{"id", id},         {"name", name},        {"run_number", runNumber}, {"head_branch", "main"},
          {"status", status}, {"display_title", "t"}};
}

// Runs and tasks are both served under "workflow_runs", so one wrapper does for both listings.
// total_count is the length of this one list, so a test that serves several pages has to replace
// or remove it.
std::string wrapped(const std::vector<Json>& list) {
  return Json({{"workflow_runs", Json(list)}, {"total_count", list.size()}}).dump();
}

class CiTest : public ::testing::Test {
 protected:
  kt::FakeServer forgejo{true};
  kt::TempDir dir;
  // This and the next two paths are built from dir, so they must stay declared after it: members
  // are initialised in declaration order.
  std::string bin = dir.path() + "/bin";
  std::string podRoot = dir.path() + "/pod";
  std::string kubectlLog = dir.path() + "/kubectl.log";

  // The empty loop leaves the last argument, the path given to cat, in $last. Because of exec,
  // cat's exit status becomes that of kubectl, so a log that was never stored fails with status 1
  // and "No such file" on stderr.
  void SetUp() override {
    // Stands in for `kubectl exec ... -- cat <path>`: records its arguments and serves the
    // file from a local copy of the pod's file system.
    dir.write("bin/kubectl",
              "#!/bin/sh\n"
              "printf '%s\\n' \"$*\" >> \"$FAKE_KUBECTL_LOG\"\n"
              "for last; do :; done\n"
              "exec cat \"$FAKE_POD_ROOT$last\"\n",
              0755);
  }

  // Stores a task's log in the pod, compressed with the real zstd.
  void podLog(int64_t taskId, const std::string& text, bool compress = true) {
    // The leading "pod" is podRoot, and the rest is the absolute path that kolta asks kubectl to
    // read. Task 1326 ends up in pod/data/gitea/actions_log/owner/name/2e/1326.log.zst.
    std::string rel =
        "pod/data/gitea/actions_log/owner/name/" + hexBucket(taskId) + "/" + std::to_string(taskId) + ".log";
    std::string plain = dir.write(rel, text);
    // Both branches leave just the .zst name behind. Without compression the plain text merely
    // gets that name, which gives a file that exists but that zstd rejects.
    if (compress) {
      sh("zstd -q -f " + shellQuote(plain) + " -o " + shellQuote(plain + ".zst") + " && rm " + shellQuote(plain));
    } else {
      sh("mv " + shellQuote(plain) + " " + shellQuote(plain + ".zst"));
    }
  }
  // The directory is the low byte of the task ID as two hex digits: 1326 = 5 * 256 + 46 gives
  // "2e", 255 gives "ff", and 256 wraps round to "00".
  static std::string hexBucket(int64_t id) {
    char b[8];
    snprintf(b, sizeof b, "%02x", static_cast<unsigned>(id % 256));
    return b;
  }

  // Returns the command without running it, so a test can still change its arguments or
  // environment; calling the result runs it. The host and repository flags come last, which
  // matters to tests that insert positional arguments.
  Invocation ci(std::vector<std::string> args) {
    Invocation r;
    r.args = {"ci"};
    r.args.insert(r.args.end(), args.begin(), args.end());
    r.args.insert(r.args.end(), {"--host", forgejo.hostPort(), "--repo", "owner/name"});
    r.env["PATH"] = bin + ":" + std::getenv("PATH");
    r.env["FAKE_POD_ROOT"] = podRoot;
    r.env["FAKE_KUBECTL_LOG"] = kubectlLog;
    r.cwd = dir.path();
    return r;
  }
  std::vector<kt::RecordedRequest> runsRequests() {
    return forgejo.requestsTo("GET", "/api/v1/repos/owner/name/actions/runs");
  }
};

// Two listings are merged: the runs of the pull request's head branch, then those recent runs
// whose prettyref is exactly "#42". Run 11 is in both and keeps its first title, "second", and
// "#420" must not pass as a match for "#42".
TEST_F(CiTest, PullRequestRunsMergeBranchRunsWithRecentRunsOfThePr) {
  forgejo.on("GET", "/api/v1/repos/owner/name/pulls/42", 200, R"({"number":42,"head":{"ref":"feat/x y"}})");
  // Both listings use the same path, so the handler tells them apart by the ref parameter, which
  // only the branch query carries.
  forgejo.on("GET", "/api/v1/repos/owner/name/actions/runs", [](const kt::RecordedRequest& req) {
    if (!req.param("ref").empty()) {
      return reply(200, wrapped({run(1, 10, "feat/x y", "first"), run(2, 11, "feat/x y", "second")}));
    }
    return reply(200, wrapped({run(3, 12, "#42", "third"), run(2, 11, "#42", "dup"), run(4, 13, "#420", "other PR"),
                               run(5, 14, "#42", "fifth")}));
  });
  auto res = ci({"logs", "--pr", "42"})();
  ASSERT_EQ(res.status, 0) << res.err;
  std::string rows;
  // The expected order is the branch's runs first, then the pull request's own in the order
  // served. Index 11 appears once and 13, the other pull request's run, is missing.
  for (auto [index, ref, title] : std::vector<std::tuple<int, std::string, std::string>>{
           {10, "feat/x y", "first"}, {11, "feat/x y", "second"}, {12, "#42", "third"}, {14, "#42", "fifth"}}) {
    char line[200];
    snprintf(line, sizeof line, "%-6d %-12s %-9s %-14s %-10s %s\n", index, "success", "1m05s", ref.c_str(), "push",
             title.c_str());
    rows += line;
  }
  EXPECT_EQ(res.out,
            "PR #42 → branch: feat/x y\n\n"
            "INDEX  STATUS       DURATION  REF            EVENT      TITLE\n" +
                std::string(100, '-') + "\n" + rows + kRunsHint);
  // The order of requests is part of the check: the branch query with limit 20, then the wider one
  // without a ref. In the query string the slashes become %2F and the space in the branch name
  // becomes "+".
  auto reqs = runsRequests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].query, "ref=refs%2Fheads%2Ffeat%2Fx+y&limit=20");
  EXPECT_EQ(reqs[1].query, "limit=50");
  EXPECT_EQ(reqs[0].header("Authorization"), "token tok-123");
  EXPECT_EQ(reqs[0].header("Accept"), "application/json");
}

// Pins which options choose the runs. Without a branch or a positive --pr the list is that of
// main, and --task without --logs changes nothing. Giving --branch together with --pr saves the
// pull request lookup, but the second listing for that pull request is still made.
TEST_F(CiTest, RunListSelection) {
  forgejo.on("GET", "/api/v1/repos/owner/name/actions/runs", 200, wrapped({}));
  forgejo.on("GET", "/api/v1/repos/owner/name/pulls/[0-9]+", 200, R"({"head":{"ref":"from-pr"}})");
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> queries;
    // Number of pull request lookups expected: 1 when the branch has to be learned from the pull
    // request, 0 when it is given or no pull request applies.
    size_t prRequests;
    std::string out;
  } cases[] = {
      {{"logs"}, {"ref=refs%2Fheads%2Fmain&limit=20"}, 0, "no runs found\n"},
      {{"logs", "--task", "1326"}, {"ref=refs%2Fheads%2Fmain&limit=20"}, 0, "no runs found\n"},
      {{"logs", "--pr", "-3"}, {"ref=refs%2Fheads%2Fmain&limit=20"}, 0, "no runs found\n"},
      {{"logs", "--branch", "x"}, {"ref=refs%2Fheads%2Fx&limit=20"}, 0, "no runs found\n"},
      {{"logs", "--pr", "42", "--branch", "x"},
       {"ref=refs%2Fheads%2Fx&limit=20", "limit=50"},
       0,
       "PR #42 → branch: x\n\nno runs found\n"},
      {{"logs", "--pr", "7"},
       {"ref=refs%2Fheads%2Ffrom-pr&limit=20", "limit=50"},
       1,
       "PR #7 → branch: from-pr\n\nno runs found\n"},
  };
  for (const Case& c : cases) {
    forgejo.clearRequests();
    auto res = ci(c.args)();
    ASSERT_EQ(res.status, 0) << res.err;
    EXPECT_EQ(res.out, c.out) << c.args.back();
    auto reqs = runsRequests();
    ASSERT_EQ(reqs.size(), c.queries.size()) << c.args.back();
    for (size_t i = 0; i < reqs.size(); i++) EXPECT_EQ(reqs[i].query, c.queries[i]);
    // Only the runs and pulls routes are set up here, so whatever is not a runs request counts as
    // a pull request lookup.
    size_t prs = forgejo.requests().size() - reqs.size();
    EXPECT_EQ(prs, c.prRequests) << c.args.back();
  }
}

TEST_F(CiTest, RunListFailures) {
  forgejo.on("GET", "/api/v1/repos/owner/name/pulls/5", 404, "{\"message\":\"not found\"}\n");
  forgejo.on("GET", "/api/v1/repos/owner/name/actions/runs", 500, "  boom\n");
  // The pull request is asked for first even though a run is selected.
  auto res = ci({"logs", "--run", "862", "--pr", "5"})();
  EXPECT_TRUE(failedWith(res,
                         "fetching PR: Forgejo has no pull request 5 in owner/name (or no repository owner/name that "
                         "this token can see): HTTP 404: "
                         "{\"message\":\"not found\"}\n"));
  // One request in total: the failed lookup ends the command before runs or tasks are asked for.
  EXPECT_EQ(forgejo.requests().size(), 1u);
  res = ci({"logs"})();
  // The server's body is passed on untouched, so its two leading spaces follow the one after the
  // colon.
  EXPECT_TRUE(failedWith(res, "fetching runs: HTTP 500:   boom\n"));
  // A successful status does not make the answer acceptable: a bare array where the listing object
  // belongs is an error, not an empty list.
  forgejo.on("GET", "/api/v1/repos/owner/name/actions/runs", 200, "[]");
  res = ci({"logs"})();
  EXPECT_TRUE(failedWith(res, "fetching runs: expected value of type listing, found a JSON array"));
  EXPECT_EQ(res.out, "");
}

// --json lists the runs with the fields read under the server's names, and nothing else.
TEST_F(CiTest, RunListAsJson) {
  // The fraction of a second and the +02:00 offset must come through as they were sent, since the
  // output is compared with these same strings. The angle brackets in the title are for the escape
  // check further down.
  Json branchRun = run(1, 10, "feat/x", "first <one>", "2026-01-01T10:00:00.5+02:00", "2026-01-01T10:01:05+02:00");
  branchRun["repository_id"] = 3;
  Json prRun = run(3, 12, "#42", "third");
  prRun["trigger_event"] = "pull_request";
  forgejo.on("GET", "/api/v1/repos/owner/name/pulls/42", 200, R"({"number":42,"head":{"ref":"feat/x"}})");
  forgejo.on("GET", "/api/v1/repos/owner/name/actions/runs", [&](const kt::RecordedRequest& req) {
    return reply(200, req.param("ref").empty() ? wrapped({prRun}) : wrapped({branchRun}));
  });
  auto res = ci({"logs", "--pr", "42", "--json"})();
  ASSERT_EQ(res.status, 0) << res.err;
  Json want = Json::array({branchRun, prRun});
  // These two fields were served but are not among those kolta reads, so they have to be absent
  // from the output.
  want[0].erase("repository_id");
  want[1].erase("trigger_event");
  EXPECT_EQ(Json::parse(res.out), want);  // no "PR #42 → branch" line before it
  // Parsing turns the escapes back into plain brackets, so the comparison above cannot see them.
  // The raw text has to be searched.
  EXPECT_NE(res.out.find("first \\u003cone\\u003e"), std::string::npos) << res.out;

  // An empty result is still valid JSON here, "[]", and not the "no runs found" of the table form.
  forgejo.on("GET", "/api/v1/repos/owner/name/actions/runs", 200, wrapped({}));
  res = ci({"logs", "--json"})();
  ASSERT_EQ(res.status, 0) << res.err;
  EXPECT_EQ(res.out, "[]\n");

  // The task view and log output have no JSON form; asked for, they fail before any request.
  forgejo.clearRequests();
  for (auto args :
       {std::vector<std::string>{"logs", "--json", "--run", "5"}, {"logs", "--json", "--task", "7", "--logs"}}) {
    EXPECT_TRUE(failedWith(ci(args)(), "--json lists runs only: it cannot be combined with --run or --task --logs"));
  }
  EXPECT_TRUE(forgejo.requests().empty());
}

// Tasks are read page by page, newest first, until the wanted run must be complete or cannot turn
// up any more. Each case gives the run numbers on the pages, then the requests, matching tasks and
// tasks read that should result. Several cases hold one page more than should be read, which shows
// that reading stopped by rule and not for lack of pages.
TEST_F(CiTest, TaskPagingStopRules) {
  using Pages = std::vector<std::vector<int64_t>>;  // run numbers of the tasks on each page
  // Run numbers fall by step from one task to the next, and a step of 0 fills the page with one
  // run. page(880, 1, 30) holds 880 down to 851, so run 825 has to come from the next page, 850
  // down to 821.
  auto page = [](int64_t from, int64_t step, int size = 50) {
    std::vector<int64_t> p;
    for (int i = 0; i < size; i++) p.push_back(from - i * step);
    return p;
  };
  // Fifty tasks, the page size kolta asks for. The lowest number decides whether reading goes on:
  // full(811, 1) ends at 762, exactly 100 below run 862, and the next page is read; full(810, 1)
  // ends at 761, 101 below, and reading stops.
  auto full = [&](int64_t from, int64_t step) { return page(from, step); };
  // `n` tasks of run `a`, then the rest of a page of 50 of run `b`.
  auto split = [](int64_t a, int n, int64_t b) {
    // Lets a run begin or end in the middle of a page. split(270, 47, 262) as tenth page holds the
    // first 3 tasks of run 262 and split(262, 1, 261) the last one, so the 4 tasks take 11
    // requests and 550 tasks read.
    std::vector<int64_t> p(50, b);
    std::fill(p.begin(), p.begin() + n, a);
    return p;
  };
  auto repeat = [](int times, const std::vector<int64_t>& p) { return Pages(times, p); };
  auto join = [](Pages a, const Pages& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // With a total, reading goes on until that many tasks have been seen, however short a page is.
  // With kNone the length of the first page serves as the page size, and a shorter page is taken
  // as the last.
  enum Total { kNone, kInBody, kInHeader };  // where the listing says how many tasks it holds
  struct Case {
    const char* name;
    int64_t run;
    Pages pages;
    Total total;
    size_t wantRequests;
    size_t wantTasks;  // 0: the run is not found (or cut), after wantRead tasks
    size_t wantRead;
    // Reading stops after ten pages if the run has not appeared, but a run already begun is
    // followed further, up to forty pages: 40 * 50 = 2000 tasks. A run still going on there is
    // refused, not shown in part.
    bool cut = false;  // the bound on pages falls inside the run
  } cases[] = {
      {"matches across two pages, then far below", 862, {full(880, 1), full(862, 4)}, kNone, 2, 2, 100},
      // Without a total a page as long as the first may have more behind it.
      {"a short page without a total is the server's page size",
       862,
       {{880, 862, 862}, full(862, 0)},
       kNone,
       3,
       52,
       53},
      {"a shorter page without a total ends it", 862, {{880, 862, 862}, {862, 862}, {862}}, kNone, 2, 4, 5},
      {"a short page goes on while the total says more", 862, {{880, 862, 862}, full(862, 0)}, kInBody, 2, 52, 53},
      {"pages of 30 go on to the run", 825, {page(880, 1, 30), page(850, 1, 30)}, kInHeader, 2, 1, 60},
      {"a short page ends it when the total is reached", 862, {{880, 862}}, kInBody, 1, 1, 2},
      {"empty page ends it", 862, {full(900, 0), {}}, kNone, 2, 0, 50},
      {"exactly 100 below goes on", 862, {full(811, 1), {862}}, kNone, 2, 1, 51},
      {"101 below stops", 862, {full(810, 1), {862}}, kNone, 1, 0, 50},
      {"above every run", 5000, {full(880, 1), full(830, 1)}, kNone, 1, 0, 50},
      {"beyond the tenth page",
       850,
       {full(870, 0),
        full(870, 0),
        full(870, 0),
        full(870, 0),
        full(870, 0),
        full(870, 0),
        full(870, 0),
        full(870, 0),
        full(870, 0),
        full(870, 0),
        {850}},
       kInBody,
       10,
       0,
       500},
      {"a run across the tenth page is shown whole", 262,
       join(repeat(9, full(270, 0)), {split(270, 47, 262), split(262, 1, 261), full(200, 0)}), kInHeader, 11, 4, 550},
      {"a run cut by the fortieth page", 262, join({split(263, 10, 262)}, repeat(40, full(262, 0))), kInHeader, 40, 0,
       2000, true},
  };
  for (const Case& c : cases) {
    forgejo.clearRequests();
    Pages pages = c.pages;
    Total total = c.total;
    // The handler stays registered after this iteration's locals are gone, so it holds its own
    // copies of the pages and the total.
    forgejo.on("GET", "/api/v1/repos/owner/name/actions/tasks", [pages, total](const kt::RecordedRequest& req) {
      size_t p = std::stoul(req.param("page"));
      std::vector<Json> list;
      size_t count = 0;
      for (const auto& tasks : pages) count += tasks.size();
      // A page past the end gets an empty list, as does a request with a limit other than 50.
      if (req.param("limit") == "50" && p >= 1 && p <= pages.size()) {
        // IDs start at 1000 times the page number, so with at most 50 tasks a page none repeats
        // across pages.
        int64_t id = static_cast<int64_t>(p) * 1000;
        for (int64_t rn : pages[p - 1]) list.push_back(task(id++, rn));
      }
      // wrapped() counts this page alone, which would look like the end of the listing. The body
      // gets the true total or none, and in the header case it is removed so that the header is
      // the only source.
      Json body = Json::parse(wrapped(list));
      if (total == kInBody) {
        body["total_count"] = count;
      } else {
        body.erase("total_count");
      }
      kt::FakeResponse out = reply(200, body.dump());
      if (total == kInHeader) out.headers = {{"X-Total-Count", std::to_string(count)}};
      return out;
    });
    // With no run to describe, the "Run N:" line is left out and the output is just the task
    // table.
    forgejo.on("GET", "/api/v1/repos/owner/name/actions/runs", 200, wrapped({}));
    auto res = ci({"logs", "--run", std::to_string(c.run)})();
    auto reqs = forgejo.requestsTo("GET", "/api/v1/repos/owner/name/actions/tasks");
    ASSERT_EQ(reqs.size(), c.wantRequests) << c.name;
    for (size_t i = 0; i < reqs.size(); i++) EXPECT_EQ(reqs[i].query, "limit=50&page=" + std::to_string(i + 1));
    if (c.cut) {
      EXPECT_TRUE(failedWith(res, "run " + std::to_string(c.run) + " goes on past the newest " +
                                      std::to_string(c.wantRead) +
                                      " tasks, the most kolta reads; its tasks are not shown, since some would be "
                                      "missing"))
          << c.name;
      EXPECT_EQ(res.out, "") << c.name;
    } else if (c.wantTasks == 0) {
      EXPECT_TRUE(failedWith(
          res, "run " + std::to_string(c.run) + " not found among the newest " + std::to_string(c.wantRead) + " tasks"))
          << c.name;
      EXPECT_EQ(res.out, "") << c.name;
    } else {
      ASSERT_EQ(res.status, 0) << c.name << ": " << res.err;
      // Task rows are the lines that begin with the task's ID.
      size_t rows = 0;
      // Moves from line start to line start. After the last newline find returns npos, and npos +
      // 1 wraps to 0, which would start the text over; the break below ends the loop before that
      // can happen.
      for (size_t p = 0; p < res.out.size(); p = res.out.find('\n', p) + 1) {
        if (isdigit(static_cast<unsigned char>(res.out[p]))) rows++;
        if (res.out.find('\n', p) == std::string::npos) break;
      }
      EXPECT_EQ(rows, c.wantTasks) << c.name << "\n" << res.out;
    }
  }
}

TEST_F(CiTest, TaskListOfARun) {
  // Task 1300 belongs to run 850 and must be filtered out. The total of 3 is met by this one page,
  // so no second page is needed.
  forgejo.on(
      "GET", "/api/v1/repos/owner/name/actions/tasks", 200,
      wrapped({task(1327, 862, "test (linux)", "failure"), task(1326, 862, "build", "success"), task(1300, 850)}));
  forgejo.on("GET", "/api/v1/repos/owner/name/actions/runs", 200, wrapped({run(9, 862, "main", "Fix the build")}));
  std::string table = "TASK_ID  STATUS       NAME\n" + std::string(60, '-') + "\n" +
                      "1327     failure      test (linux)\n"
                      "1326     success      build\n"
                      "\nUse --run 862 --logs to print all logs, or --task <TASK_ID> --logs for one task.\n";
  auto res = ci({"logs", "--run", "862"})();
  ASSERT_EQ(res.status, 0) << res.err;
  EXPECT_EQ(res.out, "Run 862: success [main] Fix the build\n\n" + table);
  // The heading comes from a lookup of its own, by run number and limited to one result.
  EXPECT_EQ(runsRequests().back().query, "run_number=862&limit=1");

  // A run that cannot be looked up only loses its line.
  forgejo.on("GET", "/api/v1/repos/owner/name/actions/runs", 200, wrapped({}));
  res = ci({"logs", "--run", "862"})();
  ASSERT_EQ(res.status, 0) << res.err;
  EXPECT_EQ(res.out, table);
  forgejo.on("GET", "/api/v1/repos/owner/name/actions/runs", 500, "down");
  res = ci({"logs", "--run", "862"})();
  ASSERT_EQ(res.status, 0) << res.err;
  EXPECT_EQ(res.out, table);

  // Unlike the heading, the task list is essential, so its failure fails the command.
  forgejo.on("GET", "/api/v1/repos/owner/name/actions/tasks", 403, "forbidden");
  res = ci({"logs", "--run", "862"})();
  EXPECT_TRUE(failedWith(res, "fetching tasks: HTTP 403: forbidden"));
}

// Task 1327 has no log in the pod. Its heading still appears, the error goes to stderr, the tasks
// after it are printed, and the command exits 0.
TEST_F(CiTest, LogsOfEveryTaskOfARunSkipFailures) {
  forgejo.on("GET", "/api/v1/repos/owner/name/actions/tasks", 200,
             wrapped({task(1326, 862, "build"), task(1327, 862, "lint", "failure"), task(1328, 862, "test")}));
  podLog(1326, "building...\nok");
  podLog(1328, "testing\n");
  auto res = ci({"logs", "--run", "862", "--logs"})();
  ASSERT_EQ(res.status, 0) << res.err;
  // A newline is added after each log whether or not it ends in one: "ok" gets its line end, and
  // "testing\n" is followed by an empty line.
  EXPECT_EQ(res.out,
            "=== Task 1326: build [success] ===\nbuilding...\nok\n"
            "=== Task 1327: lint [failure] ===\n"
            "=== Task 1328: test [success] ===\ntesting\n\n");
  EXPECT_NE(res.err.find("  error fetching logs: kubectl exec cat "
                         "/data/gitea/actions_log/owner/name/2f/1327.log.zst: exit status 1\n"),
            std::string::npos)
      << res.err;
  EXPECT_EQ(kt::readFile(kubectlLog),
            "exec -n dev deployment/forgejo -c forgejo -- cat /data/gitea/actions_log/owner/name/2e/1326.log.zst\n"
            "exec -n dev deployment/forgejo -c forgejo -- cat /data/gitea/actions_log/owner/name/2f/1327.log.zst\n"
            "exec -n dev deployment/forgejo -c forgejo -- cat /data/gitea/actions_log/owner/name/30/1328.log.zst\n");
  // Printing logs needs the task list but not the run's heading, so the run is not looked up.
  EXPECT_TRUE(runsRequests().empty());
}

// A single task's log is printed byte for byte, with no heading and no added newline, and an empty
// log is a success with empty output. IDs 255 and 256 lie on either side of the wrap from bucket
// ff to 00.
TEST_F(CiTest, LogOfOneTask) {
  podLog(255, "no newline at the end");
  podLog(256, "");
  auto res =
      ci({"logs", "--task", "255", "--logs", "--namespace", "ci", "--deployment", "git", "--container", "app"})();
  ASSERT_EQ(res.status, 0) << res.err;
  EXPECT_EQ(res.out, "no newline at the end");
  res = ci({"logs", "--task", "256", "--logs"})();
  ASSERT_EQ(res.status, 0) << res.err;
  EXPECT_EQ(res.out, "");
  EXPECT_EQ(kt::readFile(kubectlLog),
            "exec -n ci deployment/git -c app -- cat /data/gitea/actions_log/owner/name/ff/255.log.zst\n"
            "exec -n dev deployment/forgejo -c forgejo -- cat /data/gitea/actions_log/owner/name/00/256.log.zst\n");
  // Repository and task ID are enough to form the log's path, so Forgejo is not asked at all.
  EXPECT_TRUE(forgejo.requests().empty());

  // A prefix of our own: the stand-in serves it from the same local pod copy.
  podLog(7, "custom prefix");
  // podLog writes under the default prefix, so the owner directory is moved to where --log-prefix
  // /logs will look: /logs/owner/name/07/7.log.zst.
  sh("mkdir -p " + shellQuote(podRoot + "/logs") + " && mv " + shellQuote(podRoot + "/data/gitea/actions_log/owner") +
     " " + shellQuote(podRoot + "/logs/"));
  res = ci({"logs", "--task", "7", "--logs", "--log-prefix", "/logs"})();
  ASSERT_EQ(res.status, 0) << res.err;
  EXPECT_EQ(res.out, "custom prefix");
}

TEST_F(CiTest, LogFailures) {
  // Stored uncompressed under the .zst name, so kubectl succeeds and the failure comes from
  // decompression.
  podLog(9, "plain text, not zstd", false);
  auto res = ci({"logs", "--task", "9", "--logs"})();
  EXPECT_TRUE(failedWith(res, "zstd decompress: exit status 1"));
  EXPECT_EQ(res.err.find("zstd:"), std::string::npos) << "zstd's diagnostics are not shown: " << res.err;

  res = ci({"logs", "--task", "10", "--logs"})();
  EXPECT_TRUE(failedWith(res, "kubectl exec cat /data/gitea/actions_log/owner/name/0a/10.log.zst: exit status 1"));
  EXPECT_NE(res.err.find("No such file"), std::string::npos) << "kubectl's own diagnostics pass through";

  // The token is resolved even when only logs are wanted, before kubectl runs.
  std::string calls = kt::readFile(kubectlLog);
  Invocation r = ci({"logs", "--task", "9", "--logs"});
  r.env.erase("FORGEJO_TOKEN");
  res = r();
  EXPECT_TRUE(failedWith(res, "no token found; set FORGEJO_TOKEN or configure tea"));
  // An unchanged call log shows that kubectl was not started for the command without a token.
  EXPECT_EQ(kt::readFile(kubectlLog), calls);

  r = ci({"logs", "--task", "9", "--logs"});
  // ci() has already given a --repo, and this later one takes its place.
  r.args.insert(r.args.end(), {"--repo", "owner/../etc"});
  EXPECT_TRUE(failedWith(r(), "invalid repository \"owner/../etc\": expected owner/name"));
}

// Adds nothing to CiTest; the separate type gives the workflow tests a suite name of their own.
class WorkflowTest : public CiTest {};

// Entries are listed whatever their name or type, so README and the directory "shared" appear
// beside ci.yml.
TEST_F(WorkflowTest, List) {
  forgejo.on("GET", "/api/v1/repos/owner/name/contents/.forgejo/workflows", 200,
             R"([{"name":"ci.yml","path":".forgejo/workflows/ci.yml","type":"file"},
                 {"name":"README","path":".forgejo/workflows/README","type":"file"},
                 {"name":"shared","path":".forgejo/workflows/shared","type":"dir"}])");
  auto res = ci({"workflow", "list"})();
  ASSERT_EQ(res.status, 0) << res.err;
  // The name column is 40 wide plus a space, hence 41; "FILE" and 37 spaces make the same width in
  // the header. A name longer than 41 characters would make the padding count wrap round.
  auto row = [](const std::string& name) {
    return name + std::string(41 - name.size(), ' ') + ".forgejo/workflows/" + name + "\n";
  };
  EXPECT_EQ(res.out, "FILE" + std::string(37, ' ') + "PATH\n" + std::string(80, '-') + "\n" + row("ci.yml") +
                         row("README") + row("shared"));

  struct Case {
    int status;
    std::string reply;
    std::string message;  // "" = "no workflows found"
  } cases[] = {
      {200, "[]", ""},
      {200, "null", ""},
      {404, "{\"message\":\"GetContentsOrList\"}\n",
       "listing workflows: Forgejo has no .forgejo/workflows in owner/name (or no repository owner/name that this "
       "token can see): HTTP 404: "
       "{\"message\":\"GetContentsOrList\"}\n"},
      {200, "{\"name\":\"ci.yml\"}", "listing workflows: expected value of type workflow file, found a JSON object"},
  };
  // A JSON null counts as an empty list, while an object, which stands for one file and not a
  // directory, is an error. The extra words on the command line are accepted and have no effect.
  for (const Case& c : cases) {
    forgejo.on("GET", "/api/v1/repos/owner/name/contents/.forgejo/workflows", c.status, c.reply);
    res = ci({"workflow", "list", "extra", "args"})();
    if (c.message.empty()) {
      ASSERT_EQ(res.status, 0) << res.err;
      EXPECT_EQ(res.out, "no workflows found\n");
    } else {
      EXPECT_TRUE(failedWith(res, c.message));
    }
  }
}

TEST_F(WorkflowTest, ListAsJson) {
  Json files =
      Json::array({{{"name", "ci.yml"}, {"path", ".forgejo/workflows/ci.yml"}, {"type", "file"}, {"sha", "1"}},
                   {{"name", "shared"}, {"path", ".forgejo/workflows/shared"}, {"type", "dir"}, {"sha", "2"}}});
  forgejo.on("GET", "/api/v1/repos/owner/name/contents/.forgejo/workflows", 200, files.dump());
  auto res = ci({"workflow", "list", "--json"})();
  ASSERT_EQ(res.status, 0) << res.err;
  // What is left is name and path, the two fields the JSON form prints.
  for (Json& f : files) {
    f.erase("type");
    f.erase("sha");
  }
  EXPECT_EQ(Json::parse(res.out), files);
  forgejo.on("GET", "/api/v1/repos/owner/name/contents/.forgejo/workflows", 200, "[]");
  res = ci({"workflow", "list", "--json"})();
  EXPECT_EQ(res.out, "[]\n");
}

// The ref falls back to main. The odd ref, with a quote and a tab, shows that escaping is for the
// message alone: the request body decodes to the ref exactly as given.
TEST_F(WorkflowTest, Dispatch) {
  forgejo.on("POST", "/api/v1/repos/owner/name/actions/workflows/ci.yml/dispatches", 204, "");
  struct Case {
    std::vector<std::string> flags;
    std::string ref;
    std::string out;
  } cases[] = {
      {{}, "main", "Dispatched ci.yml on ref \"main\"\n"},
      {{"--ref", "feat/x"}, "feat/x", "Dispatched ci.yml on ref \"feat/x\"\n"},
      {{"--ref", "we\"ird\tref"}, "we\"ird\tref", "Dispatched ci.yml on ref \"we\\\"ird\\tref\"\n"},
  };
  for (const Case& c : cases) {
    forgejo.clearRequests();
    Invocation r = ci({"workflow", "run", "ci.yml"});
    r.args.insert(r.args.end(), c.flags.begin(), c.flags.end());
    auto res = r();
    ASSERT_EQ(res.status, 0) << res.err;
    EXPECT_EQ(res.out, c.out);
    auto reqs = forgejo.requests();
    // A single request means the ref is not checked with Forgejo beforehand.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(Json::parse(reqs[0].body), Json({{"ref", c.ref}}));
    EXPECT_EQ(reqs[0].header("Authorization"), "token tok-123");
    EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
    EXPECT_EQ(reqs[0].header("Accept"), "application/json");
  }
}

TEST_F(WorkflowTest, DispatchFailures) {
  forgejo.on("POST", "/api/v1/repos/owner/name/actions/workflows/missing.yml/dispatches", 404, " not found \n");
  forgejo.on("POST", "/api/v1/repos/owner/name/actions/workflows/ci.yml/dispatches", 422,
             "{\"message\":\"workflow_dispatch not configured\"}");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"missing.yml"},
       "dispatching workflow: Forgejo has no workflow \"missing.yml\" in owner/name (or no repository owner/name that "
       "this token can see): HTTP 404:  not found \n"},
      {{"ci.yml"}, "dispatching workflow: HTTP 422: {\"message\":\"workflow_dispatch not configured\"}"},
      {{}, "accepts 1 arg(s), received 0"},
      {{"a.yml", "b.yml"}, "accepts 1 arg(s), received 2"},
      {{".."}, "invalid workflow file \"..\": must not be \".\" or \"..\""},
  };
  for (const Case& c : cases) {
    Invocation r = ci({"workflow", "run"});
    // Position 3 is just behind "ci workflow run" and before the flags ci() appended, so the
    // case's words are read as workflow files.
    r.args.insert(r.args.begin() + 3, c.args.begin(), c.args.end());
    auto res = r();
    EXPECT_TRUE(failedWith(res, c.message));
    EXPECT_EQ(res.out, "");
  }
  // Only missing.yml and ci.yml reach the server. The wrong argument counts and ".." are turned
  // down before a request is made.
  EXPECT_EQ(forgejo.requests().size(), 2u);
}

TEST_F(WorkflowTest, DeploymentDefaultsFromEnvironment) {
  forgejo.on("GET", "/api/v1/repos/team/project/contents/.forgejo/workflows", 200, "[]");
  // Built without ci(), because that would pass --host and --repo and so hide the defaults under
  // test. The route exists for team/project alone, so a successful listing shows that both
  // variables were used.
  Invocation r;
  r.args = {"ci", "workflow", "list"};
  r.env["KOLTA_DEFAULT_FORGEJO_HOST"] = forgejo.hostPort();
  r.env["KOLTA_DEFAULT_REPO"] = "team/project";
  auto res = r();
  ASSERT_EQ(res.status, 0) << res.err;
  EXPECT_EQ(res.out, "no workflows found\n");
  r.args = {"ci", "workflow", "run", "--help"};
  res = r();
  // The help text has to show the default taken from the environment, not a built-in one.
  EXPECT_NE(res.out.find("--repo string   repo in owner/name form (default \"team/project\")"), std::string::npos)
      << res.out;
}

}  // namespace
}  // namespace forgejo_test
