#include "relay/delivery.h"

#include <gtest/gtest.h>

#include <atomic>

#include "support/fake_server.h"
#include "support/kolta_runner.h"

namespace kolta::relay {
namespace {

using std::chrono::milliseconds;

int64_t wallMs() {
  return std::chrono::duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

TEST(DeliveryRulesTest, WhatEachAnswerMeans) {
  const std::pair<int, Verdict> cases[] = {
      {200, Verdict::kDelivered}, {204, Verdict::kDelivered}, {500, Verdict::kRetry}, {503, Verdict::kRetry},
      {401, Verdict::kRetry},     {403, Verdict::kRetry},     {408, Verdict::kRetry}, {429, Verdict::kRetry},
      {400, Verdict::kDrop},      {404, Verdict::kDrop},      {410, Verdict::kDrop},  {302, Verdict::kDrop},
  };
  for (const auto& [status, verdict] : cases) EXPECT_EQ(verdictFor(status), verdict) << status;
}

TEST(DeliveryRulesTest, BacksOffFromOneSecondDoublingToTheCeiling) {
  const milliseconds ceiling = std::chrono::minutes(5);
  const std::pair<int, long> cases[] = {{1, 1000}, {2, 2000}, {3, 4000}, {9, 256000}, {10, 300000}, {40, 300000}};
  for (const auto& [failures, ms] : cases) EXPECT_EQ(backoff(failures, ceiling, std::nullopt).count(), ms) << failures;
  EXPECT_EQ(backoff(1, milliseconds(50), std::nullopt).count(), 50);
  EXPECT_EQ(backoff(1, ceiling, 30).count(), 30000);  // Retry-After wins
  EXPECT_EQ(backoff(1, ceiling, 86400).count(), 3600000);
  EXPECT_EQ(retryAfterSeconds("7"), 7);
  EXPECT_EQ(retryAfterSeconds(" 7 "), 7);
  EXPECT_EQ(retryAfterSeconds("Wed, 21 Oct 2026 07:28:00 GMT"), std::nullopt);
  EXPECT_EQ(retryAfterSeconds(""), std::nullopt);
}

class DeliveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = Store::open(dir.file("relay.db"));
    ASSERT_TRUE(s.ok()) << s.err.message();
    store = std::move(s.value);
    metrics = std::make_shared<Metrics>();
    metrics->histogram("kolta_relay_delivery_seconds", "");
    DeliveryOptions o;
    o.key = "relay-service-key-0123456789";
    o.maxBackoff = milliseconds(50);
    o.timeoutMs = 3000;
    o.metrics = metrics;
    o.now = wallMs;
    o.log = [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(logMu);
      logged.push_back(line);
    };
    deliverer = std::make_unique<Deliverer>(store, o);
  }
  void TearDown() override { deliverer->stop(); }

  void queue(const std::string& url, int64_t issue, int count) {
    ASSERT_TRUE(store->add({"o/r", 0, "", url}, wallMs()).ok());
    for (int i = 0; i < count; ++i) {
      RelayEvent e{.event = "issue_comment",
                   .repo = "o/r",
                   .issue = issue,
                   .comment = "c" + std::to_string(i),
                   .delivery = url + "#" + std::to_string(i)};
      auto r = store->accept(e, "", wallMs());
      ASSERT_TRUE(r.ok());
    }
    deliverer->wake(url);
  }
  static std::vector<std::string> delivered(const testing::FakeServer& s, int okFrom) {
    std::vector<std::string> out;
    auto reqs = s.requestsTo("POST", "/wakeup");
    for (size_t i = static_cast<size_t>(okFrom); i < reqs.size(); ++i) out.push_back(reqs[i].body);
    return out;
  }
  bool outboxEmpty() {
    auto b = store->backlog();
    return b.ok() && b.value.empty();
  }

