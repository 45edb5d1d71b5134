// `kolta comment` and `kolta issue view` against a Forgejo stand-in, in real git working copies.
#include <nlohmann/json.hpp>

#include "forgejo_fixture.h"

namespace forgejo_test {
namespace {

using Json = nlohmann::json;

// Runs the command-line tool as a child process against a fake server and checks its exit status,
// standard output, error text and the HTTP requests that arrived. A fixture owns the server and a
// temporary directory, and turns a list of arguments into a runnable invocation; a derived fixture
// reuses both for viewing issues. Tests register routes and, where needed, create a git repository
// first, then run the command. The server's request log is shared by the runs within one test, so
// loops that count requests clear it between cases.
const char* kIssue = R"({"number":42,"title":"Flaky test","state":"open","body":"Steps:\n1. run it",
  "user":{"login":"alice"},"created_at":"2026-03-01T23:30:00-05:00","html_url":"https://f/o/n/issues/42"})";

class CommentTest : public ::testing::Test {
 protected:
  // The server runs for the whole test, and its request log accumulates over successive runs until
  // clearRequests is called.
  kt::FakeServer forgejo{true};
  kt::TempDir dir;
  // Built from dir, so it must stay declared after it. This is just a path: nothing here creates
  // the directory, so a test either calls makeGitRepo(work, ...) or sets another cwd.
  std::string work = dir.path() + "/work";

  void SetUp() override {
    // Default success route for any repository and issue number. Its id 9001 is what a successful
    // comment run prints. Tests that need a failure register a narrower path later and rely on
    // that one answering instead.
    forgejo.on("POST", "/api/v1/repos/[^/]+/[^/]+/issues/[0-9]+/comments", 201, R"({"id":9001,"body":"x"})");
  }
  // Puts the subcommand and host ahead of the caller's arguments and returns the invocation
  // without running it, so a test can still change cwd, env or stdinData. The trailing () at the
  // call sites starts the process.
  Invocation comment(std::vector<std::string> args) {
    Invocation r;
    r.args = {"comment", "--host", forgejo.hostPort()};
    r.args.insert(r.args.end(), args.begin(), args.end());
    r.cwd = work;
    return r;
  }
};

TEST_F(CommentTest, InfersRepositoryFromEachRemoteForm) {
  // HTTPS with a .git suffix, the scp-like form, and an ssh URL with a port and no suffix must all
  // reduce to owner/name.
  const char* remotes[] = {"https://git.example.invalid/owner/name.git", "git@git.example.invalid:owner/name.git",
                           "ssh://git@git.example.invalid:2222/owner/name"};
  for (const char* remote : remotes) {
    kt::TempDir wc;
    makeGitRepo(wc.path(), remote);
    Invocation r = comment({"7", "--body", "hi <b> & co"});
    r.cwd = wc.path();
    auto res = r();
    // The remote is streamed into the message because the loop would otherwise not show which form
    // failed.
    ASSERT_EQ(res.status, 0) << remote << ": " << res.err;
    EXPECT_EQ(res.out, "9001\n");
  }
  auto reqs = forgejo.requestsTo("POST", "/api/v1/repos/owner/name/issues/7/comments");
  // One request per remote form, all on the same path. This has to be an ASSERT, since reqs[0] is
  // read next.
  ASSERT_EQ(reqs.size(), 3u);
  // Compared as raw text, not parsed JSON, because the escaping of <, > and & is part of what is
  // checked; a parser would treat escaped and plain forms as equal.
  EXPECT_EQ(reqs[0].body, R"({"body":"hi \u003cb\u003e \u0026 co"})");
  EXPECT_EQ(reqs[0].header("Authorization"), "token tok-123");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].header("Accept"), "application/json");
}

