// Seeing what the services do, through the built binary: `dispatcher status` and its
// --json, /metrics of both services, /decisions and the page's headers, the start-up check,
// the periodic queue drain, the permission check when Forgejo is unreachable, and the
// listener's line per event. The page itself is driven in a browser in status_page_test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <ctime>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/dispatcher_world.h"
#include "support/fake_server.h"
#include "support/kolta_runner.h"
#include "support/prometheus_text.h"
#include "support/standins.h"

namespace kt = kolta::testing;
using Json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// The first line that starts with prefix ("" when none).
std::string lineStarting(const std::string& text, const std::string& prefix) {
  for (const std::string& l : lines(text)) {
    if (l.rfind(prefix, 0) == 0) return l;
  }
  return "";
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// RFC 3339 in UTC for a moment `ago` seconds back.
std::string utcAgo(int ago) {
  std::time_t t = std::time(nullptr) - ago;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

kt::PromText scrape(const std::string& text) {
  kt::PromText out;
  std::string error;
  EXPECT_TRUE(kt::parsePromText(text, out, error)) << error << "\n" << text;
  return out;
}

class DispatcherStatusRun : public ::testing::Test {
 protected:
  DispatcherStatusRun() {
    relay.on("*", "/register", 201, "");
    kt::standInForgejo(forgejo, {"reader"});
    port = kt::freePort();
  }

  kt::FakeSlot& addSlot(const std::string& name, const std::string& reported = "") {
    slots.push_back(std::make_unique<kt::FakeSlot>(name, reported));
    return *slots.back();
  }

  std::vector<std::string> runArgs() const {
    std::vector<std::string> args =
        kt::dispatcherArgs(relay.baseUrl(), port, forgejoUrl, dir.file("state.json"), slots);
    for (const std::string& a : extraSlots) args.insert(args.end(), {"--slot", a});
    return args;
  }

  void start(std::vector<std::string> extra = {}) {
    kt::RunOptions o;
    o.args = runArgs();
    o.args.insert(o.args.end(), extra.begin(), extra.end());
    proc = std::make_unique<kt::KoltaProcess>(o);
    ASSERT_TRUE(proc->waitForErr("dispatcher: listening on :" + std::to_string(port), 20000)) << proc->err();
  }

  httplib::Result call(const std::string& method, const std::string& path, const std::string& body = "") {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(30, 0);
    if (method == "GET") return c.Get(path);
    return c.Post(path, body, "application/json");
  }

  void comment(int issue, const std::string& text, const std::string& user = "alice") {
    Json evt = {{"event", "issue_comment"}, {"repo", "o/r"}, {"issue", issue}, {"user", user}, {"comment", text}};
    auto r = call("POST", "/wakeup", evt.dump());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }

  kt::RunResult status(std::vector<std::string> extra = {}, std::map<std::string, std::string> env = {}) {
    kt::RunOptions o;
    o.args = {"dispatcher", "status", "--dispatcher-port", std::to_string(port)};
    o.args.insert(o.args.end(), extra.begin(), extra.end());
    o.env = std::move(env);
    return kt::runKolta(o);
  }

  kt::TempDir dir;
  kt::FakeServer relay;
  kt::FakeServer forgejo;
  std::string forgejoUrl = forgejo.baseUrl();
  kt::FakeSlots slots;
  std::vector<std::string> extraSlots;  // name=URL of slots without a stand-in
  int port = 0;
  std::unique_ptr<kt::KoltaProcess> proc;
};

TEST_F(DispatcherStatusRun, TablesShowSlotsTheirListenersAndTheQueue) {
  addSlot("slot-1");
  addSlot("slot-2", "kolta-slot-2");  // its listener took its name from the slot directory
  start();
  comment(42, "/claude fix the flaky test");
  const std::string intent = "a rather long intent that cannot fit beside the other columns";
  comment(43, "/claude " + intent);  // slot-2 fails the identity probe: queued

  auto r = status({}, {{"COLUMNS", "60"}});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string slot1 = lineStarting(r.out, "slot-1 ");
  EXPECT_TRUE(std::regex_match(slot1, std::regex("slot-1 +busy +o/r#42 +[0-9]+s +- +answers as its name"))) << r.out;
  EXPECT_THAT(lineStarting(r.out, "slot-2 "), HasSubstr("free   -"));
  EXPECT_THAT(lineStarting(r.out, "slot-2 "), HasSubstr("answers as \"kolta-slot-2\""));
  EXPECT_EQ(lineStarting(r.out, "SLOT "), "SLOT             STATUS WORK                     SINCE    PR     LISTENER");
  std::string queued = lineStarting(r.out, "1 ");
  EXPECT_TRUE(std::regex_search(queued, std::regex("^1 +o/r#43 +[0-9]+s +a rather long intent"))) << r.out;
  EXPECT_EQ(queued.substr(queued.size() - std::string("\u2026").size()), "\u2026") << queued;
  EXPECT_EQ(std::regex_replace(queued, std::regex("\u2026"), ".").size(), 60u) << queued;  // the terminal's width

  r = status({"--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  Json doc = Json::parse(r.out);
  ASSERT_EQ(doc["slots"].size(), 2u);
  EXPECT_EQ(doc["slots"][0]["name"], "slot-1");
  EXPECT_EQ(doc["slots"][0]["repo"], "o/r");
  EXPECT_EQ(doc["slots"][0]["issue"], 42);
  EXPECT_GE(doc["slots"][0]["age_seconds"].get<int>(), 0);
  EXPECT_EQ(doc["slots"][0]["intent"], "fix the flaky test");
  EXPECT_EQ(doc["slots"][0]["last_contact"]["result"], "answered");
  EXPECT_TRUE(doc["slots"][0]["last_contact"]["at"].is_string());
  EXPECT_EQ(doc["slots"][0]["listener"], Json({{"answer", "as-its-name"}, {"reported", ""}, {"error", ""}}));
  EXPECT_EQ(doc["slots"][1]["listener"]["answer"], "as-other-name");
  EXPECT_EQ(doc["slots"][1]["listener"]["reported"], "kolta-slot-2");
  EXPECT_TRUE(doc["slots"][1]["age_seconds"].is_null());
  ASSERT_EQ(doc["queue"].size(), 1u);
  EXPECT_EQ(doc["queue"][0]["intent"], intent);  // never cut in JSON
  EXPECT_EQ(doc["queue"][0]["position"], 1);
  EXPECT_TRUE(doc["queue"][0]["queued_at"].is_string());
  EXPECT_GE(doc["queue"][0]["waiting_seconds"].get<int>(), 0);
}

// --watch --json is a stream for scripts: one compact document per line, each look whole.
TEST_F(DispatcherStatusRun, WatchWithJsonPrintsOneCompactDocumentPerLine) {
  addSlot("slot-1");
  start();
  comment(42, "/claude fix the flaky test");
  kt::RunOptions o;
  o.args = {"dispatcher", "status", "--watch", "--json", "--dispatcher-port", std::to_string(port)};
  kt::KoltaProcess watch(o);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (count(watch.out(), "\n") < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a poll: the second look comes 2 s later
  }
  watch.signal(SIGTERM);
  auto status = watch.wait(10000);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << watch.err();
  std::vector<std::string> looks = lines(watch.out());
  ASSERT_GE(looks.size(), 2u) << watch.out();
  for (const std::string& look : looks) {
    Json doc = Json::parse(look, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << look;
    EXPECT_EQ(doc["slots"][0]["issue"], 42) << look;
    EXPECT_EQ(look, nlohmann::ordered_json::parse(look).dump()) << "compact, on one line";
  }
}

// `dispatcher decisions` shows /decisions: the routing of a comment, and the operator's
// cordon named as the operator's.
TEST_F(DispatcherStatusRun, DecisionsShowTheRoutingAndTheOperatorsLevers) {
  addSlot("slot-1");
  start();
  comment(42, "/claude fix the flaky test");
  kt::RunOptions cordon;
  cordon.args = {
      "dispatcher", "slot", "cordon", "slot-1", "--dispatcher-url", "http://127.0.0.1:" + std::to_string(port)};
  ASSERT_EQ(kt::runKolta(cordon).status, 0);

  kt::RunOptions o;
  o.args = {"dispatcher", "decisions", "--dispatcher-port", std::to_string(port)};
  auto r = kt::runKolta(o);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(lines(r.out).at(0), HasSubstr("EVENT"));
  std::smatch cordoned, assigned;
  ASSERT_TRUE(std::regex_search(r.out, cordoned, std::regex(" cordon by operator +- +cordoned +slot-1 "))) << r.out;
  ASSERT_TRUE(std::regex_search(r.out, assigned, std::regex(" issue_comment +o/r#42 +assigned +slot-1 "))) << r.out;
  EXPECT_LT(cordoned.position(0), assigned.position(0)) << "newest first";

  o.args.push_back("--json");
  r = kt::runKolta(o);
  ASSERT_EQ(r.status, 0) << r.err;
  Json doc = Json::parse(r.out);
  ASSERT_TRUE(doc.is_array());
  ASSERT_GE(doc.size(), 2u);
  EXPECT_EQ(doc[0]["event"], "slot_cordon");
}

TEST(DispatcherStatus, NoDispatcherIsAClearError) {
  int port = kt::freePort();
  kt::RunOptions o;
  o.args = {"dispatcher", "status", "--dispatcher-port", std::to_string(port)};
  auto r = kt::runKolta(o);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("Error: no dispatcher answering at http://127.0.0.1:" + std::to_string(port)));
  EXPECT_EQ(r.out, "");
}

// Against a stand-in dispatcher: the service key goes with every request, items saved
// before queued_at existed show no age, and a refused key says what to set.
TEST(DispatcherStatus, SendsTheServiceKeyAndShowsOldItemsWithoutAge) {
  kt::FakeServer listener;
  listener.on("GET", "/healthz", 200, R"({"slot":"slot-1","status":"ok"})");
  kt::FakeServer dispatcher;
  Json slots = {{"queue_length", 1},
                {"slots",
                 {{"slot-1",
                   {{"Config", {{"Name", "slot-1"}, {"URL", listener.baseUrl()}}},
                    {"status", "busy"},
                    {"assigned_issue", 7},
                    {"assigned_repo", "o/r"},
                    {"assigned_at", utcAgo(125)},
                    {"opened_pr", 3}}}}}};
  dispatcher.on("GET", "/slots", 200, slots.dump());
  dispatcher.on("GET", "/queue", 200, R"([{"evt":{"event":"issue_comment","repo":"o/r","issue":8},"intent":"old"}])");

  kt::RunOptions o;
  o.args = {"dispatcher", "status", "--dispatcher-port", std::to_string(dispatcher.port())};
  o.env = {{"KOLTA_SERVICE_KEY", "sk-secret-0123456789"}};
  auto r = kt::runKolta(o);
  ASSERT_EQ(r.status, 0) << r.err;
  for (const auto& req : dispatcher.requests())
    EXPECT_EQ(req.header("Authorization"), "Bearer sk-secret-0123456789") << req.path;
  ASSERT_EQ(listener.requests().size(), 1u);
  EXPECT_EQ(listener.requests()[0].header("Authorization"), "Bearer sk-secret-0123456789");
  EXPECT_TRUE(std::regex_search(r.out, std::regex("\nslot-1 +busy +o/r#7 +2m0[0-9]s +#3 +answers as its name\n")))
      << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("\n1 +o/r#8 +- +old\n"))) << r.out;
  EXPECT_EQ(r.err.find("sk-secret"), std::string::npos);

  o.args.push_back("--json");
  r = kt::runKolta(o);
  Json doc = Json::parse(r.out);
  EXPECT_TRUE(doc["queue"][0]["queued_at"].is_null());
  EXPECT_TRUE(doc["queue"][0]["waiting_seconds"].is_null());

  dispatcher.on("GET", "/slots", 401, "unauthorized\n", "text/plain");
  o.env.clear();
  r = kt::runKolta(o);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("dispatcher returned HTTP 401: unauthorized (set KOLTA_SERVICE_KEY"));
}

TEST_F(DispatcherStatusRun, StartupCheckLogsEachSlotWithoutDelayingServing) {
  addSlot("slot-good");
  addSlot("slot-misnamed", "kolta-slot-4");
  kt::FakeSlot& slow = addSlot("slot-slow");
  auto release = std::make_shared<std::atomic<bool>>(false);  // outlives the test body with the stand-in
  slow.server.on("GET", "/healthz", [release](const kt::RecordedRequest&) {
    for (int i = 0; i < 400 && !*release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    kt::FakeResponse r;
    r.body = R"({"slot":"slot-slow","status":"ok"})";
    return r;
  });
  const std::string deadUrl = "http://127.0.0.1:" + std::to_string(kt::freePort());
  extraSlots.push_back("slot-down=" + deadUrl);

  start();  // serving while slot-slow has not answered yet
  ASSERT_TRUE(slow.server.waitForRequests(1, std::chrono::seconds(10)));
  EXPECT_THAT(proc->err(), Not(HasSubstr("slot slot-slow answers")));
  *release = true;
  ASSERT_TRUE(proc->waitForErr("start-up check: slot slot-slow answers as its name", 20000)) << proc->err();
  const std::string log = proc->err();
  EXPECT_THAT(log, HasSubstr("dispatcher: start-up check: slot slot-good answers as its name at " +
                             slots[0]->server.baseUrl() + "\n"));
  EXPECT_THAT(log, HasSubstr("dispatcher: start-up check: slot slot-misnamed at " + slots[1]->server.baseUrl() +
                             " answers as \"kolta-slot-4\": check the --slot names"));
  EXPECT_THAT(log, HasSubstr("dispatcher: start-up check: slot slot-down unreachable at " + deadUrl + ": "));
  EXPECT_LT(log.find("dispatcher: listening on"), log.find("slot slot-slow answers"));
}

TEST_F(DispatcherStatusRun, QueuedWorkIsHandedOutOnceTheListenerAnswersAgain) {
  kt::FakeSlot& slot = addSlot("slot-1");
  slot.healthy = false;
  start({"--drain-interval", "1"});
  comment(5, "/claude when you can");
  ASSERT_TRUE(proc->waitForErr("dispatcher: queued issue=5 repo=o/r (queue len=1)", 10000)) << proc->err();
  EXPECT_TRUE(slot.server.requestsTo("POST", "/wakeup").empty());

  slot.healthy = true;  // nothing else happens: no slot is freed, no event arrives
  ASSERT_TRUE(proc->waitForErr("dispatcher: queue drain: assigned issue=5 repo=o/r to slot=slot-1", 20000))
      << proc->err();
  auto posted = slot.server.requestsTo("POST", "/wakeup");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(Json::parse(posted[0].body)["intent"], "when you can");

  kt::RunOptions o;
  o.args = runArgs();
  o.args.insert(o.args.end(), {"--drain-interval", "0"});
  auto r = kt::runKolta(o);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("Error: --drain-interval must be at least 1 second"));
}

// A Forgejo that cannot be asked about the commenter leaves the command undecided: 503, so
// that the relay sends it again, and one warning per outage.
TEST_F(DispatcherStatusRun, UnreachableForgejoIsAnswered503AndWarnsOnce) {
  addSlot("slot-1");
  forgejoUrl = "http://127.0.0.1:" + std::to_string(kt::freePort());
  start();
  for (int issue = 1; issue <= 4; ++issue) {
    Json evt = {
        {"event", "issue_comment"}, {"repo", "o/r"}, {"issue", issue}, {"user", "alice"}, {"comment", "/claude go"}};
    auto r = call("POST", "/wakeup", evt.dump());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503);
    EXPECT_EQ(r->body, "permission check unavailable\n");
  }
  const std::string log = proc->err();
  EXPECT_EQ(count(log, "dispatcher: warning: Forgejo cannot be asked whether alice may write: "), 1u) << log;
  EXPECT_TRUE(slots[0]->server.requestsTo("POST", "/wakeup").empty());

  auto metrics = scrape(call("GET", "/metrics")->body);
  EXPECT_EQ(metrics.value("kolta_dispatcher_permission_checks_total", {{"result", "unchecked"}}), 4);
}

