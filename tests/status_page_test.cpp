// The dispatcher's status page in a real headless browser: it follows the work without a
// reload, shows an intent of <script> as text and runs nothing, and sends the key from its
// own address on its refresh requests. With KOLTA_SCREENSHOT=<path> set, the first test
// saves a picture of the page there (the README's docs/status-page.png).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/dispatcher_world.h"
#include "support/fake_server.h"
#include "support/kolta_runner.h"
#include "support/standins.h"
#include "support/webdriver.h"

namespace kt = kolta::testing;
using Json = nlohmann::json;
using ::testing::HasSubstr;

namespace {

constexpr int kWaitMs = 20000;  // the page refreshes every few seconds

class StatusPage : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    browser = kt::Browser::start(error);
    ASSERT_TRUE(browser) << error;
    relay.on("*", "/register", 201, "");
    kt::standInForgejo(forgejo);
    for (const char* name : {"slot-1", "slot-2"}) slots.push_back(std::make_unique<kt::FakeSlot>(name));
    port = kt::freePort();
    kt::RunOptions o;
    o.args = kt::dispatcherArgs(relay.baseUrl(), port, forgejo.baseUrl(), dir.file("state.json"), slots);
    dispatcher = std::make_unique<kt::KoltaProcess>(o);
    ASSERT_TRUE(dispatcher->waitForErr("dispatcher: listening on", 20000)) << dispatcher->err();
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }

  void comment(int issue, const std::string& text) {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(30, 0);
    Json evt = {{"event", "issue_comment"}, {"repo", "o/r"}, {"issue", issue}, {"user", "alice"}, {"comment", text}};
    auto r = c.Post("/wakeup", evt.dump(), "application/json");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
  }

  void agentDone(const std::string& slot) {
    kt::RunOptions o;
    o.args = {"agent", "done", "--slot", slot, "--dispatcher-url", base()};
    auto r = kt::runKolta(o);
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // Has standIn serve the dispatcher's page as the dispatcher does (its Content-Security-Policy
  // included), so that a test chooses what the page's views answer.
  void servePageFrom(kt::FakeServer& standIn) {
    httplib::Client c("127.0.0.1", port);
    auto page = c.Get("/");
    ASSERT_TRUE(page);
    kt::FakeResponse r;
    r.body = page->body;
    r.contentType = "text/html; charset=utf-8";
    r.headers = {{"Content-Security-Policy", page->get_header_value("Content-Security-Policy")}};
    standIn.on("GET", "/", [r](const kt::RecordedRequest&) { return r; });
  }

  // True once the slot's row shows the status (and the text, when given).
  bool slotShows(const std::string& slot, const std::string& status, const std::string& text = "") {
    return browser->waitUntil("const tr = document.querySelector('#slots tr[data-slot=\"" + slot +
                                  "\"]');"
                                  "return !!tr && tr.dataset.status === '" +
                                  status + "' && tr.textContent.includes(" + Json(text).dump() + ");",
                              kWaitMs);
  }

  kt::TempDir dir;
  kt::FakeServer relay;
  kt::FakeServer forgejo;
  kt::FakeSlots slots;
  int port = 0;
  std::unique_ptr<kt::KoltaProcess> dispatcher;
  std::unique_ptr<kt::Browser> browser;
};

