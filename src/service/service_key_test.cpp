#include "service/service_key.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <map>

namespace kolta::service {
namespace {

// Records the routes and the head check, so requests can be handed to them directly as the
// server would: the head check first, then the route (404 for none).
class RouteTable : public net::HttpServer {
 public:
  void handle(const std::string& path, net::Handler h, net::RouteOptions) override { routes[path] = std::move(h); }
  void checkHeads(net::HeadCheck check) override { headCheck = std::move(check); }
  void observeAnswers(net::AnswerObserver) override {}
  Error bind(const std::string&, int) override { return Error(); }
  Error serve() override { return Error(); }
  void stop(long) override {}

  net::ServerResponse call(const std::string& method, const std::string& path, const std::string& query = "",
                           const std::string& auth = "", const std::string& remote = "10.0.0.9:40000") {
    net::ServerRequest req;
    req.method = method;
    req.path = path;
    req.query = query;
    req.remoteAddr = remote;
    if (!auth.empty()) req.headers.push_back({"authorization", auth});
    if (headCheck) {
      if (std::optional<net::ServerResponse> refused = headCheck(req)) return *refused;
    }
    net::ServerResponse res;
    auto route = routes.find(path);
    if (route == routes.end()) {
      res.status = 404;
      return res;
    }
    route->second(req, res);
    return res;
  }
  std::map<std::string, net::Handler> routes;
  net::HeadCheck headCheck;
};

TEST(GuardWithKey, EveryRouteButGetHealthzNeedsTheKey) {
  auto inner = std::make_shared<RouteTable>();
  std::vector<std::string> logged;
  auto server = guardWithKey(inner, "s3cr3t+/=", [&](const std::string& line) { logged.push_back(line); });
  auto ok = [](const net::ServerRequest&, net::ServerResponse& res) { res.body = "served"; };
  server->handle("/wakeup", ok);
  server->handle("/healthz", ok);

  struct Case {
    std::string method, path, query, auth;
    bool served;
  } cases[] = {
      {"POST", "/wakeup", "", "", false},
      {"POST", "/wakeup", "", "Bearer s3cr3t+/=", true},
      {"POST", "/wakeup", "", "bearer   s3cr3t+/=  ", true},
      {"POST", "/wakeup", "", "Bearer s3cr3t+/", false},
      {"POST", "/wakeup", "", "Bearer s3cr3t+/==", false},
      {"POST", "/wakeup", "", "Basic s3cr3t+/=", false},
      {"POST", "/wakeup", "key=s3cr3t%2B%2F%3D", "", true},
      {"POST", "/wakeup", "a=1&key=s3cr3t%2b%2f%3d", "", true},
      {"POST", "/wakeup", "key=s3cr3t+/=", "", false},  // "+" in a query is a space
      {"POST", "/wakeup", "key=wrong", "", false},
      {"POST", "/wakeup", "nokey=s3cr3t%2B%2F%3D", "", false},
      {"GET", "/healthz", "", "", true},
      {"POST", "/healthz", "", "", false},
      {"GET", "/no-such-path", "", "", false},  // 401, not 404: unknown paths need the key too
  };
  for (const Case& c : cases) {
    net::ServerResponse res = inner->call(c.method, c.path, c.query, c.auth);
    std::string what = c.method + " " + c.path + "?" + c.query + " [" + c.auth + "]";
    if (c.served) {
      EXPECT_EQ(res.body, "served") << what;
    } else {
      EXPECT_EQ(res.status, 401) << what;
      EXPECT_EQ(res.body, "unauthorized\n") << what;
    }
  }
  // The refusals from one address: one line, naming no key.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].rfind("unauthorized request from 10.0.0.9: POST /wakeup", 0), 0u) << logged[0];
  inner->call("POST", "/wakeup", "", "", "[::1]:5");
  inner->call("POST", "/wakeup", "", "", "[::1]:6");
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[1].rfind("unauthorized request from ::1: POST /wakeup", 0), 0u) << logged[1];
  for (const std::string& line : logged) EXPECT_EQ(line.find("s3cr3t"), std::string::npos);
}

// Ten failures within a minute from one address: its requests without the key are answered
// 429 for a minute, logged once; the key and GET /healthz still pass, other addresses are
// not affected, and after the minute the address is answered 401 again.
TEST(KeyCheck, AnAddressThatKeepsFailingIsAnswered429ForAMinute) {
  std::vector<std::string> logged;
  KeyCheck check("0123456789abcdef", [&](const std::string& line) { logged.push_back(line); });
  auto at = std::chrono::steady_clock::now();
  auto request = [&](const std::string& path, const std::string& auth, const std::string& remote = "10.0.0.9:1") {
    net::ServerRequest req;
    req.method = "POST";
    req.path = path;
    req.remoteAddr = remote;
    if (!auth.empty()) req.headers.push_back({"Authorization", auth});
    std::optional<net::ServerResponse> res = check.check(req, at);
    return res ? res->status : 200;
  };
  for (int i = 1; i <= KeyCheck::kMaxFailures; ++i) {
    EXPECT_EQ(request("/nowhere", "Bearer guess-" + std::to_string(i)), 401) << i;
    at += std::chrono::seconds(5);
  }
  EXPECT_EQ(request("/wakeup", ""), 429);
  EXPECT_EQ(request("/pending", "Bearer wrong"), 429);
  EXPECT_EQ(request("/wakeup", "Bearer 0123456789abcdef"), 200);
  net::ServerRequest health;
  health.method = "GET";
  health.path = "/healthz";
  health.remoteAddr = "10.0.0.9:2";
  EXPECT_FALSE(check.check(health, at));
  EXPECT_EQ(request("/wakeup", "", "10.0.0.10:1"), 401);
  at += std::chrono::seconds(61);
  EXPECT_EQ(request("/wakeup", ""), 401);

  // The first refusal, the block, the other address, and a refusal a minute later.
  ASSERT_EQ(logged.size(), 4u);
  EXPECT_EQ(logged[0].rfind("unauthorized request from 10.0.0.9: POST /nowhere", 0), 0u) << logged[0];
  EXPECT_EQ(logged[1].rfind("too many requests without the service key from 10.0.0.9", 0), 0u) << logged[1];
  EXPECT_EQ(logged[2].rfind("unauthorized request from 10.0.0.10", 0), 0u) << logged[2];
  EXPECT_EQ(logged[3].rfind("unauthorized request from 10.0.0.9: POST /wakeup", 0), 0u) << logged[3];
}

// One guess per request: more than one Authorization header or key parameter is 400, even
// with the right key among them, and counts as a failure; the paths that need no key pass.
TEST(KeyCheck, MoreThanOneKeyInARequestIs400) {
  std::vector<std::string> logged;
  KeyCheck check("0123456789abcdef", [&](const std::string& line) { logged.push_back(line); });
  auto at = std::chrono::steady_clock::now();
  struct Case {
    std::string method, path, query;
    std::vector<std::string> auth;
    int status;
  } cases[] = {
      {"POST", "/wakeup", "", {"Bearer wrong", "Bearer 0123456789abcdef"}, 400},
      {"POST", "/wakeup", "", {"Bearer 0123456789abcdef", "Bearer 0123456789abcdef"}, 400},
      {"GET", "/pending", "key=wrong&key=0123456789abcdef", {}, 400},
      {"GET", "/pending", "key=0123456789abcdef", {"Bearer 0123456789abcdef", "Basic x"}, 400},
      {"POST", "/wakeup", "", {"Bearer 0123456789abcdef"}, 200},
      {"GET", "/pending", "key=0123456789abcdef", {}, 200},
      {"GET", "/healthz", "", {"Bearer a", "Bearer b"}, 200},
      {"GET", "/", "key=a&key=b", {}, 200},
      {"GET", "/", "", {}, 200},
      {"POST", "/", "", {}, 401},
      {"GET", "/slots", "", {}, 401},
  };
  for (const Case& c : cases) {
    net::ServerRequest req;
    req.method = c.method;
    req.path = c.path;
    req.query = c.query;
    req.remoteAddr = "10.0.0.9:1";
    for (const std::string& a : c.auth) req.headers.push_back({"Authorization", a});
    std::optional<net::ServerResponse> res = check.check(req, at);
    EXPECT_EQ(res ? res->status : 200, c.status) << c.method << " " << c.path << "?" << c.query;
  }
  // Four 400s and two 401s count against the address's budget: its tenth failure is its last 401.
  for (int i = 0; i < 5; ++i) {
    net::ServerRequest req;
    req.method = "GET";
    req.path = "/slots";
    req.remoteAddr = "10.0.0.9:1";
    EXPECT_EQ(check.check(req, at)->status, i < 4 ? 401 : 429) << i;
  }
  ASSERT_FALSE(logged.empty());
  EXPECT_NE(logged[0].find("more than one Authorization header or key parameter"), std::string::npos) << logged[0];
}

// 190 addresses with 9 wrong keys each stay under each address's budget; the budget of all
// addresses together (100 a minute) is spent, and for a minute every address's requests
// without the key are answered 429, logged once. Keyed requests, GET /healthz and GET / pass.
TEST(KeyCheck, FailuresFromAllAddressesTogetherShareOneBudget) {
  std::vector<std::string> logged;
  KeyCheck check("0123456789abcdef", [&](const std::string& line) { logged.push_back(line); });
  auto at = std::chrono::steady_clock::now();
  auto status = [&](const std::string& method, const std::string& path, const std::string& auth, int address) {
    net::ServerRequest req;
    req.method = method;
    req.path = path;
    req.remoteAddr = "10.1." + std::to_string(address / 250) + "." + std::to_string(address % 250) + ":1";
    if (!auth.empty()) req.headers.push_back({"Authorization", auth});
    std::optional<net::ServerResponse> res = check.check(req, at);
    return res ? res->status : 200;
  };
  int failures = 0;
  std::map<int, int> answers;
  for (int address = 0; address < 190; ++address) {
    for (int guess = 0; guess < 9; ++guess) {
      ++failures;
      ++answers[status("POST", "/wakeup", "Bearer guess-" + std::to_string(guess), address)];
    }
  }
  EXPECT_EQ(answers[401], KeyCheck::kMaxFailuresEverywhere - 1);
  EXPECT_EQ(answers[429], failures - KeyCheck::kMaxFailuresEverywhere + 1);
  EXPECT_EQ(status("GET", "/slots", "", 1000), 429);  // an address never seen before
  EXPECT_EQ(status("POST", "/wakeup", "Bearer 0123456789abcdef", 3), 200);
  EXPECT_EQ(status("GET", "/healthz", "", 3), 200);
  EXPECT_EQ(status("GET", "/", "", 3), 200);
  EXPECT_EQ(
      std::count_if(logged.begin(), logged.end(),
                    [](const std::string& l) { return l.find("from all addresses together") != std::string::npos; }),
      1);
  // One line for each address that failed before the budget was spent (9 failures each),
  // none for any after: the line about all addresses stands for them.
  EXPECT_EQ(logged.size(), static_cast<size_t>(1 + (KeyCheck::kMaxFailuresEverywhere - 1 + 8) / 9));
  at += std::chrono::seconds(61);
  EXPECT_EQ(status("GET", "/slots", "", 1001), 401);
}

// One key parameter at most: a second one, right or wrong, makes none count.
TEST(CarriesKey, OneKeyParameterAtMost) {
  struct Case {
    std::string query;
    bool carries;
  } cases[] = {
      {"key=s3cr3t", true},
      {"a=1&key=s3cr3t&b=2", true},
      {"key=s3cr3t&key=wrong", false},
      {"key=wrong&key=s3cr3t", false},
      {"key=s3cr3t&key=s3cr3t", false},
      {"key=s3cr3t&key", false},
      {"keys=s3cr3t", false},
  };
  for (const Case& c : cases) {
    net::ServerRequest req;
    req.query = c.query;
    EXPECT_EQ(carriesKey(req, "s3cr3t"), c.carries) << c.query;
  }
}

TEST(GuardWithKey, WithoutAKeyTheServerIsLeftAsItIs) {
  auto inner = std::make_shared<RouteTable>();
  EXPECT_EQ(guardWithKey(inner, "", [](const std::string&) {}), inner);
  EXPECT_FALSE(inner->headCheck);
}

TEST(ServiceKey, KeyTextHelpers) {
  EXPECT_EQ(withKey("http://10.0.0.5:20000/wakeup", "a b&c"), "http://10.0.0.5:20000/wakeup?key=a+b%26c");
  EXPECT_EQ(withKey("http://h/wakeup?x=1", "k"), "http://h/wakeup?x=1&key=k");
  EXPECT_EQ(maskKey("relay said: {\"url\":\"http://h/w?key=a+b%26c\"} (a b&c)", "a b&c"),
            "relay said: {\"url\":\"http://h/w?key=***\"} (***)");
  EXPECT_TRUE(sameKey("abc", "abc"));
  EXPECT_FALSE(sameKey("abc", "abd"));
  EXPECT_FALSE(sameKey("abc", "abcd"));
  EXPECT_FALSE(sameKey("", "a"));
}

class KeySource : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kolta-key-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    home = tmpl;
    oldHome = getenv("HOME") ? getenv("HOME") : "";
    setenv("HOME", home.c_str(), 1);
    unsetenv("KOLTA_SERVICE_KEY");
    ASSERT_EQ(system(("mkdir -p '" + home + "/.config/kolta'").c_str()), 0);
  }
  void TearDown() override {
    setenv("HOME", oldHome.c_str(), 1);
    unsetenv("KOLTA_SERVICE_KEY");
    ASSERT_EQ(system(("rm -rf '" + home + "'").c_str()), 0);
  }
  void writeKey(const std::string& text, mode_t mode) {
    std::string path = keyPath();
    std::ofstream(path) << text;
    chmod(path.c_str(), mode);
  }
  std::string keyPath() const { return home + "/.config/kolta/service-key"; }
  std::string home, oldHome;
};

