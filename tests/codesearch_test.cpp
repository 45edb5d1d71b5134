// codesearch repos and codesearch search through the built binary, against a stand-in
// Sourcebot over HTTPS.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/fake_server.h"
#include "support/kolta_runner.h"

namespace kt = kolta::testing;
using Json = nlohmann::json;

namespace {

bool endsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

class Codesearch : public ::testing::Test {
 protected:
  kt::RunResult run(std::vector<std::string> args,
                    std::map<std::string, std::string> env = {{"SOURCEBOT_TOKEN", "sbkey"}}) {
    kt::RunOptions o;
    o.args = {"codesearch"};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.args.insert(o.args.end(), {"--host", server.hostPort()});
    o.env = std::move(env);
    return kt::runKolta(o);
  }
  kt::FakeServer server{true};
};

TEST_F(Codesearch, ReposListsNameAndUrl) {
  server.on("GET", "/api/repos", 200,
            R"([{"repoId": 1, "repoName": "forgejo.test/acme/tools", "repoDisplayName": "acme/tools",
                 "codeHostType": "gitea", "webUrl": "https://forgejo.test/acme/tools", "indexedAt": "2024-01-01"},
                {"repoId": 2, "repoName": "forgejo.test/acme/a-rather-long-repository-name-for-the-column",
                 "webUrl": "https://forgejo.test/acme/long"}])");
  auto r = run({"repos"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "forgejo.test/acme/tools                             https://forgejo.test/acme/tools\n"
            "forgejo.test/acme/a-rather-long-repository-name-for-the-column  https://forgejo.test/acme/long\n");
  auto q = server.requests().at(0);
  EXPECT_EQ(q.method, "GET");
  EXPECT_EQ(q.header("X-Sourcebot-Api-Key"), "sbkey");
}