TEST_F(StatusPage, FollowsTheWorkAndShowsOutsideTextAsText) {
  std::string error;
  ASSERT_TRUE(browser->navigate(base() + "/", error)) << error;
  ASSERT_TRUE(slotShows("slot-1", "free")) << browser->run("return document.body.innerText").dump();
  EXPECT_EQ(browser->run("return document.title"), "kolta dispatcher");

  comment(41, "/claude warm up");
  ASSERT_TRUE(slotShows("slot-1", "busy", "o/r#41"));
  ASSERT_TRUE(slotShows("slot-1", "busy", "warm up"));   // what it was asked to do
  ASSERT_TRUE(slotShows("slot-1", "busy", "answered"));  // what the dispatcher's own post saw
  EXPECT_EQ(browser->run("return document.querySelector('#slots tr[data-slot=\"slot-1\"] a').href"),
            forgejo.baseUrl() + "/o/r/issues/41");
  agentDone("slot-1");
  ASSERT_TRUE(slotShows("slot-1", "free")) << "no reload: the page refreshes itself";

  comment(42, "/claude fix the login form");
  comment(44, "/claude update the docs");
  const std::string intent =
      "<script>window.__pwned = 1</script><img src=x onerror=\"window.__pwned = 2\"> and the "
      "flaky test";
  comment(43, "/claude " + intent);  // both slots busy: queued
  // 42 went to slot-2: free slots take work least recently assigned first.
  ASSERT_TRUE(slotShows("slot-2", "busy", "o/r#42"));
  ASSERT_TRUE(
      browser->waitUntil("const td = document.querySelector('#queue tr[data-position=\"1\"] td.intent');"
                         "return !!td && td.textContent === " +
                             Json(intent).dump() + ";",
                         kWaitMs))
      << browser->run("return document.getElementById('queue').innerHTML").dump();
  EXPECT_EQ(browser->run("return typeof window.__pwned"), "undefined");
  EXPECT_EQ(browser->run("return document.querySelectorAll('#queue script, #queue img').length"), 0);
  ASSERT_TRUE(
      browser->waitUntil("return document.querySelector('#decisions tr[data-outcome=\"freed\"]') !== null;", kWaitMs));

  if (const char* path = std::getenv("KOLTA_SCREENSHOT")) {
    std::string png = browser->screenshotPng();
    ASSERT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
    std::ofstream(path, std::ios::binary) << png;
  }

  // slot-1 done: the queued item goes to it; slot-2 done with nothing waiting: free.
  agentDone("slot-1");
  ASSERT_TRUE(slotShows("slot-1", "busy", "o/r#43"));
  agentDone("slot-2");
  ASSERT_TRUE(slotShows("slot-2", "free"));
  EXPECT_EQ(browser->run("return typeof window.__pwned"), "undefined");
}

// The page served by a stand-in that records its requests: the key in the page's fragment
// (/#key=...) goes along as a Bearer header and never in a request's target; it leaves the
// address bar at once; /?key=... still works; a refusal is shown with what to do.
TEST_F(StatusPage, RefreshRequestsCarryTheKeyFromThePageAddress) {
  kt::FakeServer standIn;
  ASSERT_NO_FATAL_FAILURE(servePageFrom(standIn));
  httplib::Client c("127.0.0.1", port);
  standIn.on("GET", "/slots", 200, c.Get("/slots")->body);
  standIn.on("GET", "/queue", 200, "[]");
  standIn.on("GET", "/decisions", 200, "[]");

  std::string error;
  ASSERT_TRUE(browser->navigate(standIn.baseUrl() + "/#key=k-123", error)) << error;
  ASSERT_TRUE(slotShows("slot-2", "free"));
  auto asked = standIn.requestsTo("GET", "/slots");
  ASSERT_FALSE(asked.empty());
  for (const auto& r : asked) EXPECT_EQ(r.header("Authorization"), "Bearer k-123");
  for (const auto& r : standIn.requests()) {
    EXPECT_EQ((r.path + "?" + r.query).find("k-123"), std::string::npos) << r.path << "?" << r.query;
    if (r.path == "/") EXPECT_EQ(r.header("Authorization"), "") << "the page's shell needs no key";
  }
  EXPECT_EQ(browser->run("return location.href"), standIn.baseUrl() + "/") << "the key left the address bar";

  ASSERT_TRUE(browser->navigate("about:blank", error)) << error;  // the first page's refreshes end
  standIn.clearRequests();
  ASSERT_TRUE(browser->navigate(standIn.baseUrl() + "/?key=k-456", error)) << error;
  ASSERT_TRUE(
      browser->waitUntil("return document.getElementById('updated').textContent.startsWith('updated');", kWaitMs));
  asked = standIn.requestsTo("GET", "/slots");
  ASSERT_FALSE(asked.empty());
  for (const auto& r : asked) EXPECT_EQ(r.header("Authorization"), "Bearer k-456");

  standIn.on("GET", "/slots", 401, "unauthorized\n", "text/plain");
  ASSERT_TRUE(
      browser->waitUntil("const e = document.getElementById('error');"
                         "return !e.hidden && e.textContent.includes('HTTP 401') && "
                         "e.textContent.includes('/#key=');",
                         kWaitMs));
}

