#include "relay/api.h"

#include <gtest/gtest.h>

#include <atomic>

#include "relay/signature.h"
#include "support/kolta_runner.h"

namespace kolta::relay {
namespace {

constexpr int64_t kT0 = 1800000000000;
const char* const kSecret = "kolta-hook-secret";

const char* const kComment = R"({
  "action": "created",
  "issue": {
    "number": 42,
    "title": "Flaky test in CI"
  },
  "comment": {
    "id": 345,
    "body": "/claude fix the flaky test",
    "user": {
      "login": "alice"
    }
  },
  "repository": {
    "full_name": "team/app"
  }
})";

class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override { make({}); }
  void make(std::vector<std::string> repos, size_t labelled = 100, std::string key = "") {
    auto s = Store::open(dir.file("relay" + std::to_string(++made) + ".db"));
    ASSERT_TRUE(s.ok()) << s.err.message();
    store = std::move(s.value);
    metrics = std::make_shared<Metrics>();
    DeliveryOptions d;
    d.now = [this] { return nowMs.load(); };
    // Targets on a closed port: deliveries wait, the outbox shows.
    d.maxBackoff = std::chrono::milliseconds(60000);
    deliverer = std::make_shared<Deliverer>(store, d);
    RelayOptions o;
    o.secret = kSecret;
    o.repos = std::move(repos);
    o.log = [this](const std::string& line) { logged.push_back(line); };
    o.now = [this] { return nowMs.load(); };
    o.maxLabelledTargets = labelled;
    o.key = std::move(key);
    api = std::make_unique<RelayApi>(store, deliverer, metrics, o);
  }
  void TearDown() override { deliverer->stop(); }

  net::ServerResponse webhook(const std::string& type, const std::string& delivery, const std::string& body,
                              std::string signature = "") {
    net::ServerRequest req;
    req.method = "POST";
    req.path = "/forgejo";
    req.body = body;
    req.remoteAddr = "10.0.0.9:4000";
    if (signature.empty()) signature = hmacSha256Hex(kSecret, body).value;
    if (signature != "-") req.headers.push_back({"X-Forgejo-Signature", signature});
    if (!type.empty()) req.headers.push_back({"X-Forgejo-Event-Type", type});
    if (!delivery.empty()) req.headers.push_back({"X-Forgejo-Delivery", delivery});
    net::ServerResponse res;
    api->handleWebhook(req, res);
    return res;
  }
  net::ServerResponse call(void (RelayApi::*handler)(const net::ServerRequest&, net::ServerResponse&),
                           const std::string& method, const std::string& body, net::Headers headers = {}) {
    net::ServerRequest req;
    req.method = method;
    req.body = body;
    req.headers = std::move(headers);
    req.remoteAddr = "10.0.0.8:5000";
    net::ServerResponse res;
    (api.get()->*handler)(req, res);
    return res;
  }
  double webhooks(const std::string& event, const std::string& result) {
    return metrics->value("kolta_relay_webhooks_total", {{"event", event}, {"result", result}});
  }

  testing::TempDir dir;
  int made = 0;
  std::atomic<int64_t> nowMs{kT0};
  std::shared_ptr<Store> store;
  std::shared_ptr<Metrics> metrics;
  std::shared_ptr<Deliverer> deliverer;
  std::unique_ptr<RelayApi> api;
  std::vector<std::string> logged;
};

