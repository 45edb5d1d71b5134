#include "matrix/matrix_sync.h"

#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_server.h"

namespace kolta {
namespace {

using ::testing::ElementsAre;
using testing::FakeResponse;
using testing::FakeServer;
using ::testing::HasSubstr;
using testing::RecordedRequest;
using ::testing::StartsWith;

const char* kSyncPath = "/_matrix/client/v3/sync";

Json textMessage(const std::string& sender, const std::string& body, const std::string& msgtype = "m.text") {
  return {{"type", "m.room.message"}, {"sender", sender}, {"content", {{"msgtype", msgtype}, {"body", body}}}};
}

Json joined(const std::map<std::string, std::vector<Json>>& roomEvents) {
  Json join = Json::object();
  for (const auto& [room, events] : roomEvents) join[room]["timeline"]["events"] = Json(events);
  return join;
}

struct Delivered {
  std::string room, sender, body;
  bool operator==(const Delivered& o) const { return room == o.room && sender == o.sender && body == o.body; }
};
// GoogleTest finds a printer by this name.
void PrintTo(const Delivered& d, std::ostream* os) {  // NOLINT(readability-identifier-naming)
  *os << d.room << " " << d.sender << " " << d.body;
}

// A homeserver that answers the scripted sync bodies in order, then idles with empty
// answers; hooks run just before a given sync answer is sent.
class MatrixSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hs.on("GET", kSyncPath, [this](const RecordedRequest&) {
      size_t i = syncCalls++;
      if (auto hook = hooks.find(i); hook != hooks.end()) hook->second();
      FakeResponse r;
      if (i < script.size()) {
        r.status = script[i].first;
        r.body = script[i].second;
      } else {
        r.body = R"({"next_batch":"idle"})";
        r.delayMs = 20;
      }
      return r;
    });
    hs.on("POST", "/_matrix/client/v3/join/.*", 200, R"({"room_id":"x"})");
    client->homeserver = hs.baseUrl();
    client->token = "tok";
    syncer.client = client;
    syncer.mxid = "@me:hs";
    syncer.onMessage = [this](const std::string& room, const std::string& sender, const std::string& body) {
      std::lock_guard<std::mutex> lock(mu);
      delivered.push_back({room, sender, body});
    };
    syncer.logf = [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mu);
      logs.push_back(line);
    };
  }

  void answer(Json body, int status = 200) { script.emplace_back(status, body.dump()); }

  // Runs the loop until `syncs` sync requests were made, then cancels and waits for Run.
  Error runUntil(size_t syncs) {
    Error result;
    done = false;
    std::thread t([&] {
      result = syncer.run(ctx);
      done = true;
    });
    for (int i = 0; i < 1500 && syncCalls < syncs && !done; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ctx.cancel();
    t.join();
    return result;
  }

  std::vector<std::string> logLines() {
    std::lock_guard<std::mutex> lock(mu);
    return logs;
  }

  FakeServer hs;
  std::shared_ptr<MatrixSyncClient> client = std::make_shared<MatrixSyncClient>();
  MatrixSyncer syncer;
  CancelSignal ctx;
  std::vector<std::pair<int, std::string>> script;
  std::map<size_t, std::function<void()>> hooks;
  std::atomic<size_t> syncCalls{0};
  std::atomic<bool> done{false};
  std::mutex mu;
  std::vector<Delivered> delivered;
  std::vector<std::string> logs;
};

