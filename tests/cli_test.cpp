// The command tree through the built binary: help, argument rules, failure reports and exit
// status, and completion driven through real bash, zsh and fish.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/kolta_runner.h"

namespace kt = kolta::testing;

namespace {

kt::RunResult run(std::vector<std::string> args) {
  kt::RunOptions o;
  o.args = std::move(args);
  return kt::runKolta(o);
}

TEST(CommandTree, RootHelpListsCommandsSortedAndExitsZero) {
  for (auto args : {std::vector<std::string>{}, {"--help"}, {"-h"}, {"help"}}) {
    auto r = run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.rfind("QRVL kolta monorepo toolkit\n\nUsage:\n  kolta [command]\n\nAvailable Commands:\n", 0), 0u) << r.out;
    std::vector<std::string> order = {"agent", "ci", "codesearch", "comment", "completion", "dispatcher", "forgejo",
                                      "help", "issue", "keycloak", "matrix ", "matrix-read", "matrix-send", "pr "};
    size_t pos = 0;
    for (const auto& name : order) {
      size_t at = r.out.find("\n  " + name, pos);
      ASSERT_NE(at, std::string::npos) << name << "\n" << r.out;
      pos = at + 1;
    }
    EXPECT_EQ(r.out.find("__complete"), std::string::npos);
    EXPECT_NE(r.out.find("Flags:\n  -h, --help      help for kolta\n      --version   version for kolta\n"),
              std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nUse \"kolta [command] --help\" for more information about a command.\n"), std::string::npos);
  }
}

TEST(CommandTree, UnknownCommandAtRoot) {
  auto r = run({"nosuch"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "Error: unknown command \"nosuch\" for \"kolta\"\n"
            "Run 'kolta --help' for usage.\n"
            "unknown command \"nosuch\" for \"kolta\"\n");

  auto s = run({"agnet"});
  EXPECT_EQ(s.status, 1);
  EXPECT_NE(s.err.find("unknown command \"agnet\" for \"kolta\"\n\nDid you mean this?\n\tagent\n"), std::string::npos) << s.err;
}

struct ArgCase {
  std::vector<std::string> args;
  std::string message;
  std::string usageStart;
};

TEST(CommandTree, ArgumentRulesAndRequiredFlags) {
  std::vector<ArgCase> cases = {
      {{"agent", "opened-pr"}, "accepts 1 arg(s), received 0", "Usage:\n  kolta agent opened-pr <pr> [flags]\n"},
      {{"comment", "a", "b", "c"}, "accepts between 1 and 2 arg(s), received 3", "Usage:\n  kolta comment [repo] <issue> [flags]\n"},
      {{"codesearch", "repos", "extra"}, "unknown command \"extra\" for \"kolta codesearch repos\"", "Usage:\n  kolta codesearch repos [flags]\n"},
      {{"pr", "create"}, "required flag(s) \"title\" not set", "Usage:\n  kolta pr create [flags]\n"},
      {{"agent", "done", "--nosuch"}, "unknown flag: --nosuch", "Usage:\n  kolta agent done [flags]\n"},
      {{"agent", "register", "--issue", "x"}, "invalid argument \"x\" for \"--issue\" flag: strconv.ParseInt: parsing \"x\": invalid syntax", "Usage:\n"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.status, 1) << c.message;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("Error: " + c.message + "\n" + c.usageStart, 0), 0u) << r.err;
    // The message alone closes the report.
    EXPECT_TRUE(r.err.size() > c.message.size() &&
                r.err.compare(r.err.size() - c.message.size() - 2, std::string::npos, "\n" + c.message + "\n") == 0)
        << r.err;
  }
}

TEST(CommandTree, GroupsPrintTheirHelp) {
  auto plain = run({"agent"});
  auto bogus = run({"agent", "bogus"});
  for (const auto& r : {plain, bogus}) {
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("Agent session utilities (relay registration, wakeup listener)\n\nUsage:\n  kolta agent [command]\n", 0), 0u) << r.out;
    for (const char* sub : {"deregister", "done", "opened-pr", "register", "slot-info", "wakeup"}) {
      EXPECT_NE(r.out.find(std::string("\n  ") + sub), std::string::npos) << sub;
    }
  }
  EXPECT_EQ(plain.out, bogus.out);
}

TEST(CommandTree, PlacementAndAliases) {
  auto wf = run({"ci", "workflow", "list", "--help"});
  EXPECT_EQ(wf.status, 0);
  EXPECT_NE(wf.out.find("kolta ci workflow list [flags]"), std::string::npos) << wf.out;

  auto rootWf = run({"workflow"});
  EXPECT_EQ(rootWf.status, 1);
  EXPECT_NE(rootWf.err.find("unknown command \"workflow\" for \"kolta\""), std::string::npos);

  auto ls = run({"pr", "ls", "--help"});
  auto list = run({"pr", "list", "--help"});
  EXPECT_EQ(ls.status, 0);
  EXPECT_EQ(ls.out, list.out);
  EXPECT_NE(ls.out.find("Aliases:\n  list, ls\n"), std::string::npos) << ls.out;

  auto mirror = run({"forgejo", "--help"});
  EXPECT_NE(mirror.out.find("  mirror-repo "), std::string::npos);
  EXPECT_NE(mirror.out.find("  provision "), std::string::npos);
}