TEST_F(ApiTest, AnswersEachKindOfWebhook) {
  const std::string wrong = hmacSha256Hex("another secret", kComment).value;
  const struct {
    const char* name;
    std::string type, delivery, body, signature;
    int status;
    const char* answer;
  } cases[] = {
      {"signed and new", "issue_comment", "d-1", kComment, "", 200, "accepted\n"},
      {"the same delivery again", "issue_comment", "d-1", kComment, "", 200, "duplicate\n"},
      {"a replay under a new id", "issue_comment", "d-2", kComment, "", 200, "duplicate\n"},
      {"signed with another secret", "issue_comment", "d-3", kComment, wrong, 401, "bad signature\n"},
      {"without a signature", "issue_comment", "d-3", kComment, "-", 401, "bad signature\n"},
      {"without an event type", "", "d-3", kComment, "", 400, "missing X-Forgejo-Event-Type\n"},
      {"without a delivery id", "issue_comment", "", kComment, "", 400, "missing X-Forgejo-Delivery\n"},
      {"an event the table ignores", "push", "d-4", "{}", "", 200, "ignored\n"},
      {"a body that is not JSON", "issue_comment", "d-5", "{", "", 400, "invalid webhook: invalid JSON\n"},
  };
  for (const auto& c : cases) {
    net::ServerResponse res = webhook(c.type, c.delivery, c.body, c.signature);
    EXPECT_EQ(res.status, c.status) << c.name;
    EXPECT_EQ(res.body, c.answer) << c.name;
  }
  EXPECT_EQ(webhooks("issue_comment", "accepted"), 1);
  EXPECT_EQ(webhooks("issue_comment", "duplicate"), 2);
  EXPECT_EQ(webhooks("issue_comment", "bad_signature"), 2);
  EXPECT_EQ(webhooks("other", "ignored"), 1);
  // One refusal line per address a minute.
  size_t refusals = 0;
  for (const auto& line : logged) refusals += line.find("bad or missing signature") != std::string::npos;
  EXPECT_EQ(refusals, 1u);
}

