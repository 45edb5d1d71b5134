// `kolta matrix-send` and `kolta matrix-read` against a Matrix homeserver stand-in.
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/fake_server.h"
#include "support/kolta_runner.h"
#include "support/matrix_homeserver.h"

namespace kolta::testing {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using Json = nlohmann::json;

// Pattern for the send path: the room segment takes anything but a slash, so a percent-encoded id
// matches, and the last segment is the numeric transaction id, which differs from one message to
// the next.
const char* kSendPath = "/_matrix/client/v3/rooms/[^/]+/send/m.room.message/[0-9]+";

// GoogleTest builds a new fixture object for each test, so the credentials directory and the
// requests recorded by hs start empty every time. Tests that need real room behaviour, such as
// aliases, encryption or stored events, start a MatrixHomeserver of their own and leave hs unused.
class MatrixCommandTest : public ::testing::Test {
 protected:
  // Passing env replaces the default map as a whole, so {} runs the command with no MATRIX_TOKEN.
  // For stdinData, nullopt and an empty string are different cases: no input supplied, and input
  // that is empty.
  RunResult run(std::vector<std::string> args, std::map<std::string, std::string> env = {{"MATRIX_TOKEN", "mtok"}},
                std::optional<std::string> stdinData = std::nullopt, const std::string& cwd = "") {
    RunOptions o;
    o.args = std::move(args);
    o.env = std::move(env);
    // Set after the caller's map is moved in, so it wins over any value there and points the
    // command at this test's own file, which is absent until a test writes it.
    o.env["KOLTA_CREDENTIALS_PATH"] = tmp.file("credentials.json");
    o.stdinData = std::move(stdinData);
    o.cwd = cwd;
    return runKolta(o);
  }
  // The message of a failed command: the last line on standard error.
  static std::string lastErrLine(const RunResult& r) {
    // One final newline is dropped, then the text after the last remaining one is kept: "warning:
    // x\nfailed\n" gives "failed". With a single line rfind returns npos, and npos + 1 wraps to 0,
    // so the whole line is returned.
    std::string e = r.err;
    if (!e.empty() && e.back() == '\n') e.pop_back();
    return e.substr(e.rfind('\n') + 1);
  }

