// `kolta pr create|list|view|merge` against a Forgejo stand-in, in real git working copies,
// including the per-slot identity from the credentials file.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <sstream>

#include "forgejo_fixture.h"
#include "support/forgejo_contract.h"

namespace forgejo_test {
namespace {

using Json = nlohmann::json;

// The create answer SetUp registers. It has no body, user or created_at, and SlotIdentity also
// serves it for `view 12`, so that command has to succeed without them. CreateFailures expects
// this text verbatim, inner line break included, in an error message.
const char* kCreated = R"({"number":12,"title":"Fix flaky test","state":"open",
  "html_url":"https://f/owner/name/pulls/12","head":{"ref":"feat/x"},"base":{"ref":"main"}})";

class PrTest : public ::testing::Test {
 protected:
  kt::FakeServer forgejo{true};
  kt::TempDir dir;
  // Members are initialised in declaration order, so dir has to stay above work, whose initialiser
  // reads its path.
  std::string work = dir.path() + "/work";

  void SetUp() override {
    makeGitRepo(work, "git@git.example.invalid:owner/name.git", "feat/x");
    forgejo.on("POST", "/api/v1/repos/owner/name/pulls", 201, kCreated);
  }
  // Returns the command unrun, so a test can still change it. Flags appended to args afterwards
  // land behind --host, which works as long as the command holds no "--".
  Invocation pr(std::vector<std::string> args) {
    Invocation r;
    r.args = {"pr"};
    r.args.insert(r.args.end(), args.begin(), args.end());
    // Flags go before a "--" that ends them.
    auto end = std::find(r.args.begin(), r.args.end(), "--");
    // std::find gives end() when there is no "--", so the flags are then appended. With one,
    // {"pr","view","--","-4"} becomes pr view --host H -- -4, and -4 stays a positional argument.
    r.args.insert(end, {"--host", forgejo.hostPort()});
    r.cwd = work;
    return r;
  }
  // Checks that exactly one matching request arrived and returns its parsed body. EXPECT is used
  // because ASSERT cannot be used in a function that returns a value; after a failure, a null Json
  // stands in for a missing request so that reqs[0] is not read out of bounds. Loops must call
  // clearRequests() first, or earlier requests are counted too.
  Json onlyBody(const std::string& method, const std::string& path) {
    auto reqs = forgejo.requestsTo(method, path);
    EXPECT_EQ(reqs.size(), 1u);
    return reqs.empty() ? Json() : Json::parse(reqs[0].body);
  }
};

// The defaults case: head comes from the checked-out branch, base falls back to main, and the
// token is the one Invocation puts in the environment.
TEST_F(PrTest, CreateFromCurrentBranch) {
  auto res = pr({"create", "--title", "Fix flaky test", "--body", "Closes #42"})();
  ASSERT_EQ(res.status, 0) << res.err;
  EXPECT_EQ(res.out, "#12 Fix flaky test\nhttps://f/owner/name/pulls/12\n");
  auto reqs = forgejo.requestsTo("POST", "/api/v1/repos/owner/name/pulls");
  ASSERT_EQ(reqs.size(), 1u);
  // Compared as raw text, so this also pins compact output with keys in alphabetical order.
  EXPECT_EQ(reqs[0].body, R"({"base":"main","body":"Closes #42","head":"feat/x","title":"Fix flaky test"})");
  EXPECT_EQ(reqs[0].header("Authorization"), "token tok-123");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].header("Accept"), "application/json");
}