// Covers failures to settle on a repository. The last two cases have a usable origin, which shows
// that a bad --repo or positional repository is reported rather than replaced by the remote.
TEST_F(CommentTest, RepositoryErrors) {
  struct Case {
    std::string origin;  // "" = not a git working copy
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {"git.example.invalid:name.git",
       {"7", "--body", "x"},
       "--repo not set and could not infer from git remote: cannot parse repo from remote URL "
       "\"git.example.invalid:name\""},
      {"",
       {"7", "--body", "x"},
       "--repo not set and could not infer from git remote: not in a git clone with an origin remote: pass --repo"},
      // The remote is consulted before the number is checked.
      {"",
       {"0", "--body", "x"},
       "--repo not set and could not infer from git remote: not in a git clone with an origin remote: pass --repo"},
      {"https://h/owner/name",
       {"--repo", "owner/..", "7", "--body", "x"},
       "invalid repository \"owner/..\": owner and name must not be \".\" or \"..\""},
      {"https://h/owner/name",
       {"./x", "7", "--body", "x"},
       "invalid repository \"./x\": owner and name must not be \".\" or \"..\""},
  };
  for (const Case& c : cases) {
    kt::TempDir wc;
    // With an empty origin the directory stays a plain one, so git finds no clone there.
    if (!c.origin.empty()) makeGitRepo(wc.path(), c.origin);
    Invocation r = comment(c.args);
    r.cwd = wc.path();
    auto res = r();
    EXPECT_TRUE(failedWith(res, c.message)) << c.origin;
    EXPECT_EQ(res.out, "");
    // Git starts its own error lines with "fatal:", so finding that text would mean its stderr was
    // passed through to the user.
    EXPECT_EQ(res.err.find("fatal:"), std::string::npos) << "git's own diagnostics leaked: " << res.err;
  }
  // Checked once after the loop: the log is not cleared in between, so a request from any of the
  // cases would show up here.
  EXPECT_TRUE(forgejo.requests().empty());
}

// Pins the order of precedence: positional repository, then --repo, then the git remote. With two
// positionals the first is the repository; with one, as in the second run, it is the issue number
// and the flag wins over from/remote.
TEST_F(CommentTest, PositionalRepositoryBeatsFlag) {
  makeGitRepo(work, "https://h/from/remote");
  auto res = comment({"--repo", "from/flag", "other/repo", "5", "--body", "x"})();
  ASSERT_EQ(res.status, 0) << res.err;
  EXPECT_EQ(forgejo.requestsTo("POST", "/api/v1/repos/other/repo/issues/5/comments").size(), 1u);
  res = comment({"--repo", "from/flag", "6", "--body", "x"})();
  ASSERT_EQ(res.status, 0) << res.err;
  EXPECT_EQ(forgejo.requestsTo("POST", "/api/v1/repos/from/flag/issues/6/comments").size(), 1u);
}

TEST_F(CommentTest, IssueNumbers) {
  // A valid origin supplies the repository, so the outcome depends on the number alone.
  makeGitRepo(work, "https://h/owner/name");
  struct Case {
    // Passed unchanged as one argument, so the last case hands the command an empty string rather
    // than leaving the argument out.
    std::string arg;
    std::string path;  // "" = rejected
  } cases[] = {{"+7", "/api/v1/repos/owner/name/issues/7/comments"},
               {"007", "/api/v1/repos/owner/name/issues/7/comments"},
               {"0", ""},
               {"-3", ""},
               {"12a", ""},
               {"", ""}};
  for (const Case& c : cases) {
    // "+7" and "007" lead to the same path, so without this the second case would count two
    // requests instead of one.
    forgejo.clearRequests();
    // The "--" ends option parsing; without it "-3" would be taken for a flag and never reach the
    // number check.
    auto res = comment({"--body", "x", "--", c.arg})();
    if (c.path.empty()) {
      EXPECT_TRUE(failedWith(res, "issue must be a positive integer, got \"" + c.arg + "\""));
      EXPECT_TRUE(forgejo.requests().empty());
    } else {
      ASSERT_EQ(res.status, 0) << c.arg << ": " << res.err;
      EXPECT_EQ(forgejo.requestsTo("POST", c.path).size(), 1u) << c.arg;
    }
  }
}

