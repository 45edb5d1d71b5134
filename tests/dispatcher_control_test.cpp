// The operator's commands against a dispatcher, through the built binary: the slot and queue
// verbs against a stand-in dispatcher (their requests, and what each answer prints), one
// way to name the dispatcher (--dispatcher-url, its configured default, --dispatcher-port),
// `dispatcher status` with a refused key file, cordoned slots and --watch, and `dispatcher run
// --url` advertising the base URL it is given.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/dispatcher_world.h"
#include "support/fake_server.h"
#include "support/kolta_runner.h"
#include "support/standins.h"

namespace kt = kolta::testing;
using Json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Shared by the tests that need a service key. It is distinctive enough to be searched for in the
// output when checking that it is not printed.
const std::string kKey = "sk-operator-0123456789";

kt::RunResult kolta(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
  kt::RunOptions o;
  o.args = std::move(args);
  o.env = std::move(env);
  return kt::runKolta(o);
}

// The search resumes one character after each match, so overlapping matches count: "aa" is found
// twice in "aaa".
size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The "Error:" line a failed command starts its standard error with (its usage follows).
std::string errorLine(const std::string& err) { return err.substr(0, err.find('\n')); }

// Waits until the stand-in has answered at least n requests for path; false on time-out.
bool waitForLooks(const kt::FakeServer& server, const std::string& path, size_t n) {
  // 3000 rounds with a 10 ms pause give a limit of about 30 seconds, while a quick answer returns
  // almost at once.
  for (int i = 0; i < 3000; ++i) {
    // n is a total since the server started or was last cleared, not since this call. A caller
    // that wants a further request must add to the current count.
    if (server.requestsTo("GET", path).size() >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// /slots of a dispatcher with one cordoned slot and one that is not, both answering.
struct StandInDispatcher {
  // The two slot listeners are real servers because status asks each slot's own URL for its name,
  // and the "answers as its name" text depends on the reply. Members are constructed before this
  // body runs, so their addresses are already known when the /slots answer is built.
  StandInDispatcher() {
    listener.on("GET", "/healthz", 200, R"({"slot":"slot-a","status":"ok"})");
    other.on("GET", "/healthz", 200, R"({"slot":"slot-b","status":"ok"})");
    // nlohmann::json reads a list of pairs that start with strings as an object, so "slots" is
    // keyed by slot name. slot-b has no "cordoned" field, which lets the tests check that its
    // absence means false.
    Json slots = {
        {"queue_length", 0},
        {"slots",
         {{"slot-a",
           {{"Config", {{"Name", "slot-a"}, {"URL", listener.baseUrl()}}}, {"status", "free"}, {"cordoned", true}}},
          {"slot-b", {{"Config", {{"Name", "slot-b"}, {"URL", other.baseUrl()}}}, {"status", "free"}}}}}};
    dispatcher.on("GET", "/slots", 200, slots.dump());
    dispatcher.on("GET", "/queue", 200, "[]\n");
    // The body has no final newline, yet the command's output is expected to end in one. Another
    // test sends the newline and still expects just one.
    dispatcher.on("POST", "/broadcast", 200, R"({"failed":0,"failed_slots":[],"sent":2})");
  }
  kt::FakeServer listener;
  kt::FakeServer other;
  kt::FakeServer dispatcher;
};

TEST(OperatorVerbs, RequestsCarryTheKeyAndAnswersAreSaidPlainly) {
  kt::FakeServer dispatcher;
  // Each case stubs one answer and states what the command makes of it. The same status can mean
  // different things depending on the body: 404 with "unknown slot" is about the slot, while 404
  // with "404 page not found" means the route itself does not exist. Exactly one of out and error
  // is filled in.
  struct Case {
    std::vector<std::string> args;
    std::string route;
    std::string sent;  // the request's body, as sent
    int status;
    std::string answer;
    std::string out;    // on success
    std::string error;  // else the "Error:" line
  } cases[] = {
      {{"slot", "free", "slot-a"}, "/slot/free", R"({"slot":"slot-a","by":"operator"})", 200, "", "slot-a freed\n", ""},
      {{"slot", "cordon", "slot-a"}, "/slot/cordon", R"({"slot":"slot-a"})", 200, "", "slot-a cordoned\n", ""},
      {{"slot", "uncordon", "slot-a"}, "/slot/uncordon", R"({"slot":"slot-a"})", 200, "", "slot-a uncordoned\n", ""},
      {{"slot", "cordon", "slot-a"},
       "/slot/cordon",
       R"({"slot":"slot-a"})",
       200,
       "already cordoned\n",
       "slot-a already cordoned\n",
       ""},
      {{"slot", "free", "slot-a"},
       "/slot/free",
       R"({"slot":"slot-a","by":"operator"})",
       200,
       "already free\n",
       "slot-a already free\n",
       ""},
      {{"queue", "cancel", "o/r#5"},
       "/queue/cancel",
       R"({"repo":"o/r","issue":5})",
       200,
       "",
       "o/r#5 removed from the queue\n",
       ""},
      {{"slot", "free", "slot-x"},
       "/slot/free",
       R"({"slot":"slot-x","by":"operator"})",
       404,
       "unknown slot\n",
       "",
       "free \"slot-x\": unknown slot: `kolta dispatcher status` lists the slots"},
      {{"queue", "cancel", "o/r#6"},
       "/queue/cancel",
       R"({"repo":"o/r","issue":6})",
       404,
       "not queued\n",
       "",
       "cancel o/r#6: not queued: `kolta dispatcher status` shows the queue"},
      {{"slot", "cordon", "slot-a"},
       "/slot/cordon",
       R"({"slot":"slot-a"})",
       409,
       "being handed out\n",
       "",
       "cordon \"slot-a\": being handed out: try again in a moment"},
      {{"queue", "cancel", "o/r#7"},
       "/queue/cancel",
       R"({"repo":"o/r","issue":7})",
       409,
       "being handed out\n",
       "",
       "cancel o/r#7: being handed out: try again in a moment"},
      {{"slot", "free", "slot-a"},
       "/slot/free",
       R"({"slot":"slot-a","by":"operator"})",
       503,
       "state not saved\n",
       "",
       "free \"slot-a\": state not saved: the dispatcher cannot write its state file, so nothing changed"},
      {{"slot", "uncordon", "slot-a"},
       "/slot/uncordon",
       R"({"slot":"slot-a"})",
       401,
       "unauthorized\n",
       "",
       "uncordon \"slot-a\": dispatcher returned HTTP 401: unauthorized (set KOLTA_SERVICE_KEY to the service key)"},
      {{"slot", "cordon", "slot-a"},
       "/slot/cordon",
       R"({"slot":"slot-a"})",
       404,
       "404 page not found\n",
       "",
       "cordon \"slot-a\": the dispatcher has no POST /slot/cordon (HTTP 404: 404 page not found): it is older than "
       "this kolta"},
  };
  for (const Case& c : cases) {
    // Without this, the check for a single request below would also count the earlier cases.
    dispatcher.clearRequests();
    // Several cases reuse a route, such as /slot/free with 200, 404 and 503, so the loop relies on
    // a new registration taking the place of the one before.
    dispatcher.on("POST", c.route, c.status, c.answer, "text/plain; charset=utf-8");
    std::vector<std::string> args = {"dispatcher"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {"--dispatcher-url", dispatcher.baseUrl()});
    auto r = kolta(args, {{"KOLTA_SERVICE_KEY", kKey}});
    const std::string what = c.args[0] + " " + c.args[1] + " " + std::to_string(c.status);
    // An empty error text is what marks a case as a success; the exit status and both streams are
    // then checked accordingly.
    if (c.error.empty()) {
      EXPECT_EQ(r.status, 0) << what << ": " << r.err;
      EXPECT_EQ(r.out, c.out) << what;
      EXPECT_EQ(r.err, "") << what;
    } else {
      EXPECT_EQ(r.status, 1) << what;
      EXPECT_EQ(r.out, "") << what;
      EXPECT_EQ(errorLine(r.err), "Error: " + c.error) << what;
    }
    auto reqs = dispatcher.requests();
    ASSERT_EQ(reqs.size(), 1u) << what;
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].path, c.route);
    // The body is compared as text, so the order of the fields matters: "slot" comes before "by".
    // Freeing a slot says who did it, while cordoning and uncordoning send the slot alone.
    EXPECT_EQ(reqs[0].body, c.sent) << what;
    EXPECT_EQ(reqs[0].header("Authorization"), "Bearer " + kKey) << what;
    EXPECT_EQ(reqs[0].header("Content-Type"), "application/json") << what;
    // Checked for failures as well as successes; the 401 message names the variable that holds the
    // key but must not show its value.
    EXPECT_THAT(r.out + r.err, Not(HasSubstr(kKey)));
  }
}

// A broadcast that did not reach every slot prints the answer, names the slots it missed and
// fails, so a script sees it.
TEST(OperatorVerbs, ABroadcastThatMissedASlotNamesItAndFails) {
  kt::FakeServer dispatcher;
  // The HTTP status is 200 although one slot was missed, so the command has to judge by the body.
  const std::string answer = R"({"failed":1,"failed_slots":["kolta-slot-2"],"sent":2})";
  dispatcher.on("POST", "/broadcast", 200, answer + "\n", "application/json");
  auto r = kolta({"dispatcher", "broadcast", "--dispatcher-url", dispatcher.baseUrl(), "--message", "hi"},
                 {{"KOLTA_SERVICE_KEY", kKey}});
  EXPECT_EQ(r.status, 1);
  // The answer still goes to standard output when the command fails, so a script can read the
  // counts as well as the exit status.
  EXPECT_EQ(r.out, answer + "\n");
  EXPECT_EQ(errorLine(r.err), "Error: the broadcast did not reach kolta-slot-2");
}

TEST(OperatorVerbs, APositionIsLookedUpInTheQueueFirst) {
  kt::FakeServer dispatcher;
  // The chat message in the middle has no repository or issue. It still takes up position 2, which
  // makes the item after it position 3.
  Json queue = Json::array({
      {{"evt", {{"event", "issue_comment"}, {"repo", "o/r"}, {"issue", 7}}}, {"intent", "first"}},
      {{"evt", {{"event", "matrix_message"}, {"matrix_room_id", "!room:example.org"}}}, {"intent", "from chat"}},
      {{"evt", {{"event", "issue_comment"}, {"repo", "o/other"}, {"issue", 9}}}, {"intent", "third"}},
  });
  dispatcher.on("GET", "/queue", 200, queue.dump());
  dispatcher.on("POST", "/queue/cancel", 200, "");
  const std::map<std::string, std::string> env = {{"KOLTA_SERVICE_KEY", kKey}};

  // Position 3 is the last entry, o/other issue 9. The command reads the queue, then cancels by
  // repository and issue; the position itself is not sent.
  auto r = kolta({"dispatcher", "queue", "cancel", "3", "--dispatcher-url", dispatcher.baseUrl()}, env);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "o/other#9 (position 3) removed from the queue\n");
  auto reqs = dispatcher.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The order matters here: the lookup has to come before the cancellation that depends on it.
  EXPECT_EQ(reqs[0].method + " " + reqs[0].path, "GET /queue");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer " + kKey);
  EXPECT_EQ(reqs[1].method + " " + reqs[1].path, "POST /queue/cancel");
  EXPECT_EQ(reqs[1].body, R"({"repo":"o/other","issue":9})");

  // Four ways to name nothing that can be cancelled: one past the end of three items, the chat
  // message, a zero where counting starts at 1, and a repository without an issue number. The
  // first two are well formed and fail against the queue's content; the other two fail on their
  // form.
  struct Case {
    std::string item;
    std::string error;
  } cases[] = {
      {"4", "no item at position 4: the queue has 3 items"},
      {"2", "the item at position 2 is a chat message, which has no owner/name#N to cancel it by"},
      {"0", "invalid queue item \"0\": expected owner/name#N or a position from 1"},
      {"o/r", "invalid queue item \"o/r\": expected owner/name#N or a position from 1"},
  };
  for (const Case& c : cases) {
    dispatcher.clearRequests();
    r = kolta({"dispatcher", "queue", "cancel", c.item, "--dispatcher-url", dispatcher.baseUrl()}, env);
    EXPECT_EQ(r.status, 1) << c.item;
    EXPECT_EQ(errorLine(r.err), "Error: " + c.error);
    // Whatever the reason for the failure, nothing may be cancelled.
    EXPECT_TRUE(dispatcher.requestsTo("POST", "/queue/cancel").empty()) << c.item;
  }
}

