// `kolta relay run` through the built binary: Forgejo-shaped, signed webhooks in, the
// registered services (stand-ins on loopback) receiving them, answers to what it cannot
// take, and a relay killed after answering that delivers after its restart.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_server.h"
#include "support/kolta_runner.h"

namespace kt = kolta::testing;

namespace {

// Drives the kolta binary as a child process and checks it from outside, over HTTP, its stderr and
// the files it leaves. In the relay tests a signed webhook is posted to a running relay, which
// forwards a compact JSON event to loopback servers that registered for the repository; the tests
// then compare what those servers recorded. Each test gets its own temporary directory holding the
// secret file, and the database too, so two relays started on the same directory share their
// state. A target must be registered before the webhook meant for it is posted, and forwarding
// runs apart from the answer, so tests wait for requests before reading them. The hook tests run
// the command-line client against an in-memory hook list instead.
const char* const kKey = "relay-test-service-key-42";
const char* const kSecret = "kolta-hook-secret";

// As Forgejo sends it (pretty-printed, two spaces); its HMAC under kSecret was made with
// `openssl dgst -sha256 -hmac kolta-hook-secret`.
const char* const kComment42 = R"({
  "action": "created",
  "issue": {
    "id": 1042,
    "number": 42,
    "title": "Flaky test in CI",
    "state": "open"
  },
  "comment": {
    "id": 345,
    "body": "/claude fix the flaky test",
    "user": {
      "id": 3,
      "login": "alice"
    }
  },
  "repository": {
    "id": 7,
    "full_name": "team/app"
  },
  "sender": {
    "login": "alice"
  },
  "is_pull": false
})";
// Covers the exact bytes of kComment42, which has no newline at its end; any edit to that text,
// even of its spacing, needs a new value here.
const char* const kComment42Hmac = "c4921b4e70aad8b909c348411723573d294e5105147b7ca5549cd4d0e8691735";

// A comment on issue number n, its id n + 1000.
std::string commentOn(int n) {
  // The replacement lengths are those of the searched texts, 12 and 9 characters. For n = 43 the
  // result holds issue number 43 and comment id 1043, while the issue's own id stays 1042. Both
  // texts must stay in kComment42 as they are, since a failed find would make replace throw.
  std::string body = kComment42;
  body.replace(body.find("\"number\": 42"), 12, "\"number\": " + std::to_string(n));
  body.replace(body.find("\"id\": 345"), 9, "\"id\": " + std::to_string(n + 1000));
  return body;
}

// Holds one relay process and speaks to it over a new connection per call. The constructor returns
// even when the relay did not come up, so a test asserts ready() before it sends anything.
class Relay {
 public:
  // The state and secret paths depend on dir alone, which lets a second Relay on the same
  // directory continue with the first one's database.
  Relay(const kt::TempDir& dir, int port, const std::string& maxBackoff = "100ms") : port_(port) {
    kt::RunOptions o;
    o.args = {"relay",         "run",
              "--port",        std::to_string(port),
              "--state",       dir.file("state/relay.db"),
              "--secret-file", dir.file("secret"),
              "--max-backoff", maxBackoff};
    o.env = {{"KOLTA_SERVICE_KEY", kKey}, {"HOME", dir.path()}};
    proc_ = std::make_unique<kt::KoltaProcess>(o);
    // Blocks until the relay reports its port on stderr, for at most 30 seconds; requests sent
    // earlier could find nothing listening.
    ready_ = proc_->waitForErr("listening on :" + std::to_string(port), 30000);
  }
  bool ready() const { return ready_; }
  kt::KoltaProcess& process() { return *proc_; }

  // The result is empty when no HTTP answer came, so it has to be tested before its status or body
  // is read. Empty arguments still send their headers, with an empty value.
  httplib::Result webhook(const std::string& type, const std::string& delivery, const std::string& body,
                          const std::string& signature) {
    httplib::Client c("127.0.0.1", port_);
    // The same hex digest goes out twice, bare in the Forgejo header and after "sha256=" in the
    // X-Hub-Signature-256 one.
    httplib::Headers h = {{"X-Forgejo-Event", type},
                          {"X-Forgejo-Event-Type", type},
                          {"X-Forgejo-Delivery", delivery},
                          {"X-Forgejo-Signature", signature},
                          {"X-Hub-Signature-256", "sha256=" + signature}};
    return c.Post("/forgejo", h, body, "application/json");
  }
  // Every method other than DELETE is sent as a POST. With keyed false no Authorization header
  // goes out, which leaves the url inside the body as the one place for a key.
  httplib::Result registration(const std::string& method, const std::string& body, bool keyed = true) {
    httplib::Client c("127.0.0.1", port_);
    httplib::Headers h;
    if (keyed) h.emplace("Authorization", std::string("Bearer ") + kKey);
    if (method == "DELETE") return c.Delete("/register", h, body, "application/json");
    return c.Post("/register", h, body, "application/json");
  }
  httplib::Result get(const std::string& path, bool keyed = true) {
    httplib::Client c("127.0.0.1", port_);
    httplib::Headers h;
    if (keyed) h.emplace("Authorization", std::string("Bearer ") + kKey);
    return c.Get(path, h);
  }

