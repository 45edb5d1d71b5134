// The server against clients that hold places without asking anything, and against targets
// meant to forge the server's own log lines.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/http_server.h"
#include "support/kolta_runner.h"

namespace kolta::net {
namespace {

using Clock = std::chrono::steady_clock;

// What arrives on fd until the peer closes it or ms pass; closed tells which.
std::string readUntilClosed(int fd, int ms, bool* closed = nullptr) {
  std::string got;
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  if (closed) *closed = false;
  for (;;) {
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, left) <= 0) return got;
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      if (closed) *closed = true;
      return got;
    }
    got.append(buf, static_cast<size_t>(n));
  }
}

// What arrives on fd until it holds marker, the peer closes, or 5 s pass.
std::string readUntil(int fd, const std::string& marker) {
  std::string got;
  const auto end = Clock::now() + std::chrono::seconds(5);
  while (got.find(marker) == std::string::npos && Clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

class CrowdTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (int fd : fds) close(fd);
    if (serving.joinable()) {
      server->stop(5000);
      serving.join();
    }
  }
  void start(const ServerOptions& options, const std::string& path, Handler handler) {
    auto made = newHttpServer(options);
    ASSERT_TRUE(made.ok()) << made.err.message();
    server = made.value;
    server->handle(path, std::move(handler));
    port = kolta::testing::freePort();
    ASSERT_FALSE(server->bind("127.0.0.1", port));
    serving = std::thread([this] { (void)server->serve(); });
  }
  // A connection from source; closed when the test ends.
  int dial(const std::string& source) {
    int fd = kolta::testing::dialFrom(source, port);
    if (fd >= 0) fds.push_back(fd);
    return fd;
  }
  // A connection from source that has had one answer and now waits idle: the server has
  // surely taken it.
  int idleAfterOneAnswer(const std::string& source) {
    int fd = dial(source);
    const std::string req = "GET /ok HTTP/1.1\r\nHost: x\r\n\r\n";
    send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string got = readUntil(fd, "\r\n\r\nok");
    EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << source << ": " << got;
    return fd;
  }
  // One request on a new connection from source: the answer's status line ("" for none).
  std::string ask(const std::string& source) {
    int fd = dial(source);
    const std::string req = "GET /ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string got = readUntilClosed(fd, 5000);
    return got.substr(0, got.find("\r\n"));
  }

  std::shared_ptr<HttpServer> server;
  int port = 0;
  std::thread serving;
  std::vector<int> fds;
};

// At the cap of connections in all, a new connection takes the place of one that has not
// sent a whole request head: the oldest of the address holding the most places, when that
// address holds at least two more than the newcomer's. A request whose body is being read
// keeps its place, and an address cannot push out one that holds as many as it does.
TEST_F(CrowdTest, AFullHouseAdmitsANewClientInPlaceOfAnIdleConnection) {
  ServerOptions options;
  options.maxConnections = 6;
  options.maxPerAddress = 4;
  start(options, "/ok", [](const ServerRequest&, ServerResponse& res) { res.body = "ok"; });

  // 127.0.0.2 and .3 fill the house: five idle connections and one sending a body.
  std::vector<int> idle;
  for (int i = 0; i < 3; ++i) idle.push_back(idleAfterOneAnswer("127.0.0.2"));
  for (int i = 0; i < 2; ++i) idle.push_back(idleAfterOneAnswer("127.0.0.3"));
  int body = dial("127.0.0.3");
  const std::string head = "POST /ok HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n";
  send(body, head.data(), head.size(), MSG_NOSIGNAL);
  std::string continued = readUntil(body, "\r\n\r\n");
  ASSERT_EQ(continued.rfind("HTTP/1.1 100", 0), 0u) << continued;
  send(body, "xy", 2, MSG_NOSIGNAL);

  // 127.0.0.2 holds as many places as .3: it takes none of them.
  EXPECT_EQ(ask("127.0.0.2"), "");
  // Another address is served: the oldest idle connection of the two gave way, and only it.
  EXPECT_EQ(ask("127.0.0.4"), "HTTP/1.1 200 OK");
  bool closed = false;
  readUntilClosed(idle[0], 5000, &closed);
  EXPECT_TRUE(closed) << "the oldest idle connection is still open";
  send(body, "zw", 2, MSG_NOSIGNAL);
  std::string answer = readUntil(body, "\r\n\r\nok");
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;

  // Now .2 holds 2 places and .3 holds 3. 127.0.0.5 takes the free place, then one of .3's;
  // with every address at 2 its third is refused, while a newcomer still gets one.
  for (int i = 0; i < 2; ++i) idleAfterOneAnswer("127.0.0.5");
  readUntilClosed(idle[3], 5000, &closed);
  EXPECT_TRUE(closed) << "the oldest idle connection of 127.0.0.3 is still open";
  EXPECT_EQ(ask("127.0.0.5"), "");
  EXPECT_EQ(ask("127.0.0.6"), "HTTP/1.1 200 OK");
}

