// kolta installed and run for real: its version, the deployment configuration file, the
// installed tree (manual pages, completions, systemd units) and the Debian package.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_server.h"
#include "support/kolta_runner.h"
#include "system/process.h"

namespace kt = kolta::testing;
namespace fs = std::filesystem;

namespace {

const std::string kSource = KOLTA_SOURCE_DIR;
const std::string kBuild = fs::path(KOLTA_BINARY).parent_path().string();

struct Ran {
  bool ok = false;
  std::string out;  // standard output and error, in write order
};

// A program with arguments; NAME=value words first set its environment (through env).
Ran run(std::vector<std::string> argv, const std::string& dir = "") {
  argv.insert(argv.begin(), "env");
  auto r = kolta::runProcess(argv, kolta::OutputMode::kCombined, std::nullopt, dir);
  return {!r.err, r.output};
}

kt::RunResult kolta(std::vector<std::string> args, std::map<std::string, std::string> env = {},
                    const std::string& cwd = "") {
  kt::RunOptions o;
  o.args = std::move(args);
  o.env = std::move(env);
  o.cwd = cwd;
  return kt::runKolta(o);
}

// A value of the build's CMake cache ("" when absent).
std::string cacheValue(const std::string& name) {
  std::ifstream in(kBuild + "/CMakeCache.txt");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + ":", 0) == 0) return line.substr(line.find('=') + 1);
  }
  return "";
}

std::string projectVersion() {
  std::string text = kt::readFile(kSource + "/CMakeLists.txt");
  std::smatch m;
  return std::regex_search(text, m, std::regex(R"(project\(kolta VERSION ([0-9.]+))")) ? m[1].str() : "";
}

// ---- Version ---------------------------------------------------------------------------

TEST(Version, FlagAndCommandPrintProjectVersionAndGitDescribe) {
  auto flag = kolta({"--version"});
  auto cmd = kolta({"version"});
  ASSERT_EQ(flag.status, 0) << flag.err;
  ASSERT_EQ(cmd.status, 0) << cmd.err;
  EXPECT_EQ(flag.out, cmd.out);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(flag.out, m, std::regex(R"(kolta ([0-9.]+)( \(git ([^)]+)\))?\n)"))) << flag.out;
  EXPECT_EQ(m[1].str(), projectVersion());
  if (fs::exists(kSource + "/.git") && run({"git", "-C", kSource, "rev-parse", "HEAD"}).ok) {
    EXPECT_TRUE(m[2].matched) << "built from a git checkout: " << flag.out;
  }
  EXPECT_NE(kolta({"--help"}).out.find("      --version   version for kolta\n"), std::string::npos);
}

TEST(Version, PackageVersionIsTheTagWithoutItsV) {
  kt::TempDir dir;
  struct Case {
    std::string describe;
    std::string package;
  } cases[] = {
      {"v0.1.0", "0.1.0"},
      {"v0.2.0-3-gabc1234", "0.2.0+3.gabc1234"},
      {"v0.2.0-3-gabc1234-dirty", "0.2.0+3.gabc1234.dirty"},
      {"v1.0.0-dirty", "1.0.0+dirty"},
      {"abc1234", "0.1.0~git.gabc1234"},
      {"abc1234-dirty", "0.1.0~git.gabc1234.dirty"},
      {"", "0.1.0"},
  };
  for (const auto& c : cases) {
    std::string out = dir.file("version.txt");
    std::string code = dir.file("version.cpp");
    auto r = run({"cmake", "-DDESCRIBE=" + c.describe, "-DPROJECT_VERSION=0.1.0", "-DVERSION_FILE=" + out,
                  "-DOUTPUT=" + code, "-P", kSource + "/packaging/version.cmake"});
    ASSERT_TRUE(r.ok) << r.out;
    EXPECT_EQ(kt::readFile(out), c.package) << c.describe;
    EXPECT_NE(kt::readFile(code).find("buildGitDescribe() { return \"" + c.describe + "\"; }"), std::string::npos);
  }
  // Builds before a tag sort below it, builds after it above, and the next release above all.
  std::vector<std::string> order = {"0.1.0~git.gabc1234", "0.1.0", "0.1.0+3.gabc1234", "0.1.0+3.gabc1234.dirty",
                                    "0.2.0"};
  for (size_t i = 0; i + 1 < order.size(); ++i) {
    EXPECT_TRUE(run({"dpkg", "--compare-versions", order[i], "lt", order[i + 1]}).ok) << order[i];
  }
}