 private:
  int port_;
  std::unique_ptr<kt::KoltaProcess> proc_;
  bool ready_ = false;
};

class RelayTest : public ::testing::Test {
 protected:
  // The file ends in a newline while signatures are made with the bare kSecret, so signed webhooks
  // pass only if the relay drops that newline.
  void SetUp() override { dir.write("secret", std::string(kSecret) + "\n", 0600); }
  // The signature of body, made by openssl outside kolta.
  static std::string sign(const std::string& body) {
    kt::TempDir d;
    // The body goes through a file, so the shell never interprets its quotes or newlines.
    std::string file = d.write("body", body);
    FILE* p = popen(("openssl dgst -sha256 -hmac " + std::string(kSecret) + " -r " + file).c_str(), "r");
    char buf[128] = {};
    size_t n = fread(buf, 1, sizeof buf - 1, p);
    pclose(p);
    // With -r openssl prints the digest first and the file name after it. A SHA-256 digest is 32
    // bytes, hence 64 hex digits.
    return std::string(buf, n).substr(0, 64);
  }
  kt::TempDir dir;
};

TEST_F(RelayTest, SignedWebhooksReachEveryMatchingTargetWithTheKey) {
  // Ties the stored digest to the helper's, so that a later refusal cannot come from a stale
  // constant.
  ASSERT_EQ(sign(kComment42), kComment42Hmac);
  kt::FakeServer dispatcher, slot;
  dispatcher.on("POST", "/wakeup", 200, "ok\n");
  slot.on("POST", "/wakeup", 200, "ok\n");
  const int port = kt::freePort();
  Relay relay(dir, port);
  ASSERT_TRUE(relay.ready()) << relay.process().err();
  // As the services register: the key in the URL, no header.
  auto reg = relay.registration(
      "POST", R"({"repo":"team/app","url":")" + dispatcher.baseUrl() + "/wakeup?key=" + kKey + R"("})", false);
  ASSERT_TRUE(reg && reg->status == 200) << (reg ? reg->body : "no answer");
  // Differs from the webhook's "team/app" in case and is narrowed to issue 42, so the slot gets
  // its request only if repository names match without regard to case.
  reg = relay.registration("POST", R"({"repo":"Team/App","issue":42,"url":")" + slot.baseUrl() + R"(/wakeup"})");
  ASSERT_TRUE(reg && reg->status == 200);
  // Has a key neither in the header nor in the url, and so must be refused.
  EXPECT_EQ(relay.registration("POST", R"({"repo":"team/app","url":"http://127.0.0.1:1/w"})", false)->status, 401);

  auto first = relay.webhook("issue_comment", "d-1", kComment42, kComment42Hmac);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->body, "accepted\n");
  const std::string other = commentOn(43);
  // The changed body needs a signature of its own. Issue 43 fits the registration for the whole
  // repository, which is why the dispatcher is expected to get two requests.
  EXPECT_EQ(relay.webhook("issue_comment", "d-2", other, sign(other))->body, "accepted\n");
  ASSERT_TRUE(dispatcher.waitForRequests(2, std::chrono::seconds(10)));
  ASSERT_TRUE(slot.waitForRequests(1, std::chrono::seconds(10)));
  auto got = dispatcher.requests();
  EXPECT_EQ(got[0].body,
            R"({"event":"issue_comment","repo":"team/app","issue":42,"title":"Flaky test in CI","user":"alice",)"
            R"("comment":"/claude fix the flaky test","delivery":"d-1"})");
  EXPECT_NE(got[1].body.find("\"delivery\":\"d-2\""), std::string::npos);
  for (const auto& r : got) {
    EXPECT_EQ(r.query, "");  // the key travels in the header, never in the URL
    EXPECT_EQ(r.header("Authorization"), std::string("Bearer ") + kKey);
  }
  // Both targets receive the same bytes for d-1, whichever registration matched.
  EXPECT_EQ(slot.requests()[0].body, got[0].body);

  auto list = relay.get("/registrations");
  ASSERT_TRUE(list && list->status == 200);
  // The dispatcher registered with its key in the url; the listing must show that url cut back to
  // /wakeup.
  EXPECT_EQ(list->body.find(kKey), std::string::npos) << list->body;
  EXPECT_NE(list->body.find("\"url\":\"" + dispatcher.baseUrl() + "/wakeup\""), std::string::npos) << list->body;
  EXPECT_EQ(relay.get("/registrations", false)->status, 401);
  EXPECT_EQ(relay.get("/healthz", false)->status, 200);
  auto metrics = relay.get("/metrics");
  ASSERT_TRUE(metrics);
  // The count of 2 is d-1 and d-2: it counts webhooks taken, not the three requests forwarded for
  // them.
  EXPECT_NE(metrics->body.find("kolta_relay_webhooks_total{event=\"issue_comment\",result=\"accepted\"} 2"),
            std::string::npos)
      << metrics->body;
}

TEST_F(RelayTest, AnswersWhatItCannotTake) {
  const int port = kt::freePort();
  Relay relay(dir, port);
  ASSERT_TRUE(relay.ready()) << relay.process().err();
  std::string wrong = kComment42Hmac;
  // Changes one digit, here the leading c to d, so the signature stays 64 hex digits long and
  // fails on its value, not its form.
  wrong[0] = wrong[0] == 'c' ? 'd' : 'c';
  const std::string push = "{\n  \"ref\": \"refs/heads/main\"\n}";
  // Each of the first four rows spoils one thing and keeps the rest valid, so its status can be
  // traced to that one fault. The 400 rows carry a correct signature for this reason.
  const struct {
    const char* name;
    std::string type, delivery, body, signature;
    int status;
  } cases[] = {
      {"a bad signature", "issue_comment", "d-1", kComment42, wrong, 401},
      {"no signature", "issue_comment", "d-1", kComment42, "", 401},
      {"no event type", "", "d-1", kComment42, kComment42Hmac, 400},
      {"no delivery id", "issue_comment", "", kComment42, kComment42Hmac, 400},
      {"an event the relay ignores", "push", "d-2", push, sign(push), 200},
  };
  for (const auto& c : cases) {
    auto res = relay.webhook(c.type, c.delivery, c.body, c.signature);
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, c.status) << c.name << ": " << res->body;
  }
  EXPECT_EQ(relay.webhook("push", "d-3", push, sign(push))->body, "ignored\n");

  // A body over 1 MiB is refused on its head alone, before a byte of it is sent.
  int fd = kt::dialFrom("127.0.0.1", port);
  ASSERT_GE(fd, 0);
  // The announced length is 1024 * 1024 + 1, one byte over the limit. The head has no signature
  // either, so a 413 instead of a 401 shows that size is judged first.
  const std::string head =
      "POST /forgejo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nX-Forgejo-Event-Type: "
      "issue_comment\r\nContent-Length: 1048577\r\n\r\n";
  // MSG_NOSIGNAL turns a connection already closed by the relay into a failed send; a SIGPIPE
  // would end the whole test program.
  ASSERT_EQ(send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char answer[13] = {};
  // MSG_WAITALL gathers the 12 characters of "HTTP/1.1 413" even if they arrive in pieces. On a
  // time-out n is -1 and the comparison below sees an empty string.
  ssize_t n = recv(fd, answer, 12, MSG_WAITALL);
  close(fd);
  EXPECT_EQ(std::string(answer, n > 0 ? static_cast<size_t>(n) : 0), "HTTP/1.1 413");
}

TEST_F(RelayTest, KilledAfterAnsweringItDeliversAfterItsRestartInOrder) {
  kt::FakeServer target;
  // Atomic because the handler reads it on the server's side while the test changes it. As long as
  // it is false each attempt gets a 503, so no delivery can complete before the kill.
  std::atomic<bool> up{false};
  target.on("POST", "/wakeup", [&](const kt::RecordedRequest&) {
    kt::FakeResponse r;
    r.status = up ? 200 : 503;
    return r;
  });
  const int port = kt::freePort();
  std::vector<std::string> deliveries;
  {
    Relay relay(dir, port);
    ASSERT_TRUE(relay.ready()) << relay.process().err();
    ASSERT_EQ(relay.registration("POST", R"({"repo":"team/app","url":")" + target.baseUrl() + R"(/wakeup"})")->status,
              200);
    for (int n = 1; n <= 5; ++n) {
      const std::string body = commentOn(n);
      const std::string id = "kill-" + std::to_string(n);
      auto res = relay.webhook("issue_comment", id, body, sign(body));
      ASSERT_TRUE(res && res->status == 200);
      deliveries.push_back(id);
    }
    // One attempt has reached the target and failed by now, so the kill falls in the middle of
    // delivering.
    ASSERT_TRUE(target.waitForRequests(1, std::chrono::seconds(10)));
    // SIGKILL leaves the relay no chance to save anything on its way out; what the restart
    // delivers must have been stored before.
    relay.process().signal(SIGKILL);
    // The process has to be gone before the next relay takes the same port and database.
    relay.process().wait(10000);
  }
  up = true;
  // Drops the attempts answered with 503, so the five requests awaited below all come from the
  // restarted relay. It was given no new registration, so that has to survive the kill as well.
  target.clearRequests();
  Relay again(dir, port);
  ASSERT_TRUE(again.ready()) << again.process().err();
  ASSERT_TRUE(target.waitForRequests(5, std::chrono::seconds(10)));
  std::vector<std::string> got;
  for (const auto& r : target.requests()) {
    if (r.body.find("\"delivery\":\"") == std::string::npos) continue;
    // 12 is the length of the searched text including the opening quote of the value; from
    // "delivery":"kill-1" this takes kill-1.
    size_t at = r.body.find("\"delivery\":\"") + 12;
    got.push_back(r.body.substr(at, r.body.find('"', at) - at));
  }
  // Comparing whole vectors catches a lost, repeated or reordered delivery alike.
  EXPECT_EQ(got, deliveries);

  // A backup of the live database is a database of its own.
  kt::RunOptions copy;
  // The restarted relay is still running on this database while the backup is made.
  copy.args = {"relay", "backup", dir.file("copy.db"), "--state", dir.file("state/relay.db")};
  copy.env = {{"HOME", dir.path()}};
  kt::RunResult backup = kt::runKolta(copy);
  EXPECT_EQ(backup.status, 0) << backup.err;
  // The SQLite header is 16 bytes with a zero byte last. The explicit length keeps that byte, at
  // which a plain C string would end.
  EXPECT_EQ(kt::readFile(dir.file("copy.db")).substr(0, 16), std::string("SQLite format 3\0", 16));
}

}  // namespace

