// Advice an operator is given, run as written: the kolta commands, units and packaged files
// that the README, docs/deploy.md, the units' comments, the package's removal message and
// `kolta doctor`'s "to mend" lines name exist as named, and the file recipes work on a fresh
// account. Also the advice of an error that only a machine without a LAN address shows.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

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

// A program with arguments; NAME=value words (or env's options) first set its environment.
Ran run(std::vector<std::string> argv, const std::string& dir = "") {
  argv.insert(argv.begin(), "env");
  auto r = kolta::runProcess(argv, kolta::OutputMode::kCombined, std::nullopt, dir);
  return {!r.err, r.output};
}

kt::RunResult kolta(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
  kt::RunOptions o;
  o.args = std::move(args);
  o.env = std::move(env);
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

// The build installed into a temporary root, as the package lays it out.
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
  static kt::TempDir* root;
};
kt::TempDir* InstalledTree::root = nullptr;

// ---- Start-up on a machine without a LAN address ------------------------------------------

// In a network namespace of its own (loopback only), a dispatcher cannot find the address it
// would advertise: the error says to give it with --url.
TEST(DispatcherRun, WithoutALanAddressTheErrorSaysToPassUrl) {
  if (!run({"unshare", "--net", "true"}).ok) GTEST_SKIP() << "no network namespace can be made here";
  kt::TempDir dir;
  std::vector<std::string> argv = {"-u",
                                   "KOLTA_SERVICE_KEY",
                                   "HOME=" + dir.path(),
                                   "unshare",
                                   "--net",
                                   KOLTA_BINARY,
                                   "dispatcher",
                                   "run",
                                   "--forgejo-token",
                                   "t",
                                   "--relay",
                                   "http://127.0.0.1:9",
                                   "--state-file",
                                   dir.file("state.json"),
                                   "--slot",
                                   "kolta-slot-1=http://127.0.0.1:19999"};
  auto r = run(argv);
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.out.find("detecting LAN IP: no non-loopback IPv4 address found: pass --url"), std::string::npos) << r.out;
}

// ---- Advice that runs --------------------------------------------------------------------

// What the documentation and `kolta doctor` tell an operator to run, checked against what is
// built and installed: kolta commands and their flags against the command tree, unit names
// against the installed units (system or user, as installed), files named under the
// package's paths against the installed tree.
class AdviceChecker {
 public:
  explicit AdviceChecker(std::function<std::string(const std::string&)> installed) : installed_(std::move(installed)) {}

  // Problems with one piece of advice (a code block, an inline command, a "to mend" line).
  std::vector<std::string> check(const std::string& text) {
    std::vector<std::string> problems;
    std::regex kolta(
        R"((^|[\s(`$'"])kolta((?: [a-z][a-z0-9-]*)*)((?: --?[a-z][a-z0-9-]*(?:[ =][^\s,;|)`#-][^\s,;|)`#]*)?)*))");
    for (std::sregex_iterator it(text.begin(), text.end(), kolta), end; it != end; ++it) {
      checkKolta(split((*it)[2].str()), (*it)[3].str(), problems);
    }
    std::regex unitCommand(R"((sudo )?(systemctl|journalctl)([^\n`,;()#]*))");
    for (std::sregex_iterator it(text.begin(), text.end(), unitCommand), end; it != end; ++it) {
      checkUnits((*it)[1].matched, (*it)[2].str(), (*it)[3].str(), problems);
    }
    std::regex packaged(R"(/usr/share/(?:doc|man)/kolta[^\s`'")]*)");
    for (std::sregex_iterator it(text.begin(), text.end(), packaged), end; it != end; ++it) {
      std::string rel = (*it)[0].str().substr(std::string("/usr/").size());
      if (!fs::exists(installed_(rel))) problems.push_back((*it)[0].str() + " is not installed");
    }
    return problems;
  }

 private:
  static std::vector<std::string> split(const std::string& words) {
    std::vector<std::string> out;
    std::istringstream in(words);
    for (std::string w; in >> w;) out.push_back(w);
    return out;
  }

  // The help of a command path (words after "kolta"), cached; "" when it fails.
  const std::string& help(const std::vector<std::string>& path) {
    std::string key;
    for (const auto& w : path) key += w + " ";
    auto it = helps_.find(key);
    if (it != helps_.end()) return it->second;
    std::vector<std::string> args = path;
    args.push_back("--help");
    auto r = kolta(args);
    return helps_[key] = r.status == 0 ? r.out : "";
  }

  static std::set<std::string> subcommands(const std::string& help) {
    std::set<std::string> out;
    const std::string heading = "\nAvailable Commands:\n";
    size_t at = help.find(heading);
    if (at == std::string::npos) return out;
    std::istringstream in(help.substr(at + heading.size()));
    for (std::string line; std::getline(in, line) && line.rfind("  ", 0) == 0;) {
      std::istringstream words(line);
      std::string name;
      words >> name;
      out.insert(name);
    }
    return out;
  }

