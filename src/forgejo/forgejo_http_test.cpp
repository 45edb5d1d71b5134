#include "forgejo/forgejo_http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace kolta {
namespace {

// A one-shot plain HTTP server on loopback that answers with canned bytes and then closes,
// so a reply can be cut off inside its body.
class CannedServer {
 public:
  explicit CannedServer(std::string reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serveOne(); });
  }
  ~CannedServer() {
    thread_.join();
    ::close(fd_);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  // The request as received (head and body); valid after the client's call returned.
  const std::string& request() const { return request_; }

 private:
  void serveOne() {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    char buf[4096];
    // Read the head, then as much body as Content-Length announces.
    size_t want = std::string::npos;
    while (want == std::string::npos || request_.size() < want) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      request_.append(buf, static_cast<size_t>(n));
      size_t end = request_.find("\r\n\r\n");
      if (want == std::string::npos && end != std::string::npos) {
        size_t cl = request_.find("Content-Length: ");
        want = end + 4 + (cl != std::string::npos && cl < end ? std::stoul(request_.substr(cl + 16)) : 0);
      }
    }
    ::write(c, reply_.data(), reply_.size());
    ::shutdown(c, SHUT_RDWR);
    ::close(c);
  }
  std::string reply_;
  std::string request_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST(NewPostRequestTest, HeadersAndBody) {
  auto req = newPostRequest("https://h/api/v1/repos/o/n/pulls", "secret", R"({"a":1})");
  ASSERT_TRUE(req.ok());
  EXPECT_EQ(req.value.method, "POST");
  EXPECT_EQ(req.value.url, "https://h/api/v1/repos/o/n/pulls");
  EXPECT_EQ(req.value.headers, (net::Headers{{"Authorization", "token secret"},
                                             {"Content-Type", "application/json"},
                                             {"Accept", "application/json"}}));
  EXPECT_EQ(req.value.body, R"({"a":1})");
  EXPECT_TRUE(req.value.hasBody);

  auto bad = newPostRequest("https://h/a\nb", "secret", "");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.err.message().find("secret"), std::string::npos);
}

TEST(ForgejoAPIURLTest, Table) {
  struct Case {
    const char* base;
    const char* path;
    const char* want;
  } cases[] = {
      {"https://h", "repos/o/n", "https://h/api/v1/repos/o/n"},
      {"https://h/", "/repos/o/n", "https://h/api/v1/repos/o/n"},
      {"https://h:3000///", "//x", "https://h:3000/api/v1//x"},
  };
  for (const Case& c : cases) EXPECT_EQ(forgejoAPIURL(c.base, c.path), c.want);
}

TEST(ForgejoGetTest, ReplyCutOffInsideItsBodyIsUsedAsFarAsRead) {
  CannedServer server("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n[{\"number\":1");
  auto body = forgejoGet(server.base(), "/repos/o/n/pulls", "tok");
  ASSERT_TRUE(body.ok()) << body.err.message();
  EXPECT_EQ(body.value, "[{\"number\":1");
  EXPECT_NE(server.request().find("GET /api/v1/repos/o/n/pulls HTTP/1.1\r\n"), std::string::npos);
  EXPECT_NE(server.request().find("\r\nAuthorization: token tok\r\n"), std::string::npos);
  EXPECT_NE(server.request().find("\r\nAccept: application/json\r\n"), std::string::npos);
}

TEST(ForgejoGetTest, StatusErrorTrimsReply) {
  CannedServer server("HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nConnection: close\r\n\r\n  nope \n ");
  auto body = forgejoGet(server.base(), "repos/o/n/pulls/9", "tok");
  ASSERT_FALSE(body.ok());
  EXPECT_EQ(body.err.message(), "Forgejo returned HTTP 404: nope");
}

TEST(ForgejoPostTest, ReturnsAnyStatusWithItsBody) {
  CannedServer server("HTTP/1.1 422 Unprocessable Entity\r\nContent-Length: 6\r\nConnection: close\r\n\r\n no!\n ");
  auto reply = forgejoPost(server.base(), "repos/o/n/pulls/3/merge", "tok", R"({"Do":"squash"})");
  ASSERT_TRUE(reply.ok()) << reply.err.message();
  EXPECT_EQ(reply.value.status, 422);
  EXPECT_EQ(reply.value.body, " no!\n ");
  EXPECT_NE(server.request().find("POST /api/v1/repos/o/n/pulls/3/merge HTTP/1.1\r\n"), std::string::npos);
  EXPECT_NE(server.request().find("\r\nContent-Type: application/json\r\n"), std::string::npos);
  EXPECT_EQ(server.request().substr(server.request().size() - 15), R"({"Do":"squash"})");
}

TEST(ForgejoGetTest, TransportErrorNamesTheURLButNotTheToken) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);  // nothing listens on this port now
  std::string base = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  auto body = forgejoGet(base, "repos/o/n/pulls", "very-secret-token");
  ASSERT_FALSE(body.ok());
  EXPECT_EQ(body.err.message().rfind("Get \"" + base + "/api/v1/repos/o/n/pulls\": ", 0), 0u) << body.err.message();
  EXPECT_EQ(body.err.message().find("very-secret-token"), std::string::npos);
}

}  // namespace
}  // namespace kolta