// ---- The configuration file --------------------------------------------------------------

// The flag's help line, from "--name" to its end.
std::string helpLine(const std::string& help, const std::string& flag) {
  size_t at = help.find("--" + flag + " ");
  if (at == std::string::npos) return "";
  return help.substr(at, help.find('\n', at) - at);
}

TEST(ConfigFile, DefaultsComeFromFlagsEnvironmentFileThenBuild) {
  kt::TempDir home;
  home.write(".config/kolta/config.yml",
             "# team defaults\nrepo: file/repo\nrelay_url: https://relay.file.example  # relay\n");
  std::map<std::string, std::string> env = {{"HOME", home.path()}};
  auto r = kolta({"agent", "register", "--help"}, env);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(helpLine(r.out, "repo").find("(default \"file/repo\")"), std::string::npos) << r.out;
  EXPECT_NE(helpLine(r.out, "relay").find("(default \"https://relay.file.example\")"), std::string::npos) << r.out;

  env["KOLTA_DEFAULT_REPO"] = "env/repo";
  r = kolta({"agent", "register", "--help"}, env);
  EXPECT_NE(helpLine(r.out, "repo").find("(default \"env/repo\")"), std::string::npos) << r.out;
  EXPECT_NE(helpLine(r.out, "relay").find("(default \"https://relay.file.example\")"), std::string::npos) << r.out;

  // Without the file: the compiled-in value.
  r = kolta({"agent", "register", "--help"});
  EXPECT_NE(helpLine(r.out, "repo").find("(default \"" + cacheValue("KOLTA_DEFAULT_REPO") + "\")"), std::string::npos)
      << r.out;
}

TEST(ConfigFile, ForgejoHostBecomesTheForgejoUrlDefault) {
  struct Case {
    std::string host;
    std::string url;
  } cases[] = {
      {"git.lan", "https://git.lan"},
      {"git.lan:3000", "https://git.lan:3000"},
      {"http://git.lan:3000", "http://git.lan:3000"},
      {"https://git.lan/forgejo/", "https://git.lan/forgejo"},
  };
  for (const auto& c : cases) {
    kt::TempDir home;
    home.write(".config/kolta/config.yml", "forgejo_host: " + c.host + "\n");
    auto r = kolta({"dispatcher", "run", "--help"}, {{"HOME", home.path()}});
    EXPECT_NE(helpLine(r.out, "forgejo-url").find("(default \"" + c.url + "\")"), std::string::npos) << c.host << "\n"
                                                                                                     << r.out;
  }
}

TEST(ConfigFile, MalformedFileStopsCommandsWithFileAndLine) {
  kt::TempDir home;
  std::string path = home.write(".config/kolta/config.yml", "repo: a/b\nrepo c/d\n");
  std::map<std::string, std::string> env = {{"HOME", home.path()}};
  for (auto args : {std::vector<std::string>{"pr", "list"}, {"comment", "7", "--body", "x"}}) {
    auto r = kolta(args, env);
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, path + ":2: expected \"key: value\"\n");
  }
  // The help can be read while the file is mended: one warning line, then the help.
  for (auto args : {std::vector<std::string>{"--help"}, {"comment", "--help"}}) {
    auto r = kolta(args, env);
    EXPECT_EQ(r.status, 0) << args[0];
    EXPECT_NE(r.out.find("Usage:"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "warning: ignoring " + path + ": line 2: expected \"key: value\"\n");
  }
  // Commands that use no default do not read the file at all.
  std::string slot = home.path() + "/kolta-slot-3";
  fs::create_directories(slot);
  auto info = kolta({"agent", "slot-info"}, env, slot);
  EXPECT_EQ(info.status, 0) << info.err;
  EXPECT_NE(info.out.find("kolta-slot-3"), std::string::npos);
  auto complete = kolta({"__complete", "pr", "l"}, env);
  EXPECT_EQ(complete.status, 0) << complete.err;
  EXPECT_NE(complete.out.find("list"), std::string::npos);
  EXPECT_EQ(kolta({"version"}, env).status, 0);
}