// Establishes the order --stdin, then --body-file, then --body, then an empty body. The chosen
// text is sent byte for byte, so trailing newlines survive.
TEST_F(PrTest, CreateBodyPrecedence) {
  kt::TempDir files;
  std::string bodyFile = files.write("body.md", "from file\n");
  struct Case {
    std::vector<std::string> flags;
    // An empty string and nullopt differ: the second row supplies empty standard input with
    // --stdin and expects "" rather than a fall back to "flag". The third row supplies input
    // without --stdin, and it must be ignored.
    std::optional<std::string> input;
    std::string want;
  } cases[] = {
      {{"--stdin", "--body-file", bodyFile, "--body", "flag"}, std::string("from stdin\n\n"), "from stdin\n\n"},
      {{"--stdin", "--body", "flag"}, std::string(""), ""},
      {{"--body-file", bodyFile, "--body", "flag"}, std::string("unused"), "from file\n"},
      {{"--body", "flag"}, std::nullopt, "flag"},
      {{}, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    // Drops the recorded requests but keeps the routes, so SetUp's create answer still serves
    // every row while onlyBody sees one request per run.
    forgejo.clearRequests();
    Invocation r = pr({"create", "--title", "t", "--head", "given", "--base", "develop"});
    r.args.insert(r.args.end(), c.flags.begin(), c.flags.end());
    r.stdinData = c.input;
    auto res = r();
    ASSERT_EQ(res.status, 0) << res.err;
    EXPECT_EQ(onlyBody("POST", "/api/v1/repos/owner/name/pulls"),
              Json({{"base", "develop"}, {"body", c.want}, {"head", "given"}, {"title", "t"}}));
  }
}

TEST_F(PrTest, CreateFailures) {
  auto res = pr({"create", "--title", "t", "--body-file", dir.path() + "/missing.md"})();
  std::string missing = dir.path() + "/missing.md";
  EXPECT_TRUE(failedWith(res, "reading " + missing + ": open " + missing + ": no such file or directory"));

  res = pr({"create"})();
  EXPECT_TRUE(failedWith(res, "required flag(s) \"title\" not set"));

  // Outside a working copy, with --repo given, the branch cannot be found.
  Invocation r = pr({"create", "--title", "t", "--repo", "owner/name"});
  // The parent of work is not a git repository. With --repo given the repository step passes, so
  // the failure comes from the branch lookup; 128 is git's own exit status there.
  r.cwd = dir.path();
  res = r();
  EXPECT_TRUE(failedWith(res, "--head not set and could not determine current branch: exit status 128"));
  EXPECT_TRUE(forgejo.requests().empty());

  // Anything but 201 is a refusal, 200 included.
  forgejo.on("POST", "/api/v1/repos/owner/name/pulls", 200, kCreated);
  res = pr({"create", "--title", "t"})();
  EXPECT_TRUE(failedWith(res, std::string("create PR: HTTP 200: ") + kCreated));
  forgejo.on("POST", "/api/v1/repos/owner/name/pulls", 201, "not json");
  res = pr({"create", "--title", "t"})();
  // rfind(text, 0) == 0 means "starts with". The rest of the message describes the parse error and
  // is left unpinned.
  EXPECT_EQ(res.err.rfind("Error: parsing response: ", 0), 0u) << res.err;
}

// On a detached HEAD the branch lookup yields an empty name instead of failing as it does outside
// a repository, so the request goes out and the server refuses it. The reply's surrounding
// newlines are trimmed in the message.
TEST_F(PrTest, DetachedHeadSendsEmptyHeadAndReportsRefusal) {
  detachHead(work);
  forgejo.on("POST", "/api/v1/repos/owner/name/pulls", 422, "\n{\"message\":\"head is empty\"}\n");
  auto res = pr({"create", "--title", "t"})();
  EXPECT_TRUE(failedWith(res, "create PR: HTTP 422: {\"message\":\"head is empty\"}"));
  EXPECT_EQ(onlyBody("POST", "/api/v1/repos/owner/name/pulls")["head"], "");
}

// Titles of up to 39 bytes are kept; longer ones are cut to at most 36 bytes plus "...", so the
// 40-byte title is cut although the column is 40 wide. Cutting counts bytes but padding counts
// characters: 18 "é" and three dots make 21 characters, followed by 19 spaces of padding and the
// separator. A seven-digit number overflows its column and shifts the row rather than being
// shortened.
TEST_F(PrTest, ListTableAndCuts) {
  Json prs =
      Json::array({{{"number", 3}, {"state", "open"}, {"title", std::string(39, 'a')}, {"html_url", "u3"}},
                   {{"number", 1234567}, {"state", "closed"}, {"title", std::string(40, 'b')}, {"html_url", "u4"}},
                   {{"number", 5}, {"state", "open"}, {"title", "éééééééééééééééééééé"}, {"html_url", "u5"}}});
  forgejo.on("GET", "/api/v1/repos/owner/name/pulls",
             [prs](const kt::RecordedRequest& req) { return kt::forgejoPage(req, prs); });
  for (const char* verb : {"list", "ls"}) {
    auto res = pr({verb})();
    ASSERT_EQ(res.status, 0) << res.err;
    std::string cutE = std::string("éééééééééééééééééé");  // 40 bytes cut to 36: 18 characters
    EXPECT_EQ(res.out, "INDEX  STATE      TITLE                                    URL\n" + std::string(90, '-') +
                           "\n" + "3      open       " + std::string(39, 'a') + "  u3\n" + "1234567 closed     " +
                           std::string(36, 'b') + "...  u4\n" + "5      open       " + cutE + "..." +
                           std::string(19, ' ') + " u5\n");
  }
  auto reqs = forgejo.requestsTo("GET", "/api/v1/repos/owner/name/pulls");
  // One request for each verb: three rows, below the default limit of 20, need no second page.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].query, "state=open&limit=20");
  EXPECT_EQ(reqs[0].header("Authorization"), "token tok-123");
  EXPECT_EQ(reqs[0].header("Accept"), "application/json");
}

// Forgejo serves at most MAX_RESPONSE_ITEMS (50 by default) a page whatever `limit` asks:
// the pages after the first bring the rest, while X-Total-Count or the Link header says there
// are more.
TEST_F(PrTest, ListReadsPagesPastTheServersPageSize) {
  // Numbers descend from 120, so row i must be 120 - i. That one check catches gaps, repeats and
  // reordering where pages join.
  Json all = Json::array();
  for (int n = 120; n >= 1; n--) {
    all.push_back({{"number", n}, {"state", "open"}, {"title", "pr " + std::to_string(n)}, {"html_url", "u"}});
  }
  // The limit stays the same on every page because the server derives a page's offset from it. For
  // --limit 60, page 1 brings 50 items; asking for the remaining 10 with limit=10&page=2 would
  // return items 11 to 20 again. Repeating limit=60 brings items 51 to 100, and the surplus 40 are
  // dropped. With --limit 200 the pages hold 50, 50 and 20, and reading stops at the total of 120.
  struct Case {
    std::vector<std::string> flags;
    kt::ForgejoPaging paging;
    size_t want;
    std::vector<std::string> queries;
  } cases[] = {
      {{"--limit", "100"}, {}, 100, {"state=open&limit=100", "state=open&limit=100&page=2"}},
      {{"--limit", "60", "--json"}, {}, 60, {"state=open&limit=60", "state=open&limit=60&page=2"}},
      {{"--limit", "200"},
       {},
       120,
       {"state=open&limit=200", "state=open&limit=200&page=2", "state=open&limit=200&page=3"}},
      {{"--limit", "100"},
       {.maxResponseItems = 30},
       100,
       {"state=open&limit=100", "state=open&limit=100&page=2", "state=open&limit=100&page=3",
        "state=open&limit=100&page=4"}},
      {{}, {}, 20, {"state=open&limit=20"}},  // the default stays one request
      // Without X-Total-Count, the Link header names the next page.
      {{"--limit", "1000"},
       {.totalCountHeader = false},
       120,
       {"state=open&limit=1000", "state=open&limit=1000&page=2", "state=open&limit=1000&page=3"}},
      // With neither, a page as long as the first (the server's page size) may have more behind it.
      {{"--limit", "100"},
       {.maxResponseItems = 30, .totalCountHeader = false, .linkHeader = false},
       100,
       {"state=open&limit=100", "state=open&limit=100&page=2", "state=open&limit=100&page=3",
        "state=open&limit=100&page=4"}},
  };
  for (const Case& c : cases) {
    forgejo.clearRequests();
    // The handler stays registered beyond this iteration, so it captures its own copy of the
    // paging rules.
    kt::ForgejoPaging paging = c.paging;
    forgejo.on("GET", "/api/v1/repos/owner/name/pulls",
               [all, paging](const kt::RecordedRequest& req) { return kt::forgejoPage(req, all, paging); });
    Invocation r = pr({"list"});
    r.args.insert(r.args.end(), c.flags.begin(), c.flags.end());
    auto res = r();
    ASSERT_EQ(res.status, 0) << res.err;
    std::vector<int> numbers;
    // JSON output is recognised by its leading "["; anything else is read as the table.
    if (res.out.rfind("[", 0) == 0) {
      for (const Json& p : Json::parse(res.out)) numbers.push_back(p["number"]);
    } else {
      std::istringstream lines(res.out);
      std::string line;
      for (int i = 0; std::getline(lines, line); i++) {
        // std::stoi stops at the first non-digit, so it reads just the leading index column of a
        // row.
        if (i >= 2) numbers.push_back(std::stoi(line));  // below the header and its rule
      }
    }
    ASSERT_EQ(numbers.size(), c.want) << c.flags.size();
    for (size_t i = 0; i < numbers.size(); i++) ASSERT_EQ(numbers[i], 120 - static_cast<int>(i));
    std::vector<std::string> queries;
    for (const auto& q : forgejo.requests()) queries.push_back(q.query);
    EXPECT_EQ(queries, c.queries);
    EXPECT_EQ(forgejo.connections(), 1u);  // every page over one kept-alive connection
  }
}

// A page that comes back empty before X-Total-Count is reached (pull requests closed while the
// list was read) ends the list, and says so.
TEST_F(PrTest, ListThatShrinksWhileReadIsReportedOnStandardError) {
  Json all = Json::array();
  for (int n = 137; n >= 1; n--) {
    all.push_back({{"number", n}, {"state", "open"}, {"title", "pr"}, {"html_url", "u"}});
  }
  // emptyFrom = 2 makes page 2 empty although 137 items were announced, so 50 rows are all that
  // arrive.
  forgejo.on("GET", "/api/v1/repos/owner/name/pulls",
             [all](const kt::RecordedRequest& req) { return kt::forgejoPage(req, all, {.emptyFrom = 2}); });
  auto res = pr({"list", "--limit", "1000"})();
  ASSERT_EQ(res.status, 0) << res.err;
  EXPECT_EQ(std::count(res.out.begin(), res.out.end(), '\n'), 52);  // header, rule, 50 rows
  EXPECT_NE(res.err.find("warning: the list changed while it was read"), std::string::npos) << res.err;
  // The empty page ends the reading. Continuing until 137 items were collected would never finish,
  // and the command still exits with 0 because the rows it has are printed.
  EXPECT_EQ(forgejo.requests().size(), 2u);
}

// The state value goes into the query form-encoded: a space becomes +, & becomes %26 and / becomes
// %2F. Left raw, the & would end the value at "a b" and start another parameter. An empty list is
// a success with its own message, not an empty table.
TEST_F(PrTest, ListEmptyStateEscapingAndErrors) {
  forgejo.on("GET", "/api/v1/repos/owner/name/pulls", [](const kt::RecordedRequest& req) {
    if (req.param("state") == "bad") return reply(400, "  invalid state \n");
    return reply(200, "[]");
  });
  auto res = pr({"list", "--state", "a b&c/d"})();
  ASSERT_EQ(res.status, 0) << res.err;
  EXPECT_EQ(res.out, "No pull requests found.\n");
  EXPECT_EQ(forgejo.requests().back().query, "state=a+b%26c%2Fd&limit=20");
  res = pr({"list", "--state", "bad"})();
  EXPECT_TRUE(failedWith(res, "Forgejo returned HTTP 400: invalid state"));
}

TEST_F(PrTest, ViewWithComments) {
  forgejo.on("GET", "/api/v1/repos/owner/name/pulls/12", 200,
             R"({"number":12,"title":"Fix","state":"open","body":"","html_url":"https://f/p/12",
                 "user":{"login":"kolta-slot-3"},"head":{"ref":"feat/x"},"base":{"ref":"main"},
                 "created_at":"2026-01-01T00:00:00Z"})");
  forgejo.on("GET", "/api/v1/repos/owner/name/issues/12/comments", 200,
             R"([{"id":1,"body":"LGTM","user":{"login":"alice"},"created_at":"2026-05-06T07:08:09-07:00"}])");
  auto res = pr({"view", "12", "--comments"})();
  ASSERT_EQ(res.status, 0) << res.err;
  // An empty body is shown as a placeholder. The comment's time is cut to minutes and kept in its
  // own offset: 07:08:09-07:00 prints as 07:08, not as 14:08 UTC.
  EXPECT_EQ(res.out,
            "# #12 Fix (open)\n\n@kolta-slot-3 · feat/x → main · https://f/p/12\n\n_(no body)_\n"
            "\n---\n**@alice** · 2026-05-06 07:08\n\nLGTM\n");
  EXPECT_EQ(forgejo.requestsTo("GET", "/api/v1/repos/owner/name/issues/12/comments")[0].query, "");

  // Comment failures come after the pull request is printed.
  forgejo.on("GET", "/api/v1/repos/owner/name/issues/12/comments", 500, "down\n");
  res = pr({"view", "12", "--comments"})();
  EXPECT_TRUE(failedWith(res, "fetching comments: Forgejo returned HTTP 500: down"));
  EXPECT_EQ(res.out.rfind("# #12 Fix (open)\n", 0), 0u);
  // Valid JSON of the wrong shape: an object where an array of comments is expected must be
  // reported as a parsing error, not as no comments.
  forgejo.on("GET", "/api/v1/repos/owner/name/issues/12/comments", 200, "{}");
  res = pr({"view", "12", "--comments"})();
  EXPECT_EQ(res.err.rfind("Error: parsing comments: expected ", 0), 0u) << res.err;
}

