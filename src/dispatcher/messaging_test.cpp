/*
 * Checks what the dispatcher sends out, at the level of bytes and headers: probes and posts to
 * slots, the dispatch and stop messages, and comments on Forgejo issues. Most tests drive one
 * sender against a fake HTTP server and then read back the requests it recorded. The last one runs
 * a whole dispatcher with its real messenger and commenters, to show which token each request
 * carries.
 */
#include "dispatcher/fixture_test.h"

namespace kolta {
namespace {

TEST(HttpSlotMessenger, PostCountsStatusesBelow300AsSuccess) {
  FakeSlot a("slot-a");
  HttpSlotMessenger m;
  const SlotConfig cfg{"slot-a", a.server.baseUrl(), ""};
  a.server.on("POST", "/wakeup", 204, "");
  // An Error converts to true when it holds a failure, so EXPECT_FALSE here means that the post
  // succeeded.
  EXPECT_FALSE(m.post(cfg, "{}"));
  auto req = a.server.requestsTo("POST", "/wakeup").back();
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  a.server.on("POST", "/wakeup", 404, "\n  no such path \n");
  Error err = m.post(cfg, "{}");
  ASSERT_TRUE(err);
  // The listener's body is quoted with its surrounding white space trimmed, which keeps the error
  // on one line.
  EXPECT_EQ(err.message(), "slot returned HTTP 404: no such path");
}

// A slot that redirects gets nothing sent on: the dispatch body (with the slot's token)
// never reaches the target, and the post counts as not sent.
TEST(HttpSlotMessenger, ARedirectIsAFailedPostAndIsNotFollowed) {
  FakeSlot a("slot-a");
  FakeSlot elsewhere("elsewhere");
  HttpSlotMessenger m;
  const SlotConfig cfg{"slot-a", a.server.baseUrl(), "slot-token"};
  a.server.on("POST", "/wakeup", [&](const testing::RecordedRequest&) {
    testing::FakeResponse r;
    r.status = 307;
    r.headers = {{"Location", elsewhere.server.baseUrl() + "/wakeup"}};
    return r;
  });
  Error err = m.post(cfg, "{\"forgejo_token\":\"slot-token\"}");
  ASSERT_TRUE(err);
  // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
  // rest of the message open.
  EXPECT_EQ(err.message().rfind("slot returned HTTP 307", 0), 0u) << err.message();
  EXPECT_EQ(deliveryOf(err), Delivery::kNotSent);
  EXPECT_TRUE(elsewhere.server.requests().empty());
}

TEST(HttpSlotMessenger, ProbeRefusesOtherNamesAndAcceptsListenersThatDoNotNameThemselves) {
  FakeSlot a("kolta-slot-1");
  HttpSlotMessenger m;
  const SlotConfig cfg{"slot-a", a.server.baseUrl(), ""};
  Error err = m.probe(cfg);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "identity mismatch: expected \"slot-a\", got \"kolta-slot-1\"");
  // None of these bodies gives a usable name: empty, not JSON, no "slot" key, an empty name, and a
  // number instead of a string. Each counts as a listener that does not name itself, and only a
  // different name is a mismatch.
  for (const char* body : {"", "not json", "{\"status\":\"ok\"}", "{\"slot\":\"\"}", "{\"slot\":3}"}) {
    a.server.on("GET", "/healthz", 200, body);
    EXPECT_FALSE(m.probe(cfg)) << body;
  }
  // A probe is stricter than a post: 204 is a success for /wakeup but a failure for /healthz.
  a.server.on("GET", "/healthz", 204, "");
  err = m.probe(cfg);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "healthz returned 204");
}

TEST(HttpSlotMessenger, SendsItsHeadersWithProbesAndPosts) {
  FakeSlot a("slot-a");
  // The headers given at construction go with both kinds of request, and a post still adds its own
  // Content-Type beside them.
  HttpSlotMessenger m(net::Headers{{"Authorization", "Bearer k"}});
  const SlotConfig cfg{"slot-a", a.server.baseUrl(), ""};
  EXPECT_FALSE(m.probe(cfg));
  EXPECT_FALSE(m.post(cfg, "{}"));
  EXPECT_EQ(a.server.requestsTo("GET", "/healthz").at(0).header("Authorization"), "Bearer k");
  auto post = a.server.requestsTo("POST", "/wakeup").at(0);
  EXPECT_EQ(post.header("Authorization"), "Bearer k");
  EXPECT_EQ(post.header("Content-Type"), "application/json");
}

