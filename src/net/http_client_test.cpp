#include "net/http_client.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "support/fake_server.h"
#include "support/kolta_runner.h"

namespace kolta::net {
namespace {

using kolta::testing::FakeResponse;
using kolta::testing::FakeServer;
using kolta::testing::RecordedRequest;

std::set<std::string> headerNames(const RecordedRequest& r) {
  std::set<std::string> names;
  for (const auto& h : r.headers) {
    std::string n = h.first;
    std::transform(n.begin(), n.end(), n.begin(), [](unsigned char c) { return std::tolower(c); });
    names.insert(n);
  }
  return names;
}

class HttpClientTest : public ::testing::TestWithParam<bool> {
 protected:
  static void SetUpTestSuite() { setenv("SSL_CERT_FILE", kolta::testing::testCaFile().c_str(), 1); }
};

TEST_P(HttpClientTest, LargePostCarriesExactlyTheGivenHeaders) {
  FakeServer server(GetParam());
  server.on("POST", "/upload", 201, "{\"ok\":true}");
  std::string body(2 * 1024 * 1024, 'x');
  HttpClient client(10000);
  auto res =
      client.post(server.baseUrl() + "/upload", body, {{"Content-Type", "application/octet-stream"}, {"X-Trace", "7"}});
  ASSERT_TRUE(res.ok()) << res.err.message();
  EXPECT_EQ(res.value.status, 201);
  EXPECT_EQ(res.value.body, "{\"ok\":true}");
  EXPECT_EQ(res.value.header("content-type"), "application/json");
  auto reqs = server.requestsTo("POST", "/upload");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(headerNames(reqs[0]), (std::set<std::string>{"host", "content-length", "content-type", "x-trace"}));
  EXPECT_EQ(reqs[0].header("Content-Length"), std::to_string(body.size()));
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(reqs[0].body.size(), body.size());
}

TEST_P(HttpClientTest, GetSendsOnlyHostAndCallerHeaders) {
  FakeServer server(GetParam());
  server.on("GET", "/x", 200, "hi", "text/plain");
  HttpClient client;
  auto res = client.get(server.baseUrl() + "/x?q=flaky+test&a=%2F", {{"Accept", "application/json"}});
  ASSERT_TRUE(res.ok()) << res.err.message();
  EXPECT_EQ(res.value.body, "hi");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(headerNames(reqs[0]), (std::set<std::string>{"host", "accept"}));
  EXPECT_EQ(reqs[0].header("Accept"), "application/json");
  EXPECT_EQ(reqs[0].query, "q=flaky+test&a=%2F");
  EXPECT_EQ(reqs[0].param("q"), "flaky test");
  EXPECT_EQ(reqs[0].param("a"), "/");
}

// Every client of the process shares one connection cache: a request after another to the
// same server goes over the same connection (over TLS, without a second handshake).
TEST_P(HttpClientTest, RequestsToOneServerShareAConnection) {
  FakeServer server(GetParam());
  server.on("GET", "/n/([0-9]+)", [](const RecordedRequest& r) {
    FakeResponse out;
    out.body = r.path;
    return out;
  });
  for (int i = 0; i < 3; i++) {
    auto res = HttpClient(5000).get(server.baseUrl() + "/n/" + std::to_string(i));
    ASSERT_TRUE(res.ok()) << res.err.message();
    EXPECT_EQ(res.value.body, "/n/" + std::to_string(i));
  }
  EXPECT_EQ(server.requests().size(), 3u);
  EXPECT_EQ(server.connections(), 1u);
  if (GetParam()) EXPECT_EQ(server.tlsHandshakes(), (FakeServer::TlsHandshakes{1, 0}));
}

// A new connection to a server the process has spoken TLS with resumes the session.
TEST(HttpClient, ANewConnectionResumesTheTlsSession) {
  setenv("SSL_CERT_FILE", kolta::testing::testCaFile().c_str(), 1);
  FakeServer server(true);
  server.on("GET", "/bye", [](const RecordedRequest&) {
    FakeResponse out;
    out.headers = {{"Connection", "close"}};  // each request on a connection of its own
    return out;
  });
  for (int i = 0; i < 3; i++) ASSERT_TRUE(HttpClient(5000).get(server.baseUrl() + "/bye").ok());
  EXPECT_EQ(server.connections(), 3u);
  EXPECT_EQ(server.tlsHandshakes(), (FakeServer::TlsHandshakes{1, 2}));
}

INSTANTIATE_TEST_SUITE_P(HttpAndHttps, HttpClientTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "https" : "http"; });

TEST(HttpClient, MethodsAndBodies) {
  FakeServer server;
  server.on("*", "/r", [](const RecordedRequest& r) {
    FakeResponse out;
    out.status = 404;
    out.body = r.method + ":" + r.body;
    out.headers = {{"X-Reply", "yes"}};
    return out;
  });
  HttpClient client(5000);
  struct Case {
    std::string method;
    bool hasBody;
    std::string body;
    std::string wantLength;  // "" = no Content-Length header
  };
  for (const Case& c : std::vector<Case>{{"DELETE", true, "{\"a\":1}", "7"},
                                         {"DELETE", false, "", ""},
                                         {"PUT", false, "", "0"},
                                         {"PATCH", true, "p", "1"},
                                         {"GET", true, "", "0"},
                                         {"POST", false, "", "0"}}) {
    server.clearRequests();
    Request req;
    req.method = c.method;
    req.url = server.baseUrl() + "/r";
    req.body = c.body;
    req.hasBody = c.hasBody;
    auto res = client.send(req);
    ASSERT_TRUE(res.ok()) << c.method << ": " << res.err.message();
    EXPECT_EQ(res.value.status, 404) << c.method;  // a status is an answer, not an error
    EXPECT_EQ(res.value.body, c.method + ":" + c.body);
    EXPECT_EQ(res.value.header("x-reply"), "yes");
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].hasHeader("Content-Length"), !c.wantLength.empty()) << c.method;
    EXPECT_EQ(reqs[0].header("Content-Length"), c.wantLength) << c.method;
    EXPECT_FALSE(reqs[0].hasHeader("Content-Type")) << c.method;
  }
}