// Holds every request of its route until the test lets it go.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  bool open = false;
  void pass() {
    std::unique_lock<std::mutex> lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  }
  void waitEntered() {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return entered; });
  }
  void letGo() {
    std::lock_guard<std::mutex> lock(mu);
    open = true;
    cv.notify_all();
  }
};

// Standard error, gathered in a file while the object lives.
class StandardError {
 public:
  StandardError() {
    char path[] = "/tmp/kolta-crowd-XXXXXX";
    file_ = mkstemp(path);
    unlink(path);
    saved_ = dup(2);
    dup2(file_, 2);
  }
  ~StandardError() {
    dup2(saved_, 2);
    close(saved_);
    close(file_);
  }
  std::string text() const {
    std::string out(static_cast<size_t>(lseek(file_, 0, SEEK_END)), '\0');
    (void)!pread(file_, out.data(), out.size(), 0);
    return out;
  }

 private:
  int file_ = -1;
  int saved_ = -1;
};

// A target that decodes to line breaks, a whole forged log line and a terminal control, on a
// connection reset before its answer: the library reports the answer it could not send, and
// the line it makes of that stays one line with no control byte in it.
TEST_F(CrowdTest, TheLibrarysLinesCarryNoRawControlsFromATarget) {
  const std::string forged = "2026/01/01 00:00:00 dispatcher: slot kolta-slot-1 marked free";
  const std::string decoded = "/x\n" + forged + "\n\x1b[2J";
  const std::string target =
      "/x%0a" + std::string("2026/01/01%2000:00:00%20dispatcher:%20slot%20kolta-slot-1%20marked%20free") + "%0a%1b[2J";
  Gate gate;
  StandardError err;
  start({}, decoded, [&](const ServerRequest&, ServerResponse& res) {
    gate.pass();
    res.body = std::string(1 << 16, 'a');
  });
  int fd = dial("127.0.0.1");
  const std::string req = "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n";
  send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  gate.waitEntered();
  linger reset{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  close(fd);
  fds.clear();
  gate.letGo();
  std::string text;
  const auto end = Clock::now() + std::chrono::seconds(10);
  while (text.find("request for ") == std::string::npos && Clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    text = err.text();
  }
  ASSERT_NE(text.find("request for "), std::string::npos) << text;
  EXPECT_NE(text.find("request for /x\\n" + forged + "\\n\\x1b[2J"), std::string::npos) << text;
  EXPECT_EQ(text.find(decoded), std::string::npos);
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  // Every line is the server's own: its time, then "http server: ".
  size_t lines = 0;
  for (size_t from = 0, at = text.find('\n'); at != std::string::npos; from = at + 1, at = text.find('\n', from)) {
    ++lines;
    EXPECT_EQ(text.compare(from + 20, 13, "http server: "), 0)
        << "a line of the client's making: " << text.substr(from, at - from);
  }
  EXPECT_GE(lines, 1u);
}

}  // namespace
}  // namespace kolta::net