TEST_F(KeySource, EnvironmentThenFirstLineOfThePrivateFile) {
  Result<std::string> key = loadServiceKey();
  ASSERT_TRUE(key.ok()) << key.err.message();
  EXPECT_EQ(key.value, "");  // neither: no key

  writeKey("  file-key-0123456789 \nsecond line\n", 0600);
  key = loadServiceKey();
  ASSERT_TRUE(key.ok()) << key.err.message();
  EXPECT_EQ(key.value, "file-key-0123456789");

  setenv("KOLTA_SERVICE_KEY", "env-key-0123456789", 1);
  key = loadServiceKey();
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(key.value, "env-key-0123456789");

  setenv("KOLTA_SERVICE_KEY", "env-key-short", 1);
  key = loadServiceKey();
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.err.message(),
            "service key: the key in KOLTA_SERVICE_KEY is shorter than 16 characters (make one with: head -c 24 "
            "/dev/urandom | base64)");

  // Set but empty or blank is no way to ask for no key, even with a good key file beside it.
  for (const char* blank : {"", "  \t "}) {
    setenv("KOLTA_SERVICE_KEY", blank, 1);
    key = loadServiceKey();
    ASSERT_FALSE(key.ok()) << "[" << blank << "]";
    EXPECT_EQ(key.err.message(),
              "service key: KOLTA_SERVICE_KEY is empty: put a key of at least 16 characters there (make one with: "
              "head -c 24 /dev/urandom | base64), or unset it (remove the line) to run without a key");
  }
}