TEST(HttpClient, BasicAuth) {
  FakeServer server;
  server.on("GET", "/me", 200, "{}");
  Request req;
  req.url = server.baseUrl() + "/me";
  req.useBasicAuth = true;
  req.basicUser = "kolta-slot-1";
  req.basicPassword = "s3cret:x";
  auto res = HttpClient().send(req);
  ASSERT_TRUE(res.ok()) << res.err.message();
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("Authorization"), "Basic a29sdGEtc2xvdC0xOnMzY3JldDp4");
}

TEST(HttpClient, TimeOutIsMarkedAndWorded) {
  FakeServer server;
  server.on("POST", "/slow", [](const RecordedRequest&) {
    FakeResponse out;
    out.delayMs = 600;
    return out;
  });
  const std::string url = server.baseUrl() + "/slow";
  auto res = HttpClient(100).post(url, "{}", {{"Content-Type", "application/json"}});
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(res.err.is(Error::kTimeout));
  EXPECT_EQ(res.err.message(), "POST " + url + ": no answer in time");
}

TEST(HttpClient, ConnectionRefusedNamesTheAddress) {
  int port = kolta::testing::freePort();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  Request req;
  req.method = "DELETE";
  req.url = "http://" + addr + "/register";
  auto res = HttpClient(2000).send(req);
  ASSERT_FALSE(res.ok());
  EXPECT_FALSE(res.err.is(Error::kTimeout));
  EXPECT_EQ(res.err.message(), "DELETE " + req.url + ": connecting to " + addr + ": connection refused");
}

TEST(HttpClient, RefusesUrLsItCannotSend) {
  HttpClient client;
  const std::pair<std::string, std::string> cases[] = {
      {"ftp://h/x", "GET ftp://h/x: unsupported URL scheme \"ftp\" (http or https)"},
      {"/relative", "GET /relative: unsupported URL scheme \"\" (http or https)"},
      {"http:///x", "GET http:///x: the URL names no host"},
      {"http://a b/", "invalid URL \"http://a b/\": character \" \" not allowed in a host name"},
  };
  for (const auto& [url, want] : cases) {
    auto res = client.get(url);
    ASSERT_FALSE(res.ok()) << url;
    EXPECT_EQ(res.err.message(), want);
  }
}

