// Trust on a shared network, through the built binary: the service key on both services and
// in every kolta client of them, no secret in a log line or a process's arguments, one
// WAKEUP line per event, files an outsider could plant, one dispatcher per state file.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/dispatcher_world.h"
#include "support/fake_server.h"
#include "support/kolta_runner.h"
#include "support/standins.h"

namespace kt = kolta::testing;
using Json = nlohmann::json;

namespace {

const std::string kKey = "k3y-s3cret/+=-0123456789";
const std::string kKeyInQuery = "k3y-s3cret%2F%2B%3D-0123456789";

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The arguments and environment of a process and of its children, as /proc shows them.
std::string processTexts(int pid) {
  std::string out = kt::readFile("/proc/" + std::to_string(pid) + "/cmdline") + "\n" +
                    kt::readFile("/proc/" + std::to_string(pid) + "/environ");
  for (int child : kt::childPids(pid)) out += "\n" + processTexts(child);
  return out;
}

class Trust : public ::testing::Test {
 protected:
  Trust() : forgejo(true) {
    relay.on("POST", "/register", 201, "");
    relay.on("DELETE", "/register", 204, "");
    kt::standInForgejo(forgejo);
    home.write(".config/kolta/service-key", kKey + "\n", 0600);
  }

  // The relay base URL with a password in it, which no log line may show.
  std::string relayUrl() const { return "http://relay:relay-pw@" + relay.hostPort(); }

  std::vector<std::string> dispatcherArgs(int port, const std::string& stateFile) const {
    return kt::dispatcherArgs(relayUrl(), port, forgejo.baseUrl(), stateFile, slots);
  }

  std::unique_ptr<kt::KoltaProcess> startDispatcher(int port, std::vector<std::string> extra = {},
                                                    bool withKey = true) {
    kt::RunOptions o;
    o.args = dispatcherArgs(port, dir.file("state.json"));
    o.args.insert(o.args.end(), extra.begin(), extra.end());
    if (withKey) o.env["HOME"] = home.path();
    auto p = std::make_unique<kt::KoltaProcess>(o);
    EXPECT_TRUE(p->waitForErr("dispatcher: listening on :" + std::to_string(port), 20000)) << p->err();
    return p;
  }

  // On a port the system picks, which port is set to once the listener is ready.
  std::unique_ptr<kt::KoltaProcess> startListener(int& port, bool withKey = true) {
    kt::RunOptions o;
    o.args = kt::listenerArgs(relayUrl(), 0, dir.file("wakeup.log"));
    if (withKey) o.env["KOLTA_SERVICE_KEY"] = kKey;
    auto p = std::make_unique<kt::KoltaProcess>(o);
    port = kt::readyPort(*p, "wakeup listener ready on :");
    EXPECT_NE(port, 0) << p->err();
    return p;
  }

  kt::RunResult client(std::vector<std::string> args, bool withKey = true) {
    kt::RunOptions o;
    o.args = std::move(args);
    if (withKey) o.env["HOME"] = home.path();
    return kt::runKolta(o);
  }