TEST_F(DispatcherStatusRun, MetricsDecisionsAndThePageFollowTheWork) {
  addSlot("slot-1");
  start();
  auto res = call("GET", "/metrics");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  auto before = scrape(res->body);
  EXPECT_EQ(before.value("kolta_dispatcher_slots", {{"status", "free"}}), 1);
  EXPECT_EQ(before.value("kolta_dispatcher_follow_ups_total"), 0);
  EXPECT_EQ(before.value("kolta_dispatcher_events_received_total", {{"kind", "issue_comment"}}), -1);

  comment(42, "/claude fix it");
  comment(42, "/claude please", "reader");
  comment(43, "/claude later");  // slot-1 is busy: queued
  auto after = scrape(call("GET", "/metrics")->body);
  EXPECT_EQ(after.value("kolta_dispatcher_events_received_total", {{"kind", "issue_comment"}}), 3);
  EXPECT_EQ(after.value("kolta_dispatcher_slots", {{"status", "busy"}}), 1);
  EXPECT_EQ(after.value("kolta_dispatcher_slots", {{"status", "free"}}), 0);
  EXPECT_EQ(after.value("kolta_dispatcher_queue_length"), 1);
  EXPECT_EQ(after.value("kolta_dispatcher_permission_refusals_total", {{"reason", "below_write"}}), 1);
  EXPECT_EQ(after.value("kolta_http_requests_total", {{"route", "/wakeup"}, {"status", "200"}}), 3);
  EXPECT_EQ(after.value("kolta_http_requests_total", {{"route", "/metrics"}, {"status", "200"}}), 1);
  for (const auto& [name, family] : after.families) EXPECT_EQ(name.rfind("kolta_", 0), 0u) << name;
  // Latencies: one comment went straight to a slot, none waited in the queue yet; two users'
  // permissions were asked for, and two acknowledgements posted.
  EXPECT_EQ(before.value("kolta_dispatcher_dispatch_seconds_count"), 0);
  EXPECT_EQ(after.value("kolta_dispatcher_dispatch_seconds_count"), 1);
  EXPECT_EQ(after.value("kolta_dispatcher_dispatch_seconds_bucket", {{"le", "+Inf"}}), 1);
  EXPECT_EQ(after.value("kolta_dispatcher_queue_wait_seconds_count"), 0);
  EXPECT_EQ(after.value("kolta_forgejo_request_seconds_count", {{"kind", "permission"}}), 2);
  EXPECT_EQ(after.value("kolta_forgejo_request_seconds_count", {{"kind", "comment"}}), 2);
  EXPECT_EQ(after.families.at("kolta_dispatcher_dispatch_seconds").type, "histogram");

  // The agent reports done: the slot is free, the decision is kept with its reason.
  ASSERT_EQ(call("POST", "/slot/free", R"({"slot":"slot-1"})")->status, 200);
  ASSERT_TRUE(proc->waitForErr("queue drain: assigned issue=43", 10000)) << proc->err();
  auto drained = scrape(call("GET", "/metrics")->body);
  EXPECT_EQ(drained.value("kolta_dispatcher_queue_wait_seconds_count"), 1);
  EXPECT_EQ(drained.value("kolta_dispatcher_queue_wait_seconds_bucket", {{"le", "+Inf"}}), 1);
  EXPECT_EQ(drained.value("kolta_dispatcher_dispatch_seconds_count"), 1);
  Json decisions = Json::parse(call("GET", "/decisions")->body);
  ASSERT_GE(decisions.size(), 1u);
  Json freed;
  for (const Json& d : decisions) {
    if (d["outcome"] == "freed") freed = d;
  }
  EXPECT_EQ(freed["slot"], "slot-1");
  EXPECT_EQ(freed["issue"], 42);
  EXPECT_EQ(freed["reason"], "the agent reported done");

  res = call("GET", "/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
  std::smatch nonce;
  const std::string body = res->body;
  ASSERT_TRUE(std::regex_search(body, nonce, std::regex("<script nonce=\"([0-9a-f]{32})\">")));
  EXPECT_THAT(res->get_header_value("Content-Security-Policy"), HasSubstr("script-src 'nonce-" + nonce[1].str() + "'"));
  EXPECT_NE(call("GET", "/")->body, body);  // a fresh nonce per answer
  EXPECT_EQ(call("POST", "/")->status, 405);

  res = call("GET", "/healthz");
  EXPECT_EQ(res->body, "{\"service\":\"dispatcher\",\"status\":\"ok\"}\n");
}

// The listener: one line per event on standard error (never the body), and its /metrics.
TEST(WakeupListenerMetrics, EventsAreCountedAndLoggedWithoutTheirBodies) {
  kt::FakeServer relay;
  relay.on("*", "/register", 200, "");
  kt::TempDir tmp;
  const int port = kt::freePort();
  kt::RunOptions o;
  o.args = {"agent",
            "wakeup",
            "--all",
            "--relay",
            relay.baseUrl(),
            "--repo",
            "o/r",
            "--slot",
            "kolta-slot-9",
            "--port",
            std::to_string(port),
            "--url",
            "http://127.0.0.1:" + std::to_string(port) + "/wakeup",
            "--log-file",
            tmp.file("wakeup.log"),
            "--events",
            "issue_comment,action_run"};
  o.env = {{"KOLTA_CREDENTIALS_PATH", tmp.file("none.json")}};
  kt::KoltaProcess p(o);
  ASSERT_TRUE(p.waitForErr("wakeup listener ready on :", 15000)) << p.err();
  httplib::Client c("127.0.0.1", port);
  for (int i = 0; i < 200 && !c.Get("/healthz"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));

  const std::string bodies[] = {
      R"({"event":"issue_comment","repo":"o/r","issue":7,"comment":"secret words"})",
      R"({"event":"action_run","repo":"o/r","branch":"feat/x","status":"failure"})",
      R"({"event":"dispatch","intent":"x\ny"})",  // filtered out: queued, no WAKEUP line
      "not json \u001b[31m",
  };
  size_t bytes = 0;
  for (const std::string& b : bodies) {
    ASSERT_EQ(c.Post("/wakeup", b, "application/json")->status, 200);
    bytes += b.size();
  }
  auto metrics = scrape(c.Get("/metrics")->body);
  EXPECT_EQ(metrics.value("kolta_listener_events_total", {{"source", "wakeup"}}), 4);
  EXPECT_EQ(metrics.value("kolta_listener_wakeup_lines_total"), 2);
  EXPECT_EQ(metrics.value("kolta_listener_pending_events"), 4);
  EXPECT_EQ(metrics.value("kolta_listener_pending_bytes"), static_cast<double>(bytes));
  EXPECT_EQ(metrics.value("kolta_listener_pending_dropped_total"), 0);
  EXPECT_EQ(metrics.value("kolta_http_requests_total", {{"route", "/wakeup"}, {"status", "200"}}), 4);
  c.Get("/pending");
  metrics = scrape(c.Get("/metrics")->body);
  EXPECT_EQ(metrics.value("kolta_listener_pending_events"), 0);
  EXPECT_EQ(metrics.value("kolta_listener_pending_bytes"), 0);

  // The listener writes its log lines in batches, in order: the last event's line is the
  // last to come.
  ASSERT_TRUE(p.waitForErr("event=(not a JSON object)", 5000)) << p.err();
  const std::string err = p.err();
  const std::string stamp = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";
  std::vector<std::string> events;
  for (const std::string& l : lines(err)) {
    if (l.find("event=") != std::string::npos) events.push_back(l);
  }
  ASSERT_EQ(events.size(), 4u) << err;
  EXPECT_TRUE(std::regex_match(
      events[0], std::regex(stamp + "event=issue_comment repo=o/r issue=7 bytes=" + std::to_string(bodies[0].size()))))
      << events[0];
  EXPECT_TRUE(std::regex_match(events[1], std::regex(stamp + "event=action_run repo=o/r branch=feat/x bytes=[0-9]+")))
      << events[1];
  EXPECT_TRUE(std::regex_match(events[2], std::regex(stamp + "event=dispatch bytes=[0-9]+"))) << events[2];
  EXPECT_TRUE(std::regex_match(events[3], std::regex(stamp + "event=\\(not a JSON object\\) bytes=[0-9]+")))
      << events[3];
  EXPECT_THAT(err, Not(HasSubstr("secret words")));
  EXPECT_THAT(err, Not(HasSubstr("\u001b")));

  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(15000).value_or(-1), 0);
}

