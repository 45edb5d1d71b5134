#include <algorithm>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include "dispatcher/api.h"
#include "dispatcher/fixture_test.h"

namespace kolta {
namespace {

// Sets the method and body and leaves the rest of the request at its defaults, so what a test sees
// comes from these two alone.
net::ServerRequest request(const std::string& method, const std::string& body = "") {
  net::ServerRequest r;
  r.method = method;
  r.body = body;
  return r;
}

using HandlerFn = void (*)(Dispatcher&, const net::ServerRequest&, net::ServerResponse&);

// Each call gets its own request and response, so several threads may use call() at once and share
// just the dispatcher. It dereferences d, so make() has to come first.
class ApiTest : public DispatcherTest {
 protected:
  net::ServerResponse call(HandlerFn h, const std::string& method, const std::string& body = "") {
    net::ServerResponse resp;
    h(*d, request(method, body), resp);
    return resp;
  }
};

// The body sent is "{}", which handleSlotFree answers with 400 when it comes by POST. Getting 405
// here shows that the method is checked before the body is read.
TEST_F(ApiTest, WrongMethodsAnswer405) {
  make({"slot-a"});
  struct Case {
    HandlerFn h;
    const char* method;
  } cases[] = {
      {handleWakeup, "GET"},    {handleSlotFree, "GET"}, {handleSlotOpenedPr, "PUT"},
      {handleBroadcast, "GET"}, {handleSlots, "POST"},   {handleQueue, "POST"},
  };
  for (const Case& c : cases) {
    auto resp = call(c.h, c.method, "{}");
    EXPECT_EQ(resp.status, 405) << c.method;
    EXPECT_EQ(resp.body, "method not allowed\n");
  }
}

// Covers the line between 400 and 404: a field that is absent, of the wrong JSON type or out of
// range gives 400, and a well-formed name that matches no slot gives 404.
TEST_F(ApiTest, RequestErrorsAnswerTheirStatusAndMessage) {
  make({"slot-a"});
  // Well-formed JSON of 70,024 bytes. Its length is what sets it apart from events that are
  // accepted, yet the answer has the same words as for malformed text.
  std::string big = "{\"event\":\"x\",\"title\":\"" + std::string(70000, 'a') + "\"}";
  // An empty body is "invalid JSON" to handleWakeup but "slot is required" to handleSlotFree, so
  // the same input has a row for each. A quoted number such as "7" does not count as a pull
  // request number.
  struct Case {
    HandlerFn h;
    std::string body;
    int status;
    const char* message;
  } cases[] = {
      {handleWakeup, big, 400, "invalid JSON\n"},
      {handleWakeup, "{\"issue\":\"42\"}", 400, "invalid JSON\n"},
      {handleWakeup, "[]", 400, "invalid JSON\n"},
      {handleWakeup, "", 400, "invalid JSON\n"},
      {handleWakeup, "{\"event\":\"issue_comment\",\"repo\":\"o/r\",\"issue\":-3}", 400, "invalid issue number\n"},
      {handleSlotFree, "{}", 400, "slot is required\n"},
      {handleSlotFree, "", 400, "slot is required\n"},
      {handleSlotFree, "{\"slot\":5}", 400, "slot is required\n"},
      {handleSlotFree, "{\"slot\":\"nope\"}", 404, "unknown slot\n"},
      {handleSlotOpenedPr, "{\"slot\":\"slot-a\",\"pr\":0}", 400, "slot and pr are required\n"},
      {handleSlotOpenedPr, "{\"slot\":\"slot-a\",\"pr\":-3}", 400, "slot and pr are required\n"},
      {handleSlotOpenedPr, "{\"slot\":\"slot-a\",\"pr\":\"7\"}", 400, "slot and pr are required\n"},
      {handleSlotOpenedPr, "{\"pr\":7}", 400, "slot and pr are required\n"},
      {handleSlotOpenedPr, "{\"slot\":\"nope\",\"pr\":7}", 404, "unknown slot\n"},
      {handleBroadcast, "[1]", 400, "invalid JSON\n"},
      {handleBroadcast, "\"hi\"", 400, "invalid JSON\n"},
      {handleBroadcast, "null", 400, "invalid JSON\n"},
      {handleBroadcast, "{", 400, "invalid JSON\n"},
  };
  for (const Case& c : cases) {
    auto resp = call(c.h, "POST", c.body);
    // The text shown on a failure is cut to 60 characters, since one of the bodies is over 70,000
    // long.
    EXPECT_EQ(resp.status, c.status) << c.body.substr(0, 60);
    EXPECT_EQ(resp.body, c.message) << c.body.substr(0, 60);
  }
  // The slot was free throughout, so a refused request that still got routed could have shown up
  // here as a post.
  EXPECT_TRUE(slot["slot-a"]->received().empty());
}

// The relay gets 200 for events that lead to no work too: an event of another kind, a JSON null,
// and a comment without an issue. The last body also has an unknown field, "extra", which must not
// stop it from being routed.
TEST_F(ApiTest, WakeupAnswers200WhateverTheOutcomeOnceSaved) {
  make({"slot-a"});
  for (const char* body : {"{\"event\":\"push\"}", "null", "{\"event\":\"issue_comment\",\"comment\":\"hi\"}",
                           "{\"event\":\"issue_comment\",\"repo\":\"o/r\",\"issue\":3,\"user\":\"alice\","
                           "\"comment\":\"/claude go\",\"extra\":[1,2]}"}) {
    auto resp = call(handleWakeup, "POST", body);
    EXPECT_EQ(resp.status, 200) << body;
    EXPECT_EQ(resp.body, "");
  }
  // Four requests and one post: the last body is the one with a repository, an issue and a /claude
  // command.
  EXPECT_EQ(slot["slot-a"]->received().size(), 1u);
}

// Freeing a slot must not forget the pull request it opened, because later comments on that pull
// request are routed by it. The slot starts busy on issue 4 with pull request 12, and issue 20
// waits in the queue.
TEST_F(ApiTest, SlotFreeKeepsTheOpenedPullRequestAndDrains) {
  testing::TempDir dir;
  make({"slot-a"}, dir.file("state.json"));
  setState("slot-a", "busy", 4, "o/r", 12);
  WakeupEvent e;
  e.repo = "o/r";
  e.issue = 20;
  enqueue(QueuedWork{e, "queued work", Time()});
  LogCapture log;
  // Text after the first JSON value is ignored, so this body counts as {"slot":"slot-a"}.
  auto resp = call(handleSlotFree, "POST", "{\"slot\":\"slot-a\"} trailing words");
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, "");
  // The answer does not wait for the drain. Without this wait the checks below could find the slot
  // free and issue 20 still queued.
  ASSERT_TRUE(d->waitBackground(std::chrono::seconds(10)));
  EXPECT_NE(log.text().find("dispatcher: slot slot-a marked free"), std::string::npos);
  SlotState a = state("slot-a");
  // The number 12 outlives both steps, the freeing and the handout of issue 20.
  EXPECT_EQ(a.openedPr, 12);
  EXPECT_EQ(a.assignedIssue, 20);  // the drain handed out the queued item
  EXPECT_EQ(slot["slot-a"]->received().size(), 1u);
}

// Opening a pull request does not end the slot's work: it stays busy on issue 4, and the number 15
// is recorded beside that.
TEST_F(ApiTest, OpenedPrRecordsTheNumberWithoutChangingStatus) {
  make({"slot-a"});
  setState("slot-a", "busy", 4, "o/r");
  LogCapture log;
  auto resp = call(handleSlotOpenedPr, "POST", "{\"slot\":\"slot-a\",\"pr\":15}");
  EXPECT_EQ(resp.status, 200);
  EXPECT_NE(log.text().find("dispatcher: slot slot-a recorded opened PR #15"), std::string::npos);
  SlotState a = state("slot-a");
  EXPECT_EQ(a.status, SlotStatus::kBusy);
  EXPECT_EQ(a.assignedIssue, 4);
  EXPECT_EQ(a.openedPr, 15);
}

// Compares the text of the views exactly, so a change of key order, escaping or omitted fields
// shows up here. A free slot has no issue, repository or cordon field, and its unset time is
// written as year 1.
TEST_F(ApiTest, SlotsAndQueueShowTheState) {
  tokenOf["slot-a"] = "secret-token";
  // Named in reverse order on purpose: the view lists slot-a first all the same.
  make({"slot-b", "slot-a"});
  auto resp = call(handleQueue, "GET");
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, "[]\n");
  EXPECT_EQ(resp.contentType, "application/json");