  kt::TempDir dir;
  kt::TempDir home;  // holds the key file
  kt::FakeServer relay;
  kt::FakeServer forgejo;
  kt::FakeSlots slots;
};

httplib::Result request(int port, const std::string& method, const std::string& target, const std::string& auth = "") {
  httplib::Client c("127.0.0.1", port);
  httplib::Headers h;
  if (!auth.empty()) h.emplace("Authorization", auth);
  if (method == "GET") return c.Get(target, h);
  if (method == "PUT") return c.Put(target, h, "{}", "application/json");
  return c.Post(target, h, "{}", "application/json");
}

TEST_F(Trust, WithAKeyEveryEndpointButGetHealthzRefusesARequestWithoutIt) {
  slots.push_back(std::make_unique<kt::FakeSlot>("kolta-slot-1"));
  struct Service {
    std::string name;
    std::vector<std::pair<std::string, std::string>> guarded;  // method, path
  } services[] = {
      {"listener",
       {{"POST", "/wakeup"}, {"GET", "/pending"}, {"GET", "/work"}, {"POST", "/healthz"}, {"GET", "/nowhere"}}},
      {"dispatcher",
       {{"POST", "/wakeup"},
        {"POST", "/slot/free"},
        {"POST", "/slot/opened-pr"},
        {"GET", "/slots"},
        {"GET", "/queue"},
        {"POST", "/broadcast"},
        {"PUT", "/healthz"},
        {"POST", "/nowhere"}}},
  };
  for (const Service& s : services) {
    relay.clearRequests();
    int port = s.name == "listener" ? 0 : kt::freePort();
    auto p = s.name == "listener" ? startListener(port) : startDispatcher(port);

    // The relay is given the URL with the key, as it can only call what it was given.
    auto reg = relay.requestsTo("POST", "/register");
    ASSERT_EQ(reg.size(), 1u) << s.name;
    const std::string regUrl = Json::parse(reg[0].body)["url"];
    const std::string suffix = ":" + std::to_string(port) + "/wakeup?key=" + kKeyInQuery;
    EXPECT_TRUE(regUrl.size() > suffix.size() && regUrl.substr(regUrl.size() - suffix.size()) == suffix) << regUrl;

    // One guess per request: the right key as a second header does not pass (a failure).
    httplib::Client twice("127.0.0.1", port);
    auto guesses = twice.Get("/slots", {{"Authorization", "Bearer wrong"}, {"Authorization", "Bearer " + kKey}});
    ASSERT_TRUE(guesses);
    EXPECT_EQ(guesses->status, 400) << s.name;

    // After ten failures in a minute the address is answered 429; the key still passes.
    int failures = 1;
    for (const auto& [method, path] : s.guarded) {
      for (const std::string& auth : {std::string(), std::string("Bearer wrong"), "Basic " + kKey}) {
        auto r = request(port, method, path, auth);
        ASSERT_TRUE(r) << s.name << " " << method << " " << path;
        const bool blocked = ++failures > 10;
        EXPECT_EQ(r->status, blocked ? 429 : 401) << s.name << " " << method << " " << path << " [" << auth << "]";
        EXPECT_EQ(r->body, blocked ? "too many requests\n" : "unauthorized\n");
      }
      auto r = request(port, method, path + "?key=wrong");
      EXPECT_EQ(r->status, ++failures > 10 ? 429 : 401) << s.name << " " << method << " " << path << "?key=wrong";
      for (const std::string& target : {path, path + "?key=" + kKeyInQuery}) {
        r = request(port, method, target, target == path ? "Bearer " + kKey : "");
        ASSERT_TRUE(r);
        EXPECT_NE(r->status, 401) << s.name << " " << method << " " << target;
      }
    }
    auto health = request(port, "GET", "/healthz");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200) << s.name;
    // The status page's shell needs no key either (the listener has none: 404), even now.
    auto shell = request(port, "GET", "/");
    ASSERT_TRUE(shell);
    EXPECT_EQ(shell->status, s.name == "dispatcher" ? 200 : 404) << s.name;

    p->signal(SIGTERM);
    EXPECT_EQ(p->wait(20000), 0) << s.name;
    std::string log = p->err() + p->out();
    EXPECT_EQ(log.find("k3y-s3cret"), std::string::npos) << s.name << ":\n" << log;
    EXPECT_EQ(log.find("relay-pw"), std::string::npos) << s.name << ":\n" << log;
    EXPECT_NE(log.find("relay=http://relay:***@" + relay.hostPort()), std::string::npos) << log;
    // Many refusals from one address, one line.
    EXPECT_EQ(count(log, "unauthorized request from 127.0.0.1"), 1u) << log;
    EXPECT_EQ(log.find("warning: no service key"), std::string::npos) << s.name;
    auto dereg = relay.requestsTo("DELETE", "/register");
    ASSERT_EQ(dereg.size(), 1u);
    EXPECT_EQ(dereg[0].body, reg[0].body);
  }
}