// Covers zero, non-numeric and negative numbers, and wrong argument counts. The "--" row is needed
// because a bare -4 would be taken for a flag and never reach the number check.
TEST_F(PrTest, NumbersAreCheckedBeforeGitAndNetwork) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"view", "0"}, "PR number must be a positive integer, got \"0\""},
      {{"merge", "abc"}, "PR number must be a positive integer, got \"abc\""},
      {{"view", "--", "-4"}, "PR number must be a positive integer, got \"-4\""},
      {{"view"}, "accepts 1 arg(s), received 0"},
      {{"merge", "1", "2"}, "accepts 1 arg(s), received 2"},
  };
  for (const Case& c : cases) {
    Invocation r = pr(c.args);
    r.cwd = dir.path();  // no git working copy here: git would fail first if asked
    EXPECT_TRUE(failedWith(r(), c.message));
  }
  EXPECT_TRUE(forgejo.requests().empty());
}

// Both 204 and 200 count as merged, and the content of a 200 reply is ignored. Without --style the
// request asks for squash. A refusal carries the server's trimmed text and leaves standard output
// empty.
TEST_F(PrTest, Merge) {
  struct Case {
    std::vector<std::string> flags;
    int status;
    std::string reply;
    std::string wantStyle;
    std::string message;  // "" = merged
  } cases[] = {
      {{}, 204, "", "squash", ""},
      {{"--style", "rebase"}, 200, "{\"anything\":true}", "rebase", ""},
      {{"--style", "fast-forward"},
       405,
       " Please try again later\n",
       "fast-forward",
       "merge PR #5: HTTP 405: Please try again later"},
  };
  for (const Case& c : cases) {
    forgejo.clearRequests();
    forgejo.on("POST", "/api/v1/repos/owner/name/pulls/5/merge", c.status, c.reply);
    Invocation r = pr({"merge", "5"});
    r.args.insert(r.args.end(), c.flags.begin(), c.flags.end());
    auto res = r();
    EXPECT_EQ(onlyBody("POST", "/api/v1/repos/owner/name/pulls/5/merge"), Json({{"Do", c.wantStyle}}));
    if (c.message.empty()) {
      ASSERT_EQ(res.status, 0) << res.err;
      EXPECT_EQ(res.out, "PR #5 merged.\n");
    } else {
      EXPECT_TRUE(failedWith(res, c.message));
      EXPECT_EQ(res.out, "");
    }
  }
}