namespace {

// A Forgejo stand-in's hooks of team/app: the list, creation and update, shaped as Forgejo's
// API answers them. takesRunEvents false: a server that refuses the Actions run events (422).
class HookForgejo {
 public:
  // The handlers capture this and share hooks_ under mu_, so the object must outlive the requests
  // made to it.
  explicit HookForgejo(bool takesRunEvents) {
    server.on("GET", "/api/v1/repos/team/app/hooks", [this](const kt::RecordedRequest&) {
      std::lock_guard<std::mutex> lock(mu_);
      kt::FakeResponse r;
      r.body = hooks_.dump();
      r.headers = {{"X-Total-Count", std::to_string(hooks_.size())}};
      return r;
    });
    server.on("POST", "/api/v1/repos/team/app/hooks", [this, takesRunEvents](const kt::RecordedRequest& req) {
      nlohmann::json body = nlohmann::json::parse(req.body);
      kt::FakeResponse r;
      for (const auto& e : body["events"]) {
        // rfind with position 0 is a prefix test. One such event refuses the whole request, and
        // the hook list stays as it was.
        if (!takesRunEvents && e.get<std::string>().rfind("action_run", 0) == 0) {
          r.status = 422;
          r.body = R"({"message":"invalid event"})";
          return r;
        }
      }
      std::lock_guard<std::mutex> lock(mu_);
      // The id is 5 plus the hooks already held, so the first one is 5, the id the PATCH route is
      // fixed to. The answer leaves out the secret that the request's config carried.
      nlohmann::json hook = {{"id", 5 + hooks_.size()},
                             {"type", body["type"]},
                             {"branch_filter", ""},
                             {"config", {{"content_type", "json"}, {"url", body["config"]["url"]}}},
                             {"events", body["events"]},
                             {"authorization_header", ""},
                             {"active", body["active"]},
                             {"updated_at", "2026-12-18T08:00:00Z"},
                             {"created_at", "2026-12-18T08:00:00Z"}};
      hooks_.push_back(hook);
      r.status = 201;
      r.body = hook.dump();
      return r;
    });
    server.on("PATCH", "/api/v1/repos/team/app/hooks/5", [this](const kt::RecordedRequest& req) {
      nlohmann::json body = nlohmann::json::parse(req.body);
      std::lock_guard<std::mutex> lock(mu_);
      // Relies on an earlier POST having filled the first entry; of the update, the events alone
      // are kept.
      hooks_[0]["events"] = body["events"];
      kt::FakeResponse r;
      r.body = hooks_[0].dump();
      return r;
    });
  }
  kt::FakeServer server{true};

