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
  httplib::Client c("127.0.0.1", port);
  auto page = c.Get("/");
  ASSERT_TRUE(page);
  kt::FakeServer standIn;
  standIn.on("GET", "/", [&](const kt::RecordedRequest&) {
    kt::FakeResponse r;
    r.body = page->body;
    r.contentType = "text/html; charset=utf-8";
    r.headers = {{"Content-Security-Policy", page->get_header_value("Content-Security-Policy")}};
    return r;
  });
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

}  // namespace