// A pull request as the stand-in serves it: every field `pr` reads, and some it does not.
Json servedPr(int number, const std::string& title) {
  // The id is 900 + number, so pull request 12 has id 912 and mixing up the two fields shows.
  // created_at has a fraction and an offset, which --json must hand back unchanged. The numeric
  // comments count is one of the unread fields; with --comments, the output uses that same key for
  // an array.
  return {{"id", 900 + number},
          {"number", number},
          {"title", title},
          {"state", "open"},
          {"body", "Closes #42\n"},
          {"html_url", "https://f/owner/name/pulls/" + std::to_string(number)},
          {"user", {{"login", "kolta-slot-3"}, {"id", 7}}},
          {"head", {{"ref", "feat/x"}, {"sha", "abc"}}},
          {"base", {{"ref", "main"}, {"sha", "def"}}},
          {"comments", 2},
          {"created_at", "2026-05-06T07:08:09.25-07:00"}};
}

// The fields `pr` reads, as --json writes them back.
Json readFields(Json served) {
  // served is a by-value copy, so the erasures leave the caller's document whole.
  for (const char* extra : {"id", "comments"}) served.erase(extra);
  served["user"].erase("id");
  served["head"].erase("sha");
  served["base"].erase("sha");
  return served;
}

TEST_F(PrTest, JsonOutputs) {
  Json created = servedPr(12, "Fix <b> & co");
  forgejo.on("POST", "/api/v1/repos/owner/name/pulls", 201, created.dump());
  auto res = pr({"create", "--title", "t", "--json"})();
  ASSERT_EQ(res.status, 0) << res.err;
  // Comparing parsed values ignores key order and spacing, so the text checks that follow pin the
  // layout separately.
  EXPECT_EQ(Json::parse(res.out), readFields(created));
  // Two-space indentation in field order, <>& escaped, one document and a newline.
  EXPECT_EQ(res.out.rfind("{\n  \"number\": 12,\n  \"title\": \"Fix \\u003cb\\u003e \\u0026 co\",\n", 0), 0u)
      << res.out;
  EXPECT_EQ(res.out.substr(res.out.size() - 2), "}\n");

  Json list = Json::array({servedPr(3, "three"), servedPr(4, "four")});
  forgejo.on("GET", "/api/v1/repos/owner/name/pulls", 200, list.dump());
  res = pr({"list", "--json", "--limit", "2", "--state", "all"})();
  ASSERT_EQ(res.status, 0) << res.err;
  EXPECT_EQ(Json::parse(res.out), Json::array({readFields(list[0]), readFields(list[1])}));
  EXPECT_EQ(forgejo.requests().back().query, "state=all&limit=2");

  forgejo.on("GET", "/api/v1/repos/owner/name/pulls", 200, "[]");
  res = pr({"ls", "--json"})();
  ASSERT_EQ(res.status, 0) << res.err;
  // With --json an empty list stays a JSON document; the "No pull requests found." sentence
  // belongs to the table output.
  EXPECT_EQ(res.out, "[]\n");

  Json viewed = servedPr(12, "Fix");
  // The comment's html_url and the user's id are extras that must not be written back. Its own id
  // is kept, unlike the pull request's.
  Json comments = Json::array({{{"id", 1},
                                {"body", "LGTM"},
                                {"user", {{"login", "alice"}, {"id", 9}}},
                                {"created_at", "2026-05-06T07:08:09-07:00"},
                                {"html_url", "c1"}}});
  forgejo.on("GET", "/api/v1/repos/owner/name/pulls/12", 200, viewed.dump());
  forgejo.on("GET", "/api/v1/repos/owner/name/issues/12/comments", 200, comments.dump());
  res = pr({"view", "12", "--json"})();
  ASSERT_EQ(res.status, 0) << res.err;
  EXPECT_EQ(Json::parse(res.out), readFields(viewed));
  res = pr({"view", "12", "--json", "--comments"})();
  ASSERT_EQ(res.status, 0) << res.err;
  Json want = readFields(viewed);
  want["comments"] = Json::array(
      {{{"id", 1}, {"body", "LGTM"}, {"user", {{"login", "alice"}}}, {"created_at", "2026-05-06T07:08:09-07:00"}}});
  EXPECT_EQ(Json::parse(res.out), want);

  // A failure leaves standard output empty: nothing of the document is written.
  forgejo.on("GET", "/api/v1/repos/owner/name/issues/12/comments", 500, "down\n");
  res = pr({"view", "12", "--json", "--comments"})();
  EXPECT_TRUE(failedWith(res, "fetching comments: Forgejo returned HTTP 500: down"));
  // The text form of view prints the pull request before the comments fail. The JSON form has to
  // fetch the comments before writing, or a reader would receive a cut-off document.
  EXPECT_EQ(res.out, "");
}

