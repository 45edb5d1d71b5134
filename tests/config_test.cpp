// Where settings come from, through the built binary: `config view` with each origin and
// its --json, `config path`, the configured repository as the last fallback of the Forgejo
// commands outside a git checkout, and help and `config view` with a broken file.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "forgejo_fixture.h"

namespace config_test {
namespace {

namespace kt = kolta::testing;
using forgejo_test::failedWith;
using forgejo_test::Invocation;
using Json = nlohmann::json;

// The arguments are taken by value and moved into the options, so a test can keep one env map and
// pass it to several runs in a row, as most of the multi-command tests here do.
kt::RunResult kolta(std::vector<std::string> args, std::map<std::string, std::string> env, std::string cwd = "") {
  kt::RunOptions o;
  o.args = std::move(args);
  o.env = std::move(env);
  o.cwd = std::move(cwd);
  return kt::runKolta(o);
}

// The row of one setting in `config view --json`.
Json row(const kt::RunResult& r, const std::string& name) {
  // With exceptions off, output that is not JSON parses to a discarded value. That is not an
  // array, so the check below turns it into a null Json.
  Json doc = Json::parse(r.out, nullptr, false);
  if (!doc.is_array()) return Json();
  for (const Json& entry : doc) {
    if (entry.value("name", "") == name) return entry;
  }
  // A setting that is not listed also gives null. Calling value() on null throws in
  // nlohmann::json, so a missing row fails the test instead of passing on a default.
  return Json();
}

TEST(ConfigView, EachSettingShowsItsValueAndOrigin) {
  kt::TempDir home;
  // The sources overlap on purpose: relay_url stands in the file and the environment,
  // matrix_domain in the environment and the flag, repo in the file alone, and dispatcher_url in
  // none of them. Each overlap shows which of two neighbouring sources wins, giving flag, then
  // environment, then user file, then compiled in.
  home.write(".config/kolta/config.yml", "repo: file/repo\nrelay_url: https://relay.file.example\n");
  std::map<std::string, std::string> env = {{"HOME", home.path()},
                                            {"KOLTA_DEFAULT_RELAY_URL", "https://relay.env.example"},
                                            {"KOLTA_DEFAULT_MATRIX_DOMAIN", "env.example"}};
  auto r = kolta({"config", "view", "--json", "--matrix-domain", "flag.example"}, env);
  ASSERT_EQ(r.status, 0) << r.err;
  struct Case {
    std::string name;
    std::string value;
    std::string origin;
  } cases[] = {
      {"repo", "file/repo", "user file"},
      {"relay_url", "https://relay.env.example", "environment"},
      {"matrix_domain", "flag.example", "flag"},
      {"dispatcher_url", "http://127.0.0.1:18081", "compiled in"},
  };
  for (const auto& c : cases) {
    Json entry = row(r, c.name);
    EXPECT_EQ(entry.value("value", ""), c.value) << c.name << "\n" << r.out;
    EXPECT_EQ(entry.value("origin", ""), c.origin) << c.name << "\n" << r.out;
    // The fallback is true, so a row that lacks the secret field fails here as well as one that
    // says true.
    EXPECT_EQ(entry.value("secret", true), false) << c.name;
  }

  // The table says the same, one line per setting.
  auto table = kolta({"config", "view"}, env);
  ASSERT_EQ(table.status, 0) << table.err;
  // rfind with position 0 can match only at the very start, so this checks that the table begins
  // with its header.
  EXPECT_EQ(table.out.rfind("NAME", 0), 0u) << table.out;
  EXPECT_NE(table.out.find("environment"), std::string::npos) << table.out;
  // The newline before and the space after pin the match to a name in the first column; the value
  // file/repo would not satisfy it.
  EXPECT_NE(table.out.find("\nrepo "), std::string::npos) << table.out;
}

TEST(ConfigView, SecretsShowOnlyWhetherTheyAreSet) {
  kt::TempDir home;
  const std::string key = "k3y-never-shown-0123456789";
  auto r = kolta({"config", "view", "--json"},
                 {{"HOME", home.path()}, {"KOLTA_SERVICE_KEY", key}, {"FORGEJO_TOKEN", "tok-never-shown"}});
  ASSERT_EQ(r.status, 0) << r.err;
  // The whole output is searched, not just the key's own row, so a leak through another setting is
  // caught too.
  EXPECT_EQ(r.out.find(key), std::string::npos);
  EXPECT_EQ(r.out.find("tok-never-shown"), std::string::npos);
  // Comparing the complete object also rules out an extra field that might carry part of the
  // secret.
  EXPECT_EQ(row(r, "KOLTA_SERVICE_KEY"),
            (Json{{"name", "KOLTA_SERVICE_KEY"}, {"value", "set"}, {"origin", "environment"}, {"secret", true}}));
  EXPECT_EQ(row(r, "FORGEJO_TOKEN").value("value", ""), "set");
  // MATRIX_TOKEN is not passed in, which shows that a secret without a source still gets a row.
  EXPECT_EQ(row(r, "MATRIX_TOKEN").value("value", ""), "unset");

  // The key from its file: the user's file is its origin.
  home.write(".config/kolta/service-key", key + "\n", 0600);
  // The environment variable is left out of this run, since otherwise it would compete with the
  // file as the origin.
  r = kolta({"config", "view", "--json"}, {{"HOME", home.path()}});
  EXPECT_EQ(row(r, "KOLTA_SERVICE_KEY").value("origin", ""), "user file") << r.out;
  EXPECT_EQ(r.out.find(key), std::string::npos);
}

TEST(ConfigPath, PrintsTheFilesStrongestFirst) {
  kt::TempDir home;
  // No config file has been written in this home, so the command must name the places it looks
  // whether or not a file is there.
  auto r = kolta({"config", "path"}, {{"HOME", home.path()}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, home.path() + "/.config/kolta/config.yml\n/etc/kolta/config.yml\n");
}

// Help and `config view` skip a broken file with one warning line; other commands still stop.
TEST(ConfigFile, BrokenFileLeavesHelpAndConfigViewWorking) {
  kt::TempDir home;
  std::string path = home.write(".config/kolta/config.yml", "relay_url: https://relay.kept.example\nrepo c/d\n");
  std::map<std::string, std::string> env = {{"HOME", home.path()}};
  const std::string warning = "warning: ignoring " + path + ": line 2: expected \"key: value\"\n";
  // The first element spells out its type so that the compiler can deduce the list's element type;
  // the bare braces after it could not supply it.
  for (auto args : {std::vector<std::string>{"--help"}, {"comment", "--help"}, {"help", "pr"}, {"config", "view"}}) {
    auto r = kolta(args, env);
    EXPECT_EQ(r.status, 0) << args[0] << ": " << r.err;
    // Equality, not a search, so a second warning or a repeated one would fail.
    EXPECT_EQ(r.err, warning) << args[0];
    EXPECT_FALSE(r.out.empty()) << args[0];
  }
  // The broken file gives nothing, not even its lines before the mistake.
  auto view = kolta({"config", "view", "--json"}, env);
  EXPECT_EQ(row(view, "relay_url").value("origin", ""), "compiled in") << view.out;
  auto list = kolta({"pr", "list"}, env);
  EXPECT_EQ(list.status, 1);
  EXPECT_EQ(list.err, path + ":2: expected \"key: value\"\n");
}

// agent done and agent opened-pr reach the dispatcher at the configured dispatcher_url.
TEST(ConfigFile, DispatcherUrlIsTheAgentCommandsDefault) {
  kt::FakeServer dispatcher;
  dispatcher.on("POST", "/slot/free", 200, "");
  dispatcher.on("POST", "/slot/opened-pr", 200, "");
  kt::TempDir home;
  // The fake server's address reaches the commands through this file alone, since neither call
  // below passes a URL.
  home.write(".config/kolta/config.yml", "dispatcher_url: " + dispatcher.baseUrl() + "\n");
  std::map<std::string, std::string> env = {{"HOME", home.path()}};
  auto done = kolta({"agent", "done", "--slot", "kolta-slot-2"}, env);
  EXPECT_EQ(done.status, 0) << done.err;
  auto opened = kolta({"agent", "opened-pr", "12", "--slot", "kolta-slot-2"}, env);
  EXPECT_EQ(opened.status, 0) << opened.err;
  auto frees = dispatcher.requestsTo("POST", "/slot/free");
  ASSERT_EQ(frees.size(), 1u);
  EXPECT_EQ(Json::parse(frees[0].body), (Json{{"slot", "kolta-slot-2"}}));
  EXPECT_EQ(dispatcher.requestsTo("POST", "/slot/opened-pr").size(), 1u);

  // The file still names the fake server, so the new default in the help text also shows the
  // environment overriding the file. Help sends nothing, so the address need not answer.
  env["KOLTA_DEFAULT_DISPATCHER_URL"] = "http://10.9.8.7:18090";
  auto help = kolta({"agent", "done", "--help"}, env);
  EXPECT_NE(help.out.find("(default \"http://10.9.8.7:18090\")"), std::string::npos) << help.out;
}

// Outside a git checkout, comment, issue and pr use the configured repository; never the
// compiled-in one.
class ConfiguredRepo : public ::testing::Test {
 protected:
  kt::FakeServer forgejo{true};
  kt::TempDir plain;  // no git working copy
  kt::TempDir home;

  void SetUp() override {
    // The routes accept any owner and name. A command that picked the wrong repository would still
    // succeed, so the tests have to check the recorded path as well as the exit status.
    forgejo.on("POST", "/api/v1/repos/[^/]+/[^/]+/issues/[0-9]+/comments", 201, R"({"id":9001,"body":"x"})");
    forgejo.on("GET", "/api/v1/repos/[^/]+/[^/]+/issues/[0-9]+", 200,
               R"({"number":7,"title":"T","state":"open","body":"b","user":{"login":"alice"},)"
               R"("created_at":"2026-03-01T10:00:00Z","html_url":"https://f/o/n/issues/7"})");
    forgejo.on("GET", "/api/v1/repos/[^/]+/[^/]+/pulls", 200, "[]");
  }

  // Runs a command from the plain directory against the fake Forgejo. The host is passed as a
  // flag, which leaves the repository as the one thing the configuration has to supply.
  kt::RunResult run(std::vector<std::string> args, std::map<std::string, std::string> extraEnv) {
    Invocation r;
    r.args = std::move(args);
    r.args.insert(r.args.end(), {"--host", forgejo.hostPort()});
    r.cwd = plain.path();
    r.env["HOME"] = home.path();
    // Applied after HOME, so a test could replace that too.
    for (auto& [k, v] : extraEnv) r.env[k] = v;
    return r();
  }
};

TEST_F(ConfiguredRepo, IsTheLastFallbackOutsideACheckout) {
  struct Case {
    std::vector<std::string> args;
    std::string method;
    std::string path;
  } cases[] = {
      {{"comment", "7", "--body", "hi"}, "POST", "/issues/7/comments"},
      {{"issue", "view", "7"}, "GET", "/issues/7"},
      {{"pr", "list"}, "GET", "/pulls"},
  };
  for (const auto& c : cases) {
    // From the environment, then from the user's file.
    auto r = run(c.args, {{"KOLTA_DEFAULT_REPO", "env/repo"}});
    EXPECT_EQ(r.status, 0) << c.args[0] << ": " << r.err;
    // Requests pile up across the cases, yet a count of one holds because each repository, method
    // and path combination is used once. The first case, for example, is the only one to post to
    // /api/v1/repos/env/repo/issues/7/comments.
    EXPECT_EQ(forgejo.requestsTo(c.method, "/api/v1/repos/env/repo" + c.path).size(), 1u) << c.args[0];

    home.write(".config/kolta/config.yml", "repo: file/repo\n");
    r = run(c.args, {});
    EXPECT_EQ(r.status, 0) << c.args[0] << ": " << r.err;
    EXPECT_EQ(forgejo.requestsTo(c.method, "/api/v1/repos/file/repo" + c.path).size(), 1u) << c.args[0];
    // The file must be gone before the loop ends, or the final check with nothing configured would
    // still find file/repo.
    std::remove(home.file(".config/kolta/config.yml").c_str());

    // The flag still comes first.
    std::vector<std::string> withFlag = c.args;
    withFlag.insert(withFlag.end(), {"--repo", "flag/repo"});
    r = run(withFlag, {{"KOLTA_DEFAULT_REPO", "env/repo"}});
    EXPECT_EQ(r.status, 0) << c.args[0] << ": " << r.err;
    EXPECT_EQ(forgejo.requestsTo(c.method, "/api/v1/repos/flag/repo" + c.path).size(), 1u) << c.args[0];
  }
  // Nothing configured: the compiled-in repository is not used.
  forgejo.clearRequests();
  auto r = run({"issue", "view", "7"}, {});
  EXPECT_TRUE(failedWith(r,
                         "--repo not set and could not infer from git remote: not in a git clone with an origin "
                         "remote: pass --repo"));
  EXPECT_TRUE(forgejo.requests().empty());
}

}  // namespace
}  // namespace config_test
