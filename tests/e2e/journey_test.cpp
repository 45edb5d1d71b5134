// The road of requests through real processes on loopback: `kolta relay run` taking
// Forgejo-shaped, signed webhooks, a Forgejo stand-in over HTTPS, `kolta dispatcher run` with
// two slots, and two `kolta agent wakeup` listeners in working copies named kolta-slot-1 and
// kolta-slot-2. The agents' side is played by `kolta agent opened-pr` and `kolta agent done`
// run in the slot directories.
#include <openssl/hmac.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "support/fake_server.h"
#include "support/kolta_runner.h"
#include "support/standins.h"

namespace kolta::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Json = nlohmann::json;

// Generous: the machine running this may be busy with other builds.
constexpr int kPatienceMs = 30000;

const char* const kRepo = "o/r";
const char* const kQueuedAck =
    "All slots are currently busy \u2014 your request has been queued and will be picked up when one becomes "
    "available.";

const char* const kHookSecret = "journey-hook-secret";

// The webhook's signature as Forgejo makes it: lowercase hex HMAC-SHA256 of the body.
std::string signature(const std::string& body) {
  unsigned char md[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), kHookSecret, static_cast<int>(strlen(kHookSecret)),
       reinterpret_cast<const unsigned char*>(body.data()), body.size(), md, &len);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

std::string pickedUp(const std::string& slot, const std::string& intent) {
  return "Picked up by **" + slot + "** \u2014 I'll get started on: " + intent;
}

// Polls until the condition holds or the patience runs out; the condition's last answer.
bool eventually(const std::function<bool()>& cond, int timeoutMs = kPatienceMs) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return cond();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// One agent slot: its working copy, its listener's port and log, and the listener process.
struct Slot {
  std::string name;
  std::string dir;
  std::string log;
  int port = 0;
  std::unique_ptr<KoltaProcess> listener;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
  std::string registration() const { return "o/r " + url() + "/wakeup"; }
  // The events behind the WAKEUP lines of the log, oldest first: what the dispatcher sent
  // (dispatch, stop), without the repository's events the relay delivers to a wildcard.
  std::vector<Json> wakeups() const {
    std::vector<Json> out;
    std::istringstream in(readFile(log));
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("WAKEUP ", 0) != 0) continue;
      Json w = Json::parse(line.substr(7), nullptr, false);
      if (w.is_object() && w.value("event", "") != "issue_comment") out.push_back(std::move(w));
    }
    return out;
  }
  // The comments the relay delivered to this listener, by text.
  std::vector<std::string> relayedComments() const {
    std::vector<std::string> out;
    std::istringstream in(readFile(log));
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("WAKEUP ", 0) != 0) continue;
      Json w = Json::parse(line.substr(7), nullptr, false);
      if (w.is_object() && w.value("event", "") == "issue_comment") out.push_back(w.value("comment", ""));
    }
    return out;
  }
  bool hasWakeupFor(const std::string& event, int issue) const {
    for (const Json& w : wakeups()) {
      if (w.is_object() && w.value("event", "") == event && w.value("issue", 0) == issue) return true;
    }
    return false;
  }
};

class Journey : public ::testing::Test {
 protected:
  Journey() : forgejo(true) {
    standInForgejo(forgejo, {"mallory"});  // mallory may read the repository, not write
    for (int n : {1, 2}) {
      Slot s;
      s.name = "kolta-slot-" + std::to_string(n);
      s.dir = tmp.path() + "/work/" + s.name;
      std::filesystem::create_directories(s.dir + "/src");
      s.log = tmp.file("wakeup-" + s.name + ".log");
      slots.push_back(std::move(s));
    }
    dispatcherPort = freePort();
    relayPort = freePort();
    statePath = tmp.file("dispatcher-state.json");
    tmp.write("hook-secret", std::string(kHookSecret) + "\n", 0600);
    // Nothing of the machine's own configuration reaches the services, and Matrix stays off.
    env["KOLTA_CREDENTIALS_PATH"] = tmp.file("no-credentials.json");
    env["KOLTA_DEFAULT_MATRIX_HOMESERVER"] = "http://127.0.0.1:1";
  }