  TempDir tmp;
  FakeServer hs;
};

TEST_F(MatrixCommandTest, SendPutsOneTextMessage) {
  hs.on("PUT", kSendPath, 200, R"({"event_id":"$ev1:hs"})");
  // The two extra slashes on the homeserver must not show up in the request paths below, and the
  // body holds <, > and & to exercise the JSON escaping.
  RunResult r = run({"matrix-send", "!room:hs", "--homeserver", hs.baseUrl() + "//", "--body", "build <ok> & green"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "$ev1:hs\n");
  auto reqs = hs.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // First whether the room has encryption on (404 here: it has not).
  EXPECT_EQ(reqs[0].method + " " + reqs[0].path, "GET /_matrix/client/v3/rooms/%21room:hs/state/m.room.encryption/");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer mtok");
  EXPECT_EQ(reqs[1].method, "PUT");
  // The room's "!" is percent-encoded while its ":" stays as it is. The transaction id must have
  // at least 18 digits, a tighter demand than kSendPath makes.
  EXPECT_THAT(reqs[1].path, MatchesRegex("/_matrix/client/v3/rooms/%21room:hs/send/m.room.message/[0-9]{18,}"));
  EXPECT_EQ(reqs[1].body, R"({"body":"build \u003cok\u003e \u0026 green","msgtype":"m.text"})");
  EXPECT_EQ(reqs[1].header("Authorization"), "Bearer mtok");
  EXPECT_EQ(reqs[1].header("Content-Type"), "application/json");
  // A 404 for the encryption state is the ordinary answer for an unencrypted room and must draw no
  // warning.
  EXPECT_EQ(r.err, "");
}

// A 429 is waited out as Retry-After says, and an answer lost with its connection is asked
// again: both with the same transaction id, so the room gets the message once.
TEST_F(MatrixCommandTest, SendRetriesWithTheSameTransactionIdAndPostsOnce) {
  MatrixHomeserver server("hs");
  server.addUser("@me:hs", "mtok");
  std::string room = server.createRoom("@me:hs");
  // substr(1) drops the "!" so that its encoded form can take its place: "!room1:hs" becomes
  // "%21room1:hs".
  const std::string sendPath = "/_matrix/client/v3/rooms/%21" + room.substr(1) + "/send/.*";
  // The last two arguments are how many requests to refuse and the seconds to wait. With the lost
  // answer below, the command has to try three times: one attempt is refused, one is stored but
  // its answer is lost, and one is answered.
  server.rateLimit(sendPath, 1, 1);
  server.loseSendAnswers(1);
  RunResult r = run({"matrix-send", room, "--homeserver", server.baseUrl(), "--body", "once"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto sends = server.sends();
  ASSERT_EQ(sends.size(), 2u);  // stored, then its repeat answered with the same event
  // The second half of each pair is the event id printed by the command, so equal pairs mean the
  // repeat got the first event back instead of creating another.
  EXPECT_EQ(sends[0], sends[1]);
  EXPECT_EQ(r.out, sends[0].second + "\n");
  size_t said = 0;
  // Counted by type, because other kinds of event in the room's history must not add to the number
  // of messages.
  for (const Json& ev : server.events(room)) said += ev["type"] == "m.room.message" ? 1 : 0;
  EXPECT_EQ(said, 1u);
  auto puts = server.http().requests();
  std::set<std::string> txnPaths;
  for (const RecordedRequest& q : puts) {
    // The encryption lookup is recorded too, as a GET, so only the PUTs are gathered. The
    // transaction id ends the path, so a set of one path means every attempt used one id.
    if (q.method == "PUT") txnPaths.insert(q.path);
  }
  EXPECT_EQ(txnPaths.size(), 1u);
  EXPECT_THAT(r.err, HasSubstr("HTTP 429"));
  EXPECT_THAT(r.err, HasSubstr("sending again in 1s with the same transaction id"));

  // A wait past the 30 s the command allows is not waited: the 429 is the answer.
  server.rateLimit(sendPath, 1, 120);
  // The server now asks for 120 s, more than the 30 s limit, so the command must fail at once with
  // status 1.
  r = run({"matrix-send", room, "--homeserver", server.baseUrl(), "--body", "later"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(lastErrLine(r), StartsWith("Matrix returned HTTP 429: "));
}

// kolta cannot encrypt: a room with encryption on is refused unless --allow-plaintext says
// otherwise; a room whose setting cannot be read gets the message with a warning.
TEST_F(MatrixCommandTest, SendRefusesAnEncryptedRoomUnlessAllowed) {
  MatrixHomeserver server("hs");
  server.addUser("@me:hs", "mtok");
  std::string room = server.createRoom("@me:hs");
  server.enableEncryption(room, "@me:hs");
  RunResult r = run({"matrix-send", room, "--homeserver", server.baseUrl(), "--body", "secret"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(lastErrLine(r), "room " + room +
                                " is encrypted; kolta sends plain text only (--allow-plaintext sends it "
                                "unencrypted)");
  // The refusal has to come before the PUT: an error reported after sending would already have
  // leaked the text.
  EXPECT_TRUE(server.sends().empty());

  r = run({"matrix-send", room, "--homeserver", server.baseUrl(), "--body", "plain", "--allow-plaintext"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("warning: room " + room + " is encrypted; sending plain text"));
  // One in total, counting from the start of the test, which confirms again that the refused run
  // sent nothing.
  EXPECT_EQ(server.sends().size(), 1u);

  // A 403 says neither that encryption is on nor that it is off. The command must still send and
  // exit with 0, unlike the case where the room is known to be encrypted.
  FakeServer unknown;
  unknown.on("GET", ".*/state/m.room.encryption/", 403, R"({"errcode":"M_FORBIDDEN"})");
  unknown.on("PUT", kSendPath, 200, R"({"event_id":"$e"})");
  r = run({"matrix-send", "!r:hs", "--homeserver", unknown.baseUrl(), "--body", "hi"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("warning: cannot tell whether room !r:hs is encrypted (Matrix returned HTTP 403: "));
}

TEST_F(MatrixCommandTest, SendFromStdinKeepsTheFinalNewline) {
  MatrixHomeserver server("hs");
  server.addUser("@me:hs", "mtok");
  // The second argument gives the room an alias, which the command is then called with.
  std::string room = server.createRoom("@me:hs", "#team:hs");
  RunResult r = run({"matrix-send", "#team:hs", "--homeserver", server.baseUrl(), "--stdin"},
                    {{"MATRIX_TOKEN", "mtok"}}, "line one\nline two\n");
  ASSERT_EQ(r.status, 0) << r.err;
  Json said = server.events(room).back();
  // Input from stdin is sent byte for byte, the inner and the final newline included.
  EXPECT_EQ(said["content"]["body"], "line one\nline two\n");
  EXPECT_EQ(r.out, said["event_id"].get<std::string>() + "\n");
}

// The /rooms/ paths take room ids only (a homeserver answers an alias there with "not in
// room"): an alias is looked up in the directory first, for sending as for reading.
TEST_F(MatrixCommandTest, AliasesAreResolvedBeforeTheRoomIsUsed) {
  MatrixHomeserver server("hs");
  server.addUser("@me:hs", "mtok");
  std::string room = server.createRoom("@me:hs", "#team:hs");
  RunResult r = run({"matrix-send", "#team:hs", "--homeserver", server.baseUrl(), "--body", "hello team"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(server.events(room).back()["content"]["body"], "hello team");
  r = run({"matrix-read", "#team:hs", "--homeserver", server.baseUrl(), "--limit", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, EndsWith(" @me:hs: hello team\n"));

  // The full request order is checked: each command looks the alias up for itself, and only
  // sending asks about encryption, between the lookup and the PUT.
  std::vector<std::string> paths;
  for (const RecordedRequest& q : server.http().requests()) paths.push_back(q.method + " " + q.path);
  EXPECT_THAT(paths, ::testing::ElementsAre("GET /_matrix/client/v3/directory/room/%23team:hs",
                                            "GET /_matrix/client/v3/rooms/%21room1:hs/state/m.room.encryption/",
                                            "PUT /_matrix/client/v3/rooms/%21room1:hs/send/m.room.message/" +
                                                paths.at(2).substr(paths.at(2).rfind('/') + 1),
                                            "GET /_matrix/client/v3/directory/room/%23team:hs",
                                            "GET /_matrix/client/v3/rooms/%21room1:hs/messages"));

  // The message body is added for matrix-send because an empty one is refused before any request,
  // which would hide the lookup error. The "resolving" prefix tells this 404 from one given by the
  // room itself.
  for (const char* command : {"matrix-send", "matrix-read"}) {
    std::vector<std::string> args = {command, "#nowhere:hs", "--homeserver", server.baseUrl()};
    if (std::string(command) == "matrix-send") args.insert(args.end(), {"--body", "x"});
    r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(lastErrLine(r),
              "resolving #nowhere:hs: Matrix returned HTTP 404: "
              "{\"errcode\":\"M_NOT_FOUND\",\"error\":\"Room alias #nowhere:hs not found\"}")
        << command;
  }
}

TEST_F(MatrixCommandTest, SendRefusesBadInputBeforeAnyTokenOrRequest) {
  // stdinData is optional so that the second case (--stdin with nothing on it) differs from the
  // third (no source of text given); both must end in the same message.
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> stdinData;
    std::string message;
  } cases[] = {
      {{"--stdin", "--body", "x"}, std::string("ignored"), "--body and --stdin are mutually exclusive"},
      {{"--stdin"}, std::string(""), "message body is empty; use --body or --stdin"},
      {{}, std::nullopt, "message body is empty; use --body or --stdin"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"matrix-send", "!r:hs", "--homeserver", hs.baseUrl()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // With no token available, a command that looked for the token first would report that
    // instead, so the expected message also proves the order of the checks.
    RunResult r = run(args, {}, c.stdinData);  // no token anywhere
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(lastErrLine(r), c.message);
  }
  // Checked after the loop, so it covers all the cases at once.
  EXPECT_TRUE(hs.requests().empty());
}

TEST_F(MatrixCommandTest, TokenComesFromTheSlotEntryOrFails) {
  // The command runs in a directory below the slot's, so the slot name must be found in a parent
  // of the working directory.
  std::string slotDir = tmp.path() + "/kolta-slot-4/work";
  std::filesystem::create_directories(slotDir);
  tmp.write("credentials.json", R"({"kolta-slot-4":{"matrix_token":"slot4tok"}})");
  hs.on("PUT", kSendPath, 200, R"({"event_id":"$e"})");
  // MATRIX_BOT_TOKEN is set as well, to show that the slot's entry in the credentials file goes
  // before it.
  RunResult r = run({"matrix-send", "!r:hs", "--homeserver", hs.baseUrl(), "--body", "hi"},
                    {{"MATRIX_BOT_TOKEN", "bot"}}, std::nullopt, slotDir);
  ASSERT_EQ(r.status, 0) << r.err;
  // Index 1 is the PUT; index 0 is the encryption lookup.
  EXPECT_EQ(hs.requests().at(1).header("Authorization"), "Bearer slot4tok");

  // The credentials file still holds the slot's token, but this run is given no slot directory, so
  // the entry must not be used.
  r = run({"matrix-read", "!r:hs", "--homeserver", hs.baseUrl()}, {});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(lastErrLine(r),
            "no Matrix token found; set MATRIX_TOKEN, run 'kolta matrix provision --save', or set MATRIX_BOT_TOKEN");
  // Still the two requests of the first run: a missing token stops the command before it contacts
  // the server.
  EXPECT_EQ(hs.requests().size(), 2u);
}

TEST_F(MatrixCommandTest, ServerFailuresAreReported) {
  // The bodies also check trimming, as "oops\n" is reported as "oops". The last case is valid JSON
  // whose chunk is an object where a list is needed, and it must be reported as a parsing error
  // too.
  struct Case {
    std::string command;
    int status;
    std::string body;
    std::string message;  // exact, or a prefix when it ends with "..."
  } cases[] = {
      {"matrix-send", 403, "  {\"errcode\":\"M_FORBIDDEN\"}\n",
       "Matrix returned HTTP 403: {\"errcode\":\"M_FORBIDDEN\"}"},
      {"matrix-read", 500, "oops\n", "Matrix returned HTTP 500: oops"},
      {"matrix-send", 200, "not json", "parsing response: ..."},
      {"matrix-read", 200, "{\"chunk\":{}}", "parsing response: ..."},
  };
  for (const Case& c : cases) {
    FakeServer server;
    server.on("*", ".*", c.status, c.body);
    // The encryption lookup gets its own answer so that the matrix-send cases are about the
    // failure of the send itself.
    server.on("GET", ".*/state/m.room.encryption/", 404, R"({"errcode":"M_NOT_FOUND"})");
    std::vector<std::string> args = {c.command, "!r:hs", "--homeserver", server.baseUrl()};
    if (c.command == "matrix-send") args.insert(args.end(), {"--body", "x"});
    RunResult r = run(args);
    EXPECT_EQ(r.status, 1);
    std::string msg = lastErrLine(r);
    // "parsing response: ..." is cut to "parsing response: " and compared as a prefix, since what
    // follows is the detail of the parse failure.
    if (c.message.size() > 3 && c.message.substr(c.message.size() - 3) == "...") {
      EXPECT_THAT(msg, StartsWith(c.message.substr(0, c.message.size() - 3))) << c.command;
    } else {
      EXPECT_EQ(msg, c.message) << c.command;
    }
  }
}

TEST_F(MatrixCommandTest, ReadPrintsMessagesOldestFirst) {
  // Listed newest first, as a server answers when reading backwards, so the command has to reverse
  // them. Of the six events four are printed: the membership change and the message whose content
  // is a string are skipped, a missing body prints as empty text, and an encrypted event gets a
  // placeholder.
  Json chunk = Json::array({
      {{"type", "m.room.message"},
       {"sender", "@c:hs"},
       {"origin_server_ts", 1700000300000},
       {"content", {{"msgtype", "m.notice"}, {"body", "two\nlines"}}}},
      {{"type", "m.room.member"},
       {"sender", "@x:hs"},
       {"origin_server_ts", 1700000250000},
       {"content", {{"membership", "join"}}}},
      {{"type", "m.room.message"}, {"sender", "@d:hs"}, {"origin_server_ts", 1700000240000}, {"content", "broken"}},
      {{"type", "m.room.encrypted"},
       {"sender", "@e:hs"},
       {"origin_server_ts", 1700000230000},
       {"content", {{"algorithm", "m.megolm.v1.aes-sha2"}, {"ciphertext", "AwgA"}}}},
      {{"type", "m.room.message"},
       {"sender", "@b:hs"},
       {"origin_server_ts", 1700000200000},
       {"content", {{"msgtype", "m.text"}}}},
      {{"type", "m.room.message"},
       {"sender", "@a:hs"},
       {"origin_server_ts", 1700000000000},
       {"content", {{"msgtype", "m.text"}, {"body", "first"}}}},
  });
  hs.on("GET", "/_matrix/client/v3/rooms/%21room:hs/messages", 200, Json{{"chunk", chunk}, {"end", "t9"}}.dump());
  RunResult r = run({"matrix-read", "!room:hs", "--homeserver", hs.baseUrl() + "/"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The stamps are in milliseconds: 1700000000000 is 22:13:20 UTC, and the next message, 200 s
  // later, is at 22:16:40. The second line of a message with a line break gets no prefix.
  EXPECT_EQ(r.out,
            "[22:13:20] @a:hs: first\n"
            "[22:16:40] @b:hs: \n"
            "[22:17:10] @e:hs: [encrypted message]\n"
            "[22:18:20] @c:hs: two\nlines\n");
  auto reqs = hs.requests();
  // The answer carries an "end" token for a further page, but the command must not follow it.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].query, "dir=b&limit=50");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer mtok");
  EXPECT_FALSE(reqs[0].hasHeader("Content-Type"));

  // The time zone is the local one.
  r = run({"matrix-read", "!room:hs", "--homeserver", hs.baseUrl(), "--limit", "7"},
          {{"MATRIX_TOKEN", "mtok"}, {"TZ", "XST-5:30"}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(hs.requests().back().query, "dir=b&limit=7");
  // POSIX zone strings count westward, so XST-5:30 is five and a half hours ahead of UTC: 22:13:20
  // becomes 03:43:20 on the next day.
  EXPECT_THAT(r.out, StartsWith("[03:43:20] @a:hs: first\n"));
}

TEST_F(MatrixCommandTest, ReadRefusesALimitBelowOne) {
  for (const char* limit : {"0", "-3"}) {
    RunResult r = run({"matrix-read", "!room:hs", "--homeserver", hs.baseUrl(), "--limit", limit});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(lastErrLine(r), "--limit must be 1 or more") << limit;
  }
  // Both limits must be refused before anything is sent to the server.
  EXPECT_TRUE(hs.requests().empty());
}

// A listener stopped while messages are said (by SIGTERM, then by SIGKILL) writes each of them
// once after it starts again: it resumes from the position it saved beside its log.
TEST(MatrixListenerRestart, MessagesSaidWhileTheListenerIsDownAreWrittenOnceAfterItStarts) {
  MatrixHomeserver server("hs");
  server.addUser("@slot1:hs", "stok");
  std::string room = server.createRoom("@boss:hs");
  // The slot's user has to be in the room to see what is said there; the messages come from
  // another user.
  server.join(room, "@slot1:hs");
  FakeServer relay;
  // The relay accepts whatever it is asked with an empty 200, so it plays no part in the outcome.
  relay.on("*", ".*", 200, "");
  TempDir tmp;
  tmp.write("credentials.json", R"({"kolta-slot-1":{"matrix_token":"stok","matrix_mxid":"@slot1:hs"}})", 0600);
  const std::string log = tmp.file("wakeup.log");
  RunOptions o;
  o.args = listenerArgs(relay.baseUrl(), freePort(), log);
  o.env = {{"KOLTA_DEFAULT_MATRIX_HOMESERVER", server.baseUrl()},
           {"KOLTA_CREDENTIALS_PATH", tmp.file("credentials.json")}};
  // Counts log entries for one message. The closing quote is part of the key, so a body that
  // merely begins with the same text is not counted.
  auto written = [&](const std::string& body) {
    std::string text = readFile(log);
    const std::string key = "\"comment\":\"" + body + "\"";
    size_t n = 0;
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) ++n;
    return n;
  };
  auto savedPosition = [&] {
    // Parsing with exceptions off turns an empty or half-written file into a discarded value,
    // which is reported as no position instead of ending the test.
    Json doc = Json::parse(readFile(log + ".matrix"), nullptr, false);
    return doc.is_object() ? doc.value("next_batch", "") : "";
  };
  // Waits for about 15 s at most, in steps of 10 ms. done is called once more at the end, so it
  // must be harmless to repeat.
  auto poll = [](auto done) {
    for (int i = 0; i < 1500 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
  };
  std::vector<std::string> said;
  // SIGTERM lets the listener finish in order, whereas SIGKILL leaves it no chance to save
  // anything, so the position must already be on disk. The signal number in each body keeps the
  // two rounds' messages distinct.
  for (int sig : {SIGTERM, SIGKILL}) {
    KoltaProcess p(o);
    ASSERT_TRUE(p.waitForErr("entering loop\n", 15000)) << p.err();
    // Read before the message is said: read later, it could already be the new position, and the
    // wait for a change below would time out.
    const std::string before = savedPosition();
    const std::string body = "while up " + std::to_string(sig);
    server.say(room, "@boss:hs", body);
    said.push_back(body);
    ASSERT_TRUE(poll([&] { return written(body) == 1; })) << p.err();
    // Killed only once the position after the message is saved: a kill before that would
    // write it again, for the listener's memory of delivery ids to drop.
    ASSERT_TRUE(poll([&] { return savedPosition() != before; }));
    p.signal(sig);
    // The process must be gone before the next messages are said, and before the next listener
    // starts with the same port and log.
    ASSERT_TRUE(p.wait(15000).has_value());
    // What is said here after the first round is picked up by the second round's listener, and
    // after the second round by the one started below the loop.
    for (int i = 1; i <= 3; ++i) {
      said.push_back("while down " + std::to_string(sig) + "." + std::to_string(i));
      server.say(room, "@boss:hs", said.back());
    }
  }
  KoltaProcess p(o);
  // This line proves that the position left behind by the killed listener was read back, and that
  // the listener did not start afresh.
  ASSERT_TRUE(p.waitForErr("matrix sync: resuming from the saved position (1 rooms watched)\n", 15000)) << p.err();
  // The newest message is waited for, then the listener is stopped so that the log no longer
  // changes while it is counted.
  EXPECT_TRUE(poll([&] { return written(said.back()) == 1; })) << readFile(log);
  p.signal(SIGTERM);
  p.wait(15000);
  // Eight messages in all, two said while a listener was up and six while it was down. A count of
  // 0 would be a loss and 2 a repeat.
  for (const std::string& body : said) EXPECT_EQ(written(body), 1u) << body;
  struct stat st {};
  ASSERT_EQ(::stat((log + ".matrix").c_str(), &st), 0);
  // The mask keeps the permission bits alone, dropping the file type: the position file must be
  // readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace kolta::testing