TEST_F(Trust, KoltasOwnClientsSendTheKeyAndNoProcessShowsASecret) {
  slots.push_back(std::make_unique<kt::FakeSlot>("kolta-slot-1"));
  slots.push_back(std::make_unique<kt::FakeSlot>("kolta-slot-2"));
  std::string tokens = home.write("slot-tokens", "# per-slot tokens\nkolta-slot-2 = slot2-secret\n", 0600);
  int port = kt::freePort();

  // What the dispatcher and its relay call show to anyone who reads /proc while it registers.
  std::atomic<int> pid{0};
  std::string shown;
  std::mutex shownMu;
  relay.on("POST", "/register", [&](const kt::RecordedRequest&) {
    while (pid == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::lock_guard<std::mutex> lock(shownMu);
    shown = processTexts(pid);
    kt::FakeResponse r;
    r.status = 201;
    return r;
  });
  kt::RunOptions o;
  o.args = dispatcherArgs(port, dir.file("state.json"));
  o.args.insert(o.args.end(), {"--slot-token-file", tokens});
  o.env["HOME"] = home.path();
  kt::KoltaProcess p(o);
  pid = p.pid();
  ASSERT_TRUE(p.waitForErr("dispatcher: listening on :" + std::to_string(port), 20000)) << p.err();
  {
    std::lock_guard<std::mutex> lock(shownMu);
    EXPECT_NE(shown.find("--relay-call"), std::string::npos) << "the relay call was not seen";
    EXPECT_EQ(shown.find("slot2-secret"), std::string::npos);
    EXPECT_EQ(shown.find("k3y-s3cret"), std::string::npos);
    EXPECT_EQ(shown.find(kKeyInQuery), std::string::npos);
  }
  EXPECT_EQ(processTexts(p.pid()).find("slot2-secret"), std::string::npos);

  // Two /claude comments: the slots are probed and posted to with the key; the second slot's
  // acknowledgement goes out under the token from the file.
  for (int issue : {42, 43}) {
    Json evt = {{"event", "issue_comment"},   {"repo", "o/r"}, {"issue", issue}, {"title", "t"}, {"user", "alice"},
                {"comment", "/claude fix it"}};
    httplib::Client c("127.0.0.1", port);
    auto r = c.Post("/wakeup?key=" + kKeyInQuery, evt.dump(), "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  auto acks = forgejo.requestsTo("POST", "/api/v1/repos/o/r/issues/43/comments");
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].header("Authorization"), "token slot2-secret");

  const std::string dispatcherUrl = "http://127.0.0.1:" + std::to_string(port);
  struct Call {
    std::vector<std::string> args;
    std::string out;
  } calls[] = {
      {{"agent", "opened-pr", "180", "--slot", "kolta-slot-1", "--dispatcher-url", dispatcherUrl},
       "slot kolta-slot-1 recorded opened PR #180\n"},
      {{"agent", "done", "--slot", "kolta-slot-1", "--dispatcher-url", dispatcherUrl},
       "slot kolta-slot-1 marked free\n"},
      {{"dispatcher", "broadcast", "--dispatcher-port", std::to_string(port)},
       "{\"failed\":0,\"failed_slots\":[],\"sent\":2}\n"},
  };
  for (const Call& c : calls) {
    kt::RunResult r = client(c.args, false);
    EXPECT_EQ(r.status, 1) << c.args[1];
    EXPECT_NE(r.err.find("HTTP 401: unauthorized"), std::string::npos) << r.err;
    r = client(c.args);
    EXPECT_EQ(r.status, 0) << c.args[1] << ": " << r.err;
    EXPECT_EQ(r.out, c.out);
  }
  for (const auto& s : slots) {
    auto reqs = s->server.requests();
    ASSERT_GE(reqs.size(), 3u) << s->name;  // probe, dispatch, broadcast
    for (const auto& r : reqs) EXPECT_EQ(r.header("Authorization"), "Bearer " + kKey) << s->name << " " << r.path;
  }

  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(20000), 0);
  EXPECT_EQ(p.err().find("secret"), std::string::npos) << p.err();
}

TEST_F(Trust, WithoutAKeyEachServiceWarnsOnceAndServesAsBefore) {
  slots.push_back(std::make_unique<kt::FakeSlot>("kolta-slot-1"));
  int lport = 0;
  auto listener = startListener(lport, false);
  int dport = kt::freePort();
  auto dispatcher = startDispatcher(dport, {}, false);
  EXPECT_EQ(request(lport, "POST", "/wakeup")->status, 200);
  EXPECT_EQ(request(dport, "GET", "/slots")->status, 200);
  for (auto* p : {listener.get(), dispatcher.get()}) {
    p->signal(SIGTERM);
    EXPECT_EQ(p->wait(20000), 0);
    EXPECT_EQ(count(p->err(), "warning: no service key"), 1u) << p->err();
  }
  EXPECT_NE(
      listener->err().find("anyone who can reach port " + std::to_string(lport) + " can post events and read /pending"),
      std::string::npos);
  for (const auto& r : relay.requestsTo("POST", "/register")) {
    EXPECT_EQ(Json::parse(r.body)["url"].get<std::string>().find("key="), std::string::npos);
  }
}

