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

// The page served by a stand-in that records its requests: the key in the page's address
// goes along as a Bearer header, and a refusal is shown with what to do.
TEST_F(StatusPage, RefreshRequestsCarryTheKeyFromThePageAddress) {
  kt::FakeServer standIn;
  ASSERT_NO_FATAL_FAILURE(servePageFrom(standIn));
  httplib::Client c("127.0.0.1", port);
  standIn.on("GET", "/slots", 200, c.Get("/slots")->body);
  standIn.on("GET", "/queue", 200, "[]");
  standIn.on("GET", "/decisions", 200, "[]");

  std::string error;
  ASSERT_TRUE(browser->navigate(standIn.baseUrl() + "/?key=k-123", error)) << error;
  ASSERT_TRUE(slotShows("slot-2", "free"));
  auto asked = standIn.requestsTo("GET", "/slots");
  ASSERT_FALSE(asked.empty());
  for (const auto& r : asked) EXPECT_EQ(r.header("Authorization"), "Bearer k-123");
  EXPECT_EQ(standIn.requestsTo("GET", "/").at(0).header("Authorization"), "");

  standIn.on("GET", "/slots", 401, "unauthorized\n", "text/plain");
  ASSERT_TRUE(
      browser->waitUntil("const e = document.getElementById('error');"
                         "return !e.hidden && e.textContent.includes('HTTP 401') && "
                         "e.textContent.includes('/?key=');",
                         kWaitMs));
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