TEST_F(CommentTest, BodySources) {
  makeGitRepo(work, "https://h/owner/name");
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> input;
    std::string sentBody;  // "" = refused with message
    std::string message;
  } cases[] = {
      {{"--stdin"}, std::string("line 1\nline 2\n\n"), "line 1\nline 2\n\n", ""},
      {{"--body", "short"}, std::string("ignored"), "short", ""},
      {{"--stdin", "--body", "x"}, std::string(""), "", "--body and --stdin are mutually exclusive"},
      {{"--stdin", "--body", "x"}, std::string("input"), "", "--body and --stdin are mutually exclusive"},
      {{"--stdin"}, std::string(""), "", "comment body is empty; use --body or --stdin"},
      {{}, std::nullopt, "", "comment body is empty; use --body or --stdin"},
  };
  for (const Case& c : cases) {
    forgejo.clearRequests();
    Invocation r = comment(c.args);
    // The issue number comes after the case's flags, so it is the sole positional and the
    // repository comes from the remote.
    r.args.push_back("3");
    r.stdinData = c.input;
    auto res = r();
    if (c.sentBody.empty()) {
      EXPECT_TRUE(failedWith(res, c.message));
      EXPECT_TRUE(forgejo.requests().empty());
      continue;
    }
    ASSERT_EQ(res.status, 0) << res.err;
    auto reqs = forgejo.requests();
    ASSERT_EQ(reqs.size(), 1u);
    // Parsed before comparing, so this checks the exact text and that body is the one key, without
    // depending on how newlines are escaped.
    EXPECT_EQ(Json::parse(reqs[0].body), Json({{"body", c.sentBody}}));
  }
}

TEST_F(CommentTest, ServerAndTokenFailures) {
  makeGitRepo(work, "https://h/owner/name");
  // The spaces before the JSON and the newline after it are deliberate: the expected message below
  // contains neither, so the command must trim the server's text.
  forgejo.on("POST", "/api/v1/repos/owner/name/issues/404/comments", 404, "  {\"message\":\"issue not found\"}\n");
  // A success status with a body that is not JSON must still make the command fail.
  forgejo.on("POST", "/api/v1/repos/owner/name/issues/500/comments", 201, "<html>oops</html>");
  auto res = comment({"404", "--body", "x"})();
  EXPECT_TRUE(failedWith(res,
                         "Forgejo has no issue 404 in owner/name (or no repository owner/name that this token can "
                         "see): Forgejo returned HTTP 404: "
                         "{\"message\":\"issue not found\"}"));
  res = comment({"500", "--body", "x"})();
  EXPECT_EQ(res.status, 1);
  // rfind with position 0 is a starts-with test. The parser's own wording after the prefix is left
  // open.
  EXPECT_EQ(res.err.rfind("Error: parsing response: ", 0), 0u) << res.err;

  // comment reads FORGEJO_TOKEN or the tea configuration only, never a slot's credentials.
  kt::TempDir home;
  // The directory name equals the key in credentials.json, so a command that did consult slot
  // credentials would find slot-token and succeed.
  std::string slot = home.path() + "/kolta-slot-2";
  makeGitRepo(slot, "https://h/owner/name");
  home.write(".config/kolta/credentials.json", R"({"kolta-slot-2":{"forgejo_token":"slot-token"}})");
  forgejo.clearRequests();
  Invocation r = comment({"7", "--body", "x"});
  // Replaces the whole environment list, which leaves FORGEJO_TOKEN out, and points HOME at the
  // temporary directory so that a tea configuration of whoever runs the tests is not picked up.
  r.env = {{"HOME", home.path()}};
  r.cwd = slot;
  res = r();
  EXPECT_TRUE(failedWith(res, "no token found; set FORGEJO_TOKEN or configure tea"));
  EXPECT_TRUE(forgejo.requests().empty());
}