TEST_F(MatrixSyncTest, DeliversOnlyNewTextFromOthersInWatchedRooms) {
  answer({{"next_batch", "b1"}, {"rooms", {{"join", joined({{"!a:hs", {textMessage("@old:hs", "before start")}}})}}}});
  answer({{"next_batch", "b2"},
          {"rooms",
           {{"join", joined({{"!a:hs",
                              {textMessage("@me:hs", "my own"), textMessage("@u:hs", "a notice", "m.notice"),
                               textMessage("@u:hs", ""), Json{{"type", "m.room.member"}, {"sender", "@u:hs"}},
                               Json{{"type", "m.room.message"}, {"sender", "@u:hs"}, {"content", "not an object"}},
                               textMessage("@u:hs", "hello"), textMessage("@v:hs", "second")}},
                             {"!b:hs", {textMessage("@u:hs", "unwatched")}}})}}}});
  answer({{"next_batch", "b3"}, {"rooms", {{"join", joined({{"!b:hs", {textMessage("@u:hs", "now watched")}}})}}}});
  hooks[2] = [this] { syncer.addRoom("!b:hs"); };

  EXPECT_FALSE(runUntil(4));
  EXPECT_THAT(delivered, ElementsAre(Delivered{"!a:hs", "@u:hs", "hello"}, Delivered{"!a:hs", "@v:hs", "second"},
                                     Delivered{"!b:hs", "@u:hs", "now watched"}));

  auto syncs = hs.requestsTo("GET", kSyncPath);
  ASSERT_GE(syncs.size(), 4u);
  EXPECT_EQ(syncs[0].query, "timeout=8000");
  EXPECT_EQ(syncs[1].query, "since=b1&timeout=8000");
  EXPECT_EQ(syncs[3].query, "since=b3&timeout=8000");
  EXPECT_EQ(syncs[0].header("Authorization"), "Bearer tok");
  EXPECT_FALSE(syncs[0].hasHeader("Content-Type"));
  EXPECT_THAT(logLines(),
              ElementsAre("matrix sync: running as @me:hs", "matrix sync: initial sync complete, entering loop"));
}

TEST_F(MatrixSyncTest, WatchAllDeliversEveryJoinedRoom) {
  syncer.watchAll = true;
  answer({{"next_batch", "b1"}});
  answer({{"next_batch", "b2"}, {"rooms", {{"join", joined({{"!z:hs", {textMessage("@u:hs", "hi")}}})}}}});
  EXPECT_FALSE(runUntil(3));
  EXPECT_THAT(delivered, ElementsAre(Delivered{"!z:hs", "@u:hs", "hi"}));
}

TEST_F(MatrixSyncTest, InvitationsAreJoinedAndWatched) {
  answer({{"next_batch", "b1"}, {"rooms", {{"invite", {{"!early:hs", Json::object()}}}}}});
  answer({{"next_batch", "b2"},
          {"rooms",
           {{"invite", {{"!new:hs", Json::object()}}},
            {"join", joined({{"!new:hs", {textMessage("@u:hs", "welcome")}}})}}}});
  hs.on("POST", "/_matrix/client/v3/join/%21bad:hs", 403, R"( {"errcode":"M_FORBIDDEN"} )");
  answer({{"next_batch", "b3"},
          {"rooms",
           {{"invite", {{"!bad:hs", Json::object()}}},
            {"join", joined({{"!bad:hs", {textMessage("@u:hs", "not joined")}}})}}}});

  EXPECT_FALSE(runUntil(4));
  auto joins = hs.requestsTo("POST", "/_matrix/client/v3/join/%21early:hs");
  ASSERT_EQ(joins.size(), 1u);
  EXPECT_EQ(joins[0].body, "{}");
  EXPECT_EQ(joins[0].header("Content-Type"), "application/json");
  EXPECT_EQ(joins[0].header("Authorization"), "Bearer tok");
  EXPECT_EQ(hs.requestsTo("POST", "/_matrix/client/v3/join/%21new:hs").size(), 1u);
  // Invitations of an answer are handled before its messages.
  EXPECT_THAT(delivered, ElementsAre(Delivered{"!new:hs", "@u:hs", "welcome"}));
  EXPECT_TRUE(syncer.shouldProcess("!early:hs"));
  EXPECT_FALSE(syncer.shouldProcess("!bad:hs"));
  EXPECT_THAT(logLines(),
              ElementsAre("matrix sync: running as @me:hs", "matrix sync: accepting pending invite to !early:hs",
                          "matrix sync: initial sync complete, entering loop",
                          "matrix sync: accepting invite to !new:hs", "matrix sync: accepting invite to !bad:hs",
                          "matrix sync: join !bad:hs failed: Matrix POST /_matrix/client/v3/join/%21bad:hs: HTTP "
                          "403: {\"errcode\":\"M_FORBIDDEN\"}"));
}

TEST_F(MatrixSyncTest, InviteGateCanRefuse) {
  syncer.acceptInvite = [](const std::string& room, const Json& invite) {
    return invite.contains("invite_state") && room != "!no:hs";
  };
  answer({{"next_batch", "b1"},
          {"rooms",
           {{"invite",
             {{"!no:hs", {{"invite_state", Json::object()}}}, {"!yes:hs", {{"invite_state", Json::object()}}}}}}}});
  EXPECT_FALSE(runUntil(2));
  EXPECT_EQ(hs.requestsTo("POST", "/_matrix/client/v3/join/%21no:hs").size(), 0u);
  EXPECT_EQ(hs.requestsTo("POST", "/_matrix/client/v3/join/%21yes:hs").size(), 1u);
  EXPECT_THAT(logLines(), ::testing::Contains("matrix sync: ignoring invite to !no:hs"));
  EXPECT_FALSE(syncer.shouldProcess("!no:hs"));
}