// A Forgejo written with its scheme is used as the base URL as it stands (plain HTTP here),
// and a tea login is chosen by host and port.
TEST(ConfigFile, ForgejoHostWithSchemeAndTeaLoginOfThatPort) {
  kt::FakeServer forgejo(false);
  forgejo.on("GET", "/api/v1/repos/o/r/issues/5", 200,
             R"({"number":5,"title":"T","state":"open","body":"b","user":{"login":"u"},
                 "created_at":"2026-01-02T03:04:05Z","html_url":"h"})");
  int otherPort = kt::freePort();
  kt::TempDir home;
  home.write(".config/kolta/config.yml", "forgejo_host: \"" + forgejo.baseUrl() + "/\"\n");
  home.write(".config/tea/config.yml",
             "logins:\n"
             "  - url: http://127.0.0.1:" +
                 std::to_string(otherPort) +
                 "\n    token: other-port\n"
                 "  - url: " +
                 forgejo.baseUrl() + "\n    token: tea-token\n");
  auto r = kolta({"issue", "view", "o/r", "5"}, {{"HOME", home.path()}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("# #5 T (open)\n", 0), 0u) << r.out;
  auto reqs = forgejo.requestsTo("GET", "/api/v1/repos/o/r/issues/5");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("Authorization"), "token tea-token");
}

// ---- The example alert rules -------------------------------------------------------------

// White space runs as one space, so an expression may be wrapped differently in two files.
std::string squeezed(const std::string& text) { return std::regex_replace(text, std::regex(R"(\s+)"), " "); }

// docs/alerts_test.yml holds promtool's cases: every alert of docs/alerts.yml has one that
// makes it fire, the cases pass, and an expression a case evaluates on its own is written as
// in the rule file.
TEST(ExampleAlerts, EveryAlertHasPromtoolCasesThatPass) {
  if (run({"promtool", "--version"}).out.empty())
    GTEST_SKIP() << "promtool is not installed (Debian package prometheus)";
  const std::string rules = kt::readFile(kSource + "/docs/alerts.yml");
  const std::string cases = kt::readFile(kSource + "/docs/alerts_test.yml");
  std::regex alert(R"(- alert: (\w+))");
  size_t alerts = 0;
  for (std::sregex_iterator it(rules.begin(), rules.end(), alert), end; it != end; ++it, ++alerts) {
    std::regex fires("alertname: " + (*it)[1].str() + "\n +exp_alerts:\n +- exp_labels:");
    EXPECT_TRUE(std::regex_search(cases, fires)) << (*it)[1] << " has no case in which it fires";
  }
  EXPECT_GE(alerts, 10u);
  std::regex expr(R"(- expr: >-\n((?: {10}.*\n)+))");
  for (std::sregex_iterator it(cases.begin(), cases.end(), expr), end; it != end; ++it) {
    EXPECT_NE(squeezed(rules).find(squeezed((*it)[1].str()).substr(1)), std::string::npos) << (*it)[1];
  }
  auto r = run({"promtool", "test", "rules", "alerts_test.yml"}, kSource + "/docs");
  EXPECT_TRUE(r.ok) << r.out;
  EXPECT_NE(r.out.find("SUCCESS"), std::string::npos) << r.out;
}

// ---- The installed tree ------------------------------------------------------------------

class InstalledTree : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root = new kt::TempDir();
    auto r = run({"DESTDIR=" + root->path(), "cmake", "--install", kBuild});
    ASSERT_TRUE(r.ok) << r.out;
  }
  static void TearDownTestSuite() {
    delete root;
    root = nullptr;
  }
  // A path under the installed prefix.
  static std::string at(const std::string& rel) {
    return root->path() + cacheValue("CMAKE_INSTALL_PREFIX") + "/" + rel;
  }
  static std::string manDir() { return at("share/man/man1"); }
  static kt::TempDir* root;
};
kt::TempDir* InstalledTree::root = nullptr;

