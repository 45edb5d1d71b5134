#include "net/http_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "net/http_client.h"
#include "support/kolta_runner.h"

namespace kolta::net {
namespace {

// A server on a free loopback port, serving on its own thread until the test ends.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = newHttpServer();
    ASSERT_TRUE(made.ok()) << made.err.message();
    server_ = made.value;
    port_ = kolta::testing::freePort();
  }
  void TearDown() override {
    if (serving_.joinable()) {
      server_->stop(5000);
      serving_.join();
    }
  }
  void start() {
    Error err = server_->bind("127.0.0.1", port_);
    ASSERT_FALSE(err) << err.message();
    serving_ = std::thread([this] { serveErr_ = server_->serve(); });
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  std::shared_ptr<HttpServer> server_;
  int port_ = 0;
  std::thread serving_;
  Error serveErr_;
};

TEST_F(ServerTest, RoutesExactPathsForEveryMethod) {
  server_->handle("/wakeup", [](const ServerRequest& req, ServerResponse& res) {
    res.body = req.method + " " + req.path + " [" + req.body + "]";
    for (const auto& [name, value] : req.headers) {
      if (name == "X-Slot") res.body += " " + value;
    }
    res.headers = {{"X-Handled", "1"}};
  });
  server_->handle("/created", [](const ServerRequest&, ServerResponse& res) {
    res.status = 201;
    res.contentType = "application/json";
    res.body = "{}";
  });
  server_->handle("/empty", [](const ServerRequest&, ServerResponse& res) { res.status = 204; });
  start();
  HttpClient client(5000);

  auto post = client.post(url("/wakeup"), "{\"a\":1}", {{"X-Slot", "kolta-slot-2"}});
  ASSERT_TRUE(post.ok()) << post.err.message();
  EXPECT_EQ(post.value.status, 200);
  EXPECT_EQ(post.value.body, "POST /wakeup [{\"a\":1}] kolta-slot-2");
  EXPECT_EQ(post.value.header("X-Handled"), "1");
  EXPECT_EQ(post.value.header("Content-Type"), "text/plain; charset=utf-8");

  for (const char* method : {"GET", "PUT", "DELETE", "PATCH", "OPTIONS"}) {
    Request req;
    req.method = method;
    req.url = url("/wakeup");
    auto res = client.send(req);
    ASSERT_TRUE(res.ok()) << res.err.message();
    EXPECT_EQ(res.value.body, std::string(method) + " /wakeup []");
  }

  auto created = client.post(url("/created"), "", {});
  ASSERT_TRUE(created.ok());
  EXPECT_EQ(created.value.status, 201);
  EXPECT_EQ(created.value.header("Content-Type"), "application/json");

  auto empty = client.post(url("/empty"), "", {});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty.value.status, 204);
  EXPECT_EQ(empty.value.header("Content-Type"), "");

  for (const char* path : {"/", "/wakeup/", "/wakeupx", "/created/x", "/nothing", "/Wakeup"}) {
    auto res = client.get(url(path));
    ASSERT_TRUE(res.ok()) << res.err.message();
    EXPECT_EQ(res.value.status, 404) << path;
    EXPECT_EQ(res.value.body, "404 page not found\n") << path;
    EXPECT_EQ(res.value.header("Content-Type"), "text/plain; charset=utf-8") << path;
  }
}

// Twenty requests held inside one handler leave /healthz answering.
TEST_F(ServerTest, BlockedHandlerDoesNotStarveAnotherPath) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int inside = 0;
  server_->handle("/wakeup", [&](const ServerRequest&, ServerResponse& res) {
    std::unique_lock<std::mutex> lock(mu);
    ++inside;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  });
  server_->handle("/healthz", [](const ServerRequest&, ServerResponse& res) { res.body = "kolta-slot-1"; });
  start();

  constexpr int kBlocked = 20;
  std::vector<std::thread> clients;
  std::atomic<int> answered{0};
  for (int i = 0; i < kBlocked; ++i) {
    clients.emplace_back([&] {
      auto res = HttpClient(30000).post(url("/wakeup"), "{}", {});
      if (res.ok() && res.value.status == 200) ++answered;
    });
  }
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return inside == kBlocked; }));
  }
  auto health = HttpClient(5000).get(url("/healthz"));
  EXPECT_TRUE(health.ok()) << health.err.message();
  EXPECT_EQ(health.value.body, "kolta-slot-1");
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  for (auto& t : clients) t.join();
  EXPECT_EQ(answered.load(), kBlocked);
}

TEST_F(ServerTest, TakenPortFailsAtBind) {
  start();
  auto other = newHttpServer();
  ASSERT_TRUE(other.ok());
  Error err = other.value->bind("127.0.0.1", port_);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "listen tcp 127.0.0.1:" + std::to_string(port_) + ": bind: address already in use");
}

// stop lets a request in flight finish and closes the port.
TEST_F(ServerTest, StopFinishesRequestsInFlight) {
  std::atomic<bool> entered{false};
  server_->handle("/slow", [&](const ServerRequest&, ServerResponse& res) {
    entered = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    res.body = "done";
  });
  server_->handle("/fast", [](const ServerRequest&, ServerResponse& res) { res.body = "fast"; });
  start();
  HttpClient client(5000);
  ASSERT_TRUE(client.get(url("/fast")).ok());

  Result<Response> slow = Error();
  std::thread inflight([&] { slow = client.get(url("/slow")); });
  while (!entered) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  server_->stop(5000);
  serving_.join();
  inflight.join();
  EXPECT_FALSE(serveErr_) << serveErr_.message();
  ASSERT_TRUE(slow.ok()) << slow.err.message();
  EXPECT_EQ(slow.value.body, "done");

  auto after = HttpClient(2000).get(url("/fast"));
  ASSERT_FALSE(after.ok());
  EXPECT_NE(after.err.message().find("connection refused"), std::string::npos) << after.err.message();
}

}  // namespace
}  // namespace kolta::net