TEST_F(KeySource, AnOpenOrEmptyKeyFileIsRefused) {
  const std::string blank = "service key: the first line of " + keyPath() +
                            " is empty: put a key of at least 16 characters there (make one with: head -c 24 "
                            "/dev/urandom | base64), or remove the file to run without a key";
  struct Case {
    std::string text;
    mode_t mode;
    std::string message;
  } cases[] = {
      {"k\n", 0640, "service key: " + keyPath() + " is readable by group or others (run: chmod 600 " + keyPath() + ")"},
      {"k\n", 0604, "service key: " + keyPath() + " is readable by group or others (run: chmod 600 " + keyPath() + ")"},
      {"k-0123456789abcdef\n", 0620,
       "service key: " + keyPath() + " is writable by group or others (run: chmod 600 " + keyPath() + ")"},
      {"k-0123456789abcdef\n", 0602,
       "service key: " + keyPath() + " is writable by group or others (run: chmod 600 " + keyPath() + ")"},
      {"\nk\n", 0600, blank},
      {"", 0600, blank},
      {" \t \n", 0600, blank},
      {"0123456789abcde\n", 0600,
       "service key: the key in " + keyPath() +
           " is shorter than 16 characters (make one with: head -c 24 /dev/urandom | base64)"},
  };
  for (const Case& c : cases) {
    writeKey(c.text, c.mode);
    Result<std::string> key = loadServiceKey();
    ASSERT_FALSE(key.ok()) << c.message;
    EXPECT_EQ(key.err.message(), c.message);
  }
}

}  // namespace
}  // namespace kolta::service