  resp = call(handleSlots, "GET");
  const std::string a = slot["slot-a"]->url;
  const std::string b = slot["slot-b"]->url;
  EXPECT_EQ(resp.body, "{\"queue_length\":0,\"slots\":{\"slot-a\":{\"Config\":{\"Name\":\"slot-a\",\"URL\":\"" + a +
                           "\"},\"status\":\"free\",\"assigned_at\":\"0001-01-01T00:00:00Z\"},\"slot-b\":{\"Config\":"
                           "{\"Name\":\"slot-b\",\"URL\":\"" +
                           b +
                           "\"},\"status\":\"free\",\"assigned_at\":\"0001-01-01T00:00:00Z\"}},\"repo\":\"o/r\","
                           "\"forgejo_url\":\"" +
                           forgejo.baseUrl() + "\"}\n");
  // The token set above must not show in the operator's view, whatever else the view comes to
  // hold.
  EXPECT_EQ(resp.body.find("secret-token"), std::string::npos);

  // With both slots busy the event below has nowhere to go and is queued.
  setState("slot-a", "busy", 1, "o/r");
  setState("slot-b", "busy", 2, "o/r");
  d->handleEvent(comment("o/r", 3, "/claude <later>"));
  resp = call(handleQueue, "GET");
  const std::string item =
      "[{\"evt\":{\"event\":\"issue_comment\",\"repo\":\"o/r\",\"issue\":3,\"title\":\"an issue\",\"user\":"
      "\"alice\",\"comment\":\"/claude \\u003clater\\u003e\"},\"intent\":\"\\u003clater\\u003e\",\"queued_at\":\"";
  EXPECT_EQ(resp.body.substr(0, item.size()), item);
  auto queuedAt = parseRfc3339(Json::parse(resp.body)[0]["queued_at"].get<std::string>());
  ASSERT_TRUE(queuedAt.ok());
  EXPECT_FALSE(queuedAt.value.isZero());
  resp = call(handleSlots, "GET");
  // rfind() with position 0 matches at the start only, so this checks that the text begins with
  // the queue length.
  EXPECT_EQ(resp.body.rfind("{\"queue_length\":1,", 0), 0u);
}