TEST(DispatchMessage, KeysDependOnTokensAndRoom) {
  const SlotConfig plain{"plain", "http://plain", ""};
  const SlotConfig tokened{"tokened", "http://tokened", "slot-tok"};
  const std::string self = "http://192.0.2.2:18081";
  WakeupEvent forge;
  forge.repo = "o/r";
  forge.issue = 3;
  // The comment and branch are set to show that neither reaches the slot: the message carries the
  // intent passed separately, and no branch key.
  forge.comment = "/claude x";
  forge.branch = "b";
  // A bot token is passed here too, yet it must not appear, because this event has no Matrix room.
  EXPECT_EQ(dispatchMessage(self, "bot", plain, "x", forge),
            "{\"dispatcher_url\":\"http://192.0.2.2:18081\",\"event\":\"dispatch\",\"intent\":\"x\",\"issue\":3,"
            "\"repo\":\"o/r\",\"title\":\"\",\"user\":\"\"}");
  EXPECT_EQ(dispatchMessage(self, "bot", tokened, "x", forge),
            "{\"dispatcher_url\":\"http://192.0.2.2:18081\",\"event\":\"dispatch\",\"forgejo_token\":\"slot-tok\","
            "\"intent\":\"x\",\"issue\":3,\"repo\":\"o/r\",\"title\":\"\",\"user\":\"\"}");

  WakeupEvent chat;
  chat.matrixRoomId = "!r:hs";
  chat.user = "@u:hs";
  EXPECT_EQ(dispatchMessage(self, "bot", plain, "y", chat),
            "{\"dispatcher_url\":\"http://192.0.2.2:18081\",\"event\":\"dispatch\",\"intent\":\"y\",\"issue\":0,"
            "\"matrix_bot_token\":\"bot\",\"matrix_room_id\":\"!r:hs\",\"matrix_source\":true,\"repo\":\"\","
            "\"title\":\"\",\"user\":\"@u:hs\"}");
  // Without a bot token only that key disappears; the message is still marked as coming from
  // Matrix.
  Json noBot = Json::parse(dispatchMessage(self, "", plain, "y", chat));
  EXPECT_FALSE(noBot.contains("matrix_bot_token"));
  EXPECT_EQ(noBot["matrix_source"], true);
  EXPECT_EQ(stopMessage("o/r", 42), "{\"event\":\"stop\",\"issue\":42,\"repo\":\"o/r\"}");
}

// Trusts the fake servers' test CA for HTTPS.
void trustTestCa() { setenv("SSL_CERT_FILE", testing::testCaFile().c_str(), 1); }

TEST(HttpCommenter, PostsTheCommentWithExactlyItsHeaders) {
  // Called before the HTTP client is created. The variable belongs to the whole process and stays
  // set for tests that run later.
  trustTestCa();
  testing::FakeServer forgejo(true);
  // The space in the repo name must be escaped as %20, while the slash between owner and name
  // stays a path separator.
  forgejo.on("POST", "/api/v1/repos/o/r%20x/issues/12/comments", 201, "{}");
  HttpCommenter c(ForgejoAccess{forgejo.baseUrl(), "tok", std::make_shared<net::HttpClient>(10000)});
  const std::string text = "say \"hi\"\nto \u00e9l\u00e8ve <&>";
  Error err = c.postComment("o/r x", 12, text);
  ASSERT_FALSE(err) << err.message();
  auto reqs = forgejo.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(Json::parse(reqs[0].body)["body"], text);
  EXPECT_EQ(reqs[0].body, "{\"body\":\"say \\\"hi\\\"\\nto \u00e9l\u00e8ve \\u003c\\u0026\\u003e\"}");
  EXPECT_EQ(reqs[0].header("Authorization"), "token tok");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].header("Accept"), "application/json");
}

