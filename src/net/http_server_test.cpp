#include "net/http_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "net/http_client.h"
#include "support/kolta_runner.h"

namespace kolta::net {
namespace {

// A client socket on 127.0.0.1:port; -1 when the connection failed.
int dial(int port) { return kolta::testing::dialFrom("127.0.0.1", port); }

// Appends what arrives within timeoutMs to got; false once the peer closed (or reset) the
// connection or nothing came.
bool readSome(int fd, std::string& got, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, timeoutMs) <= 0) return false;
  char buf[4096];
  ssize_t n = recv(fd, buf, sizeof buf, 0);
  if (n <= 0) return false;
  got.append(buf, static_cast<size_t>(n));
  return true;
}

// Sends raw bytes and returns all the server wrote until it closed the connection (or 5 s
// passed without a byte). Between parts it waits until the server answered something.
std::string exchange(int port, const std::vector<std::string>& parts) {
  int fd = dial(port);
  if (fd < 0) return "connect failed";
  std::string got;
  for (size_t i = 0; i < parts.size(); ++i) {
    send(fd, parts[i].data(), parts[i].size(), MSG_NOSIGNAL);
    if (i + 1 < parts.size()) readSome(fd, got, 5000);
  }
  while (readSome(fd, got, 5000)) {
  }
  close(fd);
  return got;
}

// The value of a header field in a raw answer ("" when absent).
std::string fieldOf(const std::string& answer, const std::string& name) {
  size_t at = answer.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  at += name.size() + 4;
  return answer.substr(at, answer.find("\r\n", at) - at);
}

// A server on a free loopback port, serving on its own thread until the test ends.
class ServerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (serving.joinable()) {
      server->stop(5000);
      serving.join();
    }
  }
  void make(const ServerOptions& options = {}) {
    auto made = newHttpServer(options);
    ASSERT_TRUE(made.ok()) << made.err.message();
    server = made.value;
    port = kolta::testing::freePort();
  }
  void start() {
    if (!server) make();
    Error err = server->bind("127.0.0.1", port);
    ASSERT_FALSE(err) << err.message();
    serving = std::thread([this] { serveErr = server->serve(); });
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }

  std::shared_ptr<HttpServer> server;
  int port = 0;
  std::thread serving;
  Error serveErr;
};

TEST_F(ServerTest, RoutesExactPathsForEveryMethod) {
  make();
  server->handle("/wakeup", [](const ServerRequest& req, ServerResponse& res) {
    res.body = req.method + " " + req.path + " [" + req.body + "] " + req.query;
    for (const auto& [name, value] : req.headers) {
      if (name == "X-Slot") res.body += " " + value;
    }
    res.headers = {{"X-Handled", "1"}};
  });
  server->handle("/created", [](const ServerRequest&, ServerResponse& res) {
    res.status = 201;
    res.contentType = "application/json";
    res.body = "{}";
  });
  server->handle("/empty", [](const ServerRequest&, ServerResponse& res) { res.status = 204; });
  start();
  HttpClient client(5000);

  auto post = client.post(url("/wakeup?key=a%2Bb&x"), "{\"a\":1}", {{"X-Slot", "kolta-slot-2"}});
  ASSERT_TRUE(post.ok()) << post.err.message();
  EXPECT_EQ(post.value.status, 200);
  EXPECT_EQ(post.value.body, "POST /wakeup [{\"a\":1}] key=a%2Bb&x kolta-slot-2");
  EXPECT_EQ(post.value.header("X-Handled"), "1");
  EXPECT_EQ(post.value.header("Content-Type"), "text/plain; charset=utf-8");

  for (const char* method : {"GET", "PUT", "DELETE", "PATCH", "OPTIONS"}) {
    Request req;
    req.method = method;
    req.url = url("/wakeup");
    auto res = client.send(req);
    ASSERT_TRUE(res.ok()) << res.err.message();
    EXPECT_EQ(res.value.body, std::string(method) + " /wakeup [] ");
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

// With every worker held inside a handler and more requests queued behind them, a route
// marked inline still answers, and every held request is answered once released.
// Routes, the head check and the observer are read without a lock while serving: setting
// one once serving began is a mistake of the caller's, refused.
TEST_F(ServerTest, SettingUpAfterServingBeganIsRefused) {
  make();
  server->handle("/up", [](const ServerRequest&, ServerResponse& res) { res.body = "up"; });
  start();
  HttpClient client(5000);
  auto up = client.get(url("/up"));
  ASSERT_TRUE(up.ok()) << up.err.message();
  EXPECT_EQ(up.value.body, "up");
  EXPECT_THROW(server->handle("/late", [](const ServerRequest&, ServerResponse&) {}), std::logic_error);
  EXPECT_THROW(server->checkHeads([](const ServerRequest&) { return std::optional<ServerResponse>(); }),
               std::logic_error);
  EXPECT_THROW(server->observeAnswers([](const std::string&) { return AnswerCount(); }), std::logic_error);
  auto late = client.get(url("/late"));
  ASSERT_TRUE(late.ok()) << late.err.message();
  EXPECT_EQ(late.value.status, 404);
}

TEST_F(ServerTest, BlockedWorkersDoNotStarveAnInlineRoute) {
  ServerOptions options;
  options.workers = 4;
  make(options);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int inside = 0;
  server->handle("/wakeup", [&](const ServerRequest&, ServerResponse& res) {
    std::unique_lock<std::mutex> lock(mu);
    ++inside;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  });
  server->handle(
      "/healthz", [](const ServerRequest&, ServerResponse& res) { res.body = "kolta-slot-1"; },
      RouteOptions{.inlineHandler = true});
  start();

  constexpr int kBlocked = 6;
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
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return inside == 4; }));
  }
  auto health = HttpClient(5000).get(url("/healthz"));
  ASSERT_TRUE(health.ok()) << health.err.message();
  EXPECT_EQ(health.value.body, "kolta-slot-1");
  {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(inside, 4);  // the pool never grew past its bound
    release = true;
  }
  cv.notify_all();
  for (auto& t : clients) t.join();
  EXPECT_EQ(answered.load(), kBlocked);
  std::lock_guard<std::mutex> lock(mu);  // the handlers are done with cv before it goes
  EXPECT_EQ(inside, kBlocked);
}

