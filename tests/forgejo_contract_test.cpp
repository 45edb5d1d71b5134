// The Forgejo stand-in's contract: requests held against the extract of Forgejo's API
// description, and lists paged as Forgejo pages them.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "net/http_client.h"
#include "support/fake_server.h"
#include "support/forgejo_contract.h"

namespace kt = kolta::testing;
using Json = nlohmann::json;

namespace {

TEST(ForgejoContract, DeclaredRequestsPassAndOthersAreNamed) {
  const std::string comment = R"({"body":"hi"})";
  const std::string user = R"({"email":"b@x","login_name":"b","must_change_password":false,"password":"p",)"
                           R"("send_notify":false,"source_id":0,"username":"b"})";
  struct Case {
    std::string method, target, body;
    std::string want;  // "" = declared
  } cases[] = {
      // What kolta sends.
      {"GET", "/repos/o/n/pulls?state=open&limit=100&page=2", "", ""},
      {"GET", "/repos/o/n/actions/tasks?limit=50&page=3", "", ""},
      {"GET", "/repos/o/n/actions/runs?ref=refs%2Fheads%2Fmain&limit=20", "", ""},
      {"GET", "/repos/o/n/actions/runs?run_number=862&limit=1", "", ""},
      {"GET", "/repos/o/n/issues/3/comments", "", ""},
      {"POST", "/repos/o/n%20x/issues/3/comments", comment, ""},
      {"GET", "/repos/o/n/contents/.forgejo/workflows", "", ""},
      {"GET", "/repos/o/n/collaborators/alice/permission", "", ""},
      {"PUT", "/repos/own/proj%2Fsub/collaborators/bot", R"({"permission":"write"})", ""},
      {"GET", "/users/claude-op-1", "", ""},
      {"GET", "/user", "", ""},
      {"POST", "/admin/users", user, ""},
      {"POST", "/users/bot/tokens", R"({"name":"kolta-slot-1","scopes":["write:issue"]})", ""},
      {"POST", "/repos/o/n/pulls/5/merge", R"({"Do":"fast-forward"})", ""},  // values are the server's to judge
      // What Forgejo does not declare.
      {"GET", "/repos/o/n/issues/3/comments?limit=50", "",
       "GET /repos/o/n/issues/3/comments: query parameter \"limit\", which issueGetComments does not declare"},
      {"GET", "/admin/users?limit=50&search=bot", "",
       "GET /admin/users: no such operation in Forgejo's API as extracted (tests/support/forgejo_api.json)"},
      {"GET", "/repos/o/n/pulls/all", "",
       "GET /repos/o/n/pulls/all: no such operation in Forgejo's API as extracted (tests/support/forgejo_api.json)"},
      {"GET", "/repos/o/n/actions/tasks?limit=fifty", "",
       "GET /repos/o/n/actions/tasks: query parameter \"limit\"=\"fifty\", which listActionTasks declares a number"},
      {"POST", "/repos/o/n/issues/3/comments", R"({"body":"hi","title":"t"})",
       "POST /repos/o/n/issues/3/comments: body field \"title\", which CreateIssueCommentOption does not declare"},
      {"POST", "/repos/o/n/issues/3/comments", R"({"text":"hi"})",
       "POST /repos/o/n/issues/3/comments: body field \"text\", which CreateIssueCommentOption does not declare"},
      {"POST", "/repos/o/n/issues/3/comments", "{}",
       "POST /repos/o/n/issues/3/comments: no body field \"body\", which CreateIssueCommentOption requires"},
      {"PATCH", "/admin/users/bot", R"({"source_id":"0"})",
       "PATCH /admin/users/bot: body field \"source_id\" as string, which EditUserOption declares a number"},
      {"POST", "/repos/o/n/pulls", "[1]", "POST /repos/o/n/pulls: a body that is not a JSON object"},
      {"GET", "/users/bot", "{}", "GET /users/bot: a body, which userGet does not take"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kt::forgejoContractViolation(c.method, c.target, c.body), c.want) << c.method << " " << c.target;
  }
}

// A request the stand-in receives under /api/v1/ that Forgejo does not declare fails the test
// that sent it, whatever the stand-in's route answers.
TEST(ForgejoContract, TheStandInFailsTheTestThatSendsAnUndeclaredRequest) {
  const kolta::net::Headers kJson = {{"Accept", "application/json"}};
  kt::FakeServer forgejo;
  forgejo.on("GET", "/api/v1/repos/o/n/issues/3/comments", 200, "[]");
  kolta::net::HttpClient client(5000);
  EXPECT_NONFATAL_FAILURE_ON_ALL_THREADS(
      {
        auto res = client.get(forgejo.baseUrl() + "/api/v1/repos/o/n/issues/3/comments?limit=50", kJson);
        ASSERT_TRUE(res.ok()) << res.err.message();
        EXPECT_EQ(res.value.status, 200);
      },
      "Forgejo stand-in: GET /repos/o/n/issues/3/comments: query parameter \"limit\"");
  EXPECT_EQ(forgejo.contractViolations().size(), 1u);

  // Every request kolta sends to Forgejo asks for JSON.
  EXPECT_NONFATAL_FAILURE_ON_ALL_THREADS(
      { ASSERT_TRUE(client.get(forgejo.baseUrl() + "/api/v1/repos/o/n/issues/3/comments").ok()); },
      "Forgejo stand-in: GET /repos/o/n/issues/3/comments: no \"Accept: application/json\"");

  forgejo.clearRequests();
  ASSERT_TRUE(client.get(forgejo.baseUrl() + "/api/v1/repos/o/n/issues/3/comments", kJson).ok());
  // Outside /api/v1/ nothing is Forgejo's.
  ASSERT_TRUE(client.get(forgejo.baseUrl() + "/_matrix/client/versions?x=1").ok());
  EXPECT_TRUE(forgejo.contractViolations().empty());
}

TEST(ForgejoContract, ListsArePagedAsForgejoPagesThem) {
  Json items = Json::array();
  for (int i = 1; i <= 120; i++) items.push_back(i);
  struct Case {
    std::string query;
    kt::ForgejoPaging paging;
    int first, count;  // items of the page: first value and how many
  } cases[] = {
      {"limit=100", {}, 1, 50},                                // capped at MAX_RESPONSE_ITEMS
      {"limit=100&page=2", {}, 51, 50},                        // pages count in capped pages
      {"limit=100&page=3", {}, 101, 20},                       // the last, short
      {"limit=100&page=4", {}, 0, 0},                          // past the end: empty
      {"", {}, 1, 30},                                         // no limit: DEFAULT_PAGING_NUM
      {"limit=0&page=0", {}, 1, 30},                           // below 1: the defaults
      {"limit=20&page=2", {}, 21, 20},                         // a limit below the cap is kept
      {"limit=100&page=2", {.maxResponseItems = 30}, 31, 30},  // a server with smaller pages
  };
  for (const Case& c : cases) {
    kt::RecordedRequest req;
    req.query = c.query;
    kt::FakeResponse page = kt::forgejoPage(req, items, c.paging);
    Json got = Json::parse(page.body);
    ASSERT_EQ(got.size(), static_cast<size_t>(c.count)) << c.query;
    if (c.count > 0) EXPECT_EQ(got[0], c.first) << c.query;
    ASSERT_GE(page.headers.size(), 1u);
    EXPECT_EQ(page.headers[0], (std::pair<std::string, std::string>{"X-Total-Count", "120"}));
  }
  // The Actions lists wrap theirs, with the total in the body.
  kt::RecordedRequest req;
  req.query = "limit=50&page=3";
  kt::FakeResponse page =
      kt::forgejoPage(req, items, {.wrapKey = "workflow_runs", .totalCountHeader = false, .linkHeader = false});
  EXPECT_EQ(Json::parse(page.body),
            (Json{{"workflow_runs", Json::array({101, 102, 103, 104, 105, 106, 107, 108, 109, 110,
                                                 111, 112, 113, 114, 115, 116, 117, 118, 119, 120})},
                  {"total_count", 120}}));
  EXPECT_TRUE(page.headers.empty());

  // Link names the neighbouring pages as absolute URLs on the request's host.
  kt::RecordedRequest second;
  second.path = "/api/v1/repos/o/n/pulls";
  second.query = "state=open&limit=50&page=2";
  second.headers = {{"Host", "f.test"}};
  page = kt::forgejoPage(second, items);
  const std::string url = "https://f.test/api/v1/repos/o/n/pulls?limit=50&page=";
  ASSERT_EQ(page.headers.size(), 2u);
  EXPECT_EQ(page.headers[1].first, "Link");
  EXPECT_EQ(page.headers[1].second, "<" + url + "3&state=open>; rel=\"next\",<" + url +
                                        "3&state=open>; rel=\"last\",<" + url + "1&state=open>; rel=\"first\",<" + url +
                                        "1&state=open>; rel=\"prev\"");
}

}  // namespace