  testing::TempDir dir;
  std::shared_ptr<Store> store;
  std::shared_ptr<Metrics> metrics;
  std::unique_ptr<Deliverer> deliverer;
  std::mutex logMu;
  std::vector<std::string> logged;
};

TEST_F(DeliveryTest, ATargetThatIsDownThenUpGetsEveryEventOnceInOrder) {
  testing::FakeServer target;
  std::atomic<int> calls{0};
  target.on("POST", "/wakeup", [&](const testing::RecordedRequest&) {
    testing::FakeResponse r;
    r.status = ++calls <= 4 ? 503 : 200;
    return r;
  });
  const std::string url = target.baseUrl() + "/wakeup";
  queue(url, 7, 5);
  ASSERT_TRUE(target.waitForRequests(9, std::chrono::seconds(20)));
  for (int i = 0; i < 200 && !outboxEmpty(); ++i) std::this_thread::sleep_for(milliseconds(10));
  ASSERT_TRUE(outboxEmpty());
  std::vector<std::string> got = delivered(target, 4);
  ASSERT_EQ(got.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_NE(got[i].find("\"comment\":\"c" + std::to_string(i) + "\""), std::string::npos);
  for (const auto& req : target.requests()) {
    EXPECT_EQ(req.header("Authorization"), "Bearer relay-service-key-0123456789");
    EXPECT_EQ(req.header("Content-Type"), "application/json");
  }
  EXPECT_EQ(metrics->value("kolta_relay_deliveries_total", {{"result", "retried"}}), 4);
  EXPECT_EQ(metrics->value("kolta_relay_deliveries_total", {{"result", "delivered"}}), 5);
  EXPECT_EQ(deliverer->lastResult(url), "200");
}

TEST_F(DeliveryTest, AnEventATargetRefusesForGoodIsDroppedAndTheNextGoes) {
  testing::FakeServer target;
  std::atomic<int> calls{0};
  target.on("POST", "/wakeup", [&](const testing::RecordedRequest&) {
    testing::FakeResponse r;
    r.status = ++calls == 1 ? 400 : 200;
    return r;
  });
  queue(target.baseUrl() + "/wakeup", 7, 2);
  ASSERT_TRUE(target.waitForRequests(2, std::chrono::seconds(10)));
  for (int i = 0; i < 200 && !outboxEmpty(); ++i) std::this_thread::sleep_for(milliseconds(10));
  EXPECT_TRUE(outboxEmpty());
  EXPECT_EQ(target.requests().size(), 2u);
  EXPECT_EQ(metrics->value("kolta_relay_deliveries_total", {{"result", "dropped"}}), 1);
}

TEST_F(DeliveryTest, OneTargetThatHangsNeverHoldsUpAnother) {
  testing::FakeServer slow;
  slow.on("POST", "/wakeup", [](const testing::RecordedRequest&) {
    testing::FakeResponse r;
    r.delayMs = 2500;
    return r;
  });
  testing::FakeServer quick;
  quick.on("POST", "/wakeup", 200, "");
  queue(slow.baseUrl() + "/wakeup", 7, 1);
  ASSERT_TRUE(slow.waitForRequests(1, std::chrono::seconds(5)));
  queue(quick.baseUrl() + "/wakeup", 8, 3);
  // All three reach the quick target while the slow one still holds its first.
  ASSERT_TRUE(quick.waitForRequests(3, std::chrono::milliseconds(2000)));
}

TEST_F(DeliveryTest, ATargetRegisteredAgainGetsWhatWaitedForIt) {
  testing::FakeServer target;
  target.on("POST", "/wakeup", 200, "");
  const std::string url = target.baseUrl() + "/wakeup";
  queue(url, 7, 1);
  ASSERT_TRUE(target.waitForRequests(1, std::chrono::seconds(5)));
  ASSERT_TRUE(store->remove({"o/r", 0, "", url}).value);
  RelayEvent e{.event = "issue_comment", .repo = "o/r", .issue = 7, .comment = "late", .delivery = "late"};
  ASSERT_TRUE(store->accept(e, "", wallMs()).ok());
  deliverer->wake(url);
  // Registered again, the target gets what waited for it.
  ASSERT_TRUE(store->add({"o/r", 7, "", url}, wallMs()).ok());
  deliverer->wake(url);
  ASSERT_TRUE(target.waitForRequests(2, std::chrono::seconds(5)));
  EXPECT_NE(target.requests()[1].body.find("\"late\""), std::string::npos);
}

}  // namespace
}  // namespace kolta::relay