TEST(CommandTree, FlagHelpShowsKindsDefaultsAndInheritedFlags) {
  auto r = run({"agent", "done", "--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("      --dispatcher-url string   dispatcher base URL (default \"http://127.0.0.1:18081\")\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  -h, --help                    help for done\n"), std::string::npos) << r.out;

  auto pr = run({"pr", "view", "--help"});
  EXPECT_NE(pr.out.find("\nGlobal Flags:\n"), std::string::npos) << pr.out;
  EXPECT_NE(pr.out.find("--host string"), std::string::npos);
}

TEST(CommandTree, DefaultsFollowTheEnvironment) {
  kt::RunOptions o;
  o.args = {"agent", "register", "--help"};
  o.env["KOLTA_DEFAULT_RELAY_URL"] = "https://relay.test.invalid";
  auto r = kt::runKolta(o);
  EXPECT_NE(r.out.find("Relay base URL (default \"https://relay.test.invalid\")"), std::string::npos) << r.out;
}

// ---- completion ----

TEST(Completion, CompleteRequestProtocol) {
  auto r = run({"__complete", "ag"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "agent\tAgent session utilities (relay registration, wakeup listener)\n:4\n");

  auto nodesc = run({"__completeNoDesc", "pr", ""});
  EXPECT_EQ(nodesc.out, "create\nlist\nmerge\nview\n:4\n");

  auto flags = run({"__completeNoDesc", "agent", "done", "--"});
  EXPECT_EQ(flags.out, "--dispatcher-url\n--help\n--slot\n:4\n");

  auto value = run({"__completeNoDesc", "agent", "done", "--slot", ""});
  EXPECT_EQ(value.out, ":0\n");
}

class ShellCompletion : public ::testing::Test {
 protected:
  kt::TempDir dir;
  std::string bin;

  void SetUp() override {
    // The scripts call the program by the name typed: put kolta on PATH.
    std::string binDir = dir.path() + "/bin";
    kt::RunOptions mk;
    bin = KOLTA_BINARY;
    dir.write("bin/kolta", "#!/bin/sh\nexec " + bin + " \"$@\"\n", 0755);
  }

  std::string script(const std::string& shell) {
    kt::RunOptions o;
    o.args = {"completion", shell};
    auto r = kt::runKolta(o);
    EXPECT_EQ(r.status, 0);
    return dir.write("kolta." + shell, r.out);
  }

  std::string shellRun(const std::vector<std::string>& argv) {
    std::string cmd;
    for (const auto& a : argv) {
      std::string q = "'";
      for (char c : a) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
      cmd += q + "' ";
    }
    std::string full = "PATH=" + dir.path() + "/bin:$PATH HOME=" + dir.path() + " " + cmd + " 2>&1";
    std::string out;
    FILE* p = popen(full.c_str(), "r");
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
  }
};

TEST_F(ShellCompletion, Bash) {
  std::string s = script("bash");
  auto complete = [&](const std::string& line) {
    return shellRun({"bash", "--norc", "-c",
                     "source " + s + "; read -ra COMP_WORDS <<< \"" + line + "\"; "
                     "[[ \"" + line + "\" == *' ' ]] && COMP_WORDS+=(''); "
                     "COMP_CWORD=$((${#COMP_WORDS[@]}-1)); __kolta_complete; printf '%s\\n' \"${COMPREPLY[@]}\""});
  };
  EXPECT_EQ(complete("kolta ag"), "agent\n");
  EXPECT_EQ(complete("kolta agent "), "deregister\ndone\nopened-pr\nregister\nslot-info\nwakeup\n");
  EXPECT_EQ(complete("kolta pr l"), "list\n");
  EXPECT_EQ(complete("kolta agent done --d"), "--dispatcher-url\n");
}

TEST_F(ShellCompletion, Zsh) {
  std::string s = script("zsh");
  // Drive the completion function with zsh's completion-system helpers stood in by
  // functions that print what they are given.
  auto complete = [&](const std::string& line) {
    return shellRun({"zsh", "-f", "-c",
                     "compdef() { :; }; _describe() { local -a c; c=(\"${(@P)4}\"); print -l -- \"${c[@]%%:*}\"; }; "
                     "_files() { print -- FILES; }; source " + s + "; "
                     "words=(${(z)1}); [[ $1 == *' ' ]] && words+=(''); CURRENT=${#words}; _kolta",
                     "zsh", line});
  };
  EXPECT_EQ(complete("kolta ag"), "agent\n");
  EXPECT_EQ(complete("kolta ci "), "logs\nworkflow\n");
  EXPECT_EQ(complete("kolta agent register --re"), "--relay\n--repo\n");
  EXPECT_EQ(complete("kolta agent done --slot "), "FILES\n");
}

TEST_F(ShellCompletion, Fish) {
  std::string s = script("fish");
  auto complete = [&](const std::string& line) {
    return shellRun({"fish", "--no-config", "-c", "source " + s + "; complete -C '" + line + "'"});
  };
  EXPECT_EQ(complete("kolta ag"), "agent\tAgent session utilities (relay registration, wakeup listener)\n");
  std::string subs = complete("kolta matrix");
  EXPECT_NE(subs.find("matrix-read\t"), std::string::npos) << subs;
  EXPECT_NE(subs.find("matrix-send\t"), std::string::npos) << subs;
  EXPECT_EQ(complete("kolta agent slot"), "slot-info\tPrint the slot name and wakeup listener port for the current worktree\n");
}

TEST(Completion, ScriptsForEveryShell) {
  for (const char* shell : {"bash", "zsh", "fish", "powershell"}) {
    auto with = run({"completion", shell});
    auto without = run({"completion", shell, "--no-descriptions"});
    EXPECT_EQ(with.status, 0) << shell;
    EXPECT_NE(with.out.find("__complete "), std::string::npos) << shell;
    EXPECT_NE(without.out.find("__completeNoDesc "), std::string::npos) << shell;
  }
}

}  // namespace
