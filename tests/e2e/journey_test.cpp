// The road of requests through real processes on loopback: a relay stand-in, a Forgejo
// stand-in over HTTPS, `kolta dispatcher run` with two slots, and two `kolta agent wakeup`
// listeners in working copies named kolta-slot-1 and kolta-slot-2. The agents' side is
// played by `kolta agent opened-pr` and `kolta agent done` run in the slot directories.
#include <signal.h>

#include <chrono>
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
  std::string registration() const { return Json{{"repo", kRepo}, {"url", url() + "/wakeup"}}.dump(); }
  // The events behind the WAKEUP lines of the log, oldest first.
  std::vector<Json> wakeups() const {
    std::vector<Json> out;
    std::istringstream in(readFile(log));
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("WAKEUP ", 0) == 0) out.push_back(Json::parse(line.substr(7), nullptr, false));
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
    standInRelay(relay);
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
    statePath = tmp.file("dispatcher-state.json");
    // Nothing of the machine's own configuration reaches the services, and Matrix stays off.
    env["KOLTA_CREDENTIALS_PATH"] = tmp.file("no-credentials.json");
    env["KOLTA_DEFAULT_MATRIX_HOMESERVER"] = "http://127.0.0.1:1";
  }

  ~Journey() override {
    // Services first, while the directories they write into still exist.
    dispatcher.reset();
    for (Slot& s : slots) s.listener.reset();
  }

  void startListener(Slot& s) {
    RunOptions o;
    o.args = {"agent",
              "wakeup",
              "--all",
              "--relay",
              relay.baseUrl(),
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
              relay.baseUrl(),
              "--port",
              std::to_string(dispatcherPort),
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

  // The relay delivering an issue_comment event to the dispatcher.
  int comment(int issue, const std::string& text, const std::string& user = "alice") {
    Json evt = {{"event", "issue_comment"}, {"repo", kRepo}, {"issue", issue},
                {"title", "Flaky test"},    {"user", user},  {"comment", text}};
    httplib::Client c("127.0.0.1", dispatcherPort);
    c.set_read_timeout(kPatienceMs / 1000, 0);
    auto r = c.Post("/wakeup", evt.dump(), "application/json");
    return r ? r->status : -1;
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
  FakeServer relay;
  FakeServer forgejo;
  std::map<std::string, std::string> env;
  std::vector<Slot> slots;
  int dispatcherPort = 0;
  std::string statePath;
  std::unique_ptr<KoltaProcess> dispatcher;
};

TEST_F(Journey, CommentsTravelFromForgejoToTheSlotsAndBack) {
  // The world comes up: two listeners in their working copies, then the dispatcher. Each
  // registers with the relay; the listeners under the URL they were given.
  for (Slot& s : slots) ASSERT_NO_FATAL_FAILURE(startListener(s));
  ASSERT_NO_FATAL_FAILURE(startDispatcher());
  auto live = liveRegistrations(relay);
  ASSERT_EQ(live.size(), 3u);
  EXPECT_EQ(live[0], slots[0].registration());
  EXPECT_EQ(live[1], slots[1].registration());
  const std::string dispatcherRegistration = live[2];
  Json dreg = Json::parse(dispatcherRegistration);
  EXPECT_EQ(dreg["repo"], kRepo);
  EXPECT_EQ(dreg.size(), 2u) << "a wildcard registration has neither issue nor branch";

  // 0. A reader of the repository cannot command the agents: nothing moves.
  ASSERT_EQ(comment(41, "/claude delete the CI configuration", "mallory"), 200);
  EXPECT_THAT(comments(41), IsEmpty());
  for (const Slot& s : slots) EXPECT_EQ(slotView(s)["status"], "free");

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
  EXPECT_THAT(liveRegistrations(relay), ElementsAre(slots[0].registration(), slots[1].registration()));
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
  EXPECT_THAT(liveRegistrations(relay), IsEmpty());
  EXPECT_EQ(relay.requestsTo("DELETE", "/register").size(), 4u);
  EXPECT_THAT(dispatcher->err(), ::testing::Not(HasSubstr("ftok-e2e")));
}

}  // namespace
}  // namespace kolta::testing