// Text that would reorder or break what the page shows (a right-to-left override, a line
// separator, a control) is shown as an escape, never applied.
TEST_F(StatusPage, ControlsAndBidiMarksInOutsideTextAreShownAsEscapes) {
  kt::FakeServer standIn;
  ASSERT_NO_FATAL_FAILURE(servePageFrom(standIn));
  httplib::Client c("127.0.0.1", port);
  standIn.on("GET", "/slots", 200, c.Get("/slots")->body);
  Json item = {{"evt", {{"event", "issue_comment"}, {"repo", "o/r"}, {"issue", 7}, {"user", "m\u202egpj.exe"}}},
               {"intent", "fix\u2028it\u2066 now\a"},
               {"queued_at", "2026-01-01T00:00:00Z"}};
  standIn.on("GET", "/queue", 200, Json::array({item}).dump());
  standIn.on("GET", "/decisions", 200, "[]");

  std::string error;
  ASSERT_TRUE(browser->navigate(standIn.baseUrl() + "/", error)) << error;
  ASSERT_TRUE(
      browser->waitUntil("return !!document.querySelector('#queue tr[data-position=\"1\"] td.intent');", kWaitMs))
      << browser->run("return document.getElementById('queue').innerHTML").dump();
  EXPECT_EQ(browser->run("return document.querySelector('#queue tr[data-position=\"1\"] td.intent').textContent"),
            "fix\\u2028it\\u2066 now\\u0007");
  EXPECT_EQ(browser->run("return document.querySelector('#queue tr[data-position=\"1\"]').textContent.includes("
                         "'m\\\\u202egpj.exe')"),
            true);
  EXPECT_EQ(browser->run("return /[\\u2028\\u202e\\u2066\\u0007]/.test(document.body.textContent)"), false);
}

// The page at a phone's width and a desktop's: at 400 px nothing scrolls sideways and a long
// intent keeps a readable width; at both, slot names stay on one line; the operator's rows
// name the action and who took it.
TEST_F(StatusPage, ReadableAtPhoneAndDesktopWidths) {
  kt::FakeServer standIn;
  ASSERT_NO_FATAL_FAILURE(servePageFrom(standIn));
  const std::string intent =
      "make the login form remember the last user name and explain the lockout rule in the help text";
  Json slotsView = {{"queue_length", 1}, {"repo", "o/r"}, {"forgejo_url", "http://forgejo.test:3000"}};
  for (int n = 1; n <= 3; ++n) {
    std::string name = "kolta-slot-" + std::to_string(n);
    Json s = {
        {"Config", {{"Name", name}, {"URL", "http://slot-host.internal.example.org:" + std::to_string(19998 + n)}}},
        {"status", "busy"},
        {"assigned_issue", 40 + n},
        {"assigned_repo", "o/r"},
        {"assigned_intent", intent},
        {"assigned_at", "2020-01-02T03:04:05Z"},
        {"opened_pr", 7},
        {"last_contact", {{"at", "2020-01-02T03:04:05Z"}, {"result", "answered"}}}};
    slotsView["slots"][name] = s;
  }
  Json queue = Json::array({{{"evt", {{"event", "issue_comment"}, {"repo", "o/r"}, {"issue", 50}, {"user", "alice"}}},
                             {"intent", intent},
                             {"queued_at", "2020-01-02T03:04:05Z"}}});
  Json decisions = Json::array({
      {{"at", "2020-01-02T03:04:05Z"},
       {"event", "slot_uncordon"},
       {"outcome", "uncordoned"},
       {"slot", "kolta-slot-2"},
       {"reason", "back in rotation by operator"}},
      {{"at", "2020-01-02T03:04:05Z"},
       {"event", "slot_free"},
       {"outcome", "freed"},
       {"slot", "kolta-slot-1"},
       {"reason", "the agent reported done"}},
      {{"at", "2020-01-02T03:04:05Z"},
       {"event", "queue_cancel"},
       {"repo", "o/r"},
       {"issue", 49},
       {"outcome", "cancelled"},
       {"reason", "removed from the queue by operator"}},
  });
  standIn.on("GET", "/slots", 200, slotsView.dump());
  standIn.on("GET", "/queue", 200, queue.dump());
  standIn.on("GET", "/decisions", 200, decisions.dump());

  const std::string oneLineNames =
      "return Array.from(document.querySelectorAll('#slots td.name, #decisions td.name')).every((td) => {"
      "  const r = document.createRange(); r.selectNodeContents(td);"
      "  return r.getClientRects().length === 1; });";
  for (int width : {400, 1400}) {
    ASSERT_TRUE(browser->resize(width, 900)) << width;
    std::string error;
    ASSERT_TRUE(browser->navigate(standIn.baseUrl() + "/", error)) << error;
    ASSERT_TRUE(slotShows("kolta-slot-3", "busy", intent)) << width;
    EXPECT_EQ(browser->run("return window.innerWidth"), width);
    EXPECT_EQ(browser->run("return document.documentElement.scrollWidth <= window.innerWidth"), true)
        << width << ": " << browser->run("return document.documentElement.scrollWidth").dump();
    EXPECT_EQ(browser->run(oneLineNames), true) << width;
    // The intent's text, not its cell: at 400 px a squeezed column showed a word per line.
    const std::string intentWidth =
        "const r = document.createRange(); r.selectNodeContents(document.querySelector('#slots td.intent'));"
        "return r.getBoundingClientRect().width;";
    EXPECT_GT(browser->run(intentWidth).get<double>(), 200) << width;
    const std::string row = "document.querySelector('#decisions tr[data-event=\"slot_uncordon\"]')";
    EXPECT_EQ(browser->run("return " + row + ".children[1].textContent"), "uncordon by operator") << width;
    EXPECT_EQ(browser->run("return " + row + ".children[2].textContent"), "-") << width;
    EXPECT_EQ(browser->run("return document.querySelector('#decisions tr[data-event=\"slot_free\"]')"
                           ".children[1].textContent"),
              "free by its agent");
    EXPECT_EQ(browser->run("return document.querySelector('#decisions tr[data-event=\"queue_cancel\"]')"
                           ".children[2].textContent"),
              "o/r#49");
  }
}