TEST_F(MatrixSyncTest, AsksWhoamiWhenItsOwnIdIsUnknown) {
  syncer.mxid.clear();
  hs.on("GET", "/_matrix/client/v3/account/whoami", 200, R"({"user_id":"@bot:hs","device_id":"D"})");
  answer({{"next_batch", "b1"}});
  answer({{"next_batch", "b2"}, {"rooms", {{"join", joined({{"!a:hs", {textMessage("@bot:hs", "mine")}}})}}}});
  syncer.addRoom("!a:hs");
  EXPECT_FALSE(runUntil(3));
  EXPECT_EQ(syncer.mxid, "@bot:hs");
  EXPECT_TRUE(delivered.empty());
  EXPECT_EQ(logLines().front(), "matrix sync: running as @bot:hs");
}

TEST_F(MatrixSyncTest, StartUpFailuresEndRun) {
  syncer.mxid.clear();
  hs.on("GET", "/_matrix/client/v3/account/whoami", 401, "  unknown token\n");
  Error err = runUntil(1);
  EXPECT_EQ(err.message(), "whoami: Matrix GET /_matrix/client/v3/account/whoami: HTTP 401: unknown token");

  syncer.mxid = "@me:hs";
  answer(Json("not an object"));
  CancelSignal fresh;
  err = syncer.run(fresh);
  EXPECT_THAT(err.message(), StartsWith("initial sync: parsing sync response: "));
}

TEST(MatrixSyncUnreachable, InitialSyncReportsTheTransportError) {
  int port;
  {
    FakeServer gone;
    port = gone.port();
  }
  auto client = std::make_shared<MatrixSyncClient>();
  client->homeserver = "http://127.0.0.1:" + std::to_string(port);
  MatrixSyncer s;
  s.client = client;
  s.mxid = "@me:hs";
  CancelSignal ctx;
  Error err = s.run(ctx);
  EXPECT_THAT(err.message(), StartsWith("initial sync: Get \"http://127.0.0.1:" + std::to_string(port) +
                                        "/_matrix/client/v3/sync?timeout=8000\": "));
  EXPECT_THAT(err.message(), HasSubstr("connection refused"));
}

TEST_F(MatrixSyncTest, LoopErrorsAreLoggedAndRetriedAfterFiveSeconds) {
  answer({{"next_batch", "b1"}});
  script.emplace_back(500, "  boom \n");
  answer({{"next_batch", "b2"}, {"rooms", {{"join", joined({{"!a:hs", {textMessage("@u:hs", "after retry")}}})}}}});
  syncer.addRoom("!a:hs");
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(runUntil(4));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4900));
  EXPECT_THAT(logLines(), ::testing::Contains("matrix sync: sync error: Matrix GET /_matrix/client/v3/sync: HTTP 500: "
                                              "boom \xE2\x80\x94 retrying in 5s"));
  EXPECT_THAT(delivered, ElementsAre(Delivered{"!a:hs", "@u:hs", "after retry"}));
  // The failed request does not move the since token.
  auto syncs = hs.requestsTo("GET", kSyncPath);
  EXPECT_EQ(syncs[2].query, "since=b1&timeout=8000");
}

TEST_F(MatrixSyncTest, CancellingDuringTheWaitEndsRunAtOnce) {
  answer({{"next_batch", "b1"}});
  script.emplace_back(502, "bad gateway");
  Error result;
  std::thread t([&] { result = syncer.run(ctx); });
  while (syncCalls < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ctx.cancel();
  t.join();
  EXPECT_FALSE(result);
  EXPECT_EQ(syncCalls.load(), 2u);  // no new attempt after the cancellation
}

TEST_F(MatrixSyncTest, EmptyNextBatchDropsSince) {
  answer({{"next_batch", "b1"}});
  answer(Json::object());
  EXPECT_FALSE(runUntil(3));
  auto syncs = hs.requestsTo("GET", kSyncPath);
  EXPECT_EQ(syncs[2].query, "timeout=8000");
}

}  // namespace
}  // namespace kolta