TEST(HttpCommenter, ReportsFailuresWithStatusAndTrimmedBody) {
  testing::FakeServer forgejo;
  forgejo.on("POST", ".*", 403, " forbidden \n");
  // The base URL ends in "/" on purpose. It is used as given, so the recorded path below starts
  // with two slashes.
  HttpCommenter c(ForgejoAccess{forgejo.baseUrl() + "/", "tok", std::make_shared<net::HttpClient>(10000)});
  Error err = c.postComment("o/r", 1, "x");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "Forgejo returned HTTP 403: forbidden");
  EXPECT_EQ(forgejo.requests().at(0).path, "//api/v1/repos/o/r/issues/1/comments");

  // A ".." segment and an empty repo both fail while the path is being built. The request count
  // below stays at 1, from the 403 above.
  EXPECT_TRUE(c.postComment("o/..", 1, "x"));
  EXPECT_TRUE(c.postComment("", 1, "x"));
  EXPECT_EQ(forgejo.requests().size(), 1u);  // refused before any request
}

TEST(NewDispatcher, ARepeatedSlotNameKeepsTheLaterEntry) {
  DispatcherOptions o;
  // Three entries name two slots. The second "a" replaces the first one's URL, and the view lists
  // "a" before "b".
  o.slots = {{"a", "http://a", "ta"}, {"a", "http://a2", ""}, {"b", "http://b", ""}};
  o.commenter = std::make_shared<MemoryCommenter>();
  auto d = newDispatcher(std::move(o));
  auto v = d->view();
  ASSERT_EQ(v->slots.size(), 2u);
  EXPECT_EQ(v->slots[0].config.url, "http://a2");
  EXPECT_EQ(v->slots[0].status, SlotStatus::kFree);
  EXPECT_EQ(v->slots[1].config.name, "b");
}

// Three commands meet two slots: issue 1 goes to slot a, issue 2 to slot b, and issue 3 has to
// wait. Each acknowledgement is posted under the token of the slot that took the work, or under
// the dispatcher's own when that slot has none or no slot was free.
TEST(SlotCommenters, AcknowledgeUnderTheSlotsOwnToken) {
  trustTestCa();
  testing::FakeServer forgejo(true);
  // Routing asks for the commenter's permission first; "write" lets alice's commands through.
  forgejo.on("GET", ".*/permission", 200, "{\"permission\":\"write\"}");
  forgejo.on("POST", ".*/comments", 201, "{}");
  FakeSlot a("a");
  FakeSlot b("b");
  DispatcherOptions o;
  o.repo = "o/r";
  o.selfUrl = "http://x:1";
  o.slots = {{"a", a.server.baseUrl(), "slot-token"}, {"b", b.server.baseUrl(), ""}};
  o.forgejo = ForgejoAccess{forgejo.baseUrl(), "main", std::make_shared<net::HttpClient>(10000)};
  // No commenter or messenger is set in the options, so the dispatcher uses its own HTTP ones, and
  // both fakes see real requests.
  auto d = newDispatcher(std::move(o));
  // The dispatcher's real HTTP messenger against a listener on loopback.
  WakeupEvent e;
  e.event = "issue_comment";
  e.repo = "o/r";
  e.issue = 1;
  e.user = "alice";
  e.comment = "/claude one";
  d->handleEvent(e);
  e.issue = 2;
  d->handleEvent(e);  // slot b: no token of its own, so the dispatcher's identity
  e.issue = 3;
  d->handleEvent(e);  // queued: the dispatcher's own identity
  // Read straight after handleEvent with no wait, so the test relies on the acknowledgements being
  // posted before that call returns.
  auto posts = forgejo.requestsTo("POST", "/api/v1/repos/o/r/issues/1/comments");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].header("Authorization"), "token slot-token");
  for (int issue : {2, 3}) {
    auto others = forgejo.requestsTo("POST", "/api/v1/repos/o/r/issues/" + std::to_string(issue) + "/comments");
    ASSERT_EQ(others.size(), 1u) << issue;
    EXPECT_EQ(others[0].header("Authorization"), "token main") << issue;
  }
  // The permission check uses the dispatcher's token even for issue 1, whose comment goes out
  // under the slot's.
  EXPECT_EQ(forgejo.requestsTo("GET", "/api/v1/repos/o/r/collaborators/alice/permission").at(0).header("Authorization"),
            "token main");
  // The slot's own token travels in its dispatch message. Slot b has none, and the key is missing
  // rather than filled with the dispatcher's token.
  EXPECT_EQ(a.received().at(0)["forgejo_token"], "slot-token");
  EXPECT_FALSE(b.received().at(0).contains("forgejo_token"));
}

}  // namespace
}  // namespace kolta