// The value is rejected before any request. "-5" follows --limit as a separate argument and is
// still taken as its value, so the message quotes it.
TEST_F(PrTest, ListLimitMustBePositive) {
  for (const char* n : {"0", "-5"}) {
    auto res = pr({"list", "--limit", n})();
    EXPECT_TRUE(failedWith(res, std::string("--limit must be a positive integer, got ") + n));
  }
  EXPECT_TRUE(forgejo.requests().empty());
}

// A working copy in a directory named like an entry of the credentials file uses that entry's
// token, and FORGEJO_TOKEN overrides it. All four commands run under both environments, so each
// must resolve its token the same way.
TEST_F(PrTest, SlotIdentity) {
  kt::TempDir home;
  std::string slot = home.path() + "/kolta-slot-3";
  makeGitRepo(slot, "https://git.example.invalid/owner/name.git", "feat/x");
  home.write(".config/kolta/credentials.json",
             R"({"kolta-slot-3":{"forgejo_token":"slot-3-token","forgejo_username":"kolta-slot-3"}})", 0600);
  forgejo.on("GET", "/api/v1/repos/owner/name/pulls", 200, "[]");
  forgejo.on("GET", "/api/v1/repos/owner/name/pulls/12", 200, kCreated);
  forgejo.on("POST", "/api/v1/repos/owner/name/pulls/12/merge", 204, "");
  std::vector<std::vector<std::string>> commands = {
      {"create", "--title", "t"}, {"list"}, {"view", "12"}, {"merge", "12"}};
  struct Case {
    std::map<std::string, std::string> env;
    std::string token;
  } cases[] = {
      {{{"HOME", home.path()}}, "slot-3-token"},
      {{{"HOME", home.path()}, {"FORGEJO_TOKEN", "env-token"}}, "env-token"},
  };
  for (const Case& c : cases) {
    for (const auto& cmd : commands) {
      forgejo.clearRequests();
      Invocation r = pr(cmd);
      // Replaces the whole map, including Invocation's default FORGEJO_TOKEN, which would
      // otherwise hide the credentials file in the first case.
      r.env = c.env;
      r.cwd = slot;
      auto res = r();
      ASSERT_EQ(res.status, 0) << cmd[0] << ": " << res.err;
      auto reqs = forgejo.requests();
      ASSERT_EQ(reqs.size(), 1u);
      EXPECT_EQ(reqs[0].header("Authorization"), "token " + c.token) << cmd[0];
    }
  }
  // Outside a slot and with no other source there is no token.
  forgejo.clearRequests();
  // pr() runs this in work, whose directory name has no entry. HOME still points at the
  // credentials file, so this shows that the single entry in it is not used as a general fallback.
  Invocation r = pr({"list"});
  r.env = {{"HOME", home.path()}};
  auto res = r();
  EXPECT_TRUE(failedWith(res,
                         "no Forgejo token found; set FORGEJO_TOKEN, run 'kolta forgejo provision --save', or "
                         "configure tea"));
  EXPECT_TRUE(forgejo.requests().empty());
}

// An explicit --repo makes a git remote unnecessary, so listing works from a plain directory.
TEST_F(PrTest, RepositoryStep) {
  kt::TempDir plain;
  Invocation r = pr({"list"});
  r.cwd = plain.path();
  EXPECT_TRUE(failedWith(r(),
                         "--repo not set and could not infer from git remote: not in a git clone with an origin "
                         "remote: pass --repo"));
  forgejo.on("GET", "/api/v1/repos/other/repo/pulls", 200, "[]");
  r = pr({"list", "--repo", "other/repo"});
  r.cwd = plain.path();
  EXPECT_EQ(r().status, 0);
  // pr() sets cwd back to work, where the origin would give a usable repository. The malformed
  // --repo must still fail rather than fall back to it.
  r = pr({"list", "--repo", "other/."});
  EXPECT_TRUE(failedWith(r(), "invalid repository \"other/.\": owner and name must not be \".\" or \"..\""));
  // The one request is the successful list of other/repo; both failures stop before the network.
  EXPECT_EQ(forgejo.requests().size(), 1u);
}

}  // namespace
}  // namespace forgejo_test
