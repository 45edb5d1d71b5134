#include "dispatcher/fixture_test.h"

namespace kolta {
namespace {

net::ServerRequest request(const std::string& method, const std::string& body = "") {
  net::ServerRequest r;
  r.method = method;
  r.body = body;
  return r;
}

using handlerFn = void (Dispatcher::*)(const net::ServerRequest&, net::ServerResponse&);

class ApiTest : public DispatcherTest {
 protected:
  net::ServerResponse call(handlerFn h, const std::string& method, const std::string& body = "") {
    net::ServerResponse resp;
    ((*d).*h)(request(method, body), resp);
    return resp;
  }
};

TEST_F(ApiTest, WrongMethodsAnswer405) {
  make({"slot-a"});
  struct Case {
    handlerFn h;
    const char* method;
  } cases[] = {
      {&Dispatcher::HandleWakeup, "GET"},     {&Dispatcher::HandleSlotFree, "GET"},
      {&Dispatcher::HandleSlotOpenedPR, "PUT"}, {&Dispatcher::HandleBroadcast, "GET"},
      {&Dispatcher::HandleSlots, "POST"},     {&Dispatcher::HandleQueue, "POST"},
  };
  for (const Case& c : cases) {
    auto resp = call(c.h, c.method, "{}");
    EXPECT_EQ(resp.status, 405) << c.method;
    EXPECT_EQ(resp.body, "method not allowed\n");
  }
}

TEST_F(ApiTest, RequestErrorsAnswerTheirStatusAndMessage) {
  make({"slot-a"});
  std::string big = "{\"event\":\"x\",\"title\":\"" + std::string(70000, 'a') + "\"}";
  struct Case {
    handlerFn h;
    std::string body;
    int status;
    const char* message;
  } cases[] = {
      {&Dispatcher::HandleWakeup, big, 400, "invalid JSON\n"},
      {&Dispatcher::HandleWakeup, "{\"issue\":\"42\"}", 400, "invalid JSON\n"},
      {&Dispatcher::HandleWakeup, "[]", 400, "invalid JSON\n"},
      {&Dispatcher::HandleWakeup, "", 400, "invalid JSON\n"},
      {&Dispatcher::HandleSlotFree, "{}", 400, "slot is required\n"},
      {&Dispatcher::HandleSlotFree, "", 400, "slot is required\n"},
      {&Dispatcher::HandleSlotFree, "{\"slot\":5}", 400, "slot is required\n"},
      {&Dispatcher::HandleSlotFree, "{\"slot\":\"nope\"}", 404, "unknown slot\n"},
      {&Dispatcher::HandleSlotOpenedPR, "{\"slot\":\"slot-a\",\"pr\":0}", 400, "slot and pr are required\n"},
      {&Dispatcher::HandleSlotOpenedPR, "{\"slot\":\"slot-a\",\"pr\":-3}", 400, "slot and pr are required\n"},
      {&Dispatcher::HandleSlotOpenedPR, "{\"slot\":\"slot-a\",\"pr\":\"7\"}", 400, "slot and pr are required\n"},
      {&Dispatcher::HandleSlotOpenedPR, "{\"pr\":7}", 400, "slot and pr are required\n"},
      {&Dispatcher::HandleSlotOpenedPR, "{\"slot\":\"nope\",\"pr\":7}", 404, "unknown slot\n"},
      {&Dispatcher::HandleBroadcast, "[1]", 400, "invalid JSON\n"},
      {&Dispatcher::HandleBroadcast, "\"hi\"", 400, "invalid JSON\n"},
      {&Dispatcher::HandleBroadcast, "null", 400, "invalid JSON\n"},
      {&Dispatcher::HandleBroadcast, "{", 400, "invalid JSON\n"},
  };
  for (const Case& c : cases) {
    auto resp = call(c.h, "POST", c.body);
    EXPECT_EQ(resp.status, c.status) << c.body.substr(0, 60);
    EXPECT_EQ(resp.body, c.message) << c.body.substr(0, 60);
  }
  EXPECT_TRUE(slot["slot-a"]->received().empty());
}

TEST_F(ApiTest, WakeupAnswers200WhateverTheOutcome) {
  make({"slot-a"});
  for (const char* body : {"{\"event\":\"push\"}", "null", "{\"event\":\"issue_comment\",\"comment\":\"hi\"}",
                           "{\"event\":\"issue_comment\",\"repo\":\"o/r\",\"issue\":3,\"user\":\"alice\","
                           "\"comment\":\"/claude go\",\"extra\":[1,2]}"}) {
    auto resp = call(&Dispatcher::HandleWakeup, "POST", body);
    EXPECT_EQ(resp.status, 200) << body;
    EXPECT_EQ(resp.body, "");
  }
  EXPECT_EQ(slot["slot-a"]->received().size(), 1u);
}

TEST_F(ApiTest, SlotFreeKeepsTheOpenedPullRequestAndDrains) {
  testing::TempDir dir;
  make({"slot-a"}, dir.file("state.json"));
  setState("slot-a", "busy", 4, "o/r", 12);
  {
    std::lock_guard<std::mutex> lock(d->mu);
    wakeupEvent e;
    e.Repo = "o/r";
    e.Issue = 20;
    d->queue.push_back(queuedWork{e, "queued work"});
  }
  logCapture log;
  auto resp = call(&Dispatcher::HandleSlotFree, "POST", "{\"slot\":\"slot-a\"} trailing words");
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, "");
  ASSERT_TRUE(d->waitBackground(std::chrono::seconds(10)));
  EXPECT_NE(log.text().find("dispatcher: slot slot-a marked free"), std::string::npos);
  slotState a = state("slot-a");
  EXPECT_EQ(a.OpenedPR, 12);
  EXPECT_EQ(a.AssignedIssue, 20);  // the drain handed out the queued item
  EXPECT_EQ(slot["slot-a"]->received().size(), 1u);
}

TEST_F(ApiTest, OpenedPRRecordsTheNumberWithoutChangingStatus) {
  make({"slot-a"});
  setState("slot-a", "busy", 4, "o/r");
  logCapture log;
  auto resp = call(&Dispatcher::HandleSlotOpenedPR, "POST", "{\"slot\":\"slot-a\",\"pr\":15}");
  EXPECT_EQ(resp.status, 200);
  EXPECT_NE(log.text().find("dispatcher: slot slot-a recorded opened PR #15"), std::string::npos);
  slotState a = state("slot-a");
  EXPECT_EQ(a.Status, "busy");
  EXPECT_EQ(a.AssignedIssue, 4);
  EXPECT_EQ(a.OpenedPR, 15);
}

TEST_F(ApiTest, SlotsAndQueueShowTheState) {
  make({"slot-b", "slot-a"});
  d->slots["slot-a"].Config.Token = "secret-token";
  auto resp = call(&Dispatcher::HandleQueue, "GET");
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, "[]\n");
  EXPECT_EQ(resp.contentType, "application/json");