  ~Journey() override {
    // Services first, while the directories they write into still exist.
    dispatcher.reset();
    for (Slot& s : slots) s.listener.reset();
    relay.reset();
  }

  std::string relayUrl() const { return "http://127.0.0.1:" + std::to_string(relayPort); }

  void startRelay() {
    RunOptions o;
    o.args = {"relay",         "run",
              "--port",        std::to_string(relayPort),
              "--state",       tmp.file("relay.db"),
              "--secret-file", tmp.file("hook-secret"),
              "--max-backoff", "200ms"};
    o.env = env;
    o.cwd = tmp.path();
    relay = std::make_unique<KoltaProcess>(o);
    ASSERT_TRUE(relay->waitForErr("relay: listening on :" + std::to_string(relayPort), kPatienceMs)) << relay->err();
  }

  // What the relay holds: "<repo> <url>" per registration (each here is a wildcard).
  std::vector<std::string> liveRegistrations() {
    httplib::Client c("127.0.0.1", relayPort);
    auto r = c.Get("/registrations");
    std::vector<std::string> out;
    if (!r || r->status != 200) return {"no answer"};
    for (const Json& reg : Json::parse(r->body)) {
      EXPECT_EQ(reg["issue"], 0);
      EXPECT_EQ(reg["branch"], "");
      out.push_back(reg["repo"].get<std::string>() + " " + reg["url"].get<std::string>());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // Whether every registered target took all it was owed.
  bool relayDelivered() {
    httplib::Client c("127.0.0.1", relayPort);
    auto r = c.Get("/registrations");
    if (!r || r->status != 200) return false;
    for (const Json& reg : Json::parse(r->body)) {
      if (reg["outbox"] != 0) return false;
    }
    return true;
  }

  void startListener(Slot& s) {
    RunOptions o;
    o.args = {"agent",
              "wakeup",
              "--all",
              "--relay",
              relayUrl(),
              "--repo",
              kRepo,
              "--url",
              "http://127.0.0.1:0/wakeup",  // registered with the port the system picks
              "--port",
              "0",
              "--log-file",
              s.log};
    o.env = env;
    o.cwd = s.dir + "/src";  // the slot's name comes from the working copy it runs in
    s.listener = std::make_unique<KoltaProcess>(o);
    s.port = readyPort(*s.listener, "wakeup listener ready on :", kPatienceMs);
    ASSERT_NE(s.port, 0) << s.listener->err();
    httplib::Client c("127.0.0.1", s.port);
    ASSERT_TRUE(eventually([&] {
      auto r = c.Get("/healthz");
      return r && r->body == Json{{"slot", s.name}, {"status", "ok"}}.dump() + "\n";
    })) << s.listener->err();
  }

  void startDispatcher() {
    RunOptions o;
    o.args = {"dispatcher",
              "run",
              "--repo",
              kRepo,
              "--relay",
              relayUrl(),
              "--port",
              std::to_string(dispatcherPort),
              "--url",
              "http://127.0.0.1:" + std::to_string(dispatcherPort),
              "--forgejo-url",
              forgejo.baseUrl(),
              "--forgejo-token",
              "ftok-e2e",
              "--state-file",
              statePath,
              "--matrix-homeserver",
              "http://127.0.0.1:1"};
    for (const Slot& s : slots) {
      o.args.push_back("--slot");
      o.args.push_back(s.name + "=" + s.url());
    }
    o.env = env;
    o.cwd = tmp.path();
    dispatcher = std::make_unique<KoltaProcess>(o);
    ASSERT_TRUE(dispatcher->waitForErr("dispatcher: listening on :" + std::to_string(dispatcherPort), kPatienceMs))
        << dispatcher->err();
  }

  int stop(KoltaProcess& p) {
    p.signal(SIGTERM);
    auto st = p.wait(kPatienceMs);
    return st ? *st : -1;
  }

  // Someone comments on an issue: Forgejo's signed issue_comment webhook reaches the relay,
  // which delivers the event to every registered target; the relay's answer, once they all
  // took it.
  int comment(int issue, const std::string& text, const std::string& user = "alice") {
    ++commentCount;
    Json payload = {{"action", "created"},
                    {"issue", {{"number", issue}, {"title", "Flaky test"}, {"state", "open"}}},
                    {"comment", {{"id", 900 + commentCount}, {"body", text}, {"user", {{"login", user}}}}},
                    {"repository", {{"full_name", kRepo}}},
                    {"sender", {{"login", user}}},
                    {"is_pull", false}};
    const std::string body = payload.dump(2);
    httplib::Client c("127.0.0.1", relayPort);
    c.set_read_timeout(kPatienceMs / 1000, 0);
    httplib::Headers h = {{"X-Forgejo-Event", "issue_comment"},
                          {"X-Forgejo-Event-Type", "issue_comment"},
                          {"X-Forgejo-Delivery", "delivery-" + std::to_string(commentCount)},
                          {"X-Forgejo-Signature", signature(body)}};
    auto r = c.Post("/forgejo", h, body, "application/json");
    if (!r) return -1;
    if (!eventually([&] { return relayDelivered(); })) return -2;
    return r->status;
  }

  Json get(const std::string& path) {
    httplib::Client c("127.0.0.1", dispatcherPort);
    c.set_read_timeout(kPatienceMs / 1000, 0);
    auto r = c.Get(path);
    if (!r || r->status != 200) return Json();
    return Json::parse(r->body, nullptr, false);
  }
  Json slotView(const Slot& s) { return get("/slots")["slots"][s.name]; }

  // An agent command run by the agent in its slot's working copy.
  RunResult agent(const Slot& s, std::vector<std::string> args) {
    RunOptions o;
    o.args = {"agent"};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.args.push_back("--dispatcher-url");
    o.args.push_back("http://127.0.0.1:" + std::to_string(dispatcherPort));
    o.env = env;
    o.cwd = s.dir;
    return runKolta(o);
  }

  std::vector<std::string> comments(int issue) const { return commentsOn(forgejo, kRepo, issue); }

  TempDir tmp;
  std::unique_ptr<KoltaProcess> relay;
  int relayPort = 0;
  int commentCount = 0;
  FakeServer forgejo;
  std::map<std::string, std::string> env;
  std::vector<Slot> slots;
  int dispatcherPort = 0;
  std::string statePath;
  std::unique_ptr<KoltaProcess> dispatcher;
};

TEST_F(Journey, CommentsTravelFromForgejoToTheSlotsAndBack) {
  // The world comes up: the relay, two listeners in their working copies, then the
  // dispatcher. Each registers with the relay for every event of the repository; the
  // listeners under the URL they were given.
  ASSERT_NO_FATAL_FAILURE(startRelay());
  for (Slot& s : slots) ASSERT_NO_FATAL_FAILURE(startListener(s));
  ASSERT_NO_FATAL_FAILURE(startDispatcher());
  const std::string dispatcherRegistration = "o/r http://127.0.0.1:" + std::to_string(dispatcherPort) + "/wakeup";
  std::vector<std::string> all = {slots[0].registration(), slots[1].registration(), dispatcherRegistration};
  std::sort(all.begin(), all.end());
  EXPECT_EQ(liveRegistrations(), all);

  // 0. A reader of the repository cannot command the agents: nothing moves.
  ASSERT_EQ(comment(41, "/claude delete the CI configuration", "mallory"), 200);
  EXPECT_THAT(comments(41), IsEmpty());
  for (const Slot& s : slots) EXPECT_EQ(slotView(s)["status"], "free");
  // The listeners, registered for every event, were woken by the comment itself.
  for (const Slot& s : slots) EXPECT_THAT(s.relayedComments(), ElementsAre("/claude delete the CI configuration"));

  // 1. Someone writes "/claude fix the flaky test" on issue 42. The relay hands the event to
  // the dispatcher, which picks a slot, wakes it, and says so on the issue.
  ASSERT_EQ(comment(42, "/claude fix the flaky test"), 200);
  Json view = get("/slots");
  const Slot* picked = nullptr;
  for (const Slot& s : slots) {
    if (view["slots"][s.name].value("assigned_issue", 0) == 42) picked = &s;
  }
  ASSERT_NE(picked, nullptr) << view.dump();
  const Slot& first = *picked;
  const Slot& second = &first == &slots[0] ? slots[1] : slots[0];
  EXPECT_EQ(view["slots"][first.name]["status"], "busy");
  EXPECT_EQ(view["slots"][second.name]["status"], "free");

  ASSERT_TRUE(eventually([&] { return first.hasWakeupFor("dispatch", 42); })) << readFile(first.log);
  Json wake = first.wakeups().at(0);
  EXPECT_EQ(wake["intent"], "fix the flaky test");
  EXPECT_EQ(wake["repo"], kRepo);
  EXPECT_EQ(wake["user"], "alice");
  EXPECT_EQ(wake["title"], "Flaky test");
  EXPECT_THAT(wake["dispatcher_url"].get<std::string>(),
              ::testing::MatchesRegex("http://[0-9.]+:" + std::to_string(dispatcherPort)));
  EXPECT_THAT(second.wakeups(), IsEmpty());
  EXPECT_THAT(comments(42), ElementsAre(pickedUp(first.name, "fix the flaky test")));
  auto acks = forgejo.requestsTo("POST", "/api/v1/repos/o/r/issues/42/comments");
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].header("Authorization"), "token ftok-e2e");

