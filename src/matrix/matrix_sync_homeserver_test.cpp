// The Matrix loop against the homeserver stand-in: outages, gaps, restarts, joins the server
// asks to try again.
#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "matrix/matrix_sync.h"
#include "support/kolta_runner.h"  // TempDir
#include "support/matrix_homeserver.h"

namespace kolta {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

// Against a homeserver that cuts timelines at three events: after an outage, the seven
// messages said meanwhile all arrive, in order, once.
TEST(MatrixSyncHomeserver, MessagesSaidDuringAnOutageAreDeliveredOnceInOrder) {
  testing::MatrixHomeserver server("hs");
  server.addUser("@me:hs", "tok");
  server.setTimelineLimit(3);
  std::string room = server.createRoom("@boss:hs");
  server.join(room, "@me:hs");
  server.say(room, "@boss:hs", "before start");

  auto cl = std::make_shared<MatrixSyncClient>();
  cl->homeserver = server.baseUrl();
  cl->token = "tok";
  MatrixSyncer s;
  s.client = cl;
  s.backoff.first = std::chrono::milliseconds(100);
  std::mutex m;
  std::vector<std::string> bodies, lines;
  s.onMessage = [&](const std::string& r, const std::string&, const std::string& body, const std::string&) {
    std::lock_guard<std::mutex> lock(m);
    if (r == room) bodies.push_back(body);
  };
  s.logf = [&](const std::string& line) {
    std::lock_guard<std::mutex> lock(m);
    lines.push_back(line);
  };
  auto waitFor = [&](auto done) {
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard<std::mutex> lock(m);
        if (done()) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  CancelSignal ctx;
  std::thread t([&] { s.run(ctx); });
  EXPECT_TRUE(
      waitFor([&] { return !lines.empty() && lines.back() == "matrix sync: initial sync complete, entering loop"; }));

  server.rateLimit("/_matrix/client/v3/sync", 1, 1);  // the outage: the next sync meets a 429
  server.say(room, "@boss:hs", "m0");
  EXPECT_TRUE(waitFor([&] { return server.syncTimes().size() >= 3; }));
  for (int i = 1; i <= 7; ++i) server.say(room, "@boss:hs", "m" + std::to_string(i));
  EXPECT_TRUE(waitFor([&] { return bodies.size() >= 8; }));
  server.say(room, "@boss:hs", "m8");
  EXPECT_TRUE(waitFor([&] { return bodies.size() >= 9; }));
  ctx.cancel();
  t.join();

  EXPECT_THAT(bodies, ElementsAre("m0", "m1", "m2", "m3", "m4", "m5", "m6", "m7", "m8"));
  EXPECT_FALSE(server.http()
                   .requestsTo("GET", "/_matrix/client/v3/rooms/" + std::string("%21") + room.substr(1) + "/messages")
                   .empty());
}

// Joining a room through an invitation: what was said before the join is not delivered,
// what is said after is; an encrypted message is reported once per room, never delivered.
TEST(MatrixSyncHomeserver, AJoinedRoomDeliversOnlyWhatFollowsTheJoin) {
  testing::MatrixHomeserver server("hs");
  server.addUser("@me:hs", "tok");
  std::string room = server.createRoom("@boss:hs");
  server.say(room, "@boss:hs", "said before the invitation");
  server.invite(room, "@boss:hs", "@me:hs");
  server.say(room, "@boss:hs", "said before the join");

  auto cl = std::make_shared<MatrixSyncClient>();
  cl->homeserver = server.baseUrl();
  cl->token = "tok";
  MatrixSyncer s;
  s.client = cl;
  std::mutex m;
  std::vector<std::string> bodies, lines;
  s.onMessage = [&](const std::string&, const std::string&, const std::string& body, const std::string&) {
    std::lock_guard<std::mutex> lock(m);
    bodies.push_back(body);
  };
  s.logf = [&](const std::string& line) {
    std::lock_guard<std::mutex> lock(m);
    lines.push_back(line);
  };
  CancelSignal ctx;
  std::thread t([&] { s.run(ctx); });
  bool joined = false;
  for (int i = 0; i < 1000 && !joined; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (const auto& ev : server.events(room)) {
      if (ev["type"] == "m.room.member" && ev["state_key"] == "@me:hs" && ev["content"]["membership"] == "join") {
        joined = true;
      }
    }
  }
  ASSERT_TRUE(joined);
  server.sayEncrypted(room, "@boss:hs");
  server.say(room, "@boss:hs", "said after the join");
  server.sayEncrypted(room, "@boss:hs");
  server.say(room, "@boss:hs", "the end");
  for (int i = 0; i < 1000; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::lock_guard<std::mutex> lock(m);
    if (bodies.size() >= 2) break;
  }
  ctx.cancel();
  t.join();
  EXPECT_THAT(bodies, ElementsAre("said after the join", "the end"));
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "matrix sync: " + room + ": encrypted messages cannot be read; use an unencrypted room"),
            1);
}

