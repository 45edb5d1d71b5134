#include "dispatcher/fixture_test.h"

namespace kolta {
namespace {

TEST(HttpSlotMessenger, PostCountsStatusesBelow300AsSuccess) {
  FakeSlot a("slot-a");
  HttpSlotMessenger m;
  const SlotConfig cfg{"slot-a", a.server.baseUrl(), ""};
  a.server.on("POST", "/wakeup", 204, "");
  EXPECT_FALSE(m.post(cfg, "{}"));
  auto req = a.server.requestsTo("POST", "/wakeup").back();
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  a.server.on("POST", "/wakeup", 404, "\n  no such path \n");
  Error err = m.post(cfg, "{}");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "slot returned HTTP 404: no such path");
}

TEST(HttpSlotMessenger, ProbeRefusesOtherNamesAndAcceptsListenersThatDoNotNameThemselves) {
  FakeSlot a("kolta-slot-1");
  HttpSlotMessenger m;
  const SlotConfig cfg{"slot-a", a.server.baseUrl(), ""};
  Error err = m.probe(cfg);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "identity mismatch: expected \"slot-a\", got \"kolta-slot-1\"");
  for (const char* body : {"", "not json", "{\"status\":\"ok\"}", "{\"slot\":\"\"}", "{\"slot\":3}"}) {
    a.server.on("GET", "/healthz", 200, body);
    EXPECT_FALSE(m.probe(cfg)) << body;
  }
  a.server.on("GET", "/healthz", 204, "");
  err = m.probe(cfg);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "healthz returned 204");
}

TEST(HttpSlotMessenger, SendsItsHeadersWithProbesAndPosts) {
  FakeSlot a("slot-a");
  HttpSlotMessenger m(net::Headers{{"Authorization", "Bearer k"}});
  const SlotConfig cfg{"slot-a", a.server.baseUrl(), ""};
  EXPECT_FALSE(m.probe(cfg));
  EXPECT_FALSE(m.post(cfg, "{}"));
  EXPECT_EQ(a.server.requestsTo("GET", "/healthz").at(0).header("Authorization"), "Bearer k");
  auto post = a.server.requestsTo("POST", "/wakeup").at(0);
  EXPECT_EQ(post.header("Authorization"), "Bearer k");
  EXPECT_EQ(post.header("Content-Type"), "application/json");
}

TEST_F(DispatcherTest, DispatchMessageKeysDependOnTokensAndRoom) {
  make({"plain", "tokened"});
  d->slots["tokened"].config.token = "slot-tok";
  d->matrixBotToken = "bot";
  WakeupEvent forge;
  forge.repo = "o/r";
  forge.issue = 3;
  forge.comment = "/claude x";
  forge.branch = "b";
  EXPECT_EQ(d->dispatchMsg("x", "plain", forge),
            "{\"dispatcher_url\":\"http://192.0.2.2:18081\",\"event\":\"dispatch\",\"intent\":\"x\",\"issue\":3,"
            "\"repo\":\"o/r\",\"title\":\"\",\"user\":\"\"}");
  EXPECT_EQ(d->dispatchMsg("x", "tokened", forge),
            "{\"dispatcher_url\":\"http://192.0.2.2:18081\",\"event\":\"dispatch\",\"forgejo_token\":\"slot-tok\","
            "\"intent\":\"x\",\"issue\":3,\"repo\":\"o/r\",\"title\":\"\",\"user\":\"\"}");

  WakeupEvent chat;
  chat.matrixRoomId = "!r:hs";
  chat.user = "@u:hs";
  EXPECT_EQ(d->dispatchMsg("y", "plain", chat),
            "{\"dispatcher_url\":\"http://192.0.2.2:18081\",\"event\":\"dispatch\",\"intent\":\"y\",\"issue\":0,"
            "\"matrix_bot_token\":\"bot\",\"matrix_room_id\":\"!r:hs\",\"matrix_source\":true,\"repo\":\"\","
            "\"title\":\"\",\"user\":\"@u:hs\"}");
  d->matrixBotToken = "";
  Json noBot = Json::parse(d->dispatchMsg("y", "plain", chat));
  EXPECT_FALSE(noBot.contains("matrix_bot_token"));
  EXPECT_EQ(noBot["matrix_source"], true);
}

// Trusts the fake servers' test CA for HTTPS.
void trustTestCa() { setenv("SSL_CERT_FILE", testing::testCaFile().c_str(), 1); }