TEST_F(InstalledTree, BinaryRunsFromItsPlace) {
  std::string bin = at("bin/kolta");
  ASSERT_EQ(access(bin.c_str(), X_OK), 0) << bin;
  auto installed = run({bin, "--version"});
  EXPECT_TRUE(installed.ok);
  EXPECT_EQ(installed.out, kolta({"--version"}).out);
}

TEST_F(InstalledTree, ManualPagesRenderAndLinkUp) {
  std::set<std::string> pages;
  for (const auto& e : fs::directory_iterator(manDir())) pages.insert(e.path().filename().string());
  for (std::string want :
       {"kolta", "kolta-agent", "kolta-agent-wakeup", "kolta-pr-create", "kolta-pr-list", "kolta-ci-workflow-run",
        "kolta-dispatcher-run", "kolta-forgejo-mirror-repo", "kolta-completion-bash", "kolta-version"}) {
    EXPECT_TRUE(pages.count(want + ".1.gz")) << want;
  }
  EXPECT_FALSE(pages.count("kolta-help.1.gz"));
  EXPECT_FALSE(pages.count("kolta-__manpages.1.gz"));

  std::regex ref(R"((kolta(-[a-z-]+)?)\(1\))");
  for (const auto& page : pages) {
    auto r = run({"MANWIDTH=100", "LANG=C.UTF-8", "man", "--warnings", "-l", manDir() + "/" + page});
    ASSERT_TRUE(r.ok) << page << "\n" << r.out;
    EXPECT_EQ(r.out.find("warning"), std::string::npos) << page << "\n" << r.out;
    for (const char* section : {"NAME", "SYNOPSIS", "DESCRIPTION"}) {
      EXPECT_NE(r.out.find(std::string("\n") + section + "\n"), std::string::npos) << page << " " << section;
    }
    for (std::sregex_iterator it(r.out.begin(), r.out.end(), ref), end; it != end; ++it) {
      EXPECT_TRUE(pages.count((*it)[1].str() + ".1.gz")) << page << " names " << (*it)[0];
    }
  }

  auto create = run({"MANWIDTH=200", "man", "-l", manDir() + "/kolta-pr-create.1.gz"});
  EXPECT_NE(create.out.find("kolta pr create [flags]"), std::string::npos) << create.out;
  EXPECT_NE(create.out.find("--title string"), std::string::npos) << create.out;
  EXPECT_NE(create.out.find("OPTIONS INHERITED FROM PARENT COMMANDS"), std::string::npos) << create.out;
  auto dispatcher = run({"MANWIDTH=200", "man", "-l", manDir() + "/kolta-dispatcher-run.1.gz"});
  EXPECT_NE(dispatcher.out.find("(default 18081)"), std::string::npos) << dispatcher.out;
  size_t examples = dispatcher.out.find("\nEXAMPLES\n");
  ASSERT_NE(examples, std::string::npos) << dispatcher.out;
  EXPECT_NE(dispatcher.out.find("kolta dispatcher run \\", examples), std::string::npos) << dispatcher.out;
  auto root = run({"MANWIDTH=200", "man", "-l", manDir() + "/kolta.1.gz"});
  EXPECT_NE(root.out.find("/etc/kolta/config.yml"), std::string::npos) << root.out;
  EXPECT_NE(root.out.find("kolta-pr(1)"), std::string::npos) << root.out;
}

// The pages describe the build: neither the environment nor a configuration file shows.
TEST_F(InstalledTree, ManualPagesShowCompiledInDefaults) {
  kt::TempDir home, out;
  home.write(".config/kolta/config.yml", "relay_url: https://relay.file.example\n");
  auto r = kolta({"__manpages", out.path()}, {{"HOME", home.path()}, {"KOLTA_DEFAULT_REPO", "env/repo"}});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string page = kt::readFile(out.file("kolta-agent-register.1"));
  std::string repo = cacheValue("KOLTA_DEFAULT_REPO");
  EXPECT_NE(page.find("(default \"" + repo + "\")"), std::string::npos) << page;
  EXPECT_EQ(page.find("env/repo"), std::string::npos);
  EXPECT_EQ(page.find("relay.file.example"), std::string::npos);
}