// One way to name the dispatcher: --dispatcher-url on every command that talks to it, its
// default from the configuration, --dispatcher-port where it was before, never both.
TEST(DispatcherUrl, EveryCommandTakesItAndItsConfiguredDefault) {
  StandInDispatcher world;
  const std::string url = world.dispatcher.baseUrl();

  auto status = kolta({"dispatcher", "status", "--dispatcher-url", url});
  ASSERT_EQ(status.status, 0) << status.err;
  // One status run makes one request for /slots. The watch test relies on this when it counts
  // looks by counting those requests.
  EXPECT_EQ(world.dispatcher.requestsTo("GET", "/slots").size(), 1u);
  auto broadcast = kolta({"dispatcher", "broadcast", "--dispatcher-url", url, "--message", "hello"});
  ASSERT_EQ(broadcast.status, 0) << broadcast.err;
  EXPECT_EQ(broadcast.out, "{\"failed\":0,\"failed_slots\":[],\"sent\":2}\n");
  ASSERT_EQ(world.dispatcher.requestsTo("POST", "/broadcast").size(), 1u);

  // Without the flag, the configured dispatcher_url.
  world.dispatcher.clearRequests();
  world.dispatcher.on("POST", "/slot/cordon", 200, "");
  const std::map<std::string, std::string> configured = {{"KOLTA_DEFAULT_DISPATCHER_URL", url}};
  for (auto args : {std::vector<std::string>{"dispatcher", "status"},
                    {"dispatcher", "broadcast"},
                    {"dispatcher", "slot", "cordon", "slot-a"}}) {
    auto r = kolta(args, configured);
    EXPECT_EQ(r.status, 0) << args[1] << ": " << r.err;
  }
  EXPECT_EQ(world.dispatcher.requestsTo("GET", "/slots").size(), 1u);
  EXPECT_EQ(world.dispatcher.requestsTo("POST", "/broadcast").size(), 1u);
  EXPECT_EQ(world.dispatcher.requestsTo("POST", "/slot/cordon").size(), 1u);
  // Help shows the configured address as the default, so the user sees where a command without the
  // flag would go.
  auto help = kolta({"dispatcher", "queue", "cancel", "--help"}, configured);
  EXPECT_THAT(help.out, HasSubstr("dispatcher base URL (default \"" + url + "\")"));

  // --dispatcher-port beats the configured URL; both flags at once is an error.
  world.dispatcher.clearRequests();
  auto byPort = kolta({"dispatcher", "status", "--dispatcher-port", std::to_string(world.dispatcher.port())},
                      {{"KOLTA_DEFAULT_DISPATCHER_URL", "http://127.0.0.1:1"}});
  EXPECT_EQ(byPort.status, 0) << byPort.err;
  EXPECT_EQ(world.dispatcher.requestsTo("GET", "/slots").size(), 1u);
  // From here to the emptiness check below no request may arrive: neither the conflicting flags
  // nor the malformed URL may get as far as the dispatcher.
  world.dispatcher.clearRequests();
  for (const char* command : {"status", "broadcast"}) {
    auto r = kolta(
        {"dispatcher", command, "--dispatcher-url", url, "--dispatcher-port", std::to_string(world.dispatcher.port())});
    EXPECT_EQ(r.status, 1) << command;
    EXPECT_EQ(errorLine(r.err), "Error: --dispatcher-url and --dispatcher-port are mutually exclusive") << command;
  }
  // An address without a scheme is rejected even though its host and port are plain to read.
  auto bad = kolta({"dispatcher", "slot", "free", "slot-a", "--dispatcher-url", "127.0.0.1:18081"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(errorLine(bad.err),
            "Error: invalid --dispatcher-url \"127.0.0.1:18081\": expected an http:// or https:// base URL");
  EXPECT_TRUE(world.dispatcher.requests().empty());

  // The port is picked as free and nothing is started on it, so the connection is expected to
  // fail.
  const std::string dead = "http://127.0.0.1:" + std::to_string(kt::freePort());
  for (auto args : {std::vector<std::string>{"dispatcher", "status", "--dispatcher-url", dead},
                    {"dispatcher", "slot", "free", "slot-a", "--dispatcher-url", dead}}) {
    auto r = kolta(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("no dispatcher answering at " + dead +
                                 " (start one with `kolta dispatcher run`, or give its address with "
                                 "--dispatcher-url)"));
  }
}

// A key file that others may read is refused before any request, by status and the verbs
// alike, in the words `agent done` uses.
TEST(DispatcherStatus, ARefusedKeyFileIsNamedWithItsRemedy) {
  StandInDispatcher world;
  kt::TempDir home;
  // Mode 0640 grants read access to the group alone, and that is already enough for a refusal.
  const std::string keyFile = home.write(".config/kolta/service-key", kKey + "\n", 0640);
  const std::map<std::string, std::string> env = {{"HOME", home.path()}};
  const std::string refusal =
      "service key: " + keyFile + " is readable by group or others (run: chmod 600 " + keyFile + ")";
  // `agent done` puts its own prefix before the refusal; the loop below expects the same words
  // without it.
  auto done = kolta({"agent", "done", "--slot", "slot-a", "--dispatcher-url", world.dispatcher.baseUrl()}, env);
  EXPECT_EQ(done.status, 1);
  EXPECT_EQ(errorLine(done.err), "Error: notifying dispatcher: " + refusal);
  // --watch is included because it retries failed looks. A refused key file must end it at once
  // instead of being retried.
  for (auto args : {std::vector<std::string>{"dispatcher", "status"},
                    {"dispatcher", "status", "--watch"},
                    {"dispatcher", "slot", "free", "slot-a"},
                    {"dispatcher", "queue", "cancel", "1"}}) {
    args.insert(args.end(), {"--dispatcher-url", world.dispatcher.baseUrl()});
    auto r = kolta(args, env);
    EXPECT_EQ(r.status, 1) << args[1];
    EXPECT_EQ(errorLine(r.err), "Error: " + refusal) << args[1];
  }
  // Covers the agent command and the four in the loop together, since the requests are not cleared
  // in between.
  EXPECT_TRUE(world.dispatcher.requests().empty());
}

TEST(DispatcherStatus, CordonedSlotsAreMarked) {
  StandInDispatcher world;
  auto r = kolta({"dispatcher", "status", "--dispatcher-url", world.dispatcher.baseUrl()});
  ASSERT_EQ(r.status, 0) << r.err;
  // The newlines at both ends tie the pattern to one whole row, and each " +" absorbs the padding
  // of a column. The three dashes are columns with no value for a free slot.
  EXPECT_TRUE(std::regex_search(r.out, std::regex("\nslot-a +free +- +- +- +answers as its name; cordoned\n")))
      << r.out;
  // The row must end right after "name", so a slot wrongly marked as cordoned would not match.
  EXPECT_TRUE(std::regex_search(r.out, std::regex("\nslot-b +free +- +- +- +answers as its name\n"))) << r.out;

  r = kolta({"dispatcher", "status", "--dispatcher-url", world.dispatcher.baseUrl(), "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  Json doc = Json::parse(r.out);
  // The dispatcher sends an object keyed by name, while --json prints an array, so the slots are
  // addressed by index here.
  ASSERT_EQ(doc["slots"].size(), 2u);
  EXPECT_EQ(doc["slots"][0]["cordoned"], true);
  EXPECT_EQ(doc["slots"][1]["cordoned"], false);
}

// --watch looks again until interrupted; off a terminal, looks follow one another without
// the escapes that redraw a screen, and a look that fails is shown and tried again.
TEST(DispatcherStatus, WatchLooksAgainUntilInterrupted) {
  StandInDispatcher world;
  kt::RunOptions o;
  o.args = {"dispatcher", "status", "--watch", "--dispatcher-url", world.dispatcher.baseUrl()};
  kt::KoltaProcess watch(o);
  // A second request shows that the command has looked again by itself. It runs in the background,
  // so the test has to wait for its effects.
  ASSERT_TRUE(waitForLooks(world.dispatcher, "/slots", 2)) << watch.out();
  // Changes the answer while the watch is running, so the looks that follow fail.
  world.dispatcher.on("GET", "/slots", 503, "state not saved\n", "text/plain");
  ASSERT_TRUE(watch.waitForOut("Error: dispatcher returned HTTP 503: state not saved\n", 30000)) << watch.out();
  // Asks for one more request than are recorded now. With five so far it waits for a sixth, which
  // can only come from a retry.
  ASSERT_TRUE(waitForLooks(world.dispatcher, "/slots", world.dispatcher.requestsTo("GET", "/slots").size() + 1))
      << watch.out();  // a failed look is tried again

  watch.signal(SIGINT);
  // A time-out gives no exit status; value_or turns that into -1, so a watch that ignores the
  // interrupt fails the test. Being interrupted counts as a normal end, with status 0.
  EXPECT_EQ(watch.wait(30000).value_or(-1), 0) << watch.err();
  const std::string out = watch.out();
  // By now there have been at least two good looks and a failed one. Each prints the heading,
  // hence three, but a failed look has no slot rows, hence two in the next check.
  EXPECT_GE(count(out, "every 2s: " + world.dispatcher.baseUrl() + "  "), 3u) << out;
  EXPECT_GE(count(out, "\nslot-a "), 2u) << out;
  EXPECT_EQ(out.find('\033'), std::string::npos);
  // Errors of single looks belong to the display and go to standard output, so standard error
  // stays empty.
  EXPECT_EQ(watch.err(), "");
}

// `dispatcher run --url` advertises the base URL it is given, to the relay and to slots,
// instead of its LAN address.
TEST(DispatcherRunUrl, TheGivenBaseUrlIsRegisteredAndSent) {
  kt::FakeServer relay;
  relay.on("POST", "/register", 201, "");
  // The dispatcher takes back its registration when it shuts down, so the relay has to answer this
  // as well.
  relay.on("DELETE", "/register", 204, "");
  kt::FakeServer forgejo;
  kt::standInForgejo(forgejo);
  kt::FakeSlots slots;
  slots.push_back(std::make_unique<kt::FakeSlot>("slot-1"));
  kt::TempDir dir;
  const int port = kt::freePort();
  const std::string advertised = "https://dispatch.example.test:8443/kolta";
  kt::RunOptions o;
  o.args = kt::dispatcherArgs(relay.baseUrl(), port, forgejo.baseUrl(), dir.file("state.json"), slots);

  // A copy, so that the malformed --url does not stay in the options used for the real start
  // below.
  auto bad = o;
  bad.args.insert(bad.args.end(), {"--url", "dispatch.example.test:8443"});
  auto refused = kt::runKolta(bad);
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(refused.err, HasSubstr("Error: invalid --url \"dispatch.example.test:8443\": expected an http:// or "
                                     "https:// base URL\n"));
  // The URL is checked before registration, so the relay must not have heard from the refused run.
  EXPECT_TRUE(relay.requests().empty());

  // The trailing slash is added to show that it is trimmed: the relay must get .../kolta/wakeup,
  // not .../kolta//wakeup. The path /kolta has to survive.
  o.args.insert(o.args.end(), {"--url", advertised + "/"});
  kt::KoltaProcess proc(o);
  // The registration is read right after this without another wait, which depends on the
  // dispatcher registering before it reports that it is listening.
  ASSERT_TRUE(proc.waitForErr("dispatcher: listening on :" + std::to_string(port), 20000)) << proc.err();
  auto regs = relay.requestsTo("POST", "/register");
  ASSERT_EQ(regs.size(), 1u);
  EXPECT_EQ(Json::parse(regs[0].body)["url"], advertised + "/wakeup");
  EXPECT_THAT(proc.err(), HasSubstr("registered wildcard with relay relay=" + relay.baseUrl() +
                                    " repo=o/r url=" + advertised + "/wakeup\n"));

  // The test connects to loopback, as the advertised name is a mere label here. The path is plain
  // /wakeup: the /kolta prefix is part of the advertised address, not of the dispatcher's own
  // routes.
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(30, 0);
  auto res = c.Post("/wakeup", kt::commentEvent(42, "/claude fix it"), "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  auto got = slots[0]->received();
  ASSERT_EQ(got.size(), 1u);
  // A slot is given the base URL without the trailing slash and without /wakeup, unlike the relay,
  // which is given the full wakeup address.
  EXPECT_EQ(got[0]["dispatcher_url"], advertised);

  proc.signal(SIGTERM);
  // A clean shutdown ends with 0, and a process that is still running after 20 seconds yields -1
  // and fails.
  EXPECT_EQ(proc.wait(20000).value_or(-1), 0) << proc.err();
}

}  // namespace