  // 2. The agent opens pull request 57 and reports it, then reports the slot done.
  RunResult r = agent(first, {"opened-pr", "57"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "slot " + first.name + " recorded opened PR #57\n");
  r = agent(first, {"done"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "slot " + first.name + " marked free\n");
  view = slotView(first);
  EXPECT_EQ(view["status"], "free");
  EXPECT_EQ(view["opened_pr"], 57);

  // 3. A review comment on the pull request goes back to the slot that opened it, although
  // the other slot is just as free.
  ASSERT_EQ(comment(57, "/claude address the review comments"), 200);
  ASSERT_TRUE(eventually([&] { return first.hasWakeupFor("dispatch", 57); })) << readFile(first.log);
  EXPECT_THAT(second.wakeups(), IsEmpty());
  EXPECT_THAT(comments(57), ElementsAre(pickedUp(first.name, "address the review comments")));
  view = slotView(first);
  EXPECT_EQ(view["status"], "busy");
  EXPECT_EQ(view["assigned_issue"], 57);
  EXPECT_FALSE(view.contains("opened_pr"));

  // 4. Issue 43 takes the other slot; issue 44 then finds both busy and waits in the queue.
  ASSERT_EQ(comment(43, "/claude update the docs"), 200);
  ASSERT_TRUE(eventually([&] { return second.hasWakeupFor("dispatch", 43); })) << readFile(second.log);
  EXPECT_THAT(comments(43), ElementsAre(pickedUp(second.name, "update the docs")));
  ASSERT_EQ(comment(44, "/claude bump the version"), 200);
  EXPECT_THAT(comments(44), ElementsAre(kQueuedAck));
  EXPECT_EQ(get("/slots")["queue_length"], 1);
  Json queue = get("/queue");
  ASSERT_EQ(queue.size(), 1u) << queue.dump();
  EXPECT_EQ(queue[0]["evt"]["issue"], 44);
  EXPECT_EQ(queue[0]["intent"], "bump the version");
  EXPECT_FALSE(first.hasWakeupFor("dispatch", 44));
  EXPECT_FALSE(second.hasWakeupFor("dispatch", 44));

  // 5. The second agent finishes: its slot is freed and the waiting request is drained to it.
  r = agent(second, {"done"});
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(eventually([&] { return second.hasWakeupFor("dispatch", 44); })) << dispatcher->err();
  ASSERT_TRUE(eventually([&] { return comments(44).size() == 2; })) << dispatcher->err();
  EXPECT_THAT(comments(44), ElementsAre(kQueuedAck, pickedUp(second.name, "bump the version")));
  EXPECT_EQ(get("/queue"), Json::array());
  ASSERT_TRUE(eventually([&] { return slotView(second).value("assigned_issue", 0) == 44; }));
  EXPECT_EQ(slotView(second)["status"], "busy");

  // 6. "/claude stop" on the pull request stops its slot and frees it.
  ASSERT_EQ(comment(57, "/claude stop"), 200);
  ASSERT_TRUE(eventually([&] { return first.hasWakeupFor("stop", 57); })) << readFile(first.log);
  Json stopMsg = first.wakeups().back();
  EXPECT_EQ(stopMsg, (Json{{"event", "stop"}, {"issue", 57}, {"repo", kRepo}}));
  EXPECT_THAT(comments(57),
              ElementsAre(pickedUp(first.name, "address the review comments"), "Stopping work on this issue."));
  EXPECT_EQ(slotView(first)["status"], "free");

  // 7. The dispatcher restarts from its state file: it withdraws and renews its registration,
  // and the slot busy on issue 44 is busy again, so a follow-up there reaches the same agent.
  ASSERT_EQ(stop(*dispatcher), 0) << dispatcher->err();
  std::vector<std::string> listeners = {slots[0].registration(), slots[1].registration()};
  std::sort(listeners.begin(), listeners.end());
  EXPECT_EQ(liveRegistrations(), listeners);
  ASSERT_NO_FATAL_FAILURE(startDispatcher());
  EXPECT_THAT(dispatcher->err(),
              HasSubstr("dispatcher: load: restored slot " + second.name + " busy (issue=44 repo=o/r)"));
  view = get("/slots");
  EXPECT_EQ(view["queue_length"], 0);
  EXPECT_EQ(view["slots"][second.name]["status"], "busy");
  EXPECT_EQ(view["slots"][second.name]["assigned_issue"], 44);
  EXPECT_EQ(view["slots"][first.name]["status"], "free");
  ASSERT_EQ(comment(44, "/claude also note it in the changelog"), 200);
  ASSERT_TRUE(eventually([&] {
    auto w = second.wakeups();
    return !w.empty() && w.back().value("intent", "") == "also note it in the changelog";
  })) << readFile(second.log);
  EXPECT_EQ(comments(44).back(), "**" + second.name + "** received your follow-up: also note it in the changelog");

  // 8. Everything stops on SIGTERM, exits 0 and leaves nothing registered at the relay.
  EXPECT_EQ(stop(*dispatcher), 0) << dispatcher->err();
  EXPECT_THAT(dispatcher->err(), HasSubstr("dispatcher: shutting down..."));
  for (Slot& s : slots) {
    EXPECT_EQ(stop(*s.listener), 0) << s.listener->err();
    EXPECT_THAT(s.listener->err(), HasSubstr("shutting down...\n"));
    EXPECT_THAT(s.listener->err(), HasSubstr("deregistered\n"));
  }
  EXPECT_THAT(liveRegistrations(), IsEmpty());
  const std::string relayLog = relay->err();
  size_t withdrawn = 0;
  for (size_t at = relayLog.find("relay: deregistered"); at != std::string::npos;
       at = relayLog.find("relay: deregistered", at + 1)) {
    ++withdrawn;
  }
  EXPECT_EQ(withdrawn, 4u);
  EXPECT_EQ(stop(*relay), 0) << relay->err();
  EXPECT_THAT(dispatcher->err(), ::testing::Not(HasSubstr("ftok-e2e")));
}

}  // namespace
}  // namespace kolta::testing