TEST(PromText, TheReaderRejectsWhatAScraperWouldNot) {
  const std::string good =
      "# HELP kolta_x_total Things.\n# TYPE kolta_x_total counter\nkolta_x_total{a=\"1\",b=\"q\\\"\\n\"} 2\n";
  kt::PromText t;
  std::string error;
  ASSERT_TRUE(kt::parsePromText(good, t, error)) << error;
  EXPECT_EQ(t.value("kolta_x_total", {{"a", "1"}, {"b", "q\"\n"}}), 2);
  const char* bad[] = {
      "kolta_x 1\n",                                                     // no HELP, no TYPE
      "# HELP kolta_x x\nkolta_x 1\n",                                   // no TYPE
      "# TYPE kolta_x gauge\nkolta_x 1\n",                               // no HELP
      "# HELP kolta_x x\n# TYPE kolta_x gauge\nkolta_x one\n",           // not a number
      "# HELP kolta_x x\n# TYPE kolta_x gauge\nkolta_x{a=1} 1\n",        // unquoted label value
      "# HELP kolta_x x\n# TYPE kolta_x gauge\nkolta_x 1\nkolta_x 2\n",  // a sample twice
      "# HELP kolta_x x\n# TYPE kolta_x gauge\nkolta_x 1",               // no final line feed
  };
  for (const char* text : bad) EXPECT_FALSE(kt::parsePromText(text, t, error)) << text;
}

}  // namespace