// A key that is set but holds nothing is never "no key": neither service starts, and no
// kolta client goes on with it; each says what to do, and nothing is registered.
TEST_F(Trust, AKeySetButEmptyStopsEveryServiceAndClient) {
  slots.push_back(std::make_unique<kt::FakeSlot>("kolta-slot-1"));
  kt::TempDir blankHome;
  blankHome.write(".config/kolta/service-key", " \n", 0600);
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string says;
  } cases[] = {
      {"empty variable", {{"KOLTA_SERVICE_KEY", ""}, {"HOME", home.path()}}, "KOLTA_SERVICE_KEY is empty: "},
      {"blank variable", {{"KOLTA_SERVICE_KEY", "  "}}, "KOLTA_SERVICE_KEY is empty: "},
      {"blank key file", {{"HOME", blankHome.path()}}, "service-key is empty: "},
  };
  const int port = kt::freePort();
  const std::vector<std::vector<std::string>> commands = {
      kt::listenerArgs(relayUrl(), port, dir.file("wakeup.log")),
      dispatcherArgs(port, dir.file("state.json")),
      {"agent", "done", "--slot", "kolta-slot-1", "--dispatcher-url", "http://127.0.0.1:" + std::to_string(port)},
  };
  for (const Case& c : cases) {
    for (const auto& args : commands) {
      kt::RunOptions o;
      o.args = args;
      o.env = c.env;
      o.timeoutMs = 20000;
      kt::RunResult r = kt::runKolta(o);
      EXPECT_EQ(r.status, 1) << c.name << ": " << args[0] << " " << args[1] << "\n" << r.err;
      EXPECT_NE(r.err.find(c.says), std::string::npos) << c.name << ": " << r.err;
      EXPECT_NE(r.err.find("to run without a key"), std::string::npos) << c.name << ": " << r.err;
    }
  }
  EXPECT_TRUE(relay.requests().empty());
  EXPECT_TRUE(slots[0]->server.requests().empty());
}

TEST_F(Trust, LineBreaksInABodyGiveOneWakeupLine) {
  int port = 0;
  auto p = startListener(port);
  const std::string jsonBody = "{\"event\":\"dispatch\",\r\n\"intent\":\"two\\nlines\"}\n";
  const std::string forged = "hello\nWAKEUP {\"event\":\"forged\"}";
  // Line and paragraph separators, a right-to-left override and a byte that is not UTF-8,
  // raw inside JSON strings: still one line, nothing a reader or a page would apply.
  const std::string spoof =
      "{\"event\":\"dispatch\",\"repo\":\"o/r\\u2028x\xe2\x80\xaeyz\",\"intent\":\"a\xe2\x80\xa8"
      "b\xe2\x80\xa9"
      "c\x9b\"}";
  httplib::Client c("127.0.0.1", port);
  httplib::Headers auth = {{"Authorization", "Bearer " + kKey}};
  for (const std::string& body : {jsonBody, forged, spoof}) {
    auto r = c.Post("/wakeup", auth, body, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  auto pending = c.Get("/pending", auth);
  ASSERT_TRUE(pending);
  Json queued = Json::parse(pending->body);
  ASSERT_EQ(queued.size(), 3u);
  EXPECT_EQ(queued[0]["intent"], "two\nlines");  // the queue keeps the event as it came
  EXPECT_EQ(queued[1], forged);
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(20000), 0);
  EXPECT_EQ(
      kt::readFile(dir.file("wakeup.log")),
      "WAKEUP {\"event\":\"dispatch\",  \"intent\":\"two\\nlines\"} \n"
      "WAKEUP hello\\u000aWAKEUP {\"event\":\"forged\"}\n"  // not JSON: its line feed escaped
      "WAKEUP "
      "{\"event\":\"dispatch\",\"repo\":\"o/r\\u2028x\\u202eyz\",\"intent\":\"a\\u2028b\\u2029c\xef\xbf\xbd\"}\n");
  // The listener's own line names the repository with the same characters escaped.
  EXPECT_NE(p->err().find("repo=o/r\\u2028x\\u202eyz "), std::string::npos) << p->err();
  for (const char* raw : {"\xe2\x80\xa8", "\xe2\x80\xae", "\x9b"}) EXPECT_EQ(p->err().find(raw), std::string::npos);
}

TEST_F(Trust, ALogFileSomeoneCouldHavePlantedIsRefused) {
  std::string sticky = dir.file("shared");
  std::filesystem::create_directories(sticky);
  ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
  std::string target = dir.write("precious", "keep me\n", 0644);
  std::string link = sticky + "/wakeup-link.log";
  std::string zero = sticky + "/wakeup-zero.log";
  std::string fifo = sticky + "/wakeup-fifo.log";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  ASSERT_EQ(symlink("/dev/zero", zero.c_str()), 0);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path, reason;
  } cases[] = {
      {link, "is a symbolic link"},
      {zero, "is a symbolic link"},
      {fifo, "not a regular file"},
  };
  for (const Case& c : cases) {
    kt::RunOptions o;
    o.args = {"agent",
              "wakeup",
              "--all",
              "--relay",
              relay.baseUrl(),
              "--url",
              "http://127.0.0.1:1/wakeup",
              "--port",
              std::to_string(kt::freePort()),
              "--log-file",
              c.path};
    o.timeoutMs = 20000;
    kt::RunResult r = kt::runKolta(o);
    EXPECT_EQ(r.status, 1) << c.path;
    EXPECT_NE(r.err.find("Error: opening log file " + c.path + ": open " + c.path + ": " + c.reason), std::string::npos)
        << r.err;
  }
  EXPECT_EQ(kt::readFile(target), "keep me\n");
  struct stat st {};
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_TRUE(relay.requests().empty());
}