TEST(HttpCommenter, PostsTheCommentWithExactlyItsHeaders) {
  trustTestCa();
  testing::FakeServer forgejo(true);
  forgejo.on("POST", "/api/v1/repos/o/r%20x/issues/12/comments", 201, "{}");
  HttpCommenter c(forgejo.baseUrl(), "tok", std::make_shared<net::HttpClient>(10000));
  const std::string text = "say \"hi\"\nto \u00e9l\u00e8ve <&>";
  Error err = c.postComment("o/r x", 12, text);
  ASSERT_FALSE(err) << err.message();
  auto reqs = forgejo.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(Json::parse(reqs[0].body)["body"], text);
  EXPECT_EQ(reqs[0].body, "{\"body\":\"say \\\"hi\\\"\\nto \u00e9l\u00e8ve \\u003c\\u0026\\u003e\"}");
  EXPECT_EQ(reqs[0].header("Authorization"), "token tok");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_FALSE(reqs[0].hasHeader("Accept"));
}

TEST(HttpCommenter, ReportsFailuresWithStatusAndTrimmedBody) {
  testing::FakeServer forgejo;
  forgejo.on("POST", ".*", 403, " forbidden \n");
  HttpCommenter c(forgejo.baseUrl() + "/", "tok", std::make_shared<net::HttpClient>(10000));
  Error err = c.postComment("o/r", 1, "x");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "Forgejo returned HTTP 403: forbidden");
  EXPECT_EQ(forgejo.requests().at(0).path, "//api/v1/repos/o/r/issues/1/comments");

  EXPECT_TRUE(c.postComment("o/..", 1, "x"));
  EXPECT_TRUE(c.postComment("", 1, "x"));
  EXPECT_EQ(forgejo.requests().size(), 1u);  // refused before any request
}

TEST(NewDispatcher, GivesSlotsWithTokensTheirOwnCommenter) {
  auto client = std::make_shared<net::HttpClient>(10000);
  auto http = std::make_shared<HttpCommenter>("https://f.test", "main", client);
  auto d = newDispatcher("o/r", "http://x:1", "http://relay", "", {{"a", "http://a", "ta"}, {"b", "http://b", ""}},
                         http, "");
  ASSERT_EQ(d->slotCommenters.size(), 1u);
  auto* own = dynamic_cast<HttpCommenter*>(&d->commenterFor("a"));
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(own->token, "ta");
  EXPECT_EQ(own->baseUrl, "https://f.test");
  EXPECT_EQ(own->client, client);
  EXPECT_EQ(&d->commenterFor("b"), http.get());
  EXPECT_EQ(d->slots.at("a").status, SlotStatus::kFree);

  auto mem = std::make_shared<MemoryCommenter>();
  auto d2 = newDispatcher("o/r", "", "", "", {{"a", "http://a", "ta"}, {"a", "http://a2", ""}}, mem, "");
  EXPECT_TRUE(d2->slotCommenters.empty());
  EXPECT_EQ(d2->slots.size(), 1u);
  EXPECT_EQ(d2->slots.at("a").config.url, "http://a2");  // the later entry wins
}

TEST(SlotCommenters, AcknowledgeUnderTheSlotsOwnToken) {
  trustTestCa();
  testing::FakeServer forgejo(true);
  forgejo.on("GET", ".*/permission", 200, "{\"permission\":\"write\"}");
  forgejo.on("POST", ".*/comments", 201, "{}");
  FakeSlot a("a");
  auto http = std::make_shared<HttpCommenter>(forgejo.baseUrl(), "main", std::make_shared<net::HttpClient>(10000));
  auto d = newDispatcher("o/r", "http://x:1", "", "", {{"a", a.server.baseUrl(), "slot-token"}}, http, "");
  // The dispatcher's real HTTP messenger against a listener on loopback.
  WakeupEvent e;
  e.event = "issue_comment";
  e.repo = "o/r";
  e.issue = 1;
  e.user = "alice";
  e.comment = "/claude one";
  d->classify(e);
  e.issue = 2;
  d->classify(e);  // queued: the dispatcher's own identity
  auto posts = forgejo.requestsTo("POST", "/api/v1/repos/o/r/issues/1/comments");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].header("Authorization"), "token slot-token");
  auto queued = forgejo.requestsTo("POST", "/api/v1/repos/o/r/issues/2/comments");
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].header("Authorization"), "token main");
  EXPECT_EQ(forgejo.requestsTo("GET", "/api/v1/repos/o/r/collaborators/alice/permission").at(0).header("Authorization"),
            "token main");
  EXPECT_EQ(a.received().at(0)["forgejo_token"], "slot-token");
}

}  // namespace
}  // namespace kolta
