#include "net/http_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "net/http_client.h"
#include "support/kolta_runner.h"

namespace kolta::net {
namespace {

// Sends raw bytes to 127.0.0.1:port and returns all the server wrote until it closed the
// connection (or 5 s passed). Between parts it waits until the server answered something.
std::string exchange(int port, const std::vector<std::string>& parts) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return "connect failed";
  }
  std::string got;
  auto readSome = [&](int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return false;
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    got.append(buf, static_cast<size_t>(n));
    return true;
  };
  for (size_t i = 0; i < parts.size(); ++i) {
    send(fd, parts[i].data(), parts[i].size(), MSG_NOSIGNAL);
    if (i + 1 < parts.size()) readSome(5000);
  }
  while (readSome(5000)) {
  }
  close(fd);
  return got;
}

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

// What the server reads off the wire and what it answers, byte for byte where it matters.
TEST_F(ServerTest, SpeaksHttp11OnTheWire) {
  server_->handle("/echo", [](const ServerRequest& req, ServerResponse& res) {
    res.body = req.method + " " + req.path + " [" + req.body + "]";
  });
  server_->handle("/empty", [](const ServerRequest&, ServerResponse& res) { res.contentType.clear(); });
  start();
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n";
  struct Case {
    const char* name;
    std::vector<std::string> parts;
    std::string want;
  } cases[] = {
      {"two pipelined requests on one connection, the second closing it",
       {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
        "GET /echo?q=1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"},
       ok + "Content-Length: 16\r\n\r\nPOST /echo [abc]" + ok +
           "Content-Length: 12\r\nConnection: close\r\n\r\nGET /echo []"},
      {"chunked body with an extension and a trailer",
       {"POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
        "3;x=y\r\nabc\r\n2\r\nde\r\n0\r\nX-Trailer: 1\r\n\r\n"},
       ok + "Content-Length: 18\r\nConnection: close\r\n\r\nPOST /echo [abcde]"},
      {"Expect: 100-continue is answered before the body is sent",
       {"POST /echo HTTP/1.1\r\nContent-Length: 2\r\nExpect: 100-continue\r\nConnection: close\r\n\r\n", "hi"},
       "HTTP/1.1 100 Continue\r\n\r\n" + ok + "Content-Length: 15\r\nConnection: close\r\n\r\nPOST /echo [hi]"},
      {"HTTP/1.0 without keep-alive closes after the answer",
       {"GET /%65cho HTTP/1.0\r\n\r\n"}, ok + "Content-Length: 12\r\nConnection: close\r\n\r\nGET /echo []"},
      {"HEAD answers the length without the body",
       {"HEAD /echo HTTP/1.1\r\nConnection: close\r\n\r\n"},
       ok + "Content-Length: 13\r\nConnection: close\r\n\r\n"},
      {"an empty answer has no content type",
       {"GET /empty HTTP/1.1\r\nConnection: close\r\n\r\n"},
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      {"both Content-Length and Transfer-Encoding",
       {"POST /echo HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
       "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 15\r\n"
       "Connection: close\r\n\r\n400 Bad Request"},
      {"a malformed request line", {"GET /echo\r\n\r\n"}, "HTTP/1.1 400 Bad Request"},
      {"a header line without a colon", {"GET /echo HTTP/1.1\r\nBroken\r\n\r\n"}, "HTTP/1.1 400 Bad Request"},
      {"a folded header line", {"GET /echo HTTP/1.1\r\nA: b\r\n c\r\n\r\n"}, "HTTP/1.1 400 Bad Request"},
      {"a bad escape in the path", {"GET /ec%zzho HTTP/1.1\r\n\r\n"}, "HTTP/1.1 400 Bad Request"},
      {"differing Content-Lengths",
       {"POST /echo HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab"}, "HTTP/1.1 400 Bad Request"},
      {"a body over 64 MiB is refused before it is read",
       {"POST /echo HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\n"}, "HTTP/1.1 413 Request Entity Too Large"},
      {"an unknown transfer coding",
       {"POST /echo HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n"}, "HTTP/1.1 501 Not Implemented"},
      {"HTTP/2 on this port", {"GET /echo HTTP/2.0\r\n\r\n"}, "HTTP/1.1 505 HTTP Version Not Supported"},
  };
  for (const auto& c : cases) {
    std::string got = exchange(port_, c.parts);
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.name << "\n" << got;
    if (c.want.find("Connection: close\r\n\r\n") != std::string::npos) {
      EXPECT_EQ(got, c.want) << c.name;
    }
  }
  // A head that never ends is cut off at 1 MiB.
  std::string huge = "GET /echo HTTP/1.1\r\nX-Long: " + std::string(1u << 21, 'a');
  EXPECT_EQ(exchange(port_, {huge}).substr(0, 45), "HTTP/1.1 431 Request Header Fields Too Large\r");
}

// A stop closes connections waiting between requests at once instead of holding on to them.
TEST_F(ServerTest, StopClosesIdleKeepAliveConnections) {
  server_->handle("/echo", [](const ServerRequest& req, ServerResponse& res) { res.body = req.remoteAddr; });
  start();
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::string req = "GET /echo HTTP/1.1\r\nHost: x\r\n\r\n";
  send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  char buf[4096];
  ssize_t n = recv(fd, buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  EXPECT_NE(std::string(buf, static_cast<size_t>(n)).find("\r\n\r\n127.0.0.1:"), std::string::npos);

  auto began = std::chrono::steady_clock::now();
  server_->stop(10000);
  serving_.join();
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(2));
  EXPECT_EQ(recv(fd, buf, sizeof buf, 0), 0);  // closed by the server
  close(fd);
}

}  // namespace
}  // namespace kolta::net