// Inherits the server, directories and default comment route, and adds a builder for the view
// command.
class IssueViewTest : public CommentTest {
 protected:
  // Same contract as comment(): it returns an unstarted invocation whose cwd is work, which must
  // exist or be replaced before the call.
  Invocation view(std::vector<std::string> args) {
    Invocation r;
    r.args = {"issue", "view", "--host", forgejo.hostPort()};
    r.args.insert(r.args.end(), args.begin(), args.end());
    r.cwd = work;
    return r;
  }
};

TEST_F(IssueViewTest, PrintsIssueInServerOffset) {
  forgejo.on("GET", "/api/v1/repos/owner/name/issues/42", 200, kIssue);
  Invocation r = view({"owner/name", "42"});
  r.cwd = dir.path();  // not a git working copy: the repository argument is enough
  auto res = r();
  ASSERT_EQ(res.status, 0) << res.err;
  // The issue was created at 23:30 on 1 March at offset -05:00, which is 04:30 on 2 March in UTC.
  // Printing 2026-03-01 proves the date is not converted.
  EXPECT_EQ(res.out,
            "# #42 Flaky test (open)\n\n"
            "@alice · 2026-03-01 · https://f/o/n/issues/42\n\n"
            "Steps:\n1. run it\n");
  auto reqs = forgejo.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("Authorization"), "token tok-123");
  EXPECT_EQ(reqs[0].header("Accept"), "application/json");
  // A GET carries no body, so no content type should be announced.
  EXPECT_FALSE(reqs[0].hasHeader("Content-Type"));
}

TEST_F(IssueViewTest, EmptyBodyAndComments) {
  makeGitRepo(work, "git@h:owner/name.git");
  forgejo.on("GET", "/api/v1/repos/owner/name/issues/3", 200,
             R"({"number":3,"title":"T","state":"closed","body":"","user":{"login":"bob"},
                 "created_at":"2026-01-02T03:04:05Z","html_url":"u"})");
  forgejo.on("GET", "/api/v1/repos/owner/name/issues/3/comments", 200,
             R"([{"id":1,"body":"first","user":{"login":"carol"},"created_at":"2026-01-02T23:59:59+09:00"},
                 {"id":2,"body":"","user":{"login":"dave"},"created_at":"2026-01-03T00:00:00Z"}])");
  auto res = view({"3", "--comments"})();
  ASSERT_EQ(res.status, 0) << res.err;
  // An empty issue body gets a placeholder, whereas an empty comment leaves a blank line. Comment
  // times keep the server's offset and drop the seconds: 23:59:59+09:00 prints as 23:59, neither
  // rounded up nor shifted to 14:59 UTC.
  EXPECT_EQ(res.out,
            "# #3 T (closed)\n\n@bob · 2026-01-02 · u\n\n_(no body)_\n"
            "\n---\n**@carol** · 2026-01-02 23:59\n\nfirst\n"
            "\n---\n**@dave** · 2026-01-03 00:00\n\n\n");
  auto comments = forgejo.requestsTo("GET", "/api/v1/repos/owner/name/issues/3/comments");
  ASSERT_EQ(comments.size(), 1u);
  EXPECT_EQ(comments[0].query, "");  // Forgejo lists every comment at once: no limit, one request
}

