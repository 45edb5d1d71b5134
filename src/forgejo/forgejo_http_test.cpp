/*
 * Runs ForgejoClient against servers on this machine and checks both what it sends and what it
 * makes of the replies. CannedServer answers a single connection with fixed bytes and keeps the
 * raw request, which suits tests of headers, of the request line and of replies cut short.
 * testing::FakeServer answers by method and path and records requests, which the paging tests
 * need, and deadBase gives an address where nothing listens. Each test builds its own servers and
 * clients; the environment variable FORGEJO_TOKEN is the one process-wide value changed, and its
 * test puts it back.
 */
#include "forgejo/forgejo_http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include "base/json.h"
#include "support/fake_server.h"
#include "support/forgejo_contract.h"

namespace kolta {
namespace {

// A one-shot plain HTTP server on loopback that answers with canned bytes and then closes,
// so a reply can be cut off inside its body.
class CannedServer {
 public:
  // Listens before the constructor returns, so a client can connect at once even if the thread has
  // not reached accept yet; the connection waits in the queue.
  explicit CannedServer(std::string reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The braces zero the port too, and port 0 makes the system choose a free one.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // EXPECT and not ASSERT, because the ASSERT macros return from the function and cannot be used
    // in a constructor.
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 1), 0);
    // getsockname reads back which port the system chose, for base().
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, because serveOne uses fd_ at once.
    thread_ = std::thread([this] { serveOne(); });
  }
  ~CannedServer() {
    // Joined before fd_ is closed, since the thread may still be using it. The thread ends only
    // after a connection was accepted or accept failed, so a test that creates a server and never
    // connects would hang here.
    thread_.join();
    ::close(fd_);
  }
  // Ends in "/", unlike deadBase, which is why the request line in one test below starts with
  // "//api".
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
    // npos stands for "the head is not complete yet"; once the blank line has arrived, `want` is
    // the length of the whole request.
    while (want == std::string::npos || request_.size() < want) {
      ssize_t n = ::read(c, buf, sizeof buf);
      // The client closed the connection or the read failed: what has arrived so far is kept and
      // the reply is still written.
      if (n <= 0) break;
      request_.append(buf, static_cast<size_t>(n));
      size_t end = request_.find("\r\n\r\n");
      if (want == std::string::npos && end != std::string::npos) {
        size_t cl = request_.find("Content-Length: ");
        // 4 is the length of the blank-line mark and 16 that of "Content-Length: "; stoul stops at
        // the line's end. With the mark at offset 100 and a body of 7 bytes, the whole request is
        // 111 bytes. The test cl < end keeps the same words inside a body from being read as the
        // header.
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

// The header lines of a received request, in order, without the request line.
std::vector<std::string> headerLines(const std::string& request) {
  std::vector<std::string> lines;
  // Steps over the line break that ends the request line.
  size_t start = request.find("\r\n") + 2;
  while (true) {
    size_t end = request.find("\r\n", start);
    // An empty line, where end equals start, closes the head, so nothing from the body gets into
    // the list.
    if (end == std::string::npos || end == start) break;
    std::string line = request.substr(start, end - start);
    // Both headers are left out because their values change with the chosen port and the body, and
    // the tests compare whole lists. rfind with position 0 is a test for a prefix.
    if (line.rfind("Host:", 0) != 0 && line.rfind("Content-Length:", 0) != 0) lines.push_back(line);
    start = end + 2;
  }
  return lines;
}

// A 204 reply has no body, so the client has nothing more to wait for.
const char kNoContent[] = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";

// The lists are compared as a whole, so an extra header, a missing one or a changed order fails.
// In the last case the request has no body and its Content-Type comes from the client's own
// headers alone.
TEST(ForgejoClientTest, RequestsCarryExactlyTheirHeaders) {
  struct Case {
    const char* name;
    net::Headers fixed;
    bool withBody;
    std::vector<std::string> want;
  } cases[] = {
      {"GET", {{"Accept", "application/json"}}, false, {"Authorization: token tok", "Accept: application/json"}},
      {"POST",
       {{"Accept", "application/json"}},
       true,
       {"Authorization: token tok", "Content-Type: application/json", "Accept: application/json"}},
      {"token alone", {}, false, {"Authorization: token tok"}},
      {"no Accept", {}, true, {"Authorization: token tok", "Content-Type: application/json"}},
      {"fixed Content-Type",
       {{"Content-Type", "application/json"}, {"Accept", "application/json"}},
       false,
       {"Authorization: token tok", "Content-Type: application/json", "Accept: application/json"}},
  };
  for (const Case& c : cases) {
    // A new server for each case, because it accepts only one connection.
    CannedServer server(kNoContent);
    ForgejoClient client(server.base(), "tok", 5000);
    // Replaces the default list, so an empty `fixed` also removes the Accept header.
    client.headers = c.fixed;
    ForgejoRequest req{.method = c.withBody ? "POST" : "GET", .path = {"repos", repoSegments("o/n"), "pulls"}};
    if (c.withBody) req.body = R"({"a":1})";
    auto reply = client.send(req);
    ASSERT_TRUE(reply.ok()) << c.name << ": " << reply.err.message();
    EXPECT_EQ(headerLines(server.request()), c.want) << c.name;
  }
}

TEST(ForgejoClientTest, UrlIsTheBaseAsGivenThenTheApiPath) {
  // A base with a trailing "/" keeps it: callers whose base may end in one trim it.
  CannedServer server(kNoContent);
  ForgejoClient client(server.base(), "tok", 5000);
  ASSERT_TRUE(client
                  .send({.path = {"repos", repoSegments("own er/n"), "issues", 7, "comments"},
                         .query = {{"state", "a b&c"}, {"limit", "20"}}})
                  .ok());
  // One slash comes from the base and one from "/api/v1/". The same line shows both escapings: the
  // space is %20 in the path and "+" in the query.
  EXPECT_EQ(server.request().substr(0, server.request().find("\r\n")),
            "GET //api/v1/repos/own%20er/n/issues/7/comments?state=a+b%26c&limit=20 HTTP/1.1");
}

TEST(ForgejoClientTest, BasicAuthenticationReplacesTheToken) {
  CannedServer server(kNoContent);
  ForgejoClient client(server.base(), "tok", 5000);
  ASSERT_TRUE(
      client.send({.method = "POST", .path = {"users/u/tokens"}, .body = "{}", .basicUser = "u", .basicPassword = "pw"})
          .ok());
  // The first header is the place where the token would otherwise stand.
  EXPECT_EQ(headerLines(server.request()).at(0), "Authorization: Basic dTpwdw==");
}

TEST(ForgejoClientTest, ReplyCutOffInsideItsBodyIsUsedAsFarAsReadWhenAsked) {
  // Announces 100 bytes but carries 12, and then the server closes the connection.
  const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n[{\"number\":1";
  {
    // The inner block ends this server, and joins its thread, before the next one starts.
    CannedServer server(reply);
    auto body = ForgejoClient(server.base(), "tok", 5000).fetch({.path = {"repos/o/n/pulls"}, .keepCutBody = true});
    ASSERT_TRUE(body.ok()) << body.err.message();
    EXPECT_EQ(body.value, "[{\"number\":1");
  }
  CannedServer server(reply);
  // The same reply without keepCutBody is an error and gives no partial body.
  EXPECT_FALSE(ForgejoClient(server.base(), "tok", 5000).fetch({.path = {"repos/o/n/pulls"}}).ok());
}

TEST(ForgejoClientTest, StatusesAreJudgedByTheCallersCheck) {
  // The body is exactly 9 bytes including the blanks around "nope", so the test can tell trimmed
  // text from raw text.
  const char notFound[] = "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nConnection: close\r\n\r\n  nope \n ";
  {
    CannedServer server(notFound);
    auto body = ForgejoClient(server.base(), "tok", 5000).fetch({.path = {"repos/o/n/pulls/9"}});
    EXPECT_EQ(body.err.message(),
              "Forgejo has no pull request 9 in o/n (or no repository o/n that this token can see): Forgejo returned "
              "HTTP 404: nope");
  }
  {
    CannedServer server(notFound);
    // The caller's check receives the body untrimmed and its wording is kept; the 404 advice is
    // only put in front. The path "x" does not start with "repos", so the advice names it by its
    // full API path.
    auto body = ForgejoClient(server.base(), "tok", 5000).fetch({.path = {"x"}}, [](int status, const std::string& b) {
      return errorf("HTTP " + std::to_string(status) + ": " + b);
    });
    EXPECT_EQ(body.err.message(), "Forgejo has nothing at /api/v1/x: HTTP 404:   nope \n ");
  }
  CannedServer server(notFound);
  // send does not judge the status: the 404 arrives as a good result with its body unchanged.
  auto reply = ForgejoClient(server.base(), "tok", 5000).send({.path = {"x"}});
  ASSERT_TRUE(reply.ok()) << reply.err.message();
  EXPECT_EQ(reply.value.status, 404);
  EXPECT_EQ(reply.value.body, "  nope \n ");
}

// Where a 404 looked: the repository, and the thing in it the path names.
TEST(ForgejoClientTest, NotFoundNamesWhatWasLookedUp) {
  struct Case {
    std::string method;
    ApiPath path;
    // The start of the expected message; the loop below tests the status text separately.
    std::string says;
  } cases[] = {
      {"GET",
       {"repos", "o", "r", "issues", 7, "comments"},
       "Forgejo has no issue 7 in o/r (or no repository o/r that "},
      {"GET", {"repos", "o", "r", "pulls", 12}, "Forgejo has no pull request 12 in o/r (or "},
      {"POST",
       {"repos", "o", "r", "actions", "workflows", "ci.yml", "dispatches"},
       "Forgejo has no workflow \"ci.yml\" in o/r"},
      {"GET", {"repos", "o", "r", "contents", ".forgejo/workflows"}, "Forgejo has no .forgejo/workflows in o/r (or "},
      {"GET", {"repos", "o", "r", "actions", "tasks"}, "Forgejo has nothing at actions/tasks in o/r (or "},
      {"GET", {"users", "ann"}, "Forgejo has no user \"ann\": "},
  };
  for (const Case& c : cases) {
    testing::FakeServer server;
    // Answers 404 to whatever method and path arrive, so only the client's own path decides the
    // wording.
    server.on("*", ".*", 404, R"({"message":"not found"})");
    std::optional<std::string> sent;
    if (c.method == "POST") sent = R"({"ref":"main"})";
    // An empty optional means that the request has no body at all, which is the case for the GET
    // rows.
    auto body = ForgejoClient(server.baseUrl(), "tok", 5000).fetch({.method = c.method, .path = c.path, .body = sent});
    ASSERT_FALSE(body.ok());
    // rfind with position 0 finds the text only at the very start, so this is a test for a prefix.
    EXPECT_EQ(body.err.message().rfind(c.says, 0), 0u) << body.err.message();
    EXPECT_NE(body.err.message().find(R"(Forgejo returned HTTP 404: {"message":"not found"})"), std::string::npos)
        << body.err.message();
  }
}

// A refused token: where it came from, and how to make a new one; Forgejo's own words kept.
TEST(ForgejoClientTest, RefusedTokenNamesItsSource) {
  testing::FakeServer server;
  server.on("*", ".*", 401, R"({"message":"token is required","url":"http://x/api/swagger"})");
  const char* had = std::getenv("FORGEJO_TOKEN");
  // Copied before setenv, which may make the pointer from getenv invalid. Afterwards `had` is only
  // tested for null, to tell an unset variable from an empty one.
  const std::string before = had ? had : "";
  setenv("FORGEJO_TOKEN", "from-the-environment", 1);
  auto fromEnv =
      ForgejoClient(server.baseUrl(), "from-the-environment", 5000).fetch({.path = {"repos", "o", "r", "issues", 1}});
  // Shows that readPages gives the same advice as fetch. The reader is never called, because the
  // 401 is refused first. The token differs from the variable set above, so the search goes on
  // past FORGEJO_TOKEN.
  auto fromFlag = ForgejoClient(server.baseUrl(), "given-elsewhere", 5000)
                      .readPages({.path = {"repos", "o", "r", "pulls"}}, 0,
                                 [](const std::string&) -> Result<PageRead> { return PageRead{}; });
  // Restored before the checks, since a failing ASSERT leaves the test at once and later tests
  // would then see the changed variable.
  if (had) {
    setenv("FORGEJO_TOKEN", before.c_str(), 1);
  } else {
    unsetenv("FORGEJO_TOKEN");
  }
  ASSERT_FALSE(fromEnv.ok());
  EXPECT_EQ(fromEnv.err.message(),
            "Forgejo refused the token (HTTP 401: token is required); it came from FORGEJO_TOKEN: make a new one in "
            "Forgejo (Settings, Applications, Generate new token; `kolta forgejo provision --save` makes a slot's) "
            "and put it there");
  ASSERT_FALSE(fromFlag.ok());
  EXPECT_NE(fromFlag.err.message().find("; it came from the token flag: make a new one"), std::string::npos)
      << fromFlag.err.message();
  EXPECT_EQ(fromEnv.err.message().find("from-the-environment"), std::string::npos) << "never the token itself";
}

// A plain HTTP server reached as https://: said in kolta's words, with the address to use.
TEST(ForgejoClientTest, PlainHttpBehindHttpsSaysToUseHttp) {
  testing::FakeServer server;  // plain HTTP
  // This reply is never delivered: the TLS handshake fails before a request can be read.
  server.on("*", ".*", 200, "{}");
  const std::string https = "https://" + server.hostPort();
  auto body = ForgejoClient(https, "tok", 5000).fetch({.path = {"repos", "o", "r"}});
  ASSERT_FALSE(body.ok());
  // The part up to the first ": " comes from the wrapping in send, the rest from plainHttpAdvice.
  // The port is the same in both addresses; only the scheme changes.
  EXPECT_EQ(body.err.message(), "GET " + https + "/api/v1/repos/o/r: the server at " + https +
                                    " answered in plain HTTP: use http://" + server.hostPort() +
                                    " in --host or --forgejo-url (or forgejo_host in the configuration file), or "
                                    "serve that port over TLS");
}

// A free loopback port with nothing listening on it.
std::string deadBase() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  // The socket is closed by now, so a connection is normally refused at once instead of running
  // into the time-out. Nothing reserves the port after that.
  return "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

TEST(ForgejoClientTest, TransportErrorNamesTheUrlButNotTheToken) {
  std::string base = deadBase();
  auto body = ForgejoClient(base, "very-secret-token", 5000).fetch({.path = {"repos/o/n/pulls"}});
  ASSERT_FALSE(body.ok());
  // Only the start is compared, because the reason after it comes from the transport layer.
  EXPECT_EQ(body.err.message().rfind("GET " + base + "/api/v1/repos/o/n/pulls: ", 0), 0u) << body.err.message();
  EXPECT_EQ(body.err.message().find("very-secret-token"), std::string::npos);
}

TEST(ForgejoClientTest, PathValuesThatWouldMoveTheRequestAreRefusedBeforeSending) {
  std::string base = deadBase();  // a request sent would fail with a transport error instead
  ForgejoClient client(base, "tok", 5000);
  // The exact text shows that the check came first: a request that was really sent would give an
  // error starting with the method and URL.
  EXPECT_EQ(client.send({.path = {"repos", repoSegments("o/.."), "pulls"}}).err.message(),
            "invalid repository \"o/..\": owner and name must not be \".\" or \"..\"");
  EXPECT_EQ(client.send({.path = {"admin/users", seg("", "user")}}).err.message(),
            "invalid user \"\": must not be empty");
  EXPECT_EQ(client.send({.path = {"users", seg(".", "user"), "tokens"}}).err.message(),
            "invalid user \".\": must not be \".\" or \"..\"");
}

// readPages asks page after page while the list holds more than was read and the reader
// wants more, and no more pages than allowed.
TEST(ForgejoClientTest, ReadPagesFollowsTheListsLengthAndTheReader) {
  // 120 items make pages of 50, 50 and 20 at the usual page size, or four pages of 30.
  Json all = Json::array();
  for (int i = 1; i <= 120; i++) all.push_back(i);
  const testing::ForgejoPaging noHeaders = {.totalCountHeader = false, .linkHeader = false};
  // The reader stops only between pages, so it may take more than enoughAt. In "smaller pages" it
  // holds 30, 60, 90 and then 120 items before it has the 100 it wants, so four pages are read. In
  // "X-Total-Count says more" it reaches 100 exactly after two.
  struct Case {
    const char* name;
    testing::ForgejoPaging paging;
    // Sent as the `limit` parameter. Values above the server's page size must not end the reading
    // early, which is why a page is compared with the first page and not with this number.
    size_t limit;
    int maxPages;
    size_t enoughAt;  // the reader wants no more once it holds this many
    size_t wantRead;
    // Counts requests, including one that brings back an empty page.
    size_t wantPages;
    bool wantCapped = false;
    // True only for the last row: page 2 is empty after 50 of 120 items.
    bool wantShrank = false;
  } cases[] = {
      {"X-Total-Count says more", {}, 100, 0, 100, 100, 2},
      {"all there are", {}, 500, 0, 500, 120, 3},
      {"smaller pages", {.maxResponseItems = 30}, 100, 0, 100, 120, 4},
      {"the reader has enough", {}, 100, 0, 40, 50, 1},
      {"at most two pages", {.maxResponseItems = 30}, 100, 2, 1000, 60, 2, true},
      {"the total in the body", {.wrapKey = "workflow_runs", .totalCountHeader = false}, 100, 0, 1000, 120, 3},
      {"Link alone names the next pages", {.totalCountHeader = false}, 100, 0, 1000, 120, 3},
      {"Link alone, smaller pages", {.maxResponseItems = 30, .totalCountHeader = false}, 1000, 0, 1000, 120, 4},
      {"neither: a page as long as the first goes on", noHeaders, 50, 0, 1000, 120, 3},
      {"neither: the server's page size below limit", noHeaders, 100, 0, 1000, 120, 3},
      {"an empty page before the total ends it", {.emptyFrom = 2}, 100, 0, 1000, 50, 2, false, true},
  };
  for (const Case& c : cases) {
    // A new server for each case, so that requests() holds only this case's requests.
    testing::FakeServer server;
    testing::ForgejoPaging paging = c.paging;
    server.on("GET", "/api/v1/repos/o/n/pulls",
              [&all, paging](const testing::RecordedRequest& r) { return testing::forgejoPage(r, all, paging); });
    ForgejoClient client(server.baseUrl(), "tok", 5000);
    // Lives outside the reader so that it adds up over the pages.
    size_t held = 0;
    auto read = client.readPages({.path = {"repos", repoSegments("o/n"), "pulls"},
                                  .query = {{"state", "open"}, {"page", "1"}, {"limit", std::to_string(c.limit)}}},
                                 c.maxPages, [&](const std::string& body) -> Result<PageRead> {
                                   Json page = Json::parse(body);
                                   std::optional<int64_t> total;
                                   // Only the row with wrapKey sends an object. Its header is
                                   // switched off, so this total is what keeps the reading going.
                                   if (page.is_object()) {
                                     total = page["total_count"].get<int64_t>();
                                     page = page["workflow_runs"];
                                   }
                                   held += page.size();
                                   return PageRead{.items = page.size(), .total = total, .enough = held >= c.enoughAt};
                                 });
    ASSERT_TRUE(read.ok()) << c.name << ": " << read.err.message();
    EXPECT_EQ(read.value.items, c.wantRead) << c.name;
    EXPECT_EQ(read.value.capped, c.wantCapped) << c.name;
    EXPECT_EQ(read.value.shrank, c.wantShrank) << c.name;
    auto reqs = server.requests();
    // ASSERT stops here on a wrong count, before the loop compares the single requests.
    ASSERT_EQ(reqs.size(), c.wantPages) << c.name;
    for (size_t i = 0; i < reqs.size(); i++) {
      // "page" stays between "state" and "limit" on each request, which shows that its value is
      // replaced in place and not appended.
      EXPECT_EQ(reqs[i].query, "state=open&page=" + std::to_string(i + 1) + "&limit=" + std::to_string(c.limit));
    }
  }
}

// The Link header's own forms: several links in one header or in several, parameters in any
// order and case, commas inside a URL.
TEST(ForgejoClientTest, ReadPagesReadsTheLinkHeadersNextPage) {
  struct Case {
    // Each string is sent as a Link header of its own.
    std::vector<std::string> links;
    // 2 when a next page is recognised: the second request gets an empty list, which ends the
    // reading. 1 when it is not.
    size_t wantPages;
  } cases[] = {
      {{"<https://f/api/v1/x?page=2&a=b,c>; rel=\"next\",<https://f/api/v1/x?page=5>; rel=\"last\""}, 2},
      {{"<https://f/x?page=1>; rel=\"first\"", "<https://f/x?page=2>; title=\"n\"; REL=\"Next\""}, 2},
      {{"<https://f/x?page=1>; rel=next"}, 2},
      {{"<https://f/x?page=1>; rel=\"prev\", <https://f/x?page=1>; rel=\"first\""}, 1},
      {{"<https://f/x?page=2>; rel=\"nextish\""}, 1},
  };
  for (const Case& c : cases) {
    testing::FakeServer server;
    server.on("GET", "/api/v1/repos/o/n/pulls", [&c](const testing::RecordedRequest& r) {
      testing::FakeResponse out;
      // The query has no "page" at first, so the first request is the one that gets the items.
      // There is no total here, and because a Link header is present the page length does not
      // count either, so the links alone decide.
      out.body = r.param("page").empty() ? "[1,2]" : "[]";
      for (const std::string& l : c.links) out.headers.emplace_back("Link", l);
      return out;
    });
    ForgejoClient client(server.baseUrl(), "tok", 5000);
    auto read = client.readPages(
        {.path = {"repos/o/n/pulls"}, .query = {{"limit", "9"}}}, 0,
        [](const std::string& body) { return Result<PageRead>(PageRead{.items = Json::parse(body).size()}); });
    ASSERT_TRUE(read.ok()) << read.err.message();
    EXPECT_EQ(server.requests().size(), c.wantPages) << c.links[0];
  }
}

TEST(ForgejoClientTest, ReadPagesStopsAtTheFirstError) {
  testing::FakeServer server;
  server.on("GET", "/api/v1/repos/o/n/pulls", [](const testing::RecordedRequest& r) {
    testing::FakeResponse out;
    // Only the second page fails. The total of 9 is above the 2 items of the first page and makes
    // the client ask for it.
    out.status = r.param("page") == "2" ? 500 : 200;
    out.body = out.status == 200 ? "[1,2]" : "down";
    out.headers = {{"X-Total-Count", "9"}};
    return out;
  });
  ForgejoClient client(server.baseUrl(), "tok", 5000);
  PageReader count = [](const std::string& body) -> Result<PageRead> {
    return PageRead{.items = Json::parse(body).size()};
  };
  auto read = client.readPages({.path = {"repos/o/n/pulls"}, .query = {{"limit", "2"}}}, 0, count);
  // A 500 gets no advice, so the message is exactly that of below300.
  EXPECT_EQ(read.err.message(), "Forgejo returned HTTP 500: down");
  // The reader's error comes back unchanged and ends the reading on the first page.
  PageReader refuse = [](const std::string&) -> Result<PageRead> { return errorf("parsing response: bad"); };
  read = client.readPages({.path = {"repos/o/n/pulls"}, .query = {{"limit", "2"}}}, 0, refuse);
  EXPECT_EQ(read.err.message(), "parsing response: bad");
  // Two requests from the first reading and one from the second: nothing is asked for after an
  // error.
  EXPECT_EQ(server.requests().size(), 3u);
}

}  // namespace
}  // namespace kolta