// A loop run against the homeserver stand-in as @me:hs, collecting what it delivers and logs.
class LoopOnServer {
 public:
  LoopOnServer(testing::MatrixHomeserver& server, const std::string& statePath = "", bool watchAll = false) {
    auto cl = std::make_shared<MatrixSyncClient>();
    cl->homeserver = server.baseUrl();
    cl->token = "tok";
    s.client = cl;
    s.watchAll = watchAll;
    s.statePath = statePath;
    s.backoff.first = std::chrono::milliseconds(50);
    s.pacer.idleFirst = s.pacer.idleLongest = std::chrono::milliseconds(50);
    s.onMessage = [this](const std::string&, const std::string&, const std::string& body, const std::string& id) {
      std::lock_guard<std::mutex> lock(m);
      bodies.push_back(body);
      ids.push_back(id);
    };
    s.logf = [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(m);
      lines.push_back(line);
    };
  }
  ~LoopOnServer() { stop(); }
  void start() {
    t = std::thread([this] { s.run(ctx); });
  }
  void stop() {
    ctx.cancel();
    if (t.joinable()) t.join();
  }
  // Polls (under the lock) until done holds; false after 10 s.
  template <typename F>
  bool waitFor(F done) {
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard<std::mutex> lock(m);
        if (done()) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  bool logged(const std::string& line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); }
  bool inLoop() {
    return waitFor([&] {
      return logged("matrix sync: initial sync complete, entering loop") || logged("matrix sync: entering loop");
    });
  }

  MatrixSyncer s;
  CancelSignal ctx;
  std::thread t;
  std::mutex m;
  std::vector<std::string> bodies, ids, lines;
};