  void checkKolta(const std::vector<std::string>& words, const std::string& flags, std::vector<std::string>& problems) {
    std::vector<std::string> path;
    for (const std::string& w : words) {
      std::set<std::string> subs = subcommands(help(path));
      if (subs.count(w) == 0 && !aliasOf(path, w)) {
        // A group names what follows it; a command takes the rest as its arguments.
        if (!subs.empty() && (path.empty() || !runnable(path))) {
          problems.push_back("kolta " + joined(path) + " has no command " + w);
        }
        break;
      }
      path.push_back(w);
    }
    std::regex flag(R"(--?([a-z][a-z0-9-]*))");
    for (std::sregex_iterator it(flags.begin(), flags.end(), flag), end; it != end; ++it) {
      std::string name = (*it)[0].str();
      if (name.rfind("--", 0) != 0) continue;  // a short flag: -h only
      const std::string& h = help(path);
      if (h.find(name + " ") == std::string::npos && h.find(name + "\n") == std::string::npos) {
        problems.push_back("kolta " + joined(path) + " has no flag " + name);
      }
    }
  }

  bool aliasOf(const std::vector<std::string>& path, const std::string& w) {
    std::vector<std::string> p = path;
    p.push_back(w);
    const std::string& h = help(p);
    return !h.empty() && h.find("\nAliases:\n") != std::string::npos &&
           std::regex_search(h, std::regex("\nAliases:\n  [a-z-]+(, [a-z-]+)*, " + w + "(,|\n)"));
  }

  // A command with an action of its own: its first usage line is not "<path> [command]".
  bool runnable(const std::vector<std::string>& path) {
    const std::string& h = help(path);
    size_t at = h.find("Usage:\n  ");
    if (at == std::string::npos) return false;
    std::string first = h.substr(at + 9, h.find('\n', at + 9) - (at + 9));
    return first.size() < 10 || first.compare(first.size() - 10, 10, " [command]") != 0;
  }

  static std::string joined(const std::vector<std::string>& path) {
    std::string out;
    for (const auto& w : path) out += (out.empty() ? "" : " ") + w;
    return out;
  }

  void checkUnits(bool sudo, const std::string& tool, const std::string& rest, std::vector<std::string>& problems) {
    const bool user = rest.find("--user") != std::string::npos;
    std::regex unit(R"((?:^|\s)'?(kolta-[a-z]+)(@[A-Za-z0-9*]*)?(\.service)?'?(?=\s|$))");
    for (std::sregex_iterator it(rest.begin(), rest.end(), unit), end; it != end; ++it) {
      std::string file = (*it)[1].str() + ((*it)[2].matched ? "@" : "") + ".service";
      std::string where = user ? "lib/systemd/user/" : "lib/systemd/system/";
      if (!fs::exists(installed_(where + file))) {
        problems.push_back(tool + (user ? " --user" : "") + " names " + file + ", which is not installed as a " +
                           (user ? "user" : "system") + " unit");
      }
    }
    std::istringstream in(rest);
    std::string verb;
    while (in >> verb && verb[0] == '-') {
    }
    static const std::set<std::string> kChanges = {"start",   "stop", "restart",       "enable",
                                                   "disable", "edit", "daemon-reload", "try-restart"};
    if (tool == "systemctl" && kChanges.count(verb)) {
      if (!user && !sudo) problems.push_back("systemctl " + verb + " of a system unit without sudo");
      if (user && sudo) problems.push_back("sudo with systemctl --user");
    }
  }

  std::function<std::string(const std::string&)> installed_;
  std::map<std::string, std::string> helps_;
};

// The code of a Markdown text: fenced blocks and inline spans.
std::vector<std::string> codeOf(const std::string& markdown) {
  std::vector<std::string> out;
  std::regex fenced("```[a-z]*\n([\\s\\S]*?)```");
  for (std::sregex_iterator it(markdown.begin(), markdown.end(), fenced), end; it != end; ++it) {
    out.push_back((*it)[1].str());
  }
  std::string prose = std::regex_replace(markdown, fenced, "");
  std::regex inlineCode("`([^`\n]+)`");
  for (std::sregex_iterator it(prose.begin(), prose.end(), inlineCode), end; it != end; ++it) {
    out.push_back((*it)[1].str());
  }
  return out;
}