// What the page makes of a slot record it did not see change: the cordon mark, the intent,
// links to the issue and the last pull request, the listener as the dispatcher last saw it,
// a date on times older than a day, and no link when the Forgejo address is not a web one.
TEST_F(StatusPage, ShowsEachSlotsWorkListenerAndCordon) {
  kt::FakeServer standIn;
  ASSERT_NO_FATAL_FAILURE(servePageFrom(standIn));
  auto slotsWith = [](const std::string& forgejoUrl) {
    Json busy = {{"Config", {{"Name", "slot-1"}, {"URL", "http://127.0.0.1:1"}}},
                 {"status", "busy"},
                 {"assigned_issue", 41},
                 {"assigned_repo", "o/r"},
                 {"assigned_intent", "fix the login form"},
                 {"assigned_at", "2020-01-02T03:04:05Z"},
                 {"delivery_unconfirmed", true},
                 {"unreachable", true},
                 {"cordoned", true},
                 {"last_contact", {{"at", "2020-01-02T03:04:05Z"}, {"result", "no answer in time"}}}};
    Json free = {{"Config", {{"Name", "slot-2"}, {"URL", "http://127.0.0.1:2"}}},
                 {"status", "free"},
                 {"assigned_at", "0001-01-01T00:00:00Z"},
                 {"opened_pr", 7}};
    return Json{{"queue_length", 0},
                {"slots", {{"slot-1", busy}, {"slot-2", free}}},
                {"repo", "o/r"},
                {"forgejo_url", forgejoUrl}}
        .dump();
  };
  standIn.on("GET", "/slots", 200, slotsWith("http://forgejo.test:3000/"));
  standIn.on("GET", "/queue", 200, "[]");
  standIn.on("GET", "/decisions", 200, "[]");

  std::string error;
  ASSERT_TRUE(browser->navigate(standIn.baseUrl() + "/", error)) << error;
  ASSERT_TRUE(slotShows("slot-1", "busy", "fix the login form"));
  const std::string row1 = "document.querySelector('#slots tr[data-slot=\"slot-1\"]')";
  const std::string row2 = "document.querySelector('#slots tr[data-slot=\"slot-2\"]')";
  EXPECT_EQ(browser->run("return " + row1 + ".dataset.cordoned"), "true");
  EXPECT_EQ(browser->run("return " + row1 + ".querySelector('.cordoned').textContent"), "cordoned");
  EXPECT_EQ(browser->run("return " + row2 + ".dataset.cordoned"), "false");
  EXPECT_EQ(browser->run("return " + row1 + ".querySelector('a').href"), "http://forgejo.test:3000/o/r/issues/41");
  EXPECT_EQ(browser->run("return " + row2 + ".querySelector('a').href"), "http://forgejo.test:3000/o/r/pulls/7");
  const std::string text = browser->run("return " + row1 + ".textContent").get<std::string>();
  EXPECT_THAT(text, HasSubstr("no answer in time"));
  EXPECT_THAT(text, HasSubstr("delivery unconfirmed"));
  EXPECT_THAT(text, HasSubstr("2020")) << "a time more than a day old shows its date";
  EXPECT_THAT(browser->run("return " + row2 + ".textContent").get<std::string>(), HasSubstr("not asked yet"));

  standIn.on("GET", "/slots", 200, slotsWith("javascript:alert(1)//"));
  ASSERT_TRUE(browser->waitUntil("return " + row1 + " && " + row1 + ".querySelectorAll('a').length === 0;", kWaitMs))
      << "a Forgejo address that is not http(s) makes no link";
}

}  // namespace