// A broadcast goes to busy slots as well as free ones, and a slot that fails does not keep it from
// the others or change the 200 of the answer.
TEST_F(ApiTest, BroadcastReachesEverySlotAndCountsFailures) {
  make({"slot-a", "slot-b"});
  setState("slot-b", "busy", 9, "o/r");
  auto resp = call(handleBroadcast, "POST", "{\"message\":\"hi <all>\",\"n\":1,\"big\":1e21,\"f\":0.5}");
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, "{\"failed\":0,\"failed_slots\":[],\"sent\":2}\n");
  for (const char* name : {"slot-a", "slot-b"}) {
    auto got = slot[name]->rawReceived();
    ASSERT_EQ(got.size(), 1u);
    // The object is written anew rather than passed on byte for byte: keys are sorted, 1e21
    // becomes 1e+21, angle brackets are escaped, and "event" is filled in because the request had
    // none.
    EXPECT_EQ(got[0], "{\"big\":1e+21,\"event\":\"broadcast\",\"f\":0.5,\"message\":\"hi \\u003call\\u003e\",\"n\":1}");
  }

  // An event the sender names is kept and not replaced by "broadcast".
  resp = call(handleBroadcast, "POST", "{\"event\":\"restart\"}");
  EXPECT_EQ(slot["slot-a"]->rawReceived().back(), "{\"event\":\"restart\"}");

  slot["slot-b"]->postError = errorf("slot returned HTTP 500: no");
  LogCapture log;
  resp = call(handleBroadcast, "POST", "{}");
  // An empty object is a valid broadcast. Both slots are tried: slot-a takes it, slot-b fails and
  // is listed by name, which gives sent 1 and failed 1.
  EXPECT_EQ(resp.body, "{\"failed\":1,\"failed_slots\":[\"slot-b\"],\"sent\":1}\n");
  std::string text = log.text();
  EXPECT_NE(text.find("dispatcher: broadcast to slot slot-b failed: slot returned HTTP 500: no"), std::string::npos);
  EXPECT_NE(text.find("dispatcher: broadcast sent=1 failed=1"), std::string::npos);
}