// The "to mend" lines `kolta doctor` gives in two broken worlds: nothing set up at all, and
// a dispatcher (a stand-in answering as one) whose slots do not answer, a refused token and
// a key file others can read.
std::vector<std::string> doctorFixes() {
  std::vector<std::string> fixes;
  auto collect = [&fixes](const kt::RunResult& r) {
    auto doc = nlohmann::json::parse(r.out, nullptr, false);
    EXPECT_TRUE(doc.is_array()) << r.out << r.err;
    if (!doc.is_array()) return;
    for (const auto& c : doc) {
      if (c.contains("fix")) fixes.push_back(c["fix"].get<std::string>());
    }
  };
  std::string closed = "http://127.0.0.1:" + std::to_string(kt::freePort());
  kt::TempDir bare;
  bare.write(".config/kolta/config.yml", "repo c/d\n");
  collect(kolta({"doctor", "--json", "--dispatcher-url", closed, "--relay", closed, "--host", closed},
                {{"HOME", bare.path()}, {"FORGEJO_TOKEN", ""}}));

  kt::FakeServer dispatcher, forgejo;
  dispatcher.on("GET", "/healthz", 200, R"({"service":"dispatcher","status":"ok"})");
  nlohmann::json slots = {{"queue_length", 0}, {"slots", nlohmann::json::object()}};
  for (const char* name : {"kolta-slot-3", "review-bot"}) {
    slots["slots"][name] = {{"Config", {{"Name", name}, {"URL", closed}}}, {"status", "free"}};
  }
  dispatcher.on("GET", "/slots", 200, slots.dump());
  forgejo.on("GET", "/api/v1/user", 401, R"({"message":"token is required"})");
  kt::TempDir home;
  chmod(home.write(".config/kolta/service-key", "a-key-of-more-than-sixteen\n").c_str(), 0644);
  collect(kolta(
      {"doctor", "--json", "--dispatcher-url", dispatcher.baseUrl(), "--relay", closed, "--host", forgejo.baseUrl()},
      {{"HOME", home.path()}, {"FORGEJO_TOKEN", "revoked"}}));
  return fixes;
}

TEST_F(InstalledTree, AdviceRunsAsWritten) {
  AdviceChecker checker([](const std::string& rel) { return at(rel); });
  std::vector<std::pair<std::string, std::string>> advice;  // where, what
  for (const char* doc : {"/README.md", "/docs/deploy.md"}) {
    for (const std::string& code : codeOf(kt::readFile(kSource + doc))) advice.emplace_back(doc, code);
  }
  // A unit's command line, and the commands its comments quote.
  const std::string installedBin = cacheValue("CMAKE_INSTALL_PREFIX") + "/bin/kolta";
  for (const char* file : {"lib/systemd/system/kolta-dispatcher.service", "lib/systemd/user/kolta-wakeup@.service"}) {
    std::string text = std::regex_replace(kt::readFile(at(file)), std::regex("\n# "), " ");
    std::smatch exec;
    EXPECT_TRUE(std::regex_search(text, exec, std::regex("\nExecStart=" + installedBin + "( [^\n]*)"))) << file;
    advice.emplace_back(file, "kolta" + exec[1].str());
    std::regex quoted("`([^`]+)`");
    for (std::sregex_iterator it(text.begin(), text.end(), quoted), end; it != end; ++it) {
      advice.emplace_back(file, (*it)[1].str());
    }
  }
  advice.emplace_back("prerm", kt::readFile(kSource + "/packaging/debian/prerm"));
  std::vector<std::string> fixes = doctorFixes();
  EXPECT_GE(fixes.size(), 8u);
  for (const std::string& fix : fixes) advice.emplace_back("kolta doctor", fix);
  // The README's example of a mistyped command, shown failing on purpose.
  const std::set<std::string> meantToFail = {"kolta dispatcher rnu"};
  for (const auto& [where, text] : advice) {
    if (meantToFail.count(text)) continue;
    for (const std::string& problem : checker.check(text)) ADD_FAILURE() << where << ": " << problem << "\n" << text;
  }
  // The checker itself: the advice this test was written against fails it.
  for (const char* wrong :
       {"kolta agent wakeup-listener", "systemctl --user start kolta-dispatcher", "systemctl start kolta-dispatcher",
        "kolta doctor --no-such-flag", "sudo install -m 644 /usr/share/doc/kolta/examples/missing.yml /etc"}) {
    EXPECT_FALSE(checker.check(wrong).empty()) << wrong;
  }

  // The service-key recipes, run as written on an account that has no ~/.config yet: the file
  // they make is private and kolta's clients take the key in it.
  std::vector<std::string> recipes;
  for (const auto& [where, text] : advice) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      if (line.find("> ~/.config/kolta/service-key") != std::string::npos) recipes.push_back(line);
    }
  }
  EXPECT_GE(recipes.size(), 3u) << "the README, docs/deploy.md and kolta doctor each give one";
  std::string closed = "http://127.0.0.1:" + std::to_string(kt::freePort());
  for (const std::string& recipe : recipes) {
    kt::TempDir home;
    auto made = run({"HOME=" + home.path(), "bash", "-c", recipe});
    EXPECT_TRUE(made.ok) << recipe << "\n" << made.out;
    struct stat st = {};
    ASSERT_EQ(stat((home.path() + "/.config/kolta/service-key").c_str(), &st), 0) << recipe;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << recipe;
    auto used = kolta({"dispatcher", "status", "--dispatcher-url", closed}, {{"HOME", home.path()}});
    EXPECT_NE(used.err.find("no dispatcher answering at"), std::string::npos) << recipe << "\n" << used.err;
  }
}

}  // namespace