TEST_F(InstalledTree, CompletionsInEachShellsPlace) {
  std::string prefix = cacheValue("CMAKE_INSTALL_PREFIX");
  std::string zshDir = prefix == "/usr" ? "share/zsh/vendor-completions" : "share/zsh/site-functions";
  struct Case {
    std::string shell, path;
  } cases[] = {
      {"bash", "share/bash-completion/completions/kolta"},
      {"zsh", zshDir + "/_kolta"},
      {"fish", "share/fish/vendor_completions.d/kolta.fish"},
  };
  for (const auto& c : cases) {
    std::string installed = kt::readFile(at(c.path));
    EXPECT_FALSE(installed.empty()) << c.path;
    EXPECT_EQ(installed, kolta({"completion", c.shell}).out) << c.shell;
  }
}

TEST_F(InstalledTree, UnitsNameTheirFilesAndHardening) {
  std::string bin = cacheValue("CMAKE_INSTALL_PREFIX") + "/bin/kolta";
  std::string dispatcher = kt::readFile(at("lib/systemd/system/kolta-dispatcher.service"));
  for (std::string line :
       {"ExecStart=" + bin + " dispatcher run --state-file %S/kolta/dispatcher-state.json $KOLTA_DISPATCHER_ARGS",
        std::string("StateDirectory=kolta"), std::string("EnvironmentFile=-/etc/kolta/dispatcher.env"),
        std::string("Restart=on-failure"), std::string("NoNewPrivileges=yes"), std::string("ProtectSystem=strict"),
        std::string("PrivateTmp=yes"), std::string("WantedBy=multi-user.target")}) {
    EXPECT_NE(dispatcher.find("\n" + line + "\n"), std::string::npos) << line;
  }
  std::string relay = kt::readFile(at("lib/systemd/system/kolta-relay.service"));
  for (std::string line : {"ExecStart=" + bin +
                               " relay run --state %S/kolta-relay/relay.db --secret-file "
                               "${CREDENTIALS_DIRECTORY}/hook-secret $KOLTA_RELAY_ARGS",
                           std::string("StateDirectory=kolta-relay"), std::string("DynamicUser=yes"),
                           std::string("EnvironmentFile=-/etc/kolta/relay.env"), std::string("NoNewPrivileges=yes"),
                           std::string("ProtectSystem=strict"), std::string("WantedBy=multi-user.target")}) {
    EXPECT_NE(relay.find("\n" + line + "\n"), std::string::npos) << line;
  }
  std::string wakeup = kt::readFile(at("lib/systemd/user/kolta-wakeup@.service"));
  for (std::string line :
       {"ExecStart=" + bin + " agent wakeup $KOLTA_WAKEUP_ARGS", std::string("WorkingDirectory=%h/kolta-slot-%i"),
        std::string("Restart=on-failure"), std::string("NoNewPrivileges=yes"), std::string("ProtectSystem=strict"),
        std::string("ProtectHome=read-only"), std::string("ReadWritePaths=/tmp"), std::string("PrivateUsers=yes"),
        std::string("CapabilityBoundingSet=")}) {
    EXPECT_NE(wakeup.find("\n" + line + "\n"), std::string::npos) << line;
  }
  // The agent's session follows the listener's log in the shared /tmp.
  EXPECT_EQ(wakeup.find("PrivateTmp="), std::string::npos);
}

// A copy of an installed unit whose ExecStart runs the built binary (the installed path may
// not exist outside the staging root).
std::string runnableCopy(kt::TempDir& dir, const std::string& from, const std::string& name) {
  std::string installedBin = cacheValue("CMAKE_INSTALL_PREFIX") + "/bin/kolta";
  std::string text = kt::readFile(from);
  for (size_t at = text.find(installedBin); at != std::string::npos; at = text.find(installedBin, at)) {
    text.replace(at, installedBin.size(), KOLTA_BINARY);
  }
  return dir.write(name, text);
}