 private:
  std::mutex mu_;
  nlohmann::json hooks_ = nlohmann::json::array();
};

// Places the caller's arguments between the subcommand and the host and repository flags, then
// runs the command to its end. The token travels in the environment, not among the arguments.
kt::RunResult hook(const kt::TempDir& dir, const HookForgejo& forgejo, std::vector<std::string> args) {
  kt::RunOptions o;
  o.args = {"forgejo", "hook"};
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.args.insert(o.args.end(), {"--host", forgejo.server.hostPort(), "--repo", "team/app"});
  o.env = {{"FORGEJO_TOKEN", "tok-admin"}, {"HOME", dir.path()}};
  return kt::runKolta(o);
}

TEST_F(RelayTest, HookCreateMakesTheHookOnceAndThenUpdatesIt) {
  HookForgejo forgejo(true);
  const std::string url = "https://relay.example.org/forgejo";
  const std::vector<std::string> create = {"create", "--url", url, "--secret-file", dir.file("secret")};
  kt::RunResult first = hook(dir, forgejo, create);
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "created hook 5 of team/app: " + url +
                           "\nevents: issue_comment, pull_request_comment, pull_request_only, action_run_success, "
                           "action_run_failure, action_run_recover\n");
  auto posts = forgejo.server.requestsTo("POST", "/api/v1/repos/team/app/hooks");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].body,
            R"({"type":"forgejo","config":{"url":")" + url +
                R"(","content_type":"json","secret":"kolta-hook-secret"},"events":["issue_comment",)"
                R"("pull_request_comment","pull_request_only","action_run_success","action_run_failure",)"
                R"("action_run_recover"],"active":true})");
  EXPECT_EQ(posts[0].header("Authorization"), "token tok-admin");

  // The same command now finds a hook with its url in the list, so the counts below expect one
  // PATCH and still a single POST.
  kt::RunResult again = hook(dir, forgejo, create);
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out.substr(0, 22), "updated hook 5 of team");
  EXPECT_EQ(forgejo.server.requestsTo("POST", "/api/v1/repos/team/app/hooks").size(), 1u);
  EXPECT_EQ(forgejo.server.requestsTo("PATCH", "/api/v1/repos/team/app/hooks/5").size(), 1u);

  kt::RunResult list = hook(dir, forgejo, {"list"});
  ASSERT_EQ(list.status, 0) << list.err;
  // The prefix "5", tab, "active", tab is 9 characters long, and the url follows it.
  EXPECT_EQ(list.out.substr(0, 9 + url.size()), "5\tactive\t" + url);
}

