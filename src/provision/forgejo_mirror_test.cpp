/*
 * Tests the name guessing, the exact request body and the handling of Forgejo's replies. The first
 * two call pure functions; the rest go through a fake server that holds canned replies and records
 * what it was sent, so both directions of the exchange can be checked. The MirrorTest fixture
 * supplies that server and a ready request afresh for each test.
 */
#include "provision/forgejo_mirror.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "support/fake_server.h"

namespace kolta {
namespace {

// Pins the edges of the guess: the suffix is matched by case and removed once, a trailing slash
// leaves nothing, and the scp-like form with a colon works because only the last slash counts.
TEST(InferRepoName, Cases) {
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"https://gitlab.com/group/project.git", "project"},
      {"https://github.com/o/project", "project"},
      {"https://github.com/o/project.GIT", "project.GIT"},
      {"https://github.com/o/", ""},
      {"git@github.com:o/p.git", "p"},
      {"plain.git", "plain"},
      {"https://h/o/p.git.git", "p.git"},
  };
  for (const auto& c : cases) EXPECT_EQ(inferRepoName(c.url), c.want) << c.url;
}

TEST(MigrateRequest, EveryKeyInFieldOrder) {
  EXPECT_EQ(migrateRequestJson({"https://h/o/p.git", "p", "mirrors", true, "8h0m0s", false}),
            R"({"clone_addr":"https://h/o/p.git","repo_name":"p","repo_owner":"mirrors",)"
            R"("mirror":true,"mirror_interval":"8h0m0s","private":false})");
  EXPECT_EQ(migrateRequestJson({"a&b", "", "", true, "", true}),
            R"({"clone_addr":"a\u0026b","repo_name":"","repo_owner":"","mirror":true,)"
            R"("mirror_interval":"","private":true})");
}

class MirrorTest : public ::testing::Test {
 protected:
  // Has to be set before the HTTP client is made, which happens inside forgejoMirrorRepo and so
  // after SetUp. It makes the client accept the certificate signed by the test authority.
  void SetUp() override { setenv("SSL_CERT_FILE", testing::testCaFile().c_str(), 1); }
  testing::FakeServer server{true};
  MigrateRepoRequest req{"https://h/o/p.git", "p", "mirrors", true, "1h", false};
};

TEST_F(MirrorTest, PostsToMigrateAndReadsTheReply) {
  server.on("POST", "/api/v1/repos/migrate", 201,
            R"({"full_name":"mirrors/p","html_url":"https://f/mirrors/p","id":4})");
  // The two extra slashes show that the base URL is trimmed; otherwise the path would not match
  // the one registered above. The reply's "id" shows that unknown keys are ignored.
  auto r = forgejoMirrorRepo(server.baseUrl() + "//", "tok", req);
  ASSERT_TRUE(r.ok()) << r.err.message();
  EXPECT_EQ(r.value.htmlUrl, "https://f/mirrors/p");
  EXPECT_EQ(r.value.fullName, "mirrors/p");
  auto sent = server.requests().at(0);
  EXPECT_EQ(sent.header("Authorization"), "token tok");
  EXPECT_EQ(sent.header("Content-Type"), "application/json");
  EXPECT_EQ(sent.header("Accept"), "application/json");
  EXPECT_EQ(sent.body, migrateRequestJson(req));
}

// Covers a status with its own message, statuses that quote the trimmed body, and successful
// statuses whose body still decides: bad JSON or a wrong type fails, while an empty object passes.
TEST_F(MirrorTest, StatusRules) {
  struct Case {
    int status;
    const char* body;
    const char* want;  // error message; "" for success
  } cases[] = {
      {409, "{\"message\":\"anything\"}", "repository already exists on Forgejo"},
      {422, "  bad interval \n", "Forgejo returned HTTP 422: bad interval"},
      {500, "", "Forgejo returned HTTP 500: "},
      {201, "not json", "parsing response: "},
      {201, R"({"html_url":5})", "parsing response: "},
      {200, "{}", ""},
  };
  for (const auto& c : cases) {
    // Registers the same route again on each pass, so the loop relies on the newest reply
    // replacing the one before.
    server.on("POST", "/api/v1/repos/migrate", c.status, c.body);
    auto r = forgejoMirrorRepo(server.baseUrl(), "tok", req);
    if (*c.want == '\0') {
      EXPECT_TRUE(r.ok()) << c.status;
    } else {
      ASSERT_FALSE(r.ok()) << c.status;
      // Only the start of the message is compared, so the parser's own wording after "parsing
      // response: " may change without breaking the test.
      EXPECT_EQ(r.err.message().substr(0, std::string(c.want).size()), c.want) << r.err.message();
    }
  }
}

}  // namespace
}  // namespace kolta