// A FIFO (or any file that is not a regular one) at the credentials path or the key file's
// place never hangs a service: the listener comes up past the one and fails at once on the
// other, and a stop withdraws what it registered.
TEST_F(Trust, AFifoInPlaceOfASecretFileHangsNoService) {
  const std::string fifo = dir.file("credentials-fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int port = kt::freePort();
  kt::RunOptions o;
  o.args = {"agent",
            "wakeup",
            "--all",
            "--relay",
            relay.baseUrl(),
            "--repo",
            "o/r",
            "--url",
            "http://127.0.0.1:" + std::to_string(port) + "/wakeup",
            "--port",
            std::to_string(port)};
  o.env = {{"HOME", home.path()},
           {"KOLTA_CREDENTIALS_PATH", fifo},
           {"KOLTA_DEFAULT_MATRIX_HOMESERVER", "http://127.0.0.1:1"}};
  kt::KoltaProcess listener(o);
  ASSERT_TRUE(listener.waitForErr("wakeup listener ready on :" + std::to_string(port), 20000)) << listener.err();
  listener.signal(SIGTERM);
  auto status = listener.wait(20000);
  ASSERT_TRUE(status.has_value()) << "the listener did not end on SIGTERM: " << listener.err();
  EXPECT_EQ(*status, 0) << listener.err();
  EXPECT_TRUE(kt::liveRegistrations(relay).empty()) << listener.err();

  // The service key's file as a FIFO: refused at once, before anything is registered.
  kt::TempDir fifoHome;
  std::filesystem::create_directories(fifoHome.file(".config/kolta"));
  ASSERT_EQ(mkfifo(fifoHome.file(".config/kolta/service-key").c_str(), 0600), 0);
  const size_t registered = relay.requests().size();
  o.env["HOME"] = fifoHome.path();
  o.timeoutMs = 20000;
  kt::RunResult r = kt::runKolta(o);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("not a regular file"), std::string::npos) << r.err;
  EXPECT_EQ(relay.requests().size(), registered);
}

TEST_F(Trust, ASecondDispatcherOnTheSameStateFileFailsAtStart) {
  slots.push_back(std::make_unique<kt::FakeSlot>("kolta-slot-1"));
  int port = kt::freePort();
  auto first = startDispatcher(port);
  const std::string state = dir.file("state.json");
  kt::RunOptions o;
  o.args = dispatcherArgs(kt::freePort(), state);
  o.env["HOME"] = home.path();
  kt::RunResult second = kt::runKolta(o);
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("Error: state file " + state + " (is another dispatcher running on it?): lock " + state +
                            ".lock: held by another process\n"),
            std::string::npos)
      << second.err;
  EXPECT_EQ(relay.requestsTo("POST", "/register").size(), 1u);  // the second never registered
  first->signal(SIGTERM);
  EXPECT_EQ(first->wait(20000), 0);
}

}  // namespace