// Beyond the workers and the queue, a request is answered 503 at once.
TEST_F(ServerTest, FullPoolAnswers503) {
  ServerOptions options;
  options.workers = 1;
  options.queuedRequests = 0;
  make(options);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  bool entered = false;
  server->handle("/slow", [&](const ServerRequest&, ServerResponse& res) {
    std::unique_lock<std::mutex> lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    res.body = "slow";
  });
  start();
  Result<Response> held = Error();
  std::thread running([&] { held = HttpClient(30000).get(url("/slow")); });
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return entered; }));
  }
  std::string refused = exchange(port, {"GET /slow HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"});
  EXPECT_EQ(refused.substr(0, 34), "HTTP/1.1 503 Service Unavailable\r\n") << refused;
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  running.join();
  ASSERT_TRUE(held.ok()) << held.err.message();
  EXPECT_EQ(held.value.body, "slow");
  std::lock_guard<std::mutex> lock(mu);  // the handler is done with cv before it goes
}

TEST_F(ServerTest, TakenPortFailsAtBind) {
  start();
  auto other = newHttpServer();
  ASSERT_TRUE(other.ok());
  Error err = other.value->bind("127.0.0.1", port);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: address already in use");
  Error twice = server->bind("127.0.0.1", port);
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice.message(), "listen tcp 127.0.0.1:" + std::to_string(port) + ": the server is already bound");
}

// The IPv6 wildcard takes IPv4 peers too, which handlers see as plain IPv4 addresses.
TEST_F(ServerTest, DualStackWildcardTakesBothFamilies) {
  make();
  server->handle("/peer", [](const ServerRequest& req, ServerResponse& res) { res.body = req.remoteAddr; });
  if (server->bind("::", port)) GTEST_SKIP() << "no IPv6 on this machine";
  serving = std::thread([this] { serveErr = server->serve(); });
  auto v4 = HttpClient(5000).get(url("/peer"));
  ASSERT_TRUE(v4.ok()) << v4.err.message();
  EXPECT_EQ(v4.value.body.rfind("127.0.0.1:", 0), 0u) << v4.value.body;
  auto v6 = HttpClient(5000).get("http://[::1]:" + std::to_string(port) + "/peer");
  ASSERT_TRUE(v6.ok()) << v6.err.message();
  EXPECT_EQ(v6.value.body.rfind("[::1]:", 0), 0u) << v6.value.body;
}

// stop lets a request in flight finish and closes the port.
TEST_F(ServerTest, StopFinishesRequestsInFlight) {
  make();
  std::atomic<bool> entered{false};
  server->handle("/slow", [&](const ServerRequest&, ServerResponse& res) {
    entered = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    res.body = "done";
  });
  server->handle("/fast", [](const ServerRequest&, ServerResponse& res) { res.body = "fast"; });
  start();
  HttpClient client(5000);
  ASSERT_TRUE(client.get(url("/fast")).ok());

  Result<Response> slow = Error();
  std::thread inflight([&] { slow = client.get(url("/slow")); });
  while (!entered) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  server->stop(5000);
  serving.join();
  inflight.join();
  EXPECT_FALSE(serveErr) << serveErr.message();
  ASSERT_TRUE(slow.ok()) << slow.err.message();
  EXPECT_EQ(slow.value.body, "done");

  auto after = HttpClient(2000).get(url("/fast"));
  ASSERT_FALSE(after.ok());
  EXPECT_NE(after.err.message().find("connection refused"), std::string::npos) << after.err.message();
}