// A routing waiting on a slot that does not answer holds the dispatcher's lock; the views
// answer from the last published state meanwhile.
TEST_F(ApiTest, ViewsAnswerWhileARoutingWaitsOnASlot) {
  make({"slot-a"});
  std::promise<void> probing;
  std::promise<void> release;
  // Shared so that the callback below can hold a copy and stay copyable itself, which a lambda
  // holding a plain std::future is not.
  std::shared_future<void> released = release.get_future().share();
  slot["slot-a"]->onProbe = [&probing, released] {
    // A promise can be set once and a second set_value() throws, so this callback is good for a
    // single probe.
    probing.set_value();
    released.wait();
  };
  std::thread routing([&] { d->handleEvent(comment("o/r", 1, "/claude go")); });
  probing.get_future().wait();
  // The views run on a thread of their own, so that a view stuck behind the lock shows as a
  // time-out here and does not hang the test.
  auto views = std::async(std::launch::async,
                          [&] { return std::make_pair(call(handleSlots, "GET"), call(handleQueue, "GET")); });
  const bool answered = views.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // The routing is released and joined before the assertion. A failed ASSERT returns at once, and
  // destroying a thread that is still joinable ends the whole process.
  release.set_value();
  routing.join();
  ASSERT_TRUE(answered);
  auto [slots, queue] = views.get();
  EXPECT_EQ(slots.status, 200);
  // The view shows the state from before the routing, with the slot still free. Once the routing
  // has been joined, the same view says busy.
  EXPECT_NE(slots.body.find("\"status\":\"free\""), std::string::npos) << slots.body;
  EXPECT_EQ(queue.body, "[]\n");
  EXPECT_NE(call(handleSlots, "GET").body.find("\"status\":\"busy\""), std::string::npos);
}

