#include "provision/forgejo_provision.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "base/json.h"
#include "base/strings.h"
#include "support/fake_server.h"

namespace kolta {
namespace {

TEST(SlotUsername, Rules) {
  struct Case {
    const char* op;
    const char* slot;
    const char* want;
  } cases[] = {
      {"op", "kolta-slot-3", "claude-op-3"},
      {"op", "kolta-slot-07", "claude-op-07"},  // digits kept as written
      {"op", "lab", "claude-op-lab"},
      {"op", "kolta-slot-2-old", "claude-op-kolta-slot-2-old"},  // digits must end the name
      {"op", "slot3", "claude-op-slot3"},                        // no hyphen before the digits
      {"", "lab", "lab-bot"},
      {"", "kolta-slot-3", "kolta-slot-3-bot"},
  };
  for (const auto& c : cases) EXPECT_EQ(slotUsername(c.op, c.slot), c.want) << c.op << " " << c.slot;
}

TEST(ParseRepoGrants, SplitsAtTheFirstSlash) {
  auto g = parseRepoGrants({"own/proj", "own/proj/sub"});
  ASSERT_TRUE(g.ok()) << g.err.message();
  ASSERT_EQ(g.value.size(), 2u);
  EXPECT_EQ(g.value[1].owner, "own");
  EXPECT_EQ(g.value[1].name, "proj/sub");
}

TEST(ParseRepoGrants, RefusesValuesThatAreNotOwnerSlashName) {
  for (const char* bad : {"proj", "/proj", "own/", "./proj", "../proj", "own/.", "own/.."}) {
    auto g = parseRepoGrants({"ok/repo", bad});
    ASSERT_FALSE(g.ok()) << bad;
    EXPECT_EQ(g.err.message(), std::string("--repo \"") + bad + "\" must be in owner/repo format");
  }
}

std::vector<ProvisionResult> sampleResults() {
  return {{"kolta-slot-1", "claude-op-1", "tok<1>&", true}, {"lab", "claude-op-lab", "t2", false}};
}

TEST(FormatForgejoResults, Table) {
  std::string want = "SLOT                 USERNAME                       CREATED  TOKEN\n" + std::string(90, '-') +
                     "\n" +
                     "kolta-slot-1         claude-op-1                    yes      tok<1>&\n"
                     "lab                  claude-op-lab                  no       t2\n";
  EXPECT_EQ(formatForgejoResults(sampleResults(), "table"), want);
  EXPECT_EQ(formatForgejoResults(sampleResults(), "yaml"), want);  // unknown formats print the table
}

TEST(FormatForgejoResults, TableWidthsCountCharacters) {
  std::string out = formatForgejoResults({{"slöt", "üser", "t", true}}, "table");
  EXPECT_NE(out.find("\nslöt                 üser                           yes      t\n"), std::string::npos) << out;
}

TEST(FormatForgejoResults, Shell) {
  EXPECT_EQ(formatForgejoResults(sampleResults(), "shell"), "--slot-token kolta-slot-1=tok<1>&\n--slot-token lab=t2\n");
}

TEST(FormatForgejoResults, Json) {
  EXPECT_EQ(formatForgejoResults(sampleResults(), "json"),
            "[\n"
            "  {\n"
            "    \"Slot\": \"kolta-slot-1\",\n"
            "    \"Username\": \"claude-op-1\",\n"
            "    \"Token\": \"tok\\u003c1\\u003e\\u0026\",\n"
            "    \"Created\": true\n"
            "  },\n"
            "  {\n"
            "    \"Slot\": \"lab\",\n"
            "    \"Username\": \"claude-op-lab\",\n"
            "    \"Token\": \"t2\",\n"
            "    \"Created\": false\n"
            "  }\n"
            "]\n");
}

// The admin client's status rules, against a stand-in Forgejo over HTTPS.
class AdminClientTest : public ::testing::Test {
 protected:
  void SetUp() override { setenv("SSL_CERT_FILE", testing::testCaFile().c_str(), 1); }
  testing::FakeServer server{true};
  ForgejoAdminClient client{server.hostPort() + "/", "admintok"};
};

TEST_F(AdminClientTest, BaseUrlDropsTrailingSlashes) { EXPECT_EQ(client.baseUrl(), "https://" + server.hostPort()); }

// The account is asked for by name: 200 is an account (Forgejo matched the name without
// regard to case), 404 none; the reply body is not read.
TEST_F(AdminClientTest, UserExistsAsksForTheAccountByName) {
  struct Case {
    int status;
    std::string reply;
    bool want;
  } cases[] = {{200, R"({"id":3,"login":"Claude-Op-1"})", true}, {200, "", true}, {404, "{\"message\":\"no\"}", false}};
  for (const Case& c : cases) {
    server.clearRequests();
    server.on("GET", "/api/v1/users/claude-op-1", c.status, c.reply);
    auto r = client.userExists("claude-op-1");
    ASSERT_TRUE(r.ok()) << r.err.message();
    EXPECT_EQ(r.value, c.want) << c.status;
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].query, "");
    EXPECT_EQ(reqs[0].header("Authorization"), "token admintok");
    EXPECT_EQ(reqs[0].header("Accept"), "application/json");
    EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  }
}

