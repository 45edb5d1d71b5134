// Kept-alive connections to Forgejo: a command that makes several requests opens one
// connection (and pays one TLS handshake), and the dispatcher keeps its connection from one
// /claude comment to the next.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/fake_server.h"
#include "support/kolta_runner.h"

namespace kt = kolta::testing;
using Json = nlohmann::json;

namespace {

// Counts connections and TLS handshakes at a fake Forgejo while the real program talks to it. Two
// tests run a one-shot command that makes several requests and expect a single connection; the
// third starts the long-running dispatcher with a fake relay and three fake slots, posts events to
// it and looks at its connections afterwards. Request counts are checked beside connection counts,
// because a low connection count proves reuse only if the expected requests were really made.
kt::FakeResponse reply(int status, std::string body) {
  kt::FakeResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// Runs a command to completion with the token in its environment, so callers supply just the
// arguments, including the host of their own server.
kt::RunResult run(std::vector<std::string> args) {
  kt::RunOptions o;
  o.args = std::move(args);
  o.env = {{"FORGEJO_TOKEN", "tok-123"}};
  return kt::runKolta(o);
}

TEST(ForgejoConnections, IssueViewWithCommentsOpensOneConnection) {
  kt::FakeServer forgejo(true);
  forgejo.on("GET", "/api/v1/repos/o/n/issues/3", 200,
             R"({"number":3,"title":"T","state":"open","body":"b","user":{"login":"bob"},
                 "created_at":"2026-01-02T03:04:05Z","html_url":"u"})");
  forgejo.on("GET", "/api/v1/repos/o/n/issues/3/comments", 200,
             R"([{"id":1,"body":"first","user":{"login":"carol"},"created_at":"2026-01-02T23:59:59Z"}])");
  auto res = run({"issue", "view", "--host", forgejo.hostPort(), "o/n", "3", "--comments"});
  ASSERT_EQ(res.status, 0) << res.err;
  // One request for the issue and one for its comments. Without reuse, the same two would need two
  // connections.
  EXPECT_EQ(forgejo.requests().size(), 2u);
  EXPECT_EQ(forgejo.connections(), 1u);
  EXPECT_EQ(forgejo.tlsHandshakes(), (kt::FakeServer::TlsHandshakes{1, 0}));
}

TEST(ForgejoConnections, ProvisioningAnAccountOpensOneConnection) {
  kt::FakeServer forgejo(true);
  // The 404 makes the command take the path that creates the account, giving the longest chain of
  // requests.
  forgejo.on("GET", "/api/v1/users/[^/]+", 404, R"({"message":"user does not exist"})");
  forgejo.on("POST", "/api/v1/admin/users", 201, R"({"login":"claude-op-1"})");
  forgejo.on("PATCH", "/api/v1/admin/users/[^/]+", 200, "{}");
  // The sha1 value returned here is the token that must appear in the printed --slot-token
  // argument.
  forgejo.on("POST", "/api/v1/users/[^/]+/tokens", 201, R"({"sha1":"t0ken"})");
  forgejo.on("PUT", "/api/v1/repos/o/n/collaborators/[^/]+", 204, "");
  auto res = run({"forgejo", "provision", "--host", forgejo.hostPort(), "--admin-token", "admintok", "--operator", "op",
                  "--slot", "kolta-slot-1", "--repo", "o/n", "--format", "shell"});
  ASSERT_EQ(res.status, 0) << res.err;
  EXPECT_EQ(res.out, "--slot-token kolta-slot-1=t0ken\n");
  // Look-up, create, password, token (as the bot, basic authentication), grant.
  EXPECT_EQ(forgejo.requests().size(), 5u);
  EXPECT_EQ(forgejo.connections(), 1u);
  EXPECT_EQ(forgejo.tlsHandshakes(), (kt::FakeServer::TlsHandshakes{1, 0}));
}

// The permission checks and acknowledgements of three /claude comments, from two
// commenters, reuse the dispatcher's connection to Forgejo.
TEST(ForgejoConnections, TheDispatcherKeepsItsConnectionToForgejo) {
  kt::TempDir dir;
  kt::FakeServer relay;
  relay.on("POST", "/register", 201, "");
  relay.on("DELETE", "/register", 204, "");
  kt::FakeServer forgejo(true);
  forgejo.on("GET", "/api/v1/repos/o/r/collaborators/[^/]+/permission", 200, R"({"permission":"write"})");
  forgejo.on("POST", "/api/v1/repos/o/r/issues/[0-9]+/comments", 201, "{}");
  // Declared before the dispatcher, so these servers are destroyed after it and stay reachable
  // while it runs. Holding them by pointer keeps a server in place when the vector grows.
  std::vector<std::unique_ptr<kt::FakeServer>> slots;
  std::vector<std::string> named;
  for (int i = 1; i <= 3; i++) {
    auto slot = std::make_unique<kt::FakeServer>();
    std::string name = "slot-" + std::to_string(i);
    // The health reply carries the same name that the dispatcher is given for this address in its
    // arguments.
    slot->on("GET", "/healthz", 200, Json{{"slot", name}, {"status", "ok"}}.dump());
    slot->on("POST", "/wakeup", 200, "");
    named.push_back(name + "=" + slot->baseUrl());
    slots.push_back(std::move(slot));
  }
  // The port is chosen up front because the dispatcher's arguments, the log line awaited below and
  // the client all need the same number.
  int port = kt::freePort();
  kt::RunOptions o;
  o.args = kt::dispatcherArgs(relay.baseUrl(), port, forgejo.baseUrl(), dir.file("state.json"), named);
  kt::KoltaProcess dispatcher(o);
  // Posting before the listener is up would be refused, so the test waits for the log line and
  // shows the dispatcher's error output if it never comes.
  ASSERT_TRUE(dispatcher.waitForErr("dispatcher: listening on :" + std::to_string(port), 20000)) << dispatcher.err();

  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(30, 0);
  // Alice appears twice, on different issues, so her second comment tests the remembered
  // permission while still needing its own acknowledgement.
  const std::pair<int, const char*> comments[] = {{41, "alice"}, {42, "bob"}, {43, "alice"}};
  for (const auto& [issue, user] : comments) {
    Json event = {{"event", "issue_comment"},   {"repo", "o/r"}, {"issue", issue}, {"title", "t"}, {"user", user},
                  {"comment", "/claude fix it"}};
    auto res = client.Post("/wakeup", event.dump(), "application/json");
    // The result is empty when no HTTP response arrived, so this must come before res is
    // dereferenced.
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
  }
  // Two permission checks (alice's is remembered) and three acknowledgements.
  ASSERT_TRUE(forgejo.waitForRequests(5, std::chrono::seconds(20))) << dispatcher.err();
  // The wait above ends once five requests have arrived; this exact count also catches a sixth,
  // such as a repeated permission check for alice.
  EXPECT_EQ(forgejo.requests().size(), 5u);
  // An upper bound rather than an exact count: one extra connection is tolerated, but a new one
  // per request would give five.
  EXPECT_LE(forgejo.connections(), 2u);
  dispatcher.signal(SIGTERM);
  // An empty result would mean the process had not ended within the time allowed after SIGTERM.
  EXPECT_TRUE(dispatcher.wait(20000).has_value());
}

}  // namespace