TEST_F(IssueViewTest, JsonHasTheFieldsReadUnderTheServersNames) {
  makeGitRepo(work, "git@h:owner/name.git");
  // Holds fields the output must drop (id, labels, the comment count and the user's id) beside
  // those it must keep. The nine-digit fraction in created_at must come through unchanged.
  Json issue = {{"id", 5001},
                {"number", 3},
                {"title", "a <b> & c"},
                {"state", "open"},
                {"body", "line 1\nline 2"},
                {"user", {{"login", "bob"}, {"id", 4}}},
                {"labels", Json::array()},
                {"comments", 1},
                {"created_at", "2026-01-02T03:04:05.123456789+09:00"},
                {"html_url", "https://f/o/n/issues/3"}};
  Json comments = Json::array({{{"id", 77},
                                {"body", "first"},
                                {"user", {{"login", "carol"}}},
                                {"created_at", "2026-01-02T23:59:59Z"},
                                {"updated_at", "2026-01-03T00:00:00Z"}}});
  forgejo.on("GET", "/api/v1/repos/owner/name/issues/3", 200, issue.dump());
  forgejo.on("GET", "/api/v1/repos/owner/name/issues/3/comments", 200, comments.dump());

  // Derives the expectation from the server's reply by removing the dropped fields, so kept names
  // and values cannot drift apart from the input.
  Json want = issue;
  for (const char* extra : {"id", "labels", "comments"}) want.erase(extra);
  want["user"].erase("id");
  auto res = view({"3", "--json"})();
  ASSERT_EQ(res.status, 0) << res.err;
  EXPECT_EQ(Json::parse(res.out), want);
  // Parsing hides escapes and spacing, so the raw output is searched for the escaped title.
  EXPECT_NE(res.out.find("\"title\": \"a \\u003cb\\u003e \\u0026 c\""), std::string::npos) << res.out;

  res = view({"3", "--comments", "--json"})();
  ASSERT_EQ(res.status, 0) << res.err;
  // With --comments the key holds the array of comments instead of the server's count of 1. A
  // comment keeps its id, unlike the issue, but loses updated_at.
  want["comments"] = comments;
  want["comments"][0].erase("updated_at");
  EXPECT_EQ(Json::parse(res.out), want);

  // A failed comment fetch leaves standard output empty.
  forgejo.on("GET", "/api/v1/repos/owner/name/issues/3/comments", 500, "boom\n");
  res = view({"3", "--comments", "--json"})();
  EXPECT_TRUE(failedWith(res, "fetching comments: Forgejo returned HTTP 500: boom"));
  EXPECT_EQ(res.out, "");
}

TEST_F(IssueViewTest, Failures) {
  makeGitRepo(work, "https://h/owner/name");
  // Serves the issue numbered 42 under path 1, so the heading checked below shows the number from
  // the reply, not the one typed.
  forgejo.on("GET", "/api/v1/repos/owner/name/issues/1", 200, kIssue);
  forgejo.on("GET", "/api/v1/repos/owner/name/issues/1/comments", 500, "boom\n");
  forgejo.on("GET", "/api/v1/repos/owner/name/issues/2", 404, "{\"message\":\"not found\"}\n");
  // Valid JSON with a string where a number belongs, to reach the type check rather than the
  // syntax check.
  forgejo.on("GET", "/api/v1/repos/owner/name/issues/3", 200, "{\"number\":\"3\"}");

  // The issue is printed before its comments fail.
  auto res = view({"1", "--comments"})();
  EXPECT_TRUE(failedWith(res, "fetching comments: Forgejo returned HTTP 500: boom"));
  // Unlike the --json case, text output has already been written when the comment request fails,
  // so the heading remains although the command reports an error.
  EXPECT_EQ(res.out.rfind("# #42 Flaky test (open)\n", 0), 0u);

  res = view({"2"})();
  EXPECT_TRUE(failedWith(res,
                         "Forgejo has no issue 2 in owner/name (or no repository owner/name that this token can see): "
                         "Forgejo returned HTTP 404: "
                         "{\"message\":\"not found\"}"));
  EXPECT_EQ(res.out, "");
  res = view({"3"})();
  EXPECT_TRUE(failedWith(res, "parsing response: expected field number of type int64, found a JSON string"));
  res = view({"x"})();
  EXPECT_TRUE(failedWith(res, "issue must be a positive integer, got \"x\""));
  res = view({"a", "b", "c"})();
  EXPECT_TRUE(failedWith(res, "accepts between 1 and 2 arg(s), received 3"));
}

}  // namespace
}  // namespace forgejo_test