// What the server reads off the wire and what it answers.
TEST_F(ServerTest, SpeaksHttp11OnTheWire) {
  make();
  server->handle("/echo", [](const ServerRequest& req, ServerResponse& res) {
    res.body = req.method + " " + req.path + " [" + req.body + "]";
  });
  server->handle("/empty", [](const ServerRequest&, ServerResponse& res) { res.contentType.clear(); });
  start();
  struct Case {
    const char* name;
    std::vector<std::string> parts;
    std::vector<std::string> want;  // in this order in the answer
  } cases[] = {
      {"two pipelined requests on one connection, the second closing it",
       {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
        "GET /echo?q=1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"},
       {"HTTP/1.1 200 OK\r\n", "\r\n\r\nPOST /echo [abc]HTTP/1.1 200 OK\r\n", "\r\n\r\nGET /echo []"}},
      {"a chunked body with an extension and a trailer",
       {"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
        "3;x=y\r\nabc\r\n2\r\nde\r\n0\r\nX-Trailer: 1\r\n\r\n"},
       {"HTTP/1.1 200 OK\r\n", "\r\n\r\nPOST /echo [abcde]"}},
      {"Expect: 100-continue is answered before the body is sent",
       {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nExpect: 100-continue\r\nConnection: close\r\n\r\n",
        "hi"},
       {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n", "\r\n\r\nPOST /echo [hi]"}},
      {"HTTP/1.0 without keep-alive closes after the answer, the path decoded",
       {"GET /%65cho HTTP/1.0\r\n\r\n"},
       {"HTTP/1.1 200 OK\r\n", "Connection: close\r\n", "\r\n\r\nGET /echo []"}},
      {"HEAD answers the length without the body",
       {"HEAD /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"},
       {"HTTP/1.1 200 OK\r\n", "Content-Length: 13\r\n"}},
      {"a malformed request line", {"GET /echo\r\n\r\n"}, {"HTTP/1.1 400 Bad Request\r\n"}},
      {"a header line without a colon",
       {"GET /echo HTTP/1.1\r\nHost: x\r\nBroken\r\n\r\n"},
       {"HTTP/1.1 400 Bad Request\r\n"}},
      {"both Content-Length and Transfer-Encoding",
       {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
       {"HTTP/1.1 400 Bad Request\r\n", "\r\n\r\n400 Bad Request"}},
      {"differing Content-Lengths",
       {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab"},
       {"HTTP/1.1 400 Bad Request\r\n"}},
      {"an unknown transfer coding",
       {"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n"},
       {"HTTP/1.1 501 Not Implemented\r\n"}},
      {"HTTP/2 on this port",
       {"GET /echo HTTP/2.0\r\nHost: x\r\n\r\n"},
       {"HTTP/1.1 505 HTTP Version Not Supported\r\n"}},
  };
  for (const auto& c : cases) {
    std::string got = exchange(port, c.parts);
    size_t at = 0;
    for (const std::string& piece : c.want) {
      size_t found = got.find(piece, at);
      ASSERT_NE(found, std::string::npos) << c.name << ": no " << piece << " in\n" << got;
      at = found + piece.size();
    }
    EXPECT_EQ(got.rfind("HTTP/1.", 0), 0u) << c.name;
  }
  // The HEAD answer carries no body, and an empty answer no content type.
  std::string head = exchange(port, {"HEAD /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"});
  EXPECT_EQ(head.substr(head.size() - 4), "\r\n\r\n") << head;
  std::string empty = exchange(port, {"GET /empty HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"});
  EXPECT_EQ(fieldOf(empty, "Content-Type"), "") << empty;
  EXPECT_EQ(fieldOf(empty, "Content-Length"), "0") << empty;
}

// Heads up to 64 KiB are read; longer ones are refused with 431, whether they are just over
// the limit or far beyond what the connection can hold.
TEST_F(ServerTest, OversizedHeadGets431) {
  make();
  server->handle("/echo", [](const ServerRequest& req, ServerResponse& res) { res.body = "ok"; });
  start();
  auto headOf = [](size_t size) {
    std::string start = "GET /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX-Long: ";
    return start + std::string(size - start.size() - 4, 'a') + "\r\n\r\n";
  };
  struct Case {
    size_t size;
    std::string want;
  } cases[] = {
      {60u << 10, "HTTP/1.1 200 OK\r\n"},
      {(64u << 10) + 100, "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {1u << 20, "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
  };
  for (const Case& c : cases) {
    std::string got = exchange(port, {headOf(c.size)});
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.size << "\n" << got.substr(0, 200);
  }
}

// A body longer than the route allows is refused from its announced length, before a byte
// of it is sent: the client waiting for 100 Continue gets 413 instead.
TEST_F(ServerTest, LongBodyGets413BeforeItIsRead) {
  make();
  std::atomic<int> calls{0};
  server->handle("/big", [&](const ServerRequest& req, ServerResponse& res) { ++calls; });
  server->handle(
      "/small", [&](const ServerRequest& req, ServerResponse& res) { ++calls; }, RouteOptions{.maxBody = 10});
  start();
  struct Case {
    std::string path;
    size_t length;
    std::string want;
  } cases[] = {
      {"/big", 1u << 20, "HTTP/1.1 100 Continue\r\n"},
      {"/big", (1u << 20) + 1, "HTTP/1.1 413 Content Too Large\r\n"},
      {"/nothing", (1u << 20) + 1, "HTTP/1.1 413 Content Too Large\r\n"},
      {"/small", 10, "HTTP/1.1 100 Continue\r\n"},
      {"/small", 11, "HTTP/1.1 413 Content Too Large\r\n"},
      {"/big", 99999999999, "HTTP/1.1 413 Content Too Large\r\n"},
  };
  for (const Case& c : cases) {
    int fd = dial(port);
    ASSERT_GE(fd, 0);
    std::string head = "POST " + c.path + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(c.length) +
                       "\r\nExpect: 100-continue\r\n\r\n";
    send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    std::string got;
    readSome(fd, got, 5000);
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.path << " " << c.length << "\n" << got;
    close(fd);
  }
  EXPECT_EQ(calls.load(), 0);
  // A chunked body that grows past the limit is cut off.
  std::string chunked = exchange(port, {"POST /small HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                                        "b\r\n0123456789a\r\n0\r\n\r\n"});
  EXPECT_EQ(chunked.find("200 OK"), std::string::npos) << chunked;
  EXPECT_EQ(calls.load(), 0);
}

// Bodies held at once share one budget: a request whose body would pass it is refused with
// 503 before it is read, and the budget comes back when a request is answered.
TEST_F(ServerTest, BodiesHeldAtOnceShareABudget) {
  ServerOptions options;
  options.bodyBudget = 100;
  make(options);
  server->handle("/echo", [](const ServerRequest& req, ServerResponse& res) { res.body = req.body; });
  start();
  int holding = dial(port);
  std::string head = "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 80\r\nExpect: 100-continue\r\n\r\n";
  send(holding, head.data(), head.size(), MSG_NOSIGNAL);
  std::string got;
  ASSERT_TRUE(readSome(holding, got, 5000));
  EXPECT_EQ(got, "HTTP/1.1 100 Continue\r\n\r\n");  // 80 bytes of the budget taken, none sent yet
  const std::string post30 =
      "POST /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 30\r\n\r\n" + std::string(30, 'b');
  EXPECT_EQ(exchange(port, {post30}).substr(0, 34), "HTTP/1.1 503 Service Unavailable\r\n");
  std::string body(80, 'a');
  send(holding, body.data(), body.size(), MSG_NOSIGNAL);
  got.clear();
  ASSERT_TRUE(readSome(holding, got, 5000));
  EXPECT_EQ(got.substr(0, 17), "HTTP/1.1 200 OK\r\n");
  close(holding);
  std::string after;
  for (int i = 0; i < 100 && after.rfind("HTTP/1.1 200", 0) != 0; ++i) after = exchange(port, {post30});
  EXPECT_EQ(after.substr(after.size() - 30), std::string(30, 'b'));
}

// A head check refuses a request before its body: the client waiting for "100 Continue"
// gets the refusal instead, and the connection is closed. Unknown paths pass the check too.
TEST_F(ServerTest, HeadCheckAnswersBeforeTheBody) {
  make();
  std::atomic<int> calls{0};
  server->handle("/echo", [&](const ServerRequest& req, ServerResponse& res) {
    ++calls;
    res.body = req.body;
  });
  std::vector<std::string> seen;  // method, path and query of each head checked
  std::mutex seenMu;
  server->checkHeads([&](const ServerRequest& head) -> std::optional<ServerResponse> {
    {
      std::lock_guard<std::mutex> lock(seenMu);
      seen.push_back(head.method + " " + head.path + " " + head.query + " [" + head.body + "]");
    }
    for (const auto& [name, value] : head.headers) {
      if (name == "X-Key" && value == "k") return std::nullopt;
    }
    ServerResponse res;
    res.status = 401;
    res.body = "unauthorized\n";
    return res;
  });
  start();
  struct Case {
    std::string head;
    std::string want;  // the whole answer up to the end of its head
    bool closed;
  } cases[] = {
      {"POST /echo?a=1 HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n",
       "HTTP/1.1 401 Unauthorized\r\n", true},
      {"GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 401 Unauthorized\r\n", true},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nX-Key: k\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n",
       "HTTP/1.1 100 Continue\r\n\r\n", false},
      {"GET /nothing HTTP/1.1\r\nHost: x\r\nX-Key: k\r\n\r\n", "HTTP/1.1 404 Not Found\r\n", false},
  };
  for (const Case& c : cases) {
    int fd = dial(port);
    ASSERT_GE(fd, 0);
    send(fd, c.head.data(), c.head.size(), MSG_NOSIGNAL);
    std::string got;
    readSome(fd, got, 5000);
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.head << "\n" << got;
    // "100 Continue" only where it is the answer wanted, never before a refusal.
    EXPECT_EQ(got.find("100 Continue") != std::string::npos, c.want.find("100 Continue") != std::string::npos) << got;
    if (c.closed) {
      while (readSome(fd, got, 5000)) {
      }
      EXPECT_EQ(got.find("Connection: close\r\n") != std::string::npos, true) << got;
      EXPECT_EQ(got.substr(got.size() - 13), "unauthorized\n") << got;
    }
    close(fd);
  }
  EXPECT_EQ(calls.load(), 0);
  std::lock_guard<std::mutex> lock(seenMu);
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0], "POST /echo a=1 []");
  EXPECT_EQ(seen[1], "GET /nothing  []");
}

// One address holds at most an eighth of the body budget: its ninth 1 MiB body waits for
// none of the others and is refused, while another address still gets "100 Continue". Heads
// refused by the check hold nothing, however large the bodies they announce.
TEST_F(ServerTest, BodiesFromOneAddressHoldAtMostTheirShare) {
  make();
  server->handle("/echo",
                 [](const ServerRequest& req, ServerResponse& res) { res.body = std::to_string(req.body.size()); });
  server->checkHeads([](const ServerRequest& head) -> std::optional<ServerResponse> {
    for (const auto& [name, value] : head.headers) {
      if (name == "X-Key") return std::nullopt;
    }
    ServerResponse res;
    res.status = 401;
    return res;
  });
  start();
  auto head = [](bool keyed) {
    return std::string("POST /echo HTTP/1.1\r\nHost: x\r\n") + (keyed ? "X-Key: k\r\n" : "") +
           "Content-Length: 1048576\r\nExpect: 100-continue\r\n\r\n";
  };
  auto ask = [&](const char* from, bool keyed) {
    int fd = kolta::testing::dialFrom(from, port);
    std::string h = head(keyed);
    send(fd, h.data(), h.size(), MSG_NOSIGNAL);
    std::string got;
    readSome(fd, got, 5000);
    return std::make_pair(fd, got);
  };
  std::vector<int> held;
  // 64 connections without the key, from two addresses, announcing 1 MiB each.
  for (int i = 0; i < 64; ++i) {
    auto [fd, got] = ask(i % 2 == 0 ? "127.0.0.2" : "127.0.0.3", false);
    EXPECT_EQ(got.substr(0, 25), "HTTP/1.1 401 Unauthorized") << i;
    held.push_back(fd);
  }
  for (int i = 0; i < 8; ++i) {
    auto [fd, got] = ask("127.0.0.4", true);
    EXPECT_EQ(got, "HTTP/1.1 100 Continue\r\n\r\n") << i;
    held.push_back(fd);
  }
  auto [ninth, refused] = ask("127.0.0.4", true);
  EXPECT_EQ(refused.substr(0, 32), "HTTP/1.1 503 Service Unavailable") << refused;
  held.push_back(ninth);
  auto [other, welcome] = ask("127.0.0.5", true);
  EXPECT_EQ(welcome, "HTTP/1.1 100 Continue\r\n\r\n");
  std::string body(1u << 20, 'a');
  send(other, body.data(), body.size(), MSG_NOSIGNAL);
  std::string answer;
  while (answer.find("\r\n\r\n1048576") == std::string::npos && readSome(other, answer, 5000)) {
  }
  EXPECT_EQ(answer.substr(0, 15), "HTTP/1.1 200 OK") << answer.substr(0, 200);
  EXPECT_NE(answer.find("\r\n\r\n1048576"), std::string::npos) << answer.substr(0, 200);
  close(other);
  for (int fd : held) close(fd);
}

// Heads framed in more than one way, or too long to read, are answered with exactly one
// status line, at once, and their connection closed.
TEST_F(ServerTest, MalformedHeadsGetOneAnswer) {
  make();
  std::atomic<int> calls{0};
  server->handle("/echo", [&](const ServerRequest& req, ServerResponse& res) {
    ++calls;
    res.body = "ok " + req.body;
  });
  start();
  std::string params;
  for (int i = 0; i < 2000; ++i) params += "a=1&";
  std::string manyFields;
  for (int i = 0; i < 200; ++i) manyFields += "X-H" + std::to_string(i) + ": " + std::string(500, 'v') + "\r\n";
  const std::string post = "POST /echo HTTP/1.1\r\nHost: x\r\n";
  struct Case {
    std::string name;
    std::string request;
    int status;
  } cases[] = {
      {"negative length", post + "Content-Length: -1\r\n\r\n", 400},
      {"listed length", post + "Content-Length: 1, 1\r\n\r\na", 400},
      {"two lengths", post + "Content-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
      {"length and chunked", post + "Content-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n\r\n", 400},
      {"space before a colon", post + "Transfer-Encoding : chunked\r\n\r\n1\r\na\r\n0\r\n\r\n", 400},
      {"NUL in a field name", std::string("GET /echo HTTP/1.1\r\nHost: x\r\nX\0y: z\r\n\r\n", 38), 400},
      {"NUL in the target", std::string("GET /ec\0ho HTTP/1.1\r\nHost: x\r\n\r\n", 32), 400},
      {"NUL in a field value", std::string("GET /echo HTTP/1.1\r\nX-Key: Bearer k\0junk\r\nHost: x\r\n\r\n", 53), 400},
      {"NUL in the last field value", std::string("GET /echo HTTP/1.1\r\nHost: x\0y\r\n\r\n", 33), 400},
      {"NUL in the version", std::string("GET /echo HTTP/1.1\0x\r\nHost: x\r\n\r\n", 33), 400},
      {"no version", "GET /echo\r\nHost: x\r\n\r\n", 400},
      {"long target", "GET /echo?" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", 414},
      {"very long target", "GET /echo?" + std::string(90000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", 414},
      {"2,000 parameters", "GET /echo?" + params + " HTTP/1.1\r\nHost: x\r\n\r\n", 414},
      {"2,000 parameters and a long head", "GET /echo?" + params + " HTTP/1.1\r\nHost: x\r\n" + manyFields + "\r\n",
       414},
      {"long head", "GET /echo HTTP/1.1\r\nHost: x\r\n" + manyFields + "\r\n", 431},
  };
  for (const Case& c : cases) {
    auto began = std::chrono::steady_clock::now();
    std::string got = exchange(port, {c.request});
    auto took = std::chrono::steady_clock::now() - began;
    std::string want = "HTTP/1.1 " + std::to_string(c.status) + " ";
    EXPECT_EQ(got.substr(0, want.size()), want) << c.name << "\n" << got.substr(0, 300);
    size_t lines = 0;
    for (size_t at = got.find("HTTP/1."); at != std::string::npos; at = got.find("HTTP/1.", at + 1)) ++lines;
    EXPECT_EQ(lines, 1u) << c.name << "\n" << got.substr(0, 300);
    // exchange waits 5 s for a connection left open; the deadlines are longer still.
    EXPECT_LT(took, std::chrono::seconds(4)) << c.name;
  }
  EXPECT_EQ(calls.load(), 0);
}

// The server answers the library's refusal of a malformed Content-Length itself: only that
// connection is answered, not another one of the same polling thread whose head is still
// coming.
TEST_F(ServerTest, MalformedLengthAnswersOnlyItsOwnConnection) {
  ServerOptions options;
  options.pollingThreads = 1;
  make(options);
  server->handle("/echo", [](const ServerRequest&, ServerResponse& res) { res.body = "ok"; });
  start();
  int waiting = dial(port);
  ASSERT_GE(waiting, 0);
  const std::string part = "GET /echo HTTP/1.1\r\nHost: x\r\n";
  send(waiting, part.data(), part.size(), MSG_NOSIGNAL);
  std::string early;
  EXPECT_FALSE(readSome(waiting, early, 200)) << early;
  std::string refused = exchange(port, {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n"});
  EXPECT_EQ(refused.substr(0, 25), "HTTP/1.1 400 Bad Request\r") << refused;
  const std::string rest = "Connection: close\r\n\r\n";
  send(waiting, rest.data(), rest.size(), MSG_NOSIGNAL);
  std::string got;
  while (readSome(waiting, got, 5000)) {
  }
  close(waiting);
  EXPECT_EQ(got.substr(0, 17), "HTTP/1.1 200 OK\r\n") << got;
}

// One address holds at most 32 connections; the next is closed without an answer, and a
// place that frees up can be taken again.
TEST_F(ServerTest, RefusesConnectionsBeyondThePerAddressCap) {
  make();
  server->handle("/echo", [](const ServerRequest& req, ServerResponse& res) { res.body = "ok"; });
  start();
  const std::string req = "GET /echo HTTP/1.1\r\nHost: x\r\n\r\n";
  std::vector<int> held;
  for (int i = 0; i < 32; ++i) {
    int fd = dial(port);
    ASSERT_GE(fd, 0);
    send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string got;
    ASSERT_TRUE(readSome(fd, got, 5000)) << "connection " << i;
    EXPECT_EQ(got.substr(0, 15), "HTTP/1.1 200 OK") << i;
    held.push_back(fd);
  }
  std::string beyond = exchange(port, {req});
  EXPECT_EQ(beyond, "");
  close(held.back());
  held.pop_back();
  std::string again;
  for (int i = 0; i < 100 && again.empty(); ++i) {
    again = exchange(port, {"GET /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"});
    if (again.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(again.substr(0, 15), "HTTP/1.1 200 OK");
  for (int fd : held) close(fd);
}

// A head or body that arrives a byte at a time, never idle for long, is cut off at its
// deadline with 408; a connection that is quiet after an answer is closed without one.
TEST_F(ServerTest, DrippedRequestGets408AtTheDeadline) {
  ServerOptions options;
  options.headDeadline = std::chrono::milliseconds(600);
  options.bodyDeadline = std::chrono::milliseconds(600);
  make(options);
  std::atomic<int> calls{0};
  server->handle("/echo", [&](const ServerRequest& req, ServerResponse& res) { ++calls; });
  start();
  const std::string answer408 = "HTTP/1.1 408 Request Timeout\r\n";
  struct Case {
    const char* name;
    std::string sentAtOnce;
    std::string dripped;
  } cases[] = {
      {"a dripped request line", "", "GET /echo HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"dripped header fields", "GET /echo HTTP/1.1\r\n", "Host: x\r\nX-Slow: aaaaaaaaaaaaaaaaaaaaaaaaaaaa\r\n\r\n"},
      {"a dripped body", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 40\r\n\r\n", std::string(40, 'b')},
  };
  for (const Case& c : cases) {
    int fd = dial(port);
    ASSERT_GE(fd, 0);
    send(fd, c.sentAtOnce.data(), c.sentAtOnce.size(), MSG_NOSIGNAL);
    std::string got;
    // One byte each 100 ms: never idle long enough for an idle time-out, and the whole
    // takes longer than the deadline. The answer is read as soon as it comes.
    for (char ch : c.dripped) {
      if (send(fd, &ch, 1, MSG_NOSIGNAL) != 1 || readSome(fd, got, 100)) break;
    }
    while (readSome(fd, got, 2000)) {
    }
    EXPECT_EQ(got.substr(0, answer408.size()), answer408) << c.name << "\n" << got;
    close(fd);
  }
  EXPECT_EQ(calls.load(), 0);

  // Nothing sent at all: 408 as well; quiet after an answer: closed without a word.
  EXPECT_EQ(exchange(port, {}).substr(0, answer408.size()), answer408);
  int fd = dial(port);
  std::string req = "GET /echo HTTP/1.1\r\nHost: x\r\n\r\n";
  send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string got;
  ASSERT_TRUE(readSome(fd, got, 5000));
  EXPECT_EQ(got.substr(0, 15), "HTTP/1.1 200 OK");
  got.clear();
  while (readSome(fd, got, 5000)) {
  }
  EXPECT_EQ(got, "");
  close(fd);
}

// A stop closes connections waiting between requests at once instead of holding on to them.
TEST_F(ServerTest, StopClosesIdleKeepAliveConnections) {
  make();
  server->handle("/echo", [](const ServerRequest& req, ServerResponse& res) { res.body = req.remoteAddr; });
  start();
  int fd = dial(port);
  ASSERT_GE(fd, 0);
  std::string req = "GET /echo HTTP/1.1\r\nHost: x\r\n\r\n";
  send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string got;
  ASSERT_TRUE(readSome(fd, got, 5000));
  EXPECT_NE(got.find("\r\n\r\n127.0.0.1:"), std::string::npos) << got;

  auto began = std::chrono::steady_clock::now();
  server->stop(10000);
  serving.join();
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(2));
  char buf[64];
  EXPECT_EQ(recv(fd, buf, sizeof buf, 0), 0);  // closed by the server
  close(fd);
}

// Serves a pool route, then takes on an unprivileged user whose task limit leaves no room
// for a thread and asks for it: exits 0 when the answer is 503.
void askWithoutRoomForAThread() {
  // One polling thread: with more, the first serves /ready while the library still starts
  // the others, which the task limit would then refuse.
  ServerOptions options;
  options.pollingThreads = 1;
  auto made = newHttpServer(options);
  if (!made.ok()) _exit(2);
  std::shared_ptr<HttpServer> server = made.value;
  server->handle("/work", [](const ServerRequest&, ServerResponse& res) { res.body = "done"; });
  server->handle(
      "/ready", [](const ServerRequest&, ServerResponse& res) {}, RouteOptions{.inlineHandler = true});
  int port = kolta::testing::freePort();
  if (server->bind("127.0.0.1", port)) _exit(2);
  std::thread serving([&] { (void)server->serve(); });  // the child exits before it returns
  const std::string ask = " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  for (int i = 0; i < 500 && exchange(port, {"GET /ready" + ask}).rfind("HTTP/1.1 200", 0) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  rlimit none{1, 1};
  if (setrlimit(RLIMIT_NPROC, &none) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
  std::string got = exchange(port, {"GET /work" + ask});
  _exit(got.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0) == 0 ? 0 : 1);
}

// When the system refuses a new thread (a task limit), a request meant for the pool is
// answered 503 and logged, and the process carries on. Only root can take on another user.
TEST(ServerDeathTest, RefusedThreadAnswers503) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run as another user under a task limit";
  ::testing::FLAGS_gtest_death_test_style = "fast";
  EXPECT_EXIT(askWithoutRoomForAThread(), ::testing::ExitedWithCode(0),
              "refused a request from 127.0.0.1:[0-9]+ \\(503\\): starting a worker thread: ");
}

// Every answer reaches the observer with the route its request named, whoever gave it: a
// handler, the head check, or one of the server's own refusals, whether queued through the
// library or written straight to the socket. Paths without a route, and refusals made before
// the path was read, come with no route.
TEST_F(ServerTest, EveryAnswerIsObservedWithItsRoute) {
  ServerOptions options;
  options.headDeadline = std::chrono::milliseconds(600);
  options.bodyDeadline = std::chrono::milliseconds(600);
  make(options);
  server->handle(
      "/echo", [](const ServerRequest& req, ServerResponse& res) { res.status = req.method == "GET" ? 200 : 405; },
      RouteOptions{.maxBody = 100});
  server->handle("/fails", [](const ServerRequest&, ServerResponse&) { throw std::runtime_error("broken"); });
  server->checkHeads([](const ServerRequest& head) -> std::optional<ServerResponse> {
    if (head.query != "locked") return std::nullopt;
    ServerResponse res;
    res.status = 401;
    return res;
  });
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, int>> seen;
  server->observeAnswers([&](const std::string& route) {
    return [&, route](int status) {
      std::lock_guard<std::mutex> lock(mu);
      seen.emplace_back(route, status);
      cv.notify_all();
    };
  });
  start();
  std::string manyFields;
  for (int i = 0; i < 200; ++i) manyFields += "X-H" + std::to_string(i) + ": " + std::string(500, 'v') + "\r\n";
  const std::string justOver = "X-Long: " + std::string((64u << 10) + 100, 'a') + "\r\n";
  struct Case {
    std::string name;
    std::vector<std::string> parts;
    std::pair<std::string, int> want;
  } cases[] = {
      {"a handler's answer", {"GET /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"}, {"/echo", 200}},
      {"a handler's refusal", {"PUT /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"}, {"/echo", 405}},
      {"a handler that throws", {"GET /fails HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"}, {"/fails", 500}},
      {"no such path", {"GET /no/such/path HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"}, {"", 404}},
      {"the head check", {"GET /echo?locked HTTP/1.1\r\nHost: x\r\n\r\n"}, {"/echo", 401}},
      {"the head check on no path", {"GET /elsewhere?locked HTTP/1.1\r\nHost: x\r\n\r\n"}, {"", 401}},
      {"a long body", {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 101\r\n\r\n"}, {"/echo", 413}},
      {"a long target", {"GET /echo?" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n"}, {"", 414}},
      {"a very long target", {"GET /echo?" + std::string(90000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n"}, {"", 414}},
      {"a NUL in the target", {std::string("GET /ec\0ho HTTP/1.1\r\nHost: x\r\n\r\n", 32)}, {"", 400}},
      {"no version", {"GET /echo\r\nHost: x\r\n\r\n"}, {"", 400}},
      {"a space before a colon", {"GET /echo HTTP/1.1\r\nHost : x\r\n\r\n"}, {"/echo", 400}},
      {"a long head", {"GET /echo HTTP/1.1\r\nHost: x\r\n" + justOver + "\r\n"}, {"/echo", 431}},
      {"a head too long to hold", {"GET /echo HTTP/1.1\r\nHost: x\r\n" + manyFields + "\r\n"}, {"", 431}},
      {"a malformed length", {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n"}, {"", 400}},
      {"a late body", {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 40\r\n\r\nb"}, {"/echo", 408}},
      {"nothing sent", {}, {"", 408}},
  };
  for (const Case& c : cases) {
    {
      std::lock_guard<std::mutex> lock(mu);
      seen.clear();
    }
    std::string got = exchange(port, c.parts);
    const std::string status = "HTTP/1.1 " + std::to_string(c.want.second) + " ";
    EXPECT_EQ(got.substr(0, status.size()), status) << c.name << "\n" << got.substr(0, 200);
    std::unique_lock<std::mutex> lock(mu);
    // The observer may be told just after the client has read the answer.
    cv.wait_for(lock, std::chrono::seconds(5), [&] { return !seen.empty(); });
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, int>>{c.want})) << c.name;
  }
}

}  // namespace
}  // namespace kolta::net