TEST_F(RelayTest, HookCreateSaysWhenTheServerRefusesTheRunEvents) {
  HookForgejo forgejo(false);
  kt::RunResult r =
      hook(dir, forgejo, {"create", "--url", "http://10.0.0.5:18080/forgejo", "--secret-file", dir.file("secret")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("events: issue_comment, pull_request_comment, pull_request_only\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("note: this server did not take the Actions run events"), std::string::npos) << r.out;
  // The first POST asks for the run events and gets a 422; the second leaves them out and
  // succeeds, which is why the command still exits with 0.
  EXPECT_EQ(forgejo.server.requestsTo("POST", "/api/v1/repos/team/app/hooks").size(), 2u);
}

}  // namespace

namespace {

// Without --state, the relay keeps its database where the deployment's relay_state says.
TEST_F(RelayTest, KeepsItsDatabaseWhereRelayStateSays) {
  // Has to exist before the relay starts, and is found through HOME, which is set to this
  // directory below.
  dir.write(".config/kolta/config.yml", "relay_state: " + dir.file("configured/relay.db") + "\n");
  const int port = kt::freePort();
  kt::RunOptions o;
  o.args = {"relay", "run", "--port", std::to_string(port), "--secret-file", dir.file("secret")};
  o.env = {{"HOME", dir.path()}, {"KOLTA_SERVICE_KEY", kKey}};
  kt::KoltaProcess relay(o);
  ASSERT_TRUE(relay.waitForErr("listening on :" + std::to_string(port), 30000)) << relay.err();
  EXPECT_NE(relay.err().find("state=" + dir.file("configured/relay.db")), std::string::npos) << relay.err();
  // The header shows that a database was really created at the configured path, beyond the path
  // being named on stderr.
  EXPECT_EQ(kt::readFile(dir.file("configured/relay.db")).substr(0, 16), std::string("SQLite format 3\0", 16));
}

}  // namespace
