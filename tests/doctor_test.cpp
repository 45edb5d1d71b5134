// `kolta doctor` against a loopback world: kolta's relay, a real dispatcher and a real wakeup
// listener that share a service key, with a Forgejo stand-in. Every check passes, then each
// part is broken in turn and the line that names it says what is wrong and how to mend it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <httplib.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/fake_server.h"
#include "support/kolta_runner.h"
#include "support/prometheus_text.h"

namespace kt = kolta::testing;
using Json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

const std::string kKey = "doctor-test-key-0123456789";

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The status code of the answer to a raw request sent to 127.0.0.1:port ("" when none came).
std::string rawStatus(int port, const std::string& request) {
  int fd = kt::dialFrom("127.0.0.1", port);
  if (fd < 0) return "";
  timeval wait{5, 0};  // an answer that never comes reads as none
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string got;
  char buf[4096];
  for (ssize_t n; got.find("\r\n") == std::string::npos && (n = recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, n);
  close(fd);
  return got.rfind("HTTP/1.1 ", 0) == 0 ? got.substr(9, 3) : "";
}

class Doctor : public ::testing::Test {
 protected:
  void SetUp() override {
    forgejo.on("GET", "/api/v1/user", [](const kt::RecordedRequest& r) {
      kt::FakeResponse resp;
      if (r.header("Authorization") != "token good-token") {
        resp.status = 401;
        resp.body = R"({"message":"token is required"})";
      } else {
        resp.body = R"({"id":3,"login":"agent-1"})";
      }
      return resp;
    });
    // kolta's own relay: the services register with it at start.
    dir.write("hook-secret", "doctor-hook-secret\n");
    ASSERT_EQ(chmod(dir.file("hook-secret").c_str(), 0600), 0);
    kt::RunOptions rl;
    rl.args = {
        "relay", "run", "--port", "0", "--state", dir.file("relay.db"), "--secret-file", dir.file("hook-secret")};
    rl.env = {{"KOLTA_SERVICE_KEY", kKey}};
    relay = std::make_unique<kt::KoltaProcess>(rl);
    ASSERT_TRUE(relay->waitForErr("listening on :", 20000)) << relay->err();
    std::smatch m;
    const std::string relayErr = relay->err();
    ASSERT_TRUE(std::regex_search(relayErr, m, std::regex("listening on :([0-9]+)"))) << relayErr;
    relayPort = std::stoi(m[1]);
    kt::RunOptions l;
    l.args = kt::listenerArgs(relayUrl(), 0, dir.file("wakeup.log"));
    l.env = {{"KOLTA_SERVICE_KEY", kKey}};
    listener = std::make_unique<kt::KoltaProcess>(l);
    listenerPort = kt::readyPort(*listener, "wakeup listener ready on :");
    ASSERT_NE(listenerPort, 0) << listener->err();
    dispatcherPort = kt::freePort();
    kt::RunOptions d;
    d.args = kt::dispatcherArgs(relayUrl(), dispatcherPort, forgejo.baseUrl(), dir.file("state.json"),
                                {"kolta-slot-1=http://127.0.0.1:" + std::to_string(listenerPort)});
    d.env = {{"KOLTA_SERVICE_KEY", kKey}};
    dispatcher = std::make_unique<kt::KoltaProcess>(d);
    ASSERT_TRUE(dispatcher->waitForErr("dispatcher: listening on :" + std::to_string(dispatcherPort), 20000))
        << dispatcher->err();
  }

  std::string dispatcherUrl() const { return "http://127.0.0.1:" + std::to_string(dispatcherPort); }
  std::string relayUrl() const { return "http://127.0.0.1:" + std::to_string(relayPort); }

  kt::RunResult doctor(std::map<std::string, std::string> env = {}, std::vector<std::string> extra = {}) {
    kt::RunOptions o;
    o.args = {"doctor", "--dispatcher-url", dispatcherUrl(), "--host", forgejo.baseUrl(), "--relay", relayUrl()};
    o.args.insert(o.args.end(), extra.begin(), extra.end());
    o.env = {{"HOME", home.path()}, {"KOLTA_SERVICE_KEY", kKey}, {"FORGEJO_TOKEN", "good-token"}};
    for (auto& [k, v] : env) o.env[k] = v;
    return kt::runKolta(o);
  }

  kt::TempDir dir;
  kt::TempDir home;
  kt::FakeServer forgejo;
  std::unique_ptr<kt::KoltaProcess> relay;
  int relayPort = 0;
  int listenerPort = 0;
  int dispatcherPort = 0;
  std::unique_ptr<kt::KoltaProcess> listener;
  std::unique_ptr<kt::KoltaProcess> dispatcher;
};

TEST_F(Doctor, EveryCheckPassesInAWorkingWorld) {
  auto r = doctor();
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  std::string slotUrl = "http://127.0.0.1:" + std::to_string(listenerPort);
  EXPECT_EQ(lines(r.out), (std::vector<std::string>{
                              "configuration files: ok",
                              "service key: ok",
                              "forgejo token: ok (login agent-1)",
                              "dispatcher: ok (" + dispatcherUrl() + ", 1 slots)",
                              "slot kolta-slot-1: ok (" + slotUrl + ")",
                              "relay: ok (" + relayUrl() + ", 2 registrations)",
                          }));
  // The key went to the services in the header, and never to Forgejo.
  for (const auto& req : forgejo.requests()) EXPECT_EQ(req.header("Authorization"), "token good-token");

  auto j = doctor({}, {"--json"});
  ASSERT_EQ(j.status, 0) << j.err;
  Json doc = Json::parse(j.out);
  ASSERT_EQ(doc.size(), 6u) << j.out;
  EXPECT_EQ(doc[2], (Json{{"check", "forgejo token"}, {"ok", true}, {"detail", "login agent-1"}}));
}

TEST_F(Doctor, NamesEachPartThatIsDown) {
  std::string closed = "http://127.0.0.1:" + std::to_string(kt::freePort());
  std::string configPath = home.path() + "/.config/kolta/config.yml";
  struct Case {
    std::string what;
    std::map<std::string, std::string> env;
    std::vector<std::string> args;
    std::vector<std::string> failing;  // the start of each failed check's line, in order
    std::string mend;                  // part of the first failed line's remedy
  } cases[] = {
      {"token refused",
       {{"FORGEJO_TOKEN", "bad-token"}},
       {},
       {"forgejo token: Forgejo refuses the token (HTTP 401)"},
       "kolta forgejo provision --save"},
      {"no token", {{"FORGEJO_TOKEN", ""}}, {}, {"forgejo token: no Forgejo token found"}, "export FORGEJO_TOKEN="},
      {"another key",
       {{"KOLTA_SERVICE_KEY", "another-key-0123456789"}},
       {},
       {"dispatcher: the dispatcher refuses the service key (HTTP 401)", "relay: the relay refuses the service key"},
       "KOLTA_SERVICE_KEY"},
      {"short key",
       {{"KOLTA_SERVICE_KEY", "short"}},
       {},
       {"service key: ", "dispatcher: the dispatcher refuses the service key",
        "relay: the relay refuses the service key"},
       "chmod 600"},
      {"dispatcher down",
       {},
       {"--dispatcher-url", closed},
       {"dispatcher: no answer at " + closed},
       "sudo systemctl start kolta-dispatcher"},
      {"relay down", {}, {"--relay", closed}, {"relay: no answer at " + closed}, "relay_url"},
  };
  for (const auto& c : cases) {
    auto r = doctor(c.env, c.args);
    EXPECT_EQ(r.status, 1) << c.what << "\n" << r.out;
    std::vector<std::string> failed;
    for (const std::string& line : lines(r.out)) {
      if (line.find(": ok") == std::string::npos) failed.push_back(line);
    }
    ASSERT_EQ(failed.size(), c.failing.size()) << c.what << "\n" << r.out;
    for (size_t i = 0; i < failed.size(); ++i) {
      EXPECT_EQ(failed[i].rfind(c.failing[i], 0), 0u) << c.what << ": " << failed[i];
      EXPECT_THAT(failed[i], HasSubstr("; to mend: ")) << c.what;
    }
    EXPECT_THAT(failed[0], HasSubstr(c.mend)) << c.what;
    EXPECT_EQ(r.err,
              std::to_string(c.failing.size()) + " of " + std::to_string(lines(r.out).size()) + " checks failed\n")
        << c.what;
    EXPECT_EQ(r.out.find("another-key-0123456789"), std::string::npos) << c.what;
  }

  // A broken configuration file: named with its line, and the rest still checked.
  home.write(".config/kolta/config.yml", "repo c/d\n");
  auto broken = doctor();
  EXPECT_EQ(broken.status, 1);
  EXPECT_EQ(lines(broken.out)[0], "configuration file " + configPath + ": " + configPath +
                                      ":1: expected \"key: value\"; to mend: edit " + configPath +
                                      " (kolta config view shows the settings in force)");
  EXPECT_EQ(broken.err, "1 of 6 checks failed\n");

  // A slot whose listener is gone.
  std::remove(configPath.c_str());
  listener->signal(SIGTERM);
  ASSERT_TRUE(listener->wait(10000).has_value());
  auto down = doctor();
  EXPECT_EQ(down.status, 1);
  EXPECT_THAT(down.out,
              HasSubstr("slot kolta-slot-1: no listener at http://127.0.0.1:" + std::to_string(listenerPort)));
  EXPECT_THAT(down.out, HasSubstr("; to mend: start its listener on the slot's machine: systemctl --user start "
                                  "kolta-wakeup@1 (or kolta agent wakeup --all in ~/kolta-slot-1)"));
  // It withdrew its registration as it stopped: the relay check names that too.
  EXPECT_THAT(down.out, HasSubstr("relay registration of slot kolta-slot-1: none sends to http://127.0.0.1:" +
                                  std::to_string(listenerPort)));
}

// Both services count every answer, the key check's 401 and 429 and a made-up path's (under
// route "other", never its own) included, and carry the build's version; the dispatcher's
// latency histograms move with a routed comment. Each /metrics text passes promtool's checks
// where promtool is installed, as does the example alert rule file.
TEST_F(Doctor, MetricsOfBothServicesCountEveryAnswerAndPassPromtool) {
  kt::RunOptions versionRun;
  versionRun.args = {"version"};
  auto version = kt::runKolta(versionRun);
  ASSERT_EQ(version.status, 0);
  std::string v = version.out.substr(6, version.out.find_first_of(" \n", 6) - 6);  // after "kolta "
  const httplib::Headers withKey = {{"Authorization", "Bearer " + kKey}};

  // A comment the dispatcher routes to the slot: a permission check, a dispatch, a comment.
  forgejo.on("GET", "/api/v1/repos/o/r/collaborators/alice/permission", 200, R"({"permission":"write"})");
  forgejo.on("POST", "/api/v1/repos/o/r/issues/5/comments", 201, R"({"id":1})");
  httplib::Client d("127.0.0.1", dispatcherPort);
  Json evt = {{"event", "issue_comment"}, {"repo", "o/r"}, {"issue", 5}, {"user", "alice"}, {"comment", "/claude go"}};
  auto routed = d.Post("/wakeup", withKey, evt.dump(), "application/json");
  ASSERT_TRUE(routed);
  ASSERT_EQ(routed->status, 200) << routed->body;
  ASSERT_TRUE(dispatcher->waitForErr("assigned issue=5 repo=o/r to slot=kolta-slot-1", 10000)) << dispatcher->err();

  bool havePromtool = std::system("command -v promtool >/dev/null 2>&1") == 0;
  for (int port : {dispatcherPort, listenerPort}) {
    httplib::Client c("127.0.0.1", port);
    ASSERT_EQ(c.Get("/metrics")->status, 401);
    ASSERT_EQ(c.Get("/no/such/path")->status, 401);
    ASSERT_EQ(c.Get("/no/such/path", withKey)->status, 404);
    int refused = 0;  // 401, until the address is locked out after ten refusals in a minute: 429
    int tooMany = 0;
    for (int i = 0; i < 12; ++i) {
      int status = c.Get("/metrics", {{"Authorization", "Bearer wrong-key-0123456789"}})->status;
      (status == 429 ? tooMany : refused) += 1;
    }
    EXPECT_GT(tooMany, 0) << port;
    // The server's own refusals, with the key: a body over the route's limit, a head over 64 KiB.
    const std::string auth = "Authorization: Bearer " + kKey + "\r\n";
    const std::string bigBody = "POST /wakeup HTTP/1.1\r\nHost: x\r\n" + auth + "Content-Length: 99999999\r\n\r\n";
    const std::string bigHead =
        "GET /metrics HTTP/1.1\r\nHost: x\r\n" + auth + "X-Long: " + std::string(70000, 'a') + "\r\n\r\n";
    EXPECT_EQ(rawStatus(port, bigBody), "413") << port;
    EXPECT_EQ(rawStatus(port, bigHead), "431") << port;
    auto r = c.Get("/metrics", withKey);
    ASSERT_TRUE(r) << port;
    ASSERT_EQ(r->status, 200) << port;
    EXPECT_THAT(r->body, HasSubstr("\nkolta_build_info{version=\"" + v + "\"} 1\n")) << r->body;
    kt::PromText text;
    std::string error;
    ASSERT_TRUE(kt::parsePromText(r->body, text, error)) << error;
    auto requests = [&](const std::string& route, int status) {
      return text.value("kolta_http_requests_total", {{"route", route}, {"status", std::to_string(status)}});
    };
    EXPECT_EQ(requests("/metrics", 401), 1 + refused) << r->body;
    EXPECT_EQ(requests("/metrics", 429), tooMany) << r->body;
    EXPECT_EQ(requests("other", 401), 1) << r->body;
    EXPECT_EQ(requests("other", 404), 1) << r->body;
    EXPECT_EQ(requests("/wakeup", 413), 1) << r->body;
    EXPECT_EQ(requests("/metrics", 431), 1) << r->body;
    EXPECT_THAT(r->body, Not(HasSubstr("/no/such/path")));
    if (port == dispatcherPort) {
      EXPECT_EQ(requests("/wakeup", 200), 1) << r->body;
      EXPECT_EQ(text.value("kolta_dispatcher_dispatch_seconds_count"), 1) << r->body;
      EXPECT_EQ(text.value("kolta_dispatcher_queue_wait_seconds_count"), 0) << r->body;
      EXPECT_EQ(text.value("kolta_forgejo_request_seconds_count", {{"kind", "permission"}}), 1) << r->body;
      EXPECT_EQ(text.value("kolta_forgejo_request_seconds_count", {{"kind", "comment"}}), 1) << r->body;
      EXPECT_EQ(text.value("kolta_forgejo_request_seconds_count", {{"kind", "other"}}), 0) << r->body;
    } else {
      EXPECT_EQ(requests("/wakeup", 200), 1) << r->body;  // the dispatch message
    }
    if (!havePromtool) continue;
    std::string file = dir.file("metrics-" + std::to_string(port) + ".txt");
    {
      std::ofstream out(file);
      out << r->body;
    }
    std::string report = dir.file("promtool.txt");
    int status = std::system(("promtool check metrics < " + file + " > " + report + " 2>&1").c_str());
    EXPECT_EQ(status, 0) << kt::readFile(report) << "\n" << r->body;
  }
  if (!havePromtool) GTEST_SKIP() << "promtool is not installed (Debian package prometheus)";
  std::string report = dir.file("rules.txt");
  int status = std::system(
      ("promtool check rules " + std::string(KOLTA_SOURCE_DIR) + "/docs/alerts.yml > " + report + " 2>&1").c_str());
  EXPECT_EQ(status, 0) << kt::readFile(report);
}

}  // namespace
