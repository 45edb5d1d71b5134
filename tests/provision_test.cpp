// forgejo provision, forgejo mirror-repo, matrix provision and keycloak add-user through the
// built binary, against a stand-in Forgejo over HTTPS and a stand-in kubectl on PATH that
// plays mas-cli and the Keycloak pod.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "support/fake_server.h"
#include "support/kolta_runner.h"

namespace kt = kolta::testing;
using Json = nlohmann::json;

namespace {

// The size test has to come first: with a suffix longer than s the unsigned subtraction would wrap
// round and compare would throw std::out_of_range.
bool endsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// main prints a failure's message alone as the last thing on standard error.
void expectFailure(const kt::RunResult& r, const std::string& message) {
  // Both checks are EXPECT, so a wrong exit status still lets the text check run and print
  // standard error. The leading "\n" in the next check means the message must start a line of its
  // own, with some output before it.
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(endsWith(r.err, "\n" + message + "\n")) << "stderr:\n" << r.err;
}

// Collects six bits per character and emits a byte whenever eight are ready. Decoding stops at the
// first character outside the alphabet, which covers "=" padding.
std::string base64Decode(const std::string& in) {
  static const std::string kChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // bits is the number of collected bits minus eight, so a byte is ready once it reaches zero. For
  // "YTpi": Y (24) gives -2, T (19) gives 4 and 1555 >> 4 is 97, "a"; p and i then give ":" and
  // "b".
  int val = 0, bits = -8;
  for (char c : in) {
    size_t p = kChars.find(c);
    if (p == std::string::npos) break;
    val = (val << 6) + static_cast<int>(p);
    bits += 6;
    if (bits >= 0) {
      out.push_back(static_cast<char>((val >> bits) & 0xFF));
      bits -= 8;
    }
  }
  return out;
}

std::vector<std::string> splitNul(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '\0') {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// Gives the permission bits alone, without file type or setuid and sticky bits, so the result
// compares directly with a literal such as 0600. A path that can't be examined gives -1, which
// equals no mode.
int fileMode(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return -1;
  return st.st_mode & 0777;
}

// --- a stand-in Forgejo with accounts, passwords and tokens ---

class FakeForgejo {
 public:
  // Registers the default answers; a test may register its own for the same paths afterwards and
  // relies on the later one being used. Handlers that touch the accounts take mu first, since
  // several runs can be calling at once.
  FakeForgejo() {
    // Forgejo matches user names without regard to case: in the look-up and in the create.
    server.on("GET", "/api/v1/users/([^/]+)", [this](const kt::RecordedRequest& r) {
      // The path arrives still percent-encoded, and the name is whatever follows the fixed prefix.
      std::string name = r.path.substr(std::string("/api/v1/users/").size());
      std::lock_guard<std::mutex> lock(mu);
      auto login = find(name);
      if (!login) return reply(404, "{\"message\":\"user does not exist\"}");
      // The reply carries the stored spelling, not the requested one: asking for claude-op-2 when
      // Claude-Op-2 exists returns Claude-Op-2.
      return reply(200, Json{{"id", 1}, {"login", *login}}.dump());
    });
    server.on("POST", "/api/v1/admin/users", [this](const kt::RecordedRequest& r) {
      auto body = Json::parse(r.body);
      std::lock_guard<std::mutex> lock(mu);
      std::string name = body["username"];
      if (find(name) || refuseCreate) return reply(422, "{\"message\":\"user already exists\"}\n");
      // The name is kept as sent, and that spelling becomes the key for passwords; later requests
      // reach it through find.
      users.insert(name);
      passwords[name] = body["password"];
      allPasswords.push_back(body["password"]);
      return reply(201, Json{{"login", name}}.dump());
    });
    server.on("PATCH", "/api/v1/admin/users/([^/]+)", [this](const kt::RecordedRequest& r) {
      std::string name = r.path.substr(std::string("/api/v1/admin/users/").size());
      auto body = Json::parse(r.body);
      std::lock_guard<std::mutex> lock(mu);
      auto login = find(name);
      if (!login) return reply(404, "{}");
      // Stored under the login that find returned, not the name in the path. The token handler
      // reads the same key, so a reset sent with other capitals still takes effect.
      passwords[*login] = body["password"];
      allPasswords.push_back(body["password"]);
      return reply(200, "{}");
    });
    server.on("POST", "/api/v1/users/([^/]+)/tokens", [this](const kt::RecordedRequest& r) {
      std::smatch m;
      std::regex_match(r.path, m, std::regex("/api/v1/users/([^/]+)/tokens"));
      std::string name = m[1];
      std::string auth = r.header("Authorization");
      // Drops the scheme word and decodes the rest into "name:password". Without a space find
      // gives npos, and npos + 1 wraps to 0, so the whole header is decoded and then fails the
      // comparison below.
      std::string creds = base64Decode(auth.substr(auth.find(' ') + 1));
      std::lock_guard<std::mutex> lock(mu);
      auto login = find(name);
      // The user name must match the path exactly, and the password must be the one last set. A
      // run that finds an existing account therefore has to reset its password before it can mint
      // a token.
      if (!login || creds != name + ":" + passwords[*login]) return reply(401, "{\"message\":\"bad credentials\"}");
      // One counter serves all accounts, so the number shows the order of minting and the tail
      // shows the account: the first token for claude-op-1 is tok1xclaude-op-1.
      std::string token = "tok" + std::to_string(++tokenCount) + "x" + name;
      return reply(201, Json{{"id", tokenCount}, {"name", "n"}, {"sha1", token}}.dump());
    });
    // A fixed answer that touches no account state, so it needs no lock. The ".+" also matches
    // slashes, and grants are checked through the recorded requests instead.
    server.on("PUT", "/api/v1/repos/.+/collaborators/.+", 204, "");
  }

  // The account's login as stored, found without regard to case. Under mu.
  std::optional<std::string> find(const std::string& name) const {
    // A linear scan, because the set is ordered by exact bytes and a plain look-up would miss a
    // name that differs in case. It must not lock mu itself: callers already hold it and
    // std::mutex can't be locked twice by one thread.
    for (const auto& u : users) {
      if (kolta::equalsIgnoreCase(u, name)) return u;
    }
    return std::nullopt;
  }

  // Static, so that handlers registered by single tests can build replies without a FakeForgejo
  // object.
  static kt::FakeResponse reply(int status, std::string body) {
    kt::FakeResponse r;
    r.status = status;
    r.body = std::move(body);
    return r;
  }

  kt::FakeServer server{true};
  std::mutex mu;
  // Logins in the spelling they were created or seeded with. Tests fill this directly before a run
  // to stand for accounts that already exist.
  std::set<std::string> users;
  // Keyed by the stored login. An account seeded without a password gets an empty one when first
  // looked up here.
  std::map<std::string, std::string> passwords;
  // Passwords from creates and resets in order of arrival, including those since replaced, so a
  // test can check them for reuse and for leaks.
  std::vector<std::string> allPasswords;
  int tokenCount = 0;
  bool refuseCreate = false;
};

// GoogleTest builds a new fixture object for each test, so accounts, recorded requests and the
// home directory start empty every time.
class ForgejoProvision : public ::testing::Test {
 protected:
  // Runs the built binary with the server address and mail domain filled in and the test's own
  // flags after them. HOME is set last, so it wins over a value in env, and the default
  // credentials file lands in the temporary directory.
  kt::RunResult provision(std::vector<std::string> extra, std::map<std::string, std::string> env = {}) {
    kt::RunOptions o;
    o.args = {"forgejo", "provision", "--host", forgejo.server.hostPort(), "--email-domain", "bots.test"};
    o.args.insert(o.args.end(), extra.begin(), extra.end());
    o.env = std::move(env);
    o.env["HOME"] = home.path();
    return kt::runKolta(o);
  }
  std::string credentialsFile() const { return home.file(".config/kolta/credentials.json"); }

  FakeForgejo forgejo;
  kt::TempDir home;
};

// The slot name decides the account: with operator op, kolta-slot-1 keeps only its number and
// becomes claude-op-1, while any other name, such as lab, is used whole and gives claude-op-lab.
TEST_F(ForgejoProvision, CreatesAccountsMintsTokensGrantsAndSaves) {
  auto r = provision({"--admin-token", "admintok", "--operator", "op", "--slot", "kolta-slot-1", "--slot", "lab",
                      "--repo", "own/proj/sub", "--repo", "acme/tools", "--save", "--format", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto out = nlohmann::ordered_json::parse(r.out);  // keeps the written key order
  // ASSERT rather than EXPECT, because the lines below index into the array.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].dump(),
            R"({"Slot":"kolta-slot-1","Username":"claude-op-1","Token":"tok1xclaude-op-1","Created":true})");
  EXPECT_EQ(out[1]["Username"], "claude-op-lab");
  EXPECT_EQ(out[1]["Token"], "tok2xclaude-op-lab");

  // One account after another: look-up, create, reset password, token, grants.
  std::vector<std::string> seen;
  for (const auto& q : forgejo.server.requests()) seen.push_back(q.method + " " + q.path);
  std::vector<std::string> want;
  // The expected list is built in slot order, so comparing whole vectors also rules out extra
  // requests and interleaved accounts. In own/proj/sub the first part is the owner; the rest is
  // one repository name, so its slash travels as %2F.
  for (std::string u : {"claude-op-1", "claude-op-lab"}) {
    want.insert(want.end(),
                {"GET /api/v1/users/" + u, "POST /api/v1/admin/users", "PATCH /api/v1/admin/users/" + u,
                 "POST /api/v1/users/" + u + "/tokens", "PUT /api/v1/repos/own/proj%2Fsub/collaborators/" + u,
                 "PUT /api/v1/repos/acme/tools/collaborators/" + u});
  }
  EXPECT_EQ(seen, want);
  auto create = forgejo.server.requestsTo("POST", "/api/v1/admin/users").at(0);
  EXPECT_EQ(Json::parse(create.body)["email"], "claude-op-1@bots.test");
  EXPECT_EQ(create.header("Authorization"), "token admintok");

  // Passwords: fresh and distinct for the create and for the reset, never shown or stored.
  ASSERT_EQ(forgejo.allPasswords.size(), 4u);
  // Two accounts with one create and one reset each make four passwords. A set drops repeats, so a
  // size of four means that all of them differ.
  EXPECT_EQ(std::set<std::string>(forgejo.allPasswords.begin(), forgejo.allPasswords.end()).size(), 4u);
  std::string saved = kt::readFile(credentialsFile());
  for (const auto& p : forgejo.allPasswords) {
    EXPECT_TRUE(std::regex_match(p, std::regex("[A-Za-z0-9]{32}"))) << p;
    EXPECT_EQ(r.out.find(p), std::string::npos);
    EXPECT_EQ(r.err.find(p), std::string::npos);
    EXPECT_EQ(saved.find(p), std::string::npos);
  }

  EXPECT_EQ(Json::parse(saved), Json::parse(R"({
    "kolta-slot-1": {"forgejo_token": "tok1xclaude-op-1", "forgejo_username": "claude-op-1"},
    "lab": {"forgejo_token": "tok2xclaude-op-lab", "forgejo_username": "claude-op-lab"}})"));
  // Neither the file nor its directory existed before the run, so these are the modes kolta gives
  // when it creates them.
  EXPECT_EQ(fileMode(credentialsFile()), 0600);
  EXPECT_EQ(fileMode(home.file(".config/kolta")), 0700);
}

TEST_F(ForgejoProvision, RerunKeepsAccountsAndAddsTokens) {
  // claude-op-10 begins with the wanted name, so a look-up that matched on a prefix could pick the
  // wrong account.
  forgejo.users = {"claude-op-1", "claude-op-10"};
  forgejo.passwords["claude-op-1"] = "old";
  // "yaml" is neither json nor shell, and the expected output is the plain table. No --admin-token
  // is given either, so the token has to come from FORGEJO_TOKEN.
  auto r = provision({"--operator", "op", "--slot", "kolta-slot-1", "--format", "yaml"}, {{"FORGEJO_TOKEN", "envtok"}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "SLOT                 USERNAME                       CREATED  TOKEN\n" + std::string(90, '-') +
                       "\n"
                       "kolta-slot-1         claude-op-1                    no       tok1xclaude-op-1\n");
  EXPECT_TRUE(forgejo.server.requestsTo("POST", "/api/v1/admin/users").empty());
  // The create was skipped, yet the old password is gone: a rerun resets it in order to mint the
  // new token.
  EXPECT_NE(forgejo.passwords["claude-op-1"], "old");
  EXPECT_EQ(forgejo.server.requests().at(0).header("Authorization"), "token envtok");
  EXPECT_EQ(kt::readFile(credentialsFile()), "");  // no --save, nothing written
}

// Forgejo's admin user list takes no search: with more users than one page holds, an account
// past the first page is found all the same, by its name.
TEST_F(ForgejoProvision, FindsAnAccountAmongManyAndOneThatDiffersInCase) {
  // The names run from a-user-100 to a-user-159 and sort before the claude accounts, which pushes
  // those to the end of the list.
  for (int i = 0; i < 60; i++) forgejo.users.insert("a-user-" + std::to_string(100 + i));
  forgejo.users.insert("claude-op-1");
  forgejo.users.insert("Claude-Op-2");
  auto r = provision({"--admin-token", "t", "--operator", "op", "--slot", "kolta-slot-1", "--slot", "kolta-slot-2",
                      "--format", "shell"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(forgejo.server.requestsTo("POST", "/api/v1/admin/users").empty());
  // The look-up uses the name worked out from the slot, in lower case, although the account is
  // stored as Claude-Op-2. That no create was sent shows the match was accepted.
  EXPECT_EQ(forgejo.server.requestsTo("GET", "/api/v1/users/claude-op-2").size(), 1u);
  EXPECT_EQ(forgejo.server.requestsTo("POST", "/api/v1/users/claude-op-1/tokens").size(), 1u);
}

TEST_F(ForgejoProvision, AFailedLookUpEndsTheRun) {
  // This pattern overlaps the constructor's look-up handler and, being registered later, takes its
  // place.
  forgejo.server.on("GET", "/api/v1/users/.+", 500, "{\"message\":\"database is locked\"}");
  auto r = provision({"--admin-token", "t", "--operator", "op", "--slot", "kolta-slot-1"});
  expectFailure(r, "checking user \"claude-op-1\": GET users/claude-op-1 returned HTTP 500");
  // Only a 404 may count as "no such user". After a 500 the run must stop at that one request
  // instead of going on to create the account.
  EXPECT_EQ(forgejo.server.requests().size(), 1u);
}

// Without an operator the account is named after the whole slot with "-bot" added. The shell
// format prints a flag that can be pasted into another command, with no header.
TEST_F(ForgejoProvision, ShellFormatWithoutOperator) {
  auto r = provision({"--admin-token", "t", "--slot", "kolta-slot-3", "--format", "shell"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "--slot-token kolta-slot-3=tok1xkolta-slot-3-bot\n");
}

TEST_F(ForgejoProvision, RefusalsBeforeAnyRequest) {
  // Each case must fail on its arguments or environment alone. The third puts a valid --repo
  // before the bad one, so all of them have to be checked before work starts; the fourth has a
  // slash but is refused for its "..".
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string message;
  } cases[] = {
      {{"--admin-token", "t"}, {}, "at least one --slot is required"},
      {{"--slot", "s"},
       {},
       "no Forgejo token: no token found; set FORGEJO_TOKEN or configure tea (set --admin-token or FORGEJO_TOKEN, or "
       "configure tea)"},
      {{"--admin-token", "t", "--slot", "s", "--repo", "own/ok", "--repo", "proj"},
       {},
       "--repo \"proj\" must be in owner/repo format"},
      {{"--slot", "s", "--repo", "own/.."}, {{"FORGEJO_TOKEN", "t"}}, "--repo \"own/..\" must be in owner/repo format"},
  };
  for (const auto& c : cases) {
    expectFailure(provision(c.args, c.env), c.message);
    // The server's record adds up over the cases, so a request sent by an earlier case would show
    // here too.
    EXPECT_TRUE(forgejo.server.requests().empty());
  }
}

TEST_F(ForgejoProvision, FirstFailureEndsTheRunAndKeepsWhatWasDone) {
  // Replaces the default create so that only the second account fails. The spaces and newline
  // around "disk full" check that the body is trimmed before it goes into the message.
  forgejo.server.on("POST", "/api/v1/admin/users", [this](const kt::RecordedRequest& r) {
    auto body = Json::parse(r.body);
    if (body["username"] == "claude-op-2") return FakeForgejo::reply(500, "  disk full\n");
    std::lock_guard<std::mutex> lock(forgejo.mu);
    // The reset that follows looks the account up in users, so without this insert the first slot
    // would fail with a 404 too. No password is stored here because the reset sets one.
    forgejo.users.insert(body["username"]);
    return FakeForgejo::reply(201, "{}");
  });
  auto r = provision({"--admin-token", "t", "--operator", "op", "--slot", "kolta-slot-1", "--slot", "kolta-slot-2",
                      "--slot", "kolta-slot-3", "--save"});
  expectFailure(r, "creating user \"claude-op-2\": create user \"claude-op-2\": HTTP 500: disk full");
  // Results are printed only when the whole run succeeds, so the saved file is the only place that
  // holds the first slot's token.
  EXPECT_EQ(r.out, "");
  Json saved = Json::parse(kt::readFile(credentialsFile()));
  // Slot 1 was saved before slot 2 failed, which means that saving happens per slot and not once
  // at the end.
  EXPECT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved["kolta-slot-1"]["forgejo_username"], "claude-op-1");
  for (const auto& q : forgejo.server.requests()) EXPECT_EQ(q.path.find("claude-op-3"), std::string::npos);
}

TEST_F(ForgejoProvision, RefusedTokenAndTransportFailureAreWrapped) {
  forgejo.server.on("POST", "/api/v1/users/.+/tokens", 400,
                    "{\"message\":\"access token name has been used already\"}");
  expectFailure(provision({"--admin-token", "t", "--slot", "s"}),
                "generating token for \"s-bot\": generate token for \"s-bot\": HTTP 400: "
                "{\"message\":\"access token name has been used already\"}");

  // A port on which no server was started, so the connection itself fails. The options are built
  // by hand because provision always points at the fixture's server.
  int port = kt::freePort();
  kt::RunOptions o;
  o.args = {"forgejo",       "provision",    "--host", "127.0.0.1:" + std::to_string(port),
            "--admin-token", "secret-admin", "--slot", "s"};
  auto r = kt::runKolta(o);
  EXPECT_EQ(r.status, 1);
  // Only the start of the message is fixed; what follows is the transport's own error text, which
  // can differ between systems.
  std::string prefix =
      "checking user \"s-bot\": GET https://127.0.0.1:" + std::to_string(port) + "/api/v1/users/s-bot: ";
  EXPECT_NE(r.err.find("\n" + prefix), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("secret-admin"), std::string::npos);
}

TEST_F(ForgejoProvision, UnreadableCredentialsFileIsAWarning) {
  kt::TempDir dir;
  // KOLTA_CREDENTIALS_PATH takes the place of the file under HOME. An empty file is not treated
  // like a missing one: it fails to parse and the save is given up.
  std::string path = dir.write("creds.json", "");  // zero bytes: not JSON
  auto r = provision({"--admin-token", "t", "--slot", "kolta-slot-1", "--save", "--format", "shell"},
                     {{"KOLTA_CREDENTIALS_PATH", path}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "--slot-token kolta-slot-1=tok1xkolta-slot-1-bot\n");
  // rfind with position 0 looks only at the start of the string, so this is a "starts with" test.
  // The parser's own wording after the path is left open.
  EXPECT_EQ(r.err.rfind("warning: could not save credentials for kolta-slot-1: parsing " + path + ": ", 0), 0u)
      << r.err;
  // The file must stay as it was: a failed parse must not lead to it being overwritten with just
  // the new entry.
  EXPECT_EQ(kt::readFile(path), "");
}

// Six separate processes read, change and rewrite one credentials file in the shared home. If two
// could overlap between reading and writing, the later one would drop the other's entry.
TEST_F(ForgejoProvision, ConcurrentSavesKeepEveryEntry) {
  kt::readFile(kt::testCaFile());  // made once, before the threads
  std::vector<std::thread> threads;
  std::vector<kt::RunResult> results(6);
  for (int i = 0; i < 6; i++) {
    // i is captured by value because the loop goes on changing it. results already has its six
    // elements, and each thread writes only its own, so no lock is needed.
    threads.emplace_back([this, i, &results] {
      results[i] = provision(
          {"--admin-token", "t", "--operator", "op", "--slot", "kolta-slot-" + std::to_string(i + 1), "--save"});
    });
  }
  // All threads are joined before the first ASSERT. An early return with a joinable thread left
  // would end the whole test program through std::terminate.
  for (auto& t : threads) t.join();
  for (const auto& r : results) ASSERT_EQ(r.status, 0) << r.err;
  Json saved = Json::parse(kt::readFile(credentialsFile()));
  ASSERT_EQ(saved.size(), 6u) << saved.dump();
  for (int i = 1; i <= 6; i++) {
    const Json& e = saved["kolta-slot-" + std::to_string(i)];
    EXPECT_EQ(e["forgejo_username"], "claude-op-" + std::to_string(i));
    // The token's number depends on which process reached the server first, so only the part that
    // names the account is compared.
    EXPECT_TRUE(endsWith(e["forgejo_token"].get<std::string>(), "xclaude-op-" + std::to_string(i)));
  }
}

// --- forgejo mirror-repo ---

class MirrorRepo : public ::testing::Test {
 protected:
  // The default environment carries a token; a test passes {} to run without one.
  // KOLTA_DEFAULT_REPO is always set, and its owner part, acme, appears in the printed hint.
  kt::RunResult mirror(std::vector<std::string> extra,
                       std::map<std::string, std::string> env = {{"FORGEJO_TOKEN", "tok"}}) {
    kt::RunOptions o;
    o.args = {"forgejo", "mirror-repo", "--host", server.hostPort()};
    o.args.insert(o.args.end(), extra.begin(), extra.end());
    o.env = std::move(env);
    o.env["KOLTA_DEFAULT_REPO"] = "acme/tools";
    return kt::runKolta(o);
  }
  kt::FakeServer server{true};
};

TEST_F(MirrorRepo, MirrorsAndPrintsTheSourcebotHint) {
  server.on("POST", "/api/v1/repos/migrate", 201,
            R"({"full_name":"mirrors/project","html_url":"https://f/mirrors/project"})");
  auto r = mirror({"https://gitlab.com/group/project.git", "--owner", "mirrors"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The hint joins the default repository's owner with the mirror's name, not the --owner value:
  // acme/project, although the mirror itself lives under mirrors.
  EXPECT_EQ(r.out, "Mirrored: https://f/mirrors/project\nAdd to sourcebot configmap: \"acme/project\"\n");
  auto q = server.requestsTo("POST", "/api/v1/repos/migrate").at(0);
  // Compared as text, not as parsed JSON, so key order and spacing are checked along with the
  // defaults: the name project taken from the URL without .git, and the 8h0m0s interval.
  EXPECT_EQ(q.body, R"({"clone_addr":"https://gitlab.com/group/project.git","repo_name":"project",)"
                    R"("repo_owner":"mirrors","mirror":true,"mirror_interval":"8h0m0s","private":false})");
  EXPECT_EQ(q.header("Authorization"), "token tok");
  EXPECT_EQ(q.header("Accept"), "application/json");
}

TEST_F(MirrorRepo, FlagsAreSentUnchanged) {
  server.on("POST", "/api/v1/repos/migrate", 201, R"({"html_url":"u"})");
  auto r = mirror({"https://h/x/Thing.GIT", "--owner", "m", "--name", "n\"q", "--private", "--mirror-interval", "1h"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The quote in the name is escaped in the hint, which is printed as a quoted string. The clone
  // address keeps its upper-case .GIT, since only a name taken from the URL would be shortened.
  EXPECT_EQ(r.out, "Mirrored: u\nAdd to sourcebot configmap: \"acme/n\\\"q\"\n");
  EXPECT_EQ(Json::parse(server.requests().at(0).body),
            Json::parse(R"({"clone_addr":"https://h/x/Thing.GIT","repo_name":"n\"q","repo_owner":"m","mirror":true,
                            "mirror_interval":"1h","private":true})"));
}

TEST_F(MirrorRepo, Failures) {
  server.on("POST", "/api/v1/repos/migrate", 409,
            "{\"message\":\"The repository with the same name already exists.\"}");
  expectFailure(mirror({"https://h/o/p", "--owner", "m"}), "repository already exists on Forgejo");
  // Registering the same path again replaces the 409 above. That status has a fixed message of its
  // own, while others are reported with the status and the trimmed body.
  server.on("POST", "/api/v1/repos/migrate", 422, "{\"message\":\"invalid mirror interval\"}\n");
  expectFailure(mirror({"https://h/o/p/", "--owner", "m", "--mirror-interval", "soon"}),
                "Forgejo returned HTTP 422: {\"message\":\"invalid mirror interval\"}");
  EXPECT_EQ(Json::parse(server.requests().back().body)["repo_name"], "");  // inferred from a trailing "/"
  // Remembers the count so far; the two refusals below must not add to it.
  size_t sent = server.requests().size();

  // The token is resolved before --owner is checked.
  expectFailure(mirror({"https://h/o/p"}, {}), "no token found; set FORGEJO_TOKEN or configure tea");
  expectFailure(mirror({"https://h/o/p"}), "--owner is required");
  EXPECT_EQ(server.requests().size(), sent);
}

// --- matrix provision through a stand-in kubectl playing mas-cli ---

const char kFakeMasKubectl[] = R"SH(#!/bin/bash
# kubectl stand-in: records each call, then plays mas-cli in the MAS deployment.
state="$FAKE_STATE"
n=$(( $(cat "$state/count" 2>/dev/null || echo 0) + 1 )); echo "$n" > "$state/count"
printf '%s\0' "$@" > "$state/call-$n"
if [ "$1" != exec ] || [ "$2" != -n ] || [ "$4" != deployment/matrix-matrix-authentication-service ] ||
   [ "$5" != -- ] || [ "$6" != mas-cli ] || [ "$7" != manage ]; then
  echo "unexpected kubectl call: $*" >&2; exit 99
fi
user="${@: -1}"
case "$8" in
  register-user)
    if [ -n "$FAKE_REGISTER_FAIL" ]; then echo "  $FAKE_REGISTER_FAIL  "; exit 3; fi
    if grep -qxF -- "$user" "$state/users" 2>/dev/null; then
      echo "INFO loading config"; echo "Error: User already exists" >&2; exit 1
    fi
    echo "$user" >> "$state/users"; echo "User $user registered"; exit 0 ;;
  issue-compatibility-token)
    if [ -n "$FAKE_NO_TOKEN" ]; then echo "  issued nothing useful  "; exit 0; fi
    echo "INFO issuing" >&2
    echo "Compatibility token issued: mct_T${n}abc for $user (not mct_second)"; exit 0 ;;
esac
exit 98
)SH";

class MatrixProvision : public ::testing::Test {
 protected:
  void SetUp() override { bin.write("kubectl", kFakeMasKubectl, 0755); }
  kt::RunResult provision(std::vector<std::string> extra, std::map<std::string, std::string> env = {}) {
    kt::RunOptions o;
    o.args = {"matrix", "provision"};
    o.args.insert(o.args.end(), extra.begin(), extra.end());
    o.env = std::move(env);
    o.env["FAKE_STATE"] = state.path();
    o.env["HOME"] = home.path();
    if (o.env.count("PATH") == 0) o.env["PATH"] = bin.path() + ":" + std::getenv("PATH");
    return kt::runKolta(o);
  }
  // Calls are numbered from 1. The list holds kubectl's arguments without the program name, so
  // index 0 is "exec" and index 2 the namespace.
  std::vector<std::string> call(int n) const { return splitNul(kt::readFile(state.file("call-" + std::to_string(n)))); }
  std::string credentialsFile() const { return home.file(".config/kolta/credentials.json"); }

  kt::TempDir bin, state, home;
};

TEST_F(MatrixProvision, SlotsAndDispatcherAreRegisteredIssuedAndSaved) {
  // Seeded with an entry for one of the slots and with mode 0640, to show that saving adds the
  // Matrix fields beside the Forgejo ones and keeps the file's mode.
  home.write(".config/kolta/credentials.json",
             R"({"kolta-slot-2": {"forgejo_token": "ft", "forgejo_username": "claude-op-2"}})", 0640);
  auto r = provision({"--operator", "op", "--slot", "kolta-slot-2", "--slot", "lab", "--dispatcher", "--save",
                      "--homeserver", "https://chat.test", "--namespace", "mx", "--format", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Json::parse(r.out), Json::parse(R"([
    {"slot": "kolta-slot-2", "username": "claude-op-2", "mxid": "@claude-op-2:chat.test", "token": "mct_T2abc", "created": true},
    {"slot": "lab", "username": "claude-op-lab", "mxid": "@claude-op-lab:chat.test", "token": "mct_T4abc", "created": true},
    {"slot": "kolta-dispatcher", "username": "claude-op-dispatcher", "mxid": "@claude-op-dispatcher:chat.test",
     "token": "mct_T6abc", "created": true}])"));
  EXPECT_NE(r.out.find("\"slot\": \"kolta-slot-2\",\n    \"username\""), std::string::npos);  // key order

  // The arguments that every mas-cli call shares; with adds the subcommand and its own arguments
  // to a copy.
  auto fixed = std::vector<std::string>{"exec", "-n",      "mx",    "deployment/matrix-matrix-authentication-service",
                                        "--",   "mas-cli", "manage"};
  auto with = [&fixed](std::vector<std::string> rest) {
    auto v = fixed;
    v.insert(v.end(), rest.begin(), rest.end());
    return v;
  };
  // The display name follows the slot as well: a numbered slot gives the operator in capitals and
  // the number, while another slot's name goes in brackets.
  EXPECT_EQ(call(1), with({"register-user", "--yes", "--no-admin", "--display-name", "Claude OP-2", "claude-op-2"}));
  EXPECT_EQ(call(2), with({"issue-compatibility-token", "claude-op-2"}));
  EXPECT_EQ(call(3), with({"register-user", "--yes", "--no-admin", "--display-name", "Claude (lab)", "claude-op-lab"}));
  EXPECT_EQ(call(5), with({"register-user", "--yes", "--no-admin", "--display-name", "Claude OP Dispatcher",
                           "claude-op-dispatcher"}));

  EXPECT_EQ(Json::parse(kt::readFile(credentialsFile())), Json::parse(R"({
    "kolta-slot-2": {"forgejo_token": "ft", "forgejo_username": "claude-op-2", "matrix_token": "mct_T2abc",
                     "matrix_mxid": "@claude-op-2:chat.test"},
    "lab": {"matrix_token": "mct_T4abc", "matrix_mxid": "@claude-op-lab:chat.test"},
    "kolta-dispatcher": {"matrix_token": "mct_T6abc", "matrix_mxid": "@claude-op-dispatcher:chat.test"}})"));
  EXPECT_EQ(fileMode(credentialsFile()), 0640);
}

TEST_F(MatrixProvision, ExistingUserGetsANewTokenAndTheTable) {
  // With the name already in users, register-user exits 1 and reports "User already exists". That
  // single failure is accepted: the row shows "no" and a token is still issued, by call 2.
  state.write("users", "kolta-slot-2-bot\n");
  auto r = provision({"--slot", "kolta-slot-2", "--homeserver", "http://chat.test"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "SLOT                 USERNAME             CREATED  MXID                                          TOKEN\n" +
                std::string(120, '-') +
                "\n"
                "kolta-slot-2         kolta-slot-2-bot     no       @kolta-slot-2-bot:chat.test                   "
                "mct_T2abc\n");
  // Index 11 is the --display-name value: seven shared arguments, then register-user, --yes,
  // --no-admin and the flag itself.
  EXPECT_EQ(call(1)[11], "Claude (kolta-slot-2)");
  EXPECT_EQ(kt::readFile(credentialsFile()), "");
}

TEST_F(MatrixProvision, DispatcherOnlyRowAndDefaultNamespace) {
  auto r = provision({"--operator", "op", "--dispatcher"}, {{"KOLTA_DEFAULT_MATRIX_DOMAIN", "dflt.test"}});
  ASSERT_EQ(r.status, 0) << r.err;
  // claude-op-dispatcher is exactly 20 characters and fills its column, so only the separating
  // space comes before "yes". The domain comes from the environment because no --homeserver is
  // given.
  EXPECT_NE(r.out.find("\nkolta-dispatcher     claude-op-dispatcher yes      @claude-op-dispatcher:dflt.test"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(call(1)[2], "matrix");
}

TEST_F(MatrixProvision, Failures) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string message;
  } cases[] = {
      {{}, {}, "at least one --slot or --dispatcher is required"},
      {{"--slot", "s", "--dispatcher"}, {}, "--dispatcher requires --operator"},
      {{"--operator", "op", "--slot", "kolta-slot-2"},
       {{"FAKE_REGISTER_FAIL", "database is locked"}},
       "slot kolta-slot-2: register \"claude-op-2\": register-user \"claude-op-2\": exit status 3\ndatabase is locked"},
      {{"--operator", "op", "--dispatcher"},
       {{"FAKE_NO_TOKEN", "1"}},
       "dispatcher: issue token for \"claude-op-dispatcher\": issue-compatibility-token \"claude-op-dispatcher\": "
       "no mct_ token in output:\nissued nothing useful"},
  };
  for (const auto& c : cases) expectFailure(provision(c.args, c.env), c.message);

  // A later account is not touched after a failure.
  state.write("count", "0");
  auto r = provision({"--slot", "a", "--slot", "b"}, {{"FAKE_NO_TOKEN", "1"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // Slot a registers (1) and fails to get a token (2). A call for slot b would have made this 3.
  EXPECT_EQ(kt::readFile(state.file("count")), "2\n");

  kt::TempDir emptyBin;
  // With no kubectl on PATH the program can't be started at all. The reason after the prefix comes
  // from the system, so it isn't compared.
  r = provision({"--slot", "a"}, {{"PATH", emptyBin.path()}});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("\nslot a: register \"a-bot\": register-user \"a-bot\": "), std::string::npos) << r.err;
}

// --- keycloak add-user: the generated script runs in a real bash ---

// kubectl stand-in playing the Keycloak pod: checks the call's shape, points the image's
// kcadm.sh path at a recording stand-in and runs the script as the pod's bash would.
const char kFakeKeycloakKubectl[] = R"SH(#!/bin/bash
state="$FAKE_STATE"
printf '%s\0' "$@" > "$state/kubectl-args"
if [ "$1" != -n ] || [ "$3" != exec ] || [ "$5" != -- ] || [ "$6" != bash ] || [ "$7" != -c ] || [ $# != 8 ]; then
  echo "unexpected kubectl call" >&2; exit 99
fi
script="${8//"/opt/bitnami/keycloak/bin/kcadm.sh"/"$state/kcadm.sh"}"
KEYCLOAK_ADMIN_PASSWORD='pod secret $x' exec bash -c "$script"
)SH";

// Records the arguments of each kcadm.sh call in its own numbered file. Only create prints
// anything, and FAKE_CONFLICT makes it fail as for an existing user while the login call before it
// still succeeds.
const char kRecordingKcadm[] = R"SH(#!/bin/bash
n=$(( $(cat "$FAKE_STATE/kcadm-count" 2>/dev/null || echo 0) + 1 )); echo "$n" > "$FAKE_STATE/kcadm-count"
printf '%s\0' "$@" > "$FAKE_STATE/kcadm-$n"
if [ "$1" = create ]; then
  if [ -n "$FAKE_CONFLICT" ]; then echo "Conflict: User exists with same username" >&2; exit 1; fi
  echo "Created new user with id '1234'"
fi
)SH";

class KeycloakAddUser : public ::testing::Test {
 protected:
  void SetUp() override {
    bin.write("kubectl", kFakeKeycloakKubectl, 0755);
    state.write("kcadm.sh", kRecordingKcadm, 0755);
  }
  kt::RunResult addUser(std::vector<std::string> extra, std::map<std::string, std::string> env = {}) {
    kt::RunOptions o;
    o.args = {"keycloak", "add-user"};
    o.args.insert(o.args.end(), extra.begin(), extra.end());
    o.env = std::move(env);
    o.env["FAKE_STATE"] = state.path();
    o.env["PATH"] = bin.path() + ":" + std::getenv("PATH");
    // The generated script inherits this directory, so a relative "touch" that escaped its quoting
    // would leave its file in work, where the tests look.
    o.cwd = work.path();
    return kt::runKolta(o);
  }
  // Call 1 is the login and call 2 the create.
  std::vector<std::string> kcadm(int n) const {
    return splitNul(kt::readFile(state.file("kcadm-" + std::to_string(n))));
  }
  kt::TempDir bin, state, work;
};

std::vector<std::string> loginArgs() {
  return {"config",  "credentials", "--config", "/tmp/kcadm.config", "--server",   "http://localhost:8080",
          "--realm", "master",      "--user",   "keycloak",          "--password", "pod secret $x"};
}

// The create passes the same --config file as the login, which is where the session is kept. The
// address serves as both email and username.
std::vector<std::string> createArgs(const std::string& realm, const std::string& email, const std::string& first,
                                    const std::string& last) {
  return {"create",   "users",
          "--config", "/tmp/kcadm.config",
          "-r",       realm,
          "-s",       "email=" + email,
          "-s",       "username=" + email,
          "-s",       "enabled=true",
          "-s",       "emailVerified=true",
          "-s",       "firstName=" + first,
          "-s",       "lastName=" + last};
}

TEST_F(KeycloakAddUser, DefaultsAndEmptyNames) {
  auto r = addUser({"--email", "jane@ex.org"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Created new user with id '1234'\nuser jane@ex.org created in realm kube\n");
  // The arguments are -n, namespace, exec, workload and so on, so index 1 is the default namespace
  // and index 3 the default workload.
  EXPECT_EQ(splitNul(kt::readFile(state.file("kubectl-args"))).at(1), "authentication");
  EXPECT_EQ(splitNul(kt::readFile(state.file("kubectl-args"))).at(3), "statefulset/keycloak");
  EXPECT_EQ(kcadm(1), loginArgs());
  // Names that were not given are still sent, as "firstName=" and "lastName=" with nothing after
  // the sign.
  EXPECT_EQ(kcadm(2), createArgs("kube", "jane@ex.org", "", ""));
}

TEST_F(KeycloakAddUser, HostileValuesReachKcadmAsSingleIntactArguments) {
  // Each "touch" has its own number, so a file left behind tells which value was run as shell
  // code: 1 to 3 the email, 4 the first name, 5 the last name, 6 the realm.
  const std::string email = "o'hara\"$(touch pwned1)\"`touch pwned2`;touch pwned3 x\n@ex.org";
  const std::string first = "Jo'; touch pwned4; echo '";
  const std::string last = "Mc Donald $HOME\n`id` $(touch pwned5) \\ ''";
  const std::string realm = "my realm; touch pwned6 && '$(x)'";
  auto r = addUser({"--email", email, "--first-name", first, "--last-name", last, "--realm", realm, "--namespace",
                    "auth ns", "--workload", "pod/keycloak-0"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(kcadm(1), loginArgs());
  EXPECT_EQ(kcadm(2), createArgs(realm, email, first, last));
  // Exactly two calls: no value may split the script into further kcadm commands.
  EXPECT_EQ(kt::readFile(state.file("kcadm-count")), "2\n");
  auto kubectlArgs = splitNul(kt::readFile(state.file("kubectl-args")));
  EXPECT_EQ(kubectlArgs.at(1), "auth ns");
  EXPECT_EQ(kubectlArgs.at(3), "pod/keycloak-0");
  for (int i = 1; i <= 6; i++) {
    EXPECT_EQ(kt::readFile(work.file("pwned" + std::to_string(i))), "");
    struct stat st {};
    // Reading isn't enough, because touch makes an empty file, which reads the same as a missing
    // one. Only a failing stat shows that nothing was created.
    EXPECT_NE(stat(work.file("pwned" + std::to_string(i)).c_str(), &st), 0) << i;
  }
  EXPECT_TRUE(endsWith(r.out, "user " + email + " created in realm " + realm + "\n")) << r.out;
}

TEST_F(KeycloakAddUser, Failures) {
  expectFailure(addUser({"--first-name", "x"}), "--email is required");
  EXPECT_EQ(kt::readFile(state.file("kubectl-args")), "");

  auto r = addUser({"--email", "jane@ex.org"}, {{"FAKE_CONFLICT", "1"}});
  // The create's status 1 passes through the script and kubectl to the message, while kcadm's own
  // explanation is checked separately, earlier on standard error.
  expectFailure(r, "kubectl exec failed: exit status 1");
  EXPECT_NE(r.err.find("Conflict: User exists with same username\n"), std::string::npos);
  EXPECT_EQ(r.out, "");
}

}  // namespace