// systemd's own rating of each unit's sandbox: 3.0 or below ("OK") for both services.
TEST_F(InstalledTree, UnitsRateOkInSystemdsSecurityReview) {
  if (run({"systemd-analyze", "--version"}).out.empty()) GTEST_SKIP() << "systemd-analyze is not installed";
  kt::TempDir units, runtime;
  chmod(runtime.path().c_str(), 0700);
  struct Case {
    std::vector<std::string> mode;
    std::string from, name;
  } cases[] = {
      {{}, at("lib/systemd/system/kolta-dispatcher.service"), "kolta-dispatcher.service"},
      {{"--user"}, at("lib/systemd/user/kolta-wakeup@.service"), "kolta-wakeup@.service"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {"XDG_RUNTIME_DIR=" + runtime.path(), "systemd-analyze"};
    argv.insert(argv.end(), c.mode.begin(), c.mode.end());
    argv.insert(argv.end(), {"security", "--offline=yes", "--no-pager", runnableCopy(units, c.from, c.name)});
    auto r = run(argv);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex(R"(Overall exposure level for \S+: ([0-9.]+))")))
        << c.name << "\n"
        << r.out;
    EXPECT_LE(std::stod(m[1].str()), 3.0) << c.name << "\n" << r.out;
  }
}

// The package's examples are the files the documentation names, the configuration example
// names every key, and the rule file is the one in docs/.
TEST_F(InstalledTree, ExamplesHoldTheConfigurationTheSettingsAndTheAlerts) {
  std::string examples = at("share/doc/kolta/examples/");
  EXPECT_EQ(kt::readFile(examples + "alerts.yml"), kt::readFile(kSource + "/docs/alerts.yml"));
  std::string config = kt::readFile(examples + "config.yml");
  auto keys = kolta({"config", "view", "--json"});
  ASSERT_EQ(keys.status, 0) << keys.err;
  for (const auto& row : nlohmann::json::parse(keys.out)) {
    if (row["secret"].get<bool>()) continue;
    const std::string key = row["name"].get<std::string>();
    EXPECT_NE(config.find("\n#" + key + ": "), std::string::npos) << key << " is missing from the example";
  }
  EXPECT_TRUE(fs::exists(examples + "dispatcher.env"));
}

// systemd's own check of the units, on copies whose ExecStart runs the built binary. The
// check reports problems on its output without failing, so a unit must draw no line at all;
// a copy with a misspelt key shows that it would.
TEST_F(InstalledTree, SystemdAcceptsTheUnits) {
  if (run({"systemd-analyze", "--version"}).out.empty()) GTEST_SKIP() << "systemd-analyze is not installed";
  kt::TempDir units, runtime;
  chmod(runtime.path().c_str(), 0700);
  auto copy = [&](const std::string& from, const std::string& name, const std::string& extra) {
    std::string path = runnableCopy(units, from, name);
    return units.write(name, kt::readFile(path) + extra);
  };
  std::string manPath = "MANPATH=" + fs::path(manDir()).parent_path().string();
  struct Case {
    std::vector<std::string> mode;
    std::string from, name;
  } cases[] = {
      {{}, at("lib/systemd/system/kolta-dispatcher.service"), "kolta-dispatcher.service"},
      {{}, at("lib/systemd/system/kolta-relay.service"), "kolta-relay.service"},
      {{"--user"}, at("lib/systemd/user/kolta-wakeup@.service"), "kolta-wakeup@3.service"},
  };
  for (const auto& c : cases) {
    for (bool broken : {false, true}) {
      std::string unit = copy(c.from, c.name, broken ? "[Service]\nProtectSytem=strict\n" : "");
      std::vector<std::string> argv = {manPath, "XDG_RUNTIME_DIR=" + runtime.path(), "systemd-analyze"};
      argv.insert(argv.end(), c.mode.begin(), c.mode.end());
      argv.insert(argv.end(), {"verify", unit});
      auto r = run(argv);
      if (broken) {
        EXPECT_NE(r.out.find("ProtectSytem"), std::string::npos) << c.name << "\n" << r.out;
      } else {
        EXPECT_TRUE(r.ok) << c.name << "\n" << r.out;
        EXPECT_EQ(r.out.find(units.path()), std::string::npos) << c.name << "\n" << r.out;
        EXPECT_EQ(r.out.find(c.name), std::string::npos) << c.name << "\n" << r.out;
      }
    }
  }
}