// A stopped loop starts again where it stopped: the messages sent while it was down are
// delivered, each with its event id, in rooms it watched before the stop.
TEST(MatrixSyncHomeserver, ARestartDeliversWhatWasSaidWhileTheLoopWasDown) {
  testing::MatrixHomeserver server("hs");
  server.addUser("@me:hs", "tok");
  std::string room = server.createRoom("@boss:hs");
  server.join(room, "@me:hs");
  testing::TempDir dir;
  const std::string statePath = dir.path() + "/wakeup.log.matrix";
  {
    LoopOnServer first(server, statePath);
    first.start();
    ASSERT_TRUE(first.inLoop());
    server.say(room, "@boss:hs", "before the stop");
    ASSERT_TRUE(first.waitFor([&] { return first.bodies.size() == 1; }));
  }
  struct stat st {};
  ASSERT_EQ(::stat(statePath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::vector<std::string> said;
  for (const char* body : {"while down 1", "while down 2", "while down 3"})
    said.push_back(server.say(room, "@boss:hs", body));

  LoopOnServer second(server, statePath);
  second.start();
  ASSERT_TRUE(second.waitFor([&] { return second.bodies.size() >= 3; }));
  std::string after = server.say(room, "@boss:hs", "after the start");
  ASSERT_TRUE(second.waitFor([&] { return second.bodies.size() >= 4; }));
  second.stop();
  EXPECT_THAT(second.bodies, ElementsAre("while down 1", "while down 2", "while down 3", "after the start"));
  said.push_back(after);
  EXPECT_EQ(second.ids, said);
  EXPECT_TRUE(second.logged("matrix sync: resuming from the saved position (1 rooms watched)"));
  // No second initial sync: the saved position stood for it.
  size_t initialSyncs = 0;
  for (const auto& r : server.http().requestsTo("GET", "/_matrix/client/v3/sync"))
    initialSyncs += r.param("since").empty() ? 1 : 0;
  EXPECT_EQ(initialSyncs, 1u);
}

// A saved position the server no longer knows: the loop starts from the present, says so,
// and goes on.
TEST(MatrixSyncHomeserver, ARefusedSavedPositionFallsBackToAFreshStart) {
  testing::MatrixHomeserver server("hs");
  server.addUser("@me:hs", "tok");
  std::string room = server.createRoom("@boss:hs");
  server.join(room, "@me:hs");
  server.say(room, "@boss:hs", "old");
  server.forgetPositions();
  testing::TempDir dir;
  const std::string statePath = dir.write("state.matrix", R"({"next_batch":"s1","rooms":[],"pending_joins":[]})");
  LoopOnServer loop(server, statePath);
  loop.start();
  ASSERT_TRUE(loop.waitFor([&] { return loop.logged("matrix sync: initial sync complete, entering loop"); }));
  server.say(room, "@boss:hs", "new");
  ASSERT_TRUE(loop.waitFor([&] { return !loop.bodies.empty(); }));
  loop.stop();
  EXPECT_THAT(loop.bodies, ElementsAre("new"));
  EXPECT_THAT(loop.lines, ::testing::Contains(StartsWith("matrix sync: the homeserver refused the position s1 (Matrix "
                                                         "GET /_matrix/client/v3/sync: HTTP 400: ")));
  EXPECT_EQ(loadMatrixSyncState(statePath).value.rooms, std::vector<std::string>{room});
}

// An empty /messages page with an `end` is no end of the gap: the loop pages on.
TEST(MatrixSyncHomeserver, AGapPagesOnPastEmptyPages) {
  testing::MatrixHomeserver server("hs");
  server.addUser("@me:hs", "tok");
  server.setTimelineLimit(10);
  std::string room = server.createRoom("@boss:hs");
  server.join(room, "@me:hs");
  LoopOnServer loop(server);
  loop.start();
  ASSERT_TRUE(loop.inLoop());
  server.rateLimit("/_matrix/client/v3/sync", 1, 1);  // an outage, while 25 messages are said
  server.say(room, "@boss:hs", "m0");
  ASSERT_TRUE(loop.waitFor([&] { return server.syncTimes().size() >= 3; }));
  server.emptyMessagePages(2);
  for (int i = 1; i <= 25; ++i) server.say(room, "@boss:hs", "m" + std::to_string(i));
  ASSERT_TRUE(loop.waitFor([&] { return loop.bodies.size() >= 26; })) << loop.bodies.size();
  loop.stop();
  std::vector<std::string> want;
  for (int i = 0; i <= 25; ++i) want.push_back("m" + std::to_string(i));
  EXPECT_EQ(loop.bodies, want);
  // Two empty pages, then the fifteen messages the cut timeline left out.
  EXPECT_EQ(server.http().requestsTo("GET", "/_matrix/client/v3/rooms/%21" + room.substr(1) + "/messages").size(), 3u);
}

// A join the server answers 429 is tried again after the back-off (honouring Retry-After), and
// the room's messages follow.
TEST(MatrixSyncHomeserver, AJoinAnsweredTooManyRequestsIsTriedAgain) {
  testing::MatrixHomeserver server("hs");
  server.addUser("@me:hs", "tok");
  std::string room = server.createRoom("@boss:hs");
  server.rateLimit("/_matrix/client/v3/join/.*", 1, 1);
  LoopOnServer loop(server);
  loop.start();
  ASSERT_TRUE(loop.inLoop());
  server.invite(room, "@boss:hs", "@me:hs");
  ASSERT_TRUE(loop.waitFor([&] { return loop.s.shouldProcess(room); }));
  server.say(room, "@boss:hs", "welcome");
  ASSERT_TRUE(loop.waitFor([&] { return !loop.bodies.empty(); }));
  loop.stop();
  EXPECT_THAT(loop.bodies, ElementsAre("welcome"));
  const std::string joinPath = "/_matrix/client/v3/join/%21" + room.substr(1);
  EXPECT_EQ(server.http().requestsTo("POST", joinPath).size(), 2u);
  EXPECT_THAT(loop.lines, ::testing::Contains("matrix sync: join " + room + " failed: Matrix POST " + joinPath +
                                              ": HTTP 429: {\"errcode\":\"M_LIMIT_EXCEEDED\",\"error\":\"Too "
                                              "Many Requests\",\"retry_after_ms\":1000} \xE2\x80\x94 retrying in 1s"));
}

}  // namespace
}  // namespace kolta