// A redirect keeps the Authorization header on the same host and drops it on another
// (another port counts as another host, as "localhost" does against "127.0.0.1").
TEST(HttpClient, RedirectsNeverCarryCredentialsToAnotherHost) {
  FakeServer first, second;
  second.on("GET", "/target", 200, "second");
  first.on("GET", "/target", 200, "first");
  first.on("GET", "/same", [](const RecordedRequest&) {
    FakeResponse out;
    out.status = 302;
    out.headers = {{"Location", "/target"}};
    return out;
  });
  const std::string elsewhere = second.baseUrl() + "/target";
  first.on("GET", "/away", [elsewhere](const RecordedRequest&) {
    FakeResponse out;
    out.status = 301;
    out.headers = {{"Location", elsewhere}};
    return out;
  });
  const std::string byName = "http://localhost:" + std::to_string(first.port()) + "/target";
  first.on("GET", "/byname", [byName](const RecordedRequest&) {
    FakeResponse out;
    out.status = 307;
    out.headers = {{"Location", byName}};
    return out;
  });
  HttpClient client(5000);

  auto same = client.get(first.baseUrl() + "/same", {{"Authorization", "token abc"}});
  ASSERT_TRUE(same.ok()) << same.err.message();
  EXPECT_EQ(same.value.body, "first");
  auto kept = first.requestsTo("GET", "/target");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].header("Authorization"), "token abc");

  first.clearRequests();
  auto away = client.get(first.baseUrl() + "/away", {{"Authorization", "token abc"}});
  ASSERT_TRUE(away.ok()) << away.err.message();
  EXPECT_EQ(away.value.status, 200);
  EXPECT_EQ(away.value.body, "second");
  Request basic;
  basic.url = first.baseUrl() + "/away";
  basic.useBasicAuth = true;
  basic.basicUser = "u";
  basic.basicPassword = "p";
  ASSERT_TRUE(client.send(basic).ok());
  auto reqs = second.requestsTo("GET", "/target");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_FALSE(reqs[0].hasHeader("Authorization"));
  EXPECT_FALSE(reqs[1].hasHeader("Authorization"));

  first.clearRequests();
  auto renamed = client.get(first.baseUrl() + "/byname", {{"Authorization", "token abc"}});
  ASSERT_TRUE(renamed.ok()) << renamed.err.message();
  reqs = first.requestsTo("GET", "/target");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_FALSE(reqs[0].hasHeader("Authorization"));
}

TEST(HttpClient, StopsAfterTenRedirects) {
  FakeServer server;
  server.on("GET", "/loop/(\\d+)", [](const RecordedRequest& r) {
    FakeResponse out;
    out.status = 302;
    out.headers = {{"Location", "/loop/" + std::to_string(std::stoi(r.path.substr(6)) + 1)}};
    return out;
  });
  const std::string url = server.baseUrl() + "/loop/0";
  auto res = HttpClient(5000).get(url);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.err.message(), "GET " + url + ": stopped after 10 redirects");
  EXPECT_EQ(server.requests().size(), 11u);
}

// Transfers of many threads run side by side through the one cache, whichever thread drives
// them: each gets its own answer, a slow one holds up none of the others, and one that times
// out fails alone.
TEST(HttpClient, ThreadsShareTheCacheAndEachGetsItsOwnAnswer) {
  FakeServer server;
  server.on("GET", "/echo/([0-9]+)", [](const RecordedRequest& r) {
    FakeResponse out;
    out.body = r.path;
    out.delayMs = r.param("slow") == "1" ? 300 : 2;
    return out;
  });
  constexpr int kThreads = 8;
  constexpr int kEach = 10;
  std::vector<std::thread> threads;
  std::vector<int> wrong(kThreads, 0);
  std::atomic<bool> timedOut{false};
  threads.emplace_back([&] {
    auto res = HttpClient(100).get(server.baseUrl() + "/echo/0?slow=1");
    timedOut = !res.ok() && res.err.is(Error::kTimeout);
  });
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; i++) {
        std::string path = "/echo/" + std::to_string(t * 100 + i);
        auto res = HttpClient(10000).get(server.baseUrl() + path);
        if (!res.ok() || res.value.body != path) wrong[t]++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_TRUE(timedOut);
  for (int t = 0; t < kThreads; t++) EXPECT_EQ(wrong[t], 0) << "thread " << t;
  EXPECT_EQ(server.requests().size(), static_cast<size_t>(kThreads * kEach + 1));
  // Connections are kept and reused: at most one per thread that ran at once.
  EXPECT_LE(server.connections(), static_cast<size_t>(kThreads + 1));
}

}  // namespace
}  // namespace kolta::net