  resp = call(&Dispatcher::HandleSlots, "GET");
  const std::string a = slot["slot-a"]->server.baseURL();
  const std::string b = slot["slot-b"]->server.baseURL();
  EXPECT_EQ(resp.body, "{\"queue_length\":0,\"slots\":{\"slot-a\":{\"Config\":{\"Name\":\"slot-a\",\"URL\":\"" + a +
                           "\"},\"status\":\"free\",\"assigned_at\":\"0001-01-01T00:00:00Z\"},\"slot-b\":{\"Config\":"
                           "{\"Name\":\"slot-b\",\"URL\":\"" + b +
                           "\"},\"status\":\"free\",\"assigned_at\":\"0001-01-01T00:00:00Z\"}}}\n");
  EXPECT_EQ(resp.body.find("secret-token"), std::string::npos);

  setState("slot-a", "busy", 1, "o/r");
  setState("slot-b", "busy", 2, "o/r");
  d->classify(comment("o/r", 3, "/claude <later>"));
  resp = call(&Dispatcher::HandleQueue, "GET");
  const std::string queuedAt = formatRFC3339Nano(queued().at(0).QueuedAt);
  EXPECT_EQ(
      resp.body,
      "[{\"evt\":{\"event\":\"issue_comment\",\"repo\":\"o/r\",\"issue\":3,\"title\":\"an issue\",\"user\":"
      "\"alice\",\"comment\":\"/claude \\u003clater\\u003e\"},\"intent\":\"\\u003clater\\u003e\",\"queued_at\":\"" +
          queuedAt + "\"}]\n");
  EXPECT_FALSE(queued().at(0).QueuedAt.isZero());
  resp = call(&Dispatcher::HandleSlots, "GET");
  EXPECT_EQ(resp.body.rfind("{\"queue_length\":1,", 0), 0u);
}

TEST_F(ApiTest, BroadcastReachesEverySlotAndCountsFailures) {
  make({"slot-a", "slot-b"});
  setState("slot-b", "busy", 9, "o/r");
  auto resp = call(&Dispatcher::HandleBroadcast, "POST", "{\"message\":\"hi <all>\",\"n\":1,\"big\":1e21,\"f\":0.5}");
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, "{\"failed\":0,\"sent\":2}\n");
  for (const char* name : {"slot-a", "slot-b"}) {
    auto got = slot[name]->rawReceived();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], "{\"big\":1e+21,\"event\":\"broadcast\",\"f\":0.5,\"message\":\"hi \\u003call\\u003e\",\"n\":1}");
  }

  resp = call(&Dispatcher::HandleBroadcast, "POST", "{\"event\":\"restart\"}");
  EXPECT_EQ(slot["slot-a"]->rawReceived().back(), "{\"event\":\"restart\"}");

  slot["slot-b"]->server.on("POST", "/wakeup", 500, "no");
  logCapture log;
  resp = call(&Dispatcher::HandleBroadcast, "POST", "{}");
  EXPECT_EQ(resp.body, "{\"failed\":1,\"sent\":1}\n");
  std::string text = log.text();
  EXPECT_NE(text.find("dispatcher: broadcast to slot slot-b failed: slot returned HTTP 500: no"), std::string::npos);
  EXPECT_NE(text.find("dispatcher: broadcast sent=1 failed=1"), std::string::npos);
}

}  // namespace
}  // namespace kolta