// Concurrent requests share saves, yet none is acknowledged before a save that covers it.
TEST_F(ApiTest, EveryAcknowledgedRequestIsAlreadyInTheStateFile) {
  // The check runs inside the commenter's callback, at the moment a commenter is told. It reads
  // the state file there and then, so an acknowledgement sent ahead of its save is caught even if
  // the save follows right after.
  testing::TempDir dir;
  make({"slot-a"}, dir.file("state.json"));
  // The one slot stays busy, so every event ends in the queue, which is where the callback looks
  // for it.
  setState("slot-a", "busy", 1, "o/r");
  // Eight client threads may reach the callback at the same time, so the list is written under a
  // lock.
  std::mutex mu;
  std::vector<int64_t> missing;
  commenter->onComment = [&](const std::string&, int64_t issue, const std::string&) {
    auto st = parseStateFile(testing::readFile(dir.file("state.json")));
    // A file that cannot be parsed leaves this false, so a half-written state file counts as a
    // missing save too.
    bool found = false;
    if (st.ok()) {
      for (const QueuedWork& q : st.value.queue) found = found || q.evt.issue == issue;
    }
    if (!found) {
      std::lock_guard<std::mutex> lock(mu);
      missing.push_back(issue);
    }
  };
  std::vector<std::thread> clients;
  for (int c = 0; c < 8; ++c) {
    clients.emplace_back([&, c] {
      for (int i = 0; i < 10; ++i) {
        auto r =
            call(handleWakeup, "POST", jsonText(eventJson(comment("o/r", 100 + c * 10 + i, "/claude queued work"))));
        EXPECT_EQ(r.status, 200);
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_TRUE(missing.empty()) << missing.size() << " acknowledged before their save";
  auto st = parseStateFile(testing::readFile(dir.file("state.json")));
  ASSERT_TRUE(st.ok());
  std::set<int64_t> issues;
  for (const QueuedWork& q : st.value.queue) issues.insert(q.evt.issue);
  // A set of 80 numbers means that no request was lost when saves were shared.
  EXPECT_EQ(issues.size(), 80u);
}

// While the state file cannot be written, changes are answered 503 and acknowledged nowhere;
// the write is retried on its own, and once it succeeds the state file holds the change.
TEST_F(ApiTest, ChangesThatCannotBeSavedAre503AndTheWriteIsRetried) {
  // The slot is busy, so the event is queued in memory and the save then fails for want of a
  // directory. The 503 does not undo the change: issue 42 is still queued and reaches the file
  // once the directory exists.
  testing::TempDir dir;
  const std::string stateDir = dir.file("state");
  make({"slot-a"}, stateDir + "/state.json");  // the directory is not there yet
  setState("slot-a", "busy", 1, "o/r");
  LogCapture log;
  auto resp = call(handleWakeup, "POST", jsonText(eventJson(comment("o/r", 42, "/claude queued work"))));
  EXPECT_EQ(resp.status, 503);
  EXPECT_EQ(resp.body, "state not saved\n");
  EXPECT_EQ(call(handleSlotOpenedPr, "POST", "{\"slot\":\"slot-a\",\"pr\":4}").status, 503);
  EXPECT_TRUE(commenter->comments().empty());
  EXPECT_TRUE(d->stateWritesFailing());
  EXPECT_NE(call(handleSlots, "GET").body.find("\"state_writes_failing\":true"), std::string::npos);
  std::string metrics = d->metrics().render();
  EXPECT_NE(metrics.find("kolta_dispatcher_state_writes_failing 1"), std::string::npos) << metrics;
  // Two requests were answered 503 above, and two failed writes are counted.
  EXPECT_NE(metrics.find("kolta_dispatcher_state_write_failures_total 2"), std::string::npos) << metrics;
  // The newest decision comes first. The refused pull request report added none after it, so
  // position 0 is still the queued event.
  EXPECT_EQ(d->decisions().recent().at(0).reason, "queued work: the state file could not be written");

  std::filesystem::create_directory(stateDir);
  // No request is sent while waiting, so the write that succeeds is the dispatcher's own retry.
  // The loop allows 100 waits of 50 ms, about five seconds, and ends as soon as the flag clears.
  for (int i = 0; i < 100 && d->stateWritesFailing(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(d->stateWritesFailing());
  auto saved = parseStateFile(testing::readFile(stateDir + "/state.json"));
  ASSERT_TRUE(saved.ok());
  ASSERT_EQ(saved.value.queue.size(), 1u);
  // The change answered with 503 was kept and is now saved.
  EXPECT_EQ(saved.value.queue[0].evt.issue, 42);
  EXPECT_NE(log.text().find("dispatcher: save: the state file is written again after "), std::string::npos);
  EXPECT_EQ(call(handleWakeup, "POST", jsonText(eventJson(comment("o/r", 43, "/claude more")))).status, 200);
}

// Each slot shows how long its work has run and whether its handout went unanswered, so a
// hung slot can be alerted on while the others carry on.
TEST_F(ApiTest, EachSlotPublishesItsBusyAgeAndUnconfirmedHandout) {
  // One slot is busy with its handout unanswered for 90 seconds, the other is free. Both have a
  // value for each gauge, with 0 for the free slot.
  make({"slot-a", "slot-b"});
  setState("slot-a", "busy", 7, "o/r");
  setUnconfirmedSince("slot-a", 90);
  Metrics& m = d->metrics();
  const double age = m.value("kolta_dispatcher_slot_busy_seconds", {{"slot", "slot-a"}});
  EXPECT_GE(age, 90.0);
  // The age goes on growing while the test runs, so it is checked as a range with 30 seconds to
  // spare.
  EXPECT_LT(age, 120.0);
  EXPECT_EQ(m.value("kolta_dispatcher_slot_busy_seconds", {{"slot", "slot-b"}}), 0.0);
  EXPECT_EQ(m.value("kolta_dispatcher_slot_unconfirmed", {{"slot", "slot-a"}}), 1.0);
  EXPECT_EQ(m.value("kolta_dispatcher_slot_unconfirmed", {{"slot", "slot-b"}}), 0.0);
  const std::string text = m.render();
  EXPECT_NE(text.find("kolta_dispatcher_slot_unconfirmed{slot=\"slot-a\"} 1\n"), std::string::npos) << text;

  setState("slot-a", "free", 0, "");
  // Freeing the slot brings its age back to 0, read through the same Metrics reference.
  EXPECT_EQ(m.value("kolta_dispatcher_slot_busy_seconds", {{"slot", "slot-a"}}), 0.0);
}

// A lever on a slot already so says so and changes, records and counts nothing.
TEST_F(ApiTest, ALeverOnASlotAlreadySoSaysSoAndRecordsNothing) {
  make({"slot-a"});
  // The rows form one sequence on a single slot and depend on their order: cordon, cordon again,
  // uncordon, uncordon again, then free a slot that is already free. The decision count therefore
  // goes 1, 1, 2, 2, 2.
  struct Case {
    HandlerFn h;
    std::string body;
    std::string answer;
    size_t decisions;  // recorded so far
  } cases[] = {
      {handleSlotCordon, "{\"slot\":\"slot-a\"}", "", 1},
      {handleSlotCordon, "{\"slot\":\"slot-a\"}", "already cordoned\n", 1},
      {handleSlotUncordon, "{\"slot\":\"slot-a\"}", "", 2},
      {handleSlotUncordon, "{\"slot\":\"slot-a\"}", "not cordoned\n", 2},
      {handleSlotFree, "{\"slot\":\"slot-a\",\"by\":\"operator\"}", "already free\n", 2},
  };
  for (const Case& c : cases) {
    auto resp = call(c.h, "POST", c.body);
    EXPECT_EQ(resp.status, 200) << c.body << " " << c.answer;
    EXPECT_EQ(resp.body, c.answer);
    EXPECT_EQ(d->decisions().recent().size(), c.decisions) << c.answer;
  }
  Metrics& m = d->metrics();
  EXPECT_EQ(m.value("kolta_dispatcher_decisions_total", {{"outcome", "cordoned"}}), 1);
  EXPECT_EQ(m.value("kolta_dispatcher_decisions_total", {{"outcome", "uncordoned"}}), 1);
  // The slot was free from the start, so the operator's free is answered "already free" and no
  // freed decision is counted.
  EXPECT_EQ(m.value("kolta_dispatcher_decisions_total", {{"outcome", "freed"}}), 0);
}

// The operator's levers: the answers for what they cannot do.
TEST_F(ApiTest, OperatorLeversRefuseWhatTheyCannotDo) {
  make({"slot-a"});
  // "by" may be left out or be "operator"; another name or a number is refused. handleQueueCancel
  // answers a JSON null as missing fields and not as invalid JSON.
  struct Case {
    HandlerFn h;
    std::string body;
    int status;
    const char* message;
  } cases[] = {
      {handleSlotCordon, "{\"slot\":\"nope\"}", 404, "unknown slot\n"},
      {handleSlotUncordon, "{}", 400, "slot is required\n"},
      {handleSlotFree, "{\"slot\":\"slot-a\",\"by\":\"mallory\"}", 400, "by must be \"operator\" when given\n"},
      {handleSlotFree, "{\"slot\":\"slot-a\",\"by\":7}", 400, "by must be \"operator\" when given\n"},
      {handleSlotFree, "{\"slot\":\"nope\",\"by\":\"operator\"}", 404, "unknown slot\n"},
      {handleQueueCancel, "{\"repo\":\"o/r\",\"issue\":4}", 404, "not queued\n"},
      {handleQueueCancel, "{\"repo\":\"o/r\"}", 400, "repo and issue are required\n"},
      {handleQueueCancel, "{\"repo\":\"o/r\",\"issue\":-1}", 400, "repo and issue are required\n"},
      {handleQueueCancel, "{\"repo\":4,\"issue\":4}", 400, "repo and issue are required\n"},
      {handleQueueCancel, "null", 400, "repo and issue are required\n"},
  };
  for (const Case& c : cases) {
    auto resp = call(c.h, "POST", c.body);
    EXPECT_EQ(resp.status, c.status) << c.body;
    EXPECT_EQ(resp.body, c.message) << c.body;
  }
  EXPECT_EQ(call(handleQueueCancel, "GET").status, 405);
  EXPECT_EQ(call(handleSlotCordon, "GET").status, 405);
}

// A cordoned slot keeps its work and the follow-ups to it, takes no new work (its own pull
// request's goes to another slot), and stays cordoned across a restart until uncordoned.
TEST_F(ApiTest, ACordonedSlotKeepsItsWorkTakesNoNewWorkAndStaysCordonedAcrossARestart) {
  // The steps build on each other: cordon the busy slot, send a follow-up, free it, offer it new
  // work twice, restart, then uncordon. Each check relies on the state left by the steps before
  // it.
  testing::TempDir dir;
  const std::string path = dir.file("state.json");
  make({"slot-a", "slot-b"}, path);
  setState("slot-a", "busy", 1, "o/r", 7);
  LogCapture log;
  EXPECT_EQ(call(handleSlotCordon, "POST", "{\"slot\":\"slot-a\"}").status, 200);
  ASSERT_TRUE(d->handleEvent(comment("o/r", 1, "/claude also this")));  // a follow-up still reaches it
  EXPECT_EQ(slot["slot-a"]->received().size(), 1u);
  EXPECT_EQ(call(handleSlotFree, "POST", "{\"slot\":\"slot-a\"}").status, 200);  // its agent is done
  ASSERT_TRUE(d->waitBackground(std::chrono::seconds(10)));
  ASSERT_TRUE(d->handleEvent(comment("o/r", 7, "/claude fix the review")));  // its own pull request
  // slot-a opened pull request 7, so the comment would belong to it, but it is cordoned and slot-b
  // takes the work.
  EXPECT_EQ(state("slot-b").assignedIssue, 7);
  ASSERT_TRUE(d->handleEvent(comment("o/r", 8, "/claude more")));
  EXPECT_EQ(state("slot-a").status, SlotStatus::kFree);
  // slot-b is now busy with 7 and slot-a is free but cordoned, so issue 8 has to wait.
  ASSERT_EQ(queued().size(), 1u);
  EXPECT_NE(call(handleSlots, "GET").body.find("\"cordoned\":true"), std::string::npos);
  EXPECT_NE(log.text().find("dispatcher: slot slot-a cordoned by operator"), std::string::npos);
  auto recent = d->decisions().recent();
  EXPECT_TRUE(std::any_of(recent.begin(), recent.end(), [](const RoutingDecision& r) {
    return r.outcome == DecisionOutcome::kCordoned && r.slot == "slot-a" && r.event == "slot_cordon";
  }));

  // Plays the restart: the dispatcher goes first, then the slots it talks to, and make() builds
  // both anew on the same path. What slot-a remembers after this can only come from the file.
  d.reset();
  slot.clear();
  make({"slot-a", "slot-b"}, path);
  // load() returns an Error, so false means that it succeeded.
  ASSERT_FALSE(d->load());
  EXPECT_TRUE(state("slot-a").cordoned);
  EXPECT_FALSE(state("slot-b").cordoned);
  EXPECT_EQ(call(handleSlotUncordon, "POST", "{\"slot\":\"slot-a\"}").status, 200);
  ASSERT_TRUE(d->waitBackground(std::chrono::seconds(10)));
  EXPECT_EQ(state("slot-a").assignedIssue, 8);  // the queue drained to it once back in rotation
  // The field is left out for a slot that is not cordoned, so the word does not appear at all.
  EXPECT_EQ(call(handleSlots, "GET").body.find("cordoned"), std::string::npos);
}

// The operator frees a slot as its agent would, unconfirmed work included; while work is
// being posted to the slot, or the item being handed out, the answer is 409 at once.
TEST_F(ApiTest, OperatorFreeAndCancelAre409WhileTheirWorkIsHandedOut) {
  // The item is put in the queue while the slot is busy and the slot is then set free, so the work
  // is still waiting when the test starts the drain itself. The probe callback holds that drain in
  // the middle of its handout.
  make({"slot-a"});
  setState("slot-a", "busy", 1, "o/r");
  WakeupEvent e = comment("o/r", 5, "/claude five");
  enqueue(QueuedWork{e, "five", Time()});
  setState("slot-a", "free", 0, "");
  std::promise<void> probing;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  slot["slot-a"]->onProbe = [&probing, released] {
    probing.set_value();
    released.wait();
  };
  slot["slot-a"]->unanswered = true;  // the post goes out and no answer comes in time
  std::thread drain([&] { d->drain(); });
  probing.get_future().wait();
  // These three calls run on the thread that later releases the probe. If one of them waited for
  // the handout to end, the test would never get past it.
  auto freeing = call(handleSlotFree, "POST", "{\"slot\":\"slot-a\",\"by\":\"operator\"}");
  auto cancelling = call(handleQueueCancel, "POST", "{\"repo\":\"o/r\",\"issue\":5}");
  auto cordoning = call(handleSlotCordon, "POST", "{\"slot\":\"slot-a\"}");
  release.set_value();
  drain.join();
  // The callback's promise is already used, and another probe would make set_value() throw.
  slot["slot-a"]->onProbe = nullptr;
  EXPECT_EQ(freeing.status, 409);
  EXPECT_EQ(freeing.body, "being handed out\n");
  EXPECT_EQ(cancelling.status, 409);
  EXPECT_EQ(cordoning.status, 409);
  // The refused cancel and free left the handout alone, so issue 5 arrived at the slot.
  EXPECT_EQ(state("slot-a").assignedIssue, 5);

  // A post without an answer keeps the slot assigned, since the work may have arrived, and marks
  // it unconfirmed. The operator's free below clears both.
  ASSERT_TRUE(state("slot-a").deliveryUnconfirmed);
  LogCapture log;
  EXPECT_EQ(call(handleSlotFree, "POST", "{\"slot\":\"slot-a\",\"by\":\"operator\"}").status, 200);
  SlotState a = state("slot-a");
  EXPECT_EQ(a.status, SlotStatus::kFree);
  EXPECT_FALSE(a.deliveryUnconfirmed);
  EXPECT_NE(log.text().find("dispatcher: slot slot-a marked free by operator"), std::string::npos);
  EXPECT_EQ(d->decisions().recent().front().reason, "freed by operator");
}

// A cancelled item leaves the queue and its commenter is told; any spelling of the
// repository names it.
TEST_F(ApiTest, CancelRemovesTheQueuedItemAndTellsItsCommenter) {
  // The busy slot makes both comments queue. Cancelling issue 2 must leave issue 3 in place.
  make({"slot-a"});
  setState("slot-a", "busy", 1, "o/r");
  ASSERT_TRUE(d->handleEvent(comment("o/r", 2, "/claude two")));
  ASSERT_TRUE(d->handleEvent(comment("o/r", 3, "/claude three")));
  LogCapture log;
  // "O/R" finds the item queued as "o/r"; the log line below has the item's own spelling.
  EXPECT_EQ(call(handleQueueCancel, "POST", "{\"repo\":\"O/R\",\"issue\":2}").status, 200);
  ASSERT_EQ(queued().size(), 1u);
  EXPECT_EQ(queued()[0].evt.issue, 3);
  // The last comment is the one about the removal; earlier ones may have answered the two queued
  // events.
  auto told = commenter->comments().back();
  EXPECT_EQ(told.issue, 2);
  EXPECT_EQ(told.body, "Removed from the queue by the operator.");
  EXPECT_NE(log.text().find("dispatcher: removed issue=2 repo=o/r from the queue by operator"), std::string::npos);
  RoutingDecision last = d->decisions().recent().front();
  EXPECT_EQ(last.outcome, DecisionOutcome::kCancelled);
  EXPECT_EQ(last.event, "queue_cancel");
  // The item is gone, so cancelling it a second time finds nothing.
  EXPECT_EQ(call(handleQueueCancel, "POST", "{\"repo\":\"o/r\",\"issue\":2}").status, 404);
}

}  // namespace
}  // namespace kolta