TEST_F(Codesearch, ReposEmptyAndTokenFromFile) {
  server.on("GET", "/api/repos", 200, "[]");
  kt::TempDir home;
  home.write(".config/kolta/sourcebot-token", "  filekey\n\n");
  auto r = run({"repos"}, {{"HOME", home.path()}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "No repositories indexed.\n");
  EXPECT_EQ(server.requests().at(0).header("X-Sourcebot-Api-Key"), "filekey");
}

TEST_F(Codesearch, SearchSendsTheRequestAndPrintsFiles) {
  server.on("POST", "/api/search", 200, R"({
    "files": [
      {"fileName": {"text": "src/dispatch.cpp"}, "repository": "forgejo.test/acme/tools", "language": "C++",
       "webUrl": "https://forgejo.test/acme/tools/src/branch/main/src/dispatch.cpp", "branches": ["main"],
       "chunks": [{"content": "  route(event);\n\n", "contentStart": {"lineNumber": 40},
                   "matchRanges": [{"start": {"lineNumber": 41}}, {"start": {"lineNumber": 44}}]},
                  {"content": "a\nb\n", "contentStart": {"lineNumber": 90}, "matchRanges": []}]},
      {"fileName": {"text": "NOTES"}, "repository": "forgejo.test/acme/docs",
       "chunks": [{"content": "route", "contentStart": {"lineNumber": 3}}]}],
    "isSearchExhaustive": false,
    "stats": {"totalMatchCount": 31, "actualMatchCount": 3, "fileCount": 9, "duration": 1999999}})");
  auto r = run({"search", "lang:c++ route(", "--repo", "forgejo.test/acme/tools", "--repo", "forgejo.test/acme/docs",
                "--matches", "3", "--context", "1", "--files", "2", "--stats"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "# 31 match(es) across 9 file(s) (results truncated — use --files or narrow your query)\n"
            "\n"
            "## src/dispatch.cpp  [forgejo.test/acme/tools]  (C++)\n"
            "   https://forgejo.test/acme/tools/src/branch/main/src/dispatch.cpp\n"
            "   L41:   route(event);\n"
            "   L90: a\nb\n"
            "\n"
            "## NOTES  [forgejo.test/acme/docs]\n"
            "   L3: route\n"
            "\n"
            "# stats: 2 files shown / 9 total, 31 matches, 1ms, exhaustive=false\n");
  auto q = server.requestsTo("POST", "/api/search").at(0);
  EXPECT_EQ(q.body, R"({"query":"lang:c++ route(","repos":["forgejo.test/acme/tools","forgejo.test/acme/docs"],)"
                    R"("matches":3,"contextLines":1,"maxFileCount":2})");
  EXPECT_EQ(q.header("X-Sourcebot-Api-Key"), "sbkey");
  EXPECT_EQ(q.header("Content-Type"), "application/json");
}

TEST_F(Codesearch, SearchDefaultsAndZeroLimits) {
  server.on("POST", "/api/search", 200, R"({"files": [], "isSearchExhaustive": true})");
  auto r = run({"search", "foo"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "No results.\n");
  r = run({"search", "foo", "--matches", "0", "--files", "0", "--stats"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "No results.\n");  // --stats prints nothing without files
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].body, R"({"query":"foo","matches":5,"maxFileCount":10})");
  EXPECT_EQ(reqs[1].body, R"({"query":"foo"})");
}

// --json writes the records read, under Sourcebot's own names; keys it does not read are left out.
TEST_F(Codesearch, JsonOutputs) {
  Json repos = Json::array({{{"repoId", 1},
                             {"repoName", "forgejo.test/acme/tools"},
                             {"repoDisplayName", "acme/tools"},
                             {"codeHostType", "gitea"},
                             {"webUrl", "https://forgejo.test/acme/tools"},
                             {"indexedAt", "2024-01-01T00:00:00Z"},
                             {"imageUrl", "x"}}});
  server.on("GET", "/api/repos", 200, repos.dump());
  auto r = run({"repos", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  Json want = repos;
  want[0].erase("imageUrl");
  EXPECT_EQ(Json::parse(r.out), want);

  Json chunk = {{"content", "if (a < b && c) {\n"},
                {"contentStart", {{"lineNumber", 40}, {"column", 1}}},
                {"matchRanges", Json::array({{{"start", {{"lineNumber", 41}}}, {"end", {{"lineNumber", 41}}}}})}};
  Json reply = {{"files", Json::array({{{"fileName", {{"text", "src/a.cpp"}, {"matchRanges", Json::array()}}},
                                        {"repository", "forgejo.test/acme/tools"},
                                        {"language", "C++"},
                                        {"webUrl", "https://forgejo.test/acme/tools/src/a.cpp"},
                                        {"branches", Json::array({"main", "dev"})},
                                        {"chunks", Json::array({chunk})},
                                        {"repositoryId", 1}}})},
                {"isSearchExhaustive", true},
                {"stats",
                 {{"totalMatchCount", 1},
                  {"actualMatchCount", 1},
                  {"fileCount", 1},
                  {"duration", 1999999},
                  {"shardsScanned", 4}}},
                {"repositoryInfo", Json::array()}};
  server.on("POST", "/api/search", 200, reply.dump());
  r = run({"search", "a < b", "--json", "--stats"});
  ASSERT_EQ(r.status, 0) << r.err;
  want = reply;
  want.erase("repositoryInfo");
  want["stats"].erase("shardsScanned");
  Json& file = want["files"][0];
  file.erase("repositoryId");
  file["fileName"].erase("matchRanges");
  file["chunks"][0]["contentStart"].erase("column");
  file["chunks"][0]["matchRanges"][0].erase("end");
  EXPECT_EQ(Json::parse(r.out), want);
  EXPECT_NE(r.out.find("if (a \\u003c b \\u0026\\u0026 c)"), std::string::npos) << r.out;
}

TEST_F(Codesearch, Failures) {
  server.on("POST", "/api/search", 400, "  {\"message\":\"bad query\"}\n");
  server.on("GET", "/api/repos", 200, R"({"repos": []})");
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string message;
  } cases[] = {
      {{"search", "x"}, {{"SOURCEBOT_TOKEN", "k"}}, "Sourcebot returned HTTP 400: {\"message\":\"bad query\"}"},
      {{"repos"},
       {{"SOURCEBOT_TOKEN", "k"}},
       "parsing response: expected a list of repository records, found a JSON object"},
      {{"repos"},
       {},
       "no Sourcebot token found; set SOURCEBOT_TOKEN or write token to ~/.config/kolta/sourcebot-token"},
      {{"repos", "extra"}, {}, "unknown command \"extra\" for \"kolta codesearch repos\""},
      {{"search"}, {}, "accepts 1 arg(s), received 0"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args, c.env);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(endsWith(r.err, "\n" + c.message + "\n")) << r.err;
  }
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(Codesearch, SearchHelpCarriesTheQueryGuide) {
  auto r = run({"search", "--help"}, {});
  ASSERT_EQ(r.status, 0);
  for (const char* heading : {"Search code across repositories indexed by Sourcebot (Zoekt).\n", "QUERY SYNTAX (Zoekt)",
                              "\n  Literal text search (case-insensitive by default):\n",
                              "\n  Symbol/identifier search (indexed definitions):\n", "\n  Boolean operators:\n",
                              "\n  Combined examples:\n", "\nEXAMPLES\n"}) {
    EXPECT_NE(r.out.find(heading), std::string::npos) << heading;
  }
}

}  // namespace