// ---- The Debian package -----------------------------------------------------------------

bool packageInstalled() {
  auto r = run({"dpkg-query", "-W", "-f=${Status}", "kolta"});
  return r.ok && r.out.find("install ok installed") != std::string::npos;
}

// Built with scripts/package from this build; checked with dpkg-deb and lintian; installed on
// this machine with apt-get (only when nothing else would be installed, so nothing is
// downloaded) and removed again. A throwaway root would need a whole Debian system fetched.
TEST(DebianPackage, BuildsPassesLintianInstallsAndRemoves) {
  if (geteuid() != 0) GTEST_SKIP() << "installing the package needs root (the CI runs the tests as root)";
  if (packageInstalled()) GTEST_SKIP() << "a kolta package is installed on this machine already; not replacing it";
  kt::TempDir out;
  auto built = run({"PACKAGE_BUILD_DIR=" + kBuild, kSource + "/scripts/package", out.path()}, kSource);
  ASSERT_TRUE(built.ok) << built.out;
  std::string version = kt::readFile(kBuild + "/package-version.txt");
  std::string deb = out.file("kolta_" + version + "_amd64.deb");
  ASSERT_TRUE(fs::exists(deb)) << built.out;

  // The install line of the README and of docs/deploy.md names a file the build made (here in
  // the test's output directory instead of build/), whatever the version.
  std::string installLine;
  for (const char* doc : {"/README.md", "/docs/deploy.md"}) {
    std::string text = kt::readFile(kSource + doc);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(\nsudo apt-get install \./build/(\S+\.deb)\n)"))) << doc;
    EXPECT_TRUE(fs::exists(out.file(m[1].str()))) << doc << " installs ./build/" << m[1] << "\n" << built.out;
    EXPECT_EQ(kt::readFile(out.file(m[1].str())), kt::readFile(deb)) << doc;
    installLine = m[1].str();
  }
  // The maintainer scripts that stop the dispatcher's unit on removal and forget it on purge.
  for (const char* script : {"postinst", "prerm", "postrm"}) {
    auto shown = run({"dpkg-deb", "--info", deb, script});
    EXPECT_TRUE(shown.ok) << script << "\n" << shown.out;
    EXPECT_NE(shown.out.find("kolta-dispatcher.service"), std::string::npos) << script << "\n" << shown.out;
  }

  EXPECT_EQ(run({"dpkg-deb", "-f", deb, "Version"}).out, version + "\n");
  std::string depends = run({"dpkg-deb", "-f", deb, "Depends"}).out;
  for (const char* dep : {"libc6", "libcurl4", "libmicrohttpd12", "git", "zstd"}) {
    EXPECT_NE(depends.find(dep), std::string::npos) << dep << " in " << depends;
  }
  // Release builds link yaml-cpp and the C++ runtime into kolta; sanitizer builds (which run
  // this suite too) keep the shared ones their runtimes expect.
  bool sanitized = cacheValue("KOLTA_SANITIZE") == "ON" || cacheValue("KOLTA_TSAN") == "ON";
  for (const char* dep : {"libstdc++6", "libyaml-cpp"}) {
    EXPECT_EQ(depends.find(dep) == std::string::npos, !sanitized) << dep << " in " << depends;
  }
  auto lintian = run({"lintian", "--tag-display-limit", "0", deb});
  std::regex error(R"((^|\n)E: )");
  EXPECT_FALSE(std::regex_search(lintian.out, error)) << lintian.out;

  // Only the package itself may be new: its dependencies are this machine's already.
  auto plan = run({"apt-get", "install", "-s", deb});
  ASSERT_TRUE(plan.ok) << plan.out;
  std::vector<std::string> newPackages;
  std::regex inst(R"((^|\n)Inst (\S+))");
  for (std::sregex_iterator it(plan.out.begin(), plan.out.end(), inst), end; it != end; ++it) {
    newPackages.push_back((*it)[2].str());
  }
  ASSERT_EQ(newPackages, std::vector<std::string>{"kolta"}) << plan.out;

  // Installed as the README says, from the directory the package is in.
  auto installed = run({"DEBIAN_FRONTEND=noninteractive", "apt-get", "install", "-y", "-qq", "-o",
                        "DPkg::Lock::Timeout=300", "./" + installLine},
                       out.path());
  struct Remove {
    ~Remove() {
      run({"DEBIAN_FRONTEND=noninteractive", "apt-get", "purge", "-y", "-qq", "-o", "DPkg::Lock::Timeout=300",
           "kolta"});
    }
  } removeAfterwards;
  ASSERT_TRUE(installed.ok) << installed.out;

  auto v = run({"/usr/bin/kolta", "--version"});
  EXPECT_TRUE(v.ok);
  EXPECT_EQ(v.out.rfind("kolta " + projectVersion(), 0), 0u) << v.out;
  EXPECT_EQ(run({"man", "-w", "kolta"}).out, "/usr/share/man/man1/kolta.1.gz\n");
  EXPECT_TRUE(run({"man", "-w", "kolta-pr-create"}).ok);
  for (const char* f :
       {"/usr/share/bash-completion/completions/kolta", "/usr/share/zsh/vendor-completions/_kolta",
        "/usr/share/fish/vendor_completions.d/kolta.fish", "/usr/lib/systemd/system/kolta-dispatcher.service",
        "/usr/lib/systemd/user/kolta-wakeup@.service", "/usr/share/doc/kolta/copyright"}) {
    EXPECT_TRUE(fs::exists(f)) << f;
  }
  // zsh finds the completion where Debian's zsh looks.
  auto zsh = run({"zsh", "-fc", "for d in $fpath; do [[ -e $d/_kolta ]] && print found; done"});
  EXPECT_NE(zsh.out.find("found"), std::string::npos) << zsh.out;

  EXPECT_TRUE(fs::exists("/usr/share/doc/kolta/examples/alerts.yml"));

  // The dispatcher's unit is known to systemd's package helper (its state file) but not
  // enabled: it needs its settings first. An operator enables it; removal keeps that choice
  // behind a mask, purge forgets it. (Stopping it needs a running systemd, which this machine
  // may not have; `systemctl enable` works on the files without one.)
  const std::string unit = "kolta-dispatcher.service";
  const std::string wants = "/etc/systemd/system/multi-user.target.wants/" + unit;
  const std::string mask = "/etc/systemd/system/" + unit;
  const std::string helperState = "/var/lib/systemd/deb-systemd-helper-enabled/" + unit + ".dsh-also";
  EXPECT_TRUE(fs::exists(helperState));
  EXPECT_FALSE(fs::is_symlink(wants));
  ASSERT_TRUE(run({"systemctl", "enable", unit}).ok);
  ASSERT_TRUE(fs::is_symlink(wants));

  auto removed = run(
      {"DEBIAN_FRONTEND=noninteractive", "apt-get", "remove", "-y", "-qq", "-o", "DPkg::Lock::Timeout=300", "kolta"});
  EXPECT_TRUE(removed.ok) << removed.out;
  EXPECT_NE(removed.out.find("systemctl --user disable --now kolta-wakeup@N"), std::string::npos) << removed.out;
  EXPECT_FALSE(fs::exists("/usr/bin/kolta"));
  std::error_code noLink;
  EXPECT_EQ(fs::read_symlink(mask, noLink), "/dev/null") << "removal masks the unit";

  EXPECT_TRUE(
      run({"DEBIAN_FRONTEND=noninteractive", "apt-get", "purge", "-y", "-qq", "-o", "DPkg::Lock::Timeout=300", "kolta"})
          .ok);
  EXPECT_FALSE(packageInstalled());
  EXPECT_FALSE(fs::is_symlink(wants)) << "purge disables the unit";
  EXPECT_FALSE(fs::is_symlink(mask)) << "purge lifts the mask";
  EXPECT_FALSE(fs::exists(helperState));
}

}  // namespace