TEST_F(ApiTest, AWebhookThatCannotBeStoredIsAnswered503) {
  ASSERT_EQ(call(&RelayApi::handleRegister, "POST", R"({"repo":"team/app","url":"http://127.0.0.1:1/wakeup"})").status,
            200);
  deliverer->stop();
  // Another hand takes the outbox away: no event can be stored.
  auto other = Database::open(dir.file("relay1.db"));
  ASSERT_TRUE(other.ok());
  ASSERT_FALSE(other.value->exec("DROP TABLE outbox"));
  net::ServerResponse res = webhook("issue_comment", "d-1", kComment);
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(res.body, "not stored\n");
  // Nothing of it was kept: not even its delivery id.
  ASSERT_FALSE(
      other.value->exec("CREATE TABLE outbox(url TEXT NOT NULL, event_id INTEGER NOT NULL, "
                        "PRIMARY KEY(url, event_id)) WITHOUT ROWID"));
  EXPECT_EQ(webhook("issue_comment", "d-1", kComment).body, "accepted\n");
}

TEST_F(ApiTest, TakesOnlyTheRepositoriesItWasGiven) {
  make({"Team/App"});
  EXPECT_EQ(webhook("issue_comment", "d-1", kComment).body, "accepted\n");
  std::string other = kComment;
  other.replace(other.find("team/app"), 8, "team/lib");
  EXPECT_EQ(webhook("issue_comment", "d-2", other).body, "ignored\n");
  auto reg = call(&RelayApi::handleRegister, "POST", R"({"repo":"team/lib","url":"http://127.0.0.1:1/wakeup"})");
  EXPECT_EQ(reg.status, 403);
}

TEST_F(ApiTest, ServicesRegisterWithTheKeyInTheirUrlOrTheHeader) {
  const std::string key = "service-key-0123456789";
  make({}, 100, key);
  deliverer->stop();
  const struct {
    const char* name;
    std::string body;
    net::Headers headers;
    int status;
  } cases[] = {
      {"the key in the URL, as the services register",
       R"({"repo":"o/r","url":"http://h:1/wakeup?key=)" + key + R"("})",
       {},
       200},
      {"the key as a Bearer header",
       R"({"repo":"o/r","url":"http://h:2/wakeup"})",
       {{"Authorization", "Bearer " + key}},
       200},
      {"no key", R"({"repo":"o/r","url":"http://h:3/wakeup"})", {}, 401},
      {"another key in the URL", R"({"repo":"o/r","url":"http://h:4/wakeup?key=service-key-0123456788"})", {}, 401},
      {"the key twice in the URL",
       R"({"repo":"o/r","url":"http://h:5/wakeup?key=)" + key + "&key=" + key + R"("})",
       {},
       401},
  };
  for (const auto& c : cases) {
    net::ServerResponse res = call(&RelayApi::handleRegister, "POST", c.body, c.headers);
    EXPECT_EQ(res.status, c.status) << c.name << ": " << res.body;
  }
  auto rows = store->registrations();
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(rows.value.size(), 2u);
}

TEST_F(ApiTest, RegistrationsAreListedWithTheirOutbox) {
  deliverer->stop();  // what waits stays in the outbox
  const struct {
    const char* method;
    const char* body;
    int status;
    const char* answer;
  } steps[] = {
      {"POST", R"({"repo":"team/app","url":"http://127.0.0.1:1/wakeup?key=abcdefabcdefabcdef"})", 200, "registered\n"},
      {"POST", R"({"repo":"team/app","url":"http://127.0.0.1:1/wakeup?key=abcdefabcdefabcdef"})", 200, "refreshed\n"},
      {"POST", R"({"repo":"team/app","issue":42,"url":"http://127.0.0.1:2/wakeup"})", 200, "registered\n"},
      {"POST", R"({"repo":"team","url":"http://127.0.0.1:2/wakeup"})", 400,
       "invalid registration: repo must be owner/name\n"},
      {"DELETE", R"({"repo":"team/app","issue":42,"url":"http://127.0.0.1:2/wakeup"})", 200, "deregistered\n"},
      {"DELETE", R"({"repo":"team/app","issue":42,"url":"http://127.0.0.1:2/wakeup"})", 404, "not registered\n"},
      {"GET", "", 405, "method not allowed\n"},
  };
  for (const auto& s : steps) {
    net::ServerResponse res = call(&RelayApi::handleRegister, s.method, s.body);
    EXPECT_EQ(res.status, s.status) << s.method << " " << s.body;
    EXPECT_EQ(res.body, s.answer) << s.method << " " << s.body;
  }
  nowMs = kT0 + 1500;
  ASSERT_EQ(webhook("issue_comment", "d-1", kComment).status, 200);
  net::ServerResponse list = call(&RelayApi::handleRegistrations, "GET", "");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.body, R"([{"repo":"team/app","issue":0,"branch":"","url":"http://127.0.0.1:1/wakeup",)"
                       R"("registered_at":"2027-01-15T08:00:00Z","refreshed_at":"2027-01-15T08:00:00Z","outbox":1,)"
                       R"("oldest_at":"2027-01-15T08:00:01.5Z","last_result":""}])"
                       "\n");
}

TEST_F(ApiTest, LabelsTheLargestOutboxesAndSumsTheRest) {
  make({}, 2);
  deliverer->stop();
  for (int port = 1; port <= 4; ++port) {
    std::string body = R"({"repo":"team/app","url":"http://127.0.0.1:)" + std::to_string(port) + R"(/wakeup"})";
    ASSERT_EQ(call(&RelayApi::handleRegister, "POST", body).status, 200);
  }
  ASSERT_TRUE(store->remove({"team/app", 0, "", "http://127.0.0.1:4/wakeup"}).value);
  ASSERT_TRUE(store->remove({"team/app", 0, "", "http://127.0.0.1:3/wakeup"}).value);
  ASSERT_EQ(webhook("issue_comment", "d-1", kComment).status, 200);
  ASSERT_TRUE(store->add({"team/app", 0, "", "http://127.0.0.1:3/wakeup"}, kT0).ok());
  std::string second = kComment;
  second.replace(second.find("345"), 3, "346");
  nowMs = kT0 + 10000;
  ASSERT_EQ(webhook("issue_comment", "d-2", second).status, 200);
  std::string text = metrics->render();
  EXPECT_NE(text.find("kolta_relay_outbox_events{target=\"http://127.0.0.1:1/wakeup\"} 2"), std::string::npos) << text;
  EXPECT_NE(text.find("kolta_relay_outbox_events{target=\"http://127.0.0.1:2/wakeup\"} 2"), std::string::npos) << text;
  EXPECT_NE(text.find("kolta_relay_outbox_events{target=\"other\"} 1"), std::string::npos) << text;
  EXPECT_NE(text.find("kolta_relay_outbox_oldest_seconds{target=\"http://127.0.0.1:1/wakeup\"} 10"), std::string::npos)
      << text;
}

}  // namespace
}  // namespace kolta::relay