TEST_F(AdminClientTest, UserExistsFailures) {
  for (int status : {403, 500, 301}) {
    server.on("GET", "/api/v1/users/u%20x", status, "refused");
    EXPECT_EQ(client.userExists("u x").err.message(), "GET users/u%20x returned HTTP " + std::to_string(status));
  }
  EXPECT_EQ(client.userExists("..").err.message(), "invalid user \"..\": must not be \".\" or \"..\"");
}

TEST_F(AdminClientTest, CreateUserSendsAGeneratedPassword) {
  server.on("POST", "/api/v1/admin/users", 201, "{}");
  ASSERT_FALSE(client.createUser("claude-op-1", "claude-op-1@ex.org"));
  auto reqs = server.requestsTo("POST", "/api/v1/admin/users");
  ASSERT_EQ(reqs.size(), 1u);
  auto body = Json::parse(reqs[0].body);
  EXPECT_EQ(body["username"], "claude-op-1");
  EXPECT_EQ(body["login_name"], "claude-op-1");
  EXPECT_EQ(body["email"], "claude-op-1@ex.org");
  EXPECT_EQ(body["must_change_password"], false);
  EXPECT_EQ(body["send_notify"], false);
  EXPECT_EQ(body["source_id"], 0);
  EXPECT_EQ(body["password"].get<std::string>().size(), 32u);
  // Keys in alphabetical order.
  EXPECT_LT(reqs[0].body.find("\"email\""), reqs[0].body.find("\"login_name\""));
  EXPECT_LT(reqs[0].body.find("\"source_id\""), reqs[0].body.find("\"username\""));

  server.on("POST", "/api/v1/admin/users", 422, "  user already exists\n");
  EXPECT_EQ(client.createUser("claude-op-1", "e").message(),
            "create user \"claude-op-1\": HTTP 422: user already exists");
}

TEST_F(AdminClientTest, GenerateTokenAsTheBotUser) {
  server.on("POST", "/api/v1/users/claude-op-1/tokens", 201, R"({"id":1,"sha1":"abc123"})");
  auto t = client.generateToken("claude-op-1", "pw");
  ASSERT_TRUE(t.ok()) << t.err.message();
  EXPECT_EQ(t.value, "abc123");
  auto req = server.requestsTo("POST", "/api/v1/users/claude-op-1/tokens").at(0);
  EXPECT_EQ(req.header("Authorization"), "Basic Y2xhdWRlLW9wLTE6cHc=");  // claude-op-1:pw
  auto body = Json::parse(req.body);
  EXPECT_TRUE(startsWith(body["name"].get<std::string>(), "kolta-slot-"));
  EXPECT_EQ(body["scopes"], Json({"write:repository", "write:issue", "read:user"}));

  server.on("POST", "/api/v1/users/claude-op-1/tokens", 201, R"({"id":1})");
  EXPECT_EQ(client.generateToken("claude-op-1", "pw").err.message(),
            "generate token for \"claude-op-1\": response missing sha1 field");
  server.on("POST", "/api/v1/users/claude-op-1/tokens", 201, "nope");
  EXPECT_TRUE(startsWith(client.generateToken("claude-op-1", "pw").err.message(), "parse token response: "));
  server.on("POST", "/api/v1/users/claude-op-1/tokens", 400, "token name taken");
  EXPECT_EQ(client.generateToken("claude-op-1", "pw").err.message(),
            "generate token for \"claude-op-1\": HTTP 400: token name taken");
}

TEST_F(AdminClientTest, AddCollaboratorAcceptsNoContentAndUnprocessable) {
  int status = 204;
  server.on("PUT", "/api/v1/repos/own/proj%2Fsub/collaborators/claude-op-1",
            [&status](const testing::RecordedRequest&) {
              testing::FakeResponse r;
              r.status = status;
              return r;
            });
  EXPECT_FALSE(client.addCollaborator("own", "proj/sub", "claude-op-1"));
  status = 422;
  EXPECT_FALSE(client.addCollaborator("own", "proj/sub", "claude-op-1"));
  status = 403;
  EXPECT_EQ(client.addCollaborator("own", "proj/sub", "claude-op-1").message(),
            "add collaborator \"claude-op-1\" to own/proj/sub: HTTP 403: ");
  auto req = server.requests().at(0);
  EXPECT_EQ(req.body, R"({"permission":"write"})");
}

TEST_F(AdminClientTest, SetPasswordRejectsOtherStatuses) {
  server.on("PATCH", "/api/v1/admin/users/claude-op-1", 200, "{}");
  EXPECT_FALSE(client.setPassword("claude-op-1", "pw"));
  EXPECT_EQ(Json::parse(server.requests().at(0).body),
            Json({{"login_name", "claude-op-1"}, {"password", "pw"}, {"source_id", 0}}));
  server.on("PATCH", "/api/v1/admin/users/claude-op-1", 404, "{\"message\":\"not found\"}");
  EXPECT_EQ(
      client.setPassword("claude-op-1", "pw").message(),
      "Forgejo has no user \"claude-op-1\": set password for \"claude-op-1\": HTTP 404: {\"message\":\"not found\"}");
}

}  // namespace
}  // namespace kolta
