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
    EXPECT_EQ(r.out.rfind("QRVL kolta monorepo toolkit\n\nUsage:\n  kolta [command]\n\nAvailable Commands:\n", 0), 0u)
        << r.out;
    std::vector<std::string> order = {"agent",      "ci",          "codesearch",  "comment", "completion", "config",
                                      "dispatcher", "doctor",      "forgejo",     "help",    "issue",      "keycloak",
                                      "matrix ",    "matrix-read", "matrix-send", "pr "};
    size_t pos = 0;
    for (const auto& name : order) {
      size_t at = r.out.find("\n  " + name, pos);
      ASSERT_NE(at, std::string::npos) << name << "\n" << r.out;
      pos = at + 1;
    }
    EXPECT_EQ(r.out.find("__complete"), std::string::npos);
    EXPECT_NE(r.out.find("Flags:\n  -h, --help      help for kolta\n      --version   version for kolta\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\nUse \"kolta [command] --help\" for more information about a command.\n"),
              std::string::npos);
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
  EXPECT_NE(s.err.find("unknown command \"agnet\" for \"kolta\"\n\nDid you mean this?\n\tagent\n"), std::string::npos)
      << s.err;
}

struct ArgCase {
  std::vector<std::string> args;
  std::string message;
  std::string usageStart;
};

TEST(CommandTree, ArgumentRulesAndRequiredFlags) {
  std::vector<ArgCase> cases = {
      {{"agent", "opened-pr"}, "accepts 1 arg(s), received 0", "Usage:\n  kolta agent opened-pr <pr> [flags]\n"},
      {{"comment", "a", "b", "c"},
       "accepts between 1 and 2 arg(s), received 3",
       "Usage:\n  kolta comment [repo] <issue> [flags]\n"},
      {{"codesearch", "repos", "extra"},
       "unknown command \"extra\" for \"kolta codesearch repos\"",
       "Usage:\n  kolta codesearch repos [flags]\n"},
      {{"pr", "create"}, "required flag(s) \"title\" not set", "Usage:\n  kolta pr create [flags]\n"},
      {{"agent", "done", "--nosuch"}, "unknown flag: --nosuch", "Usage:\n  kolta agent done [flags]\n"},
      {{"agent", "register", "--issue", "x"},
       "invalid argument \"x\" for \"--issue\" flag: not a whole number",
       "Usage:\n"},
      {{"agent", "register", "--issue", "1__2"},
       "invalid argument \"1__2\" for \"--issue\" flag: not a whole number",
       "Usage:\n"},
      {{"agent", "register", "--issue", "0x8000_0000"},
       "invalid argument \"0x8000_0000\" for \"--issue\" flag: out of range (a 32-bit whole number)",
       "Usage:\n"},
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
  auto viaHelp = run({"help", "agent"});
  for (const auto& r : {plain, viaHelp}) {
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(
        r.out.rfind(
            "Agent session utilities (relay registration, wakeup listener)\n\nUsage:\n  kolta agent [command]\n", 0),
        0u)
        << r.out;
    for (const char* sub : {"deregister", "done", "opened-pr", "register", "slot-info", "wakeup"}) {
      EXPECT_NE(r.out.find(std::string("\n  ") + sub), std::string::npos) << sub;
    }
  }
  EXPECT_EQ(plain.out, viaHelp.out);
}

// A word that names no subcommand fails the same way at every level, and `help` given it
// fails as the command line itself would.
TEST(CommandTree, UnknownSubcommandsFail) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
    std::string group;
  } cases[] = {
      {{"dispatcher", "rnu"},
       "unknown command \"rnu\" for \"kolta dispatcher\"\n\nDid you mean this?\n\trun\n",
       "kolta dispatcher"},
      {{"help", "dispatcher", "rnu"},
       "unknown command \"rnu\" for \"kolta dispatcher\"\n\nDid you mean this?\n\trun\n",
       "kolta dispatcher"},
      {{"agent", "bogus"}, "unknown command \"bogus\" for \"kolta agent\"", "kolta agent"},
      {{"ci", "workflow", "lst"},
       "unknown command \"lst\" for \"kolta ci workflow\"\n\nDid you mean this?\n\tlist\n",
       "kolta ci workflow"},
      // A group's flag value is not taken for a subcommand.
      {{"pr", "--host", "view", "bogus"}, "unknown command \"bogus\" for \"kolta pr\"", "kolta pr"},
      {{"help", "nosuch"}, "unknown command \"nosuch\" for \"kolta\"", "kolta"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.status, 1) << c.message;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: " + c.message + "\nRun '" + c.group + " --help' for usage.\n" + c.message + "\n");
  }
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
  EXPECT_NE(r.out.find("      --dispatcher-url string   dispatcher base URL (default \"http://127.0.0.1:18081\")\n"),
            std::string::npos)
      << r.out;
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
  EXPECT_EQ(flags.out, "--dispatcher-url\n--help\n--listener-url\n--slot\n:4\n");
}

// What each kind of word completes to: a flag's fixed values (after a space or "="), a comma
// list's further values, files for file flags only, command paths after help, the shells.
// Directives: 0 lets the shell complete files, 4 completes nothing more, 6 adds no space.
TEST(Completion, ValuesPathsAndShells) {
  struct Case {
    std::vector<std::string> words;
    std::string want;
  } cases[] = {
      {{"pr", "merge", "--style", ""}, "merge\nsquash\nrebase\n:4\n"},
      {{"pr", "merge", "--style=s"}, "--style=squash\n:4\n"},
      {{"pr", "list", "--state", "c"}, "closed\n:4\n"},
      {{"pr", "list", "--state", "x"}, ":4\n"},
      {{"forgejo", "provision", "--format", ""}, "table\nshell\njson\n:4\n"},
      {{"matrix", "provision", "--format", "j"}, "json\n:4\n"},
      {{"agent", "wakeup", "--events", "d"}, "dispatch\n:6\n"},
      {{"agent", "wakeup", "--events", "dispatch,"},
       "dispatch,action_run\ndispatch,broadcast\ndispatch,issue_comment\ndispatch,matrix_message\n"
       "dispatch,pull_request_closed\ndispatch,stop\n:6\n"},
      {{"agent", "wakeup", "--events=stop,dispatch,a"}, "--events=stop,dispatch,action_run\n:6\n"},
      {{"pr", "create", "--body-file", ""}, ":0\n"},
      {{"agent", "wakeup", "--log-file", "/tmp/w"}, ":0\n"},
      {{"dispatcher", "run", "--state-file=x"}, ":0\n"},
      {{"agent", "done", "--slot", ""}, ":4\n"},
      {{"agent", "done", "--slot=k"}, ":4\n"},
      {{"pr", "view", ""}, ":4\n"},
      {{"help", "pr", "m"}, "merge\n:4\n"},
      {{"help", "ci", "workflow", ""}, "list\nrun\n:4\n"},
      {{"help", "nosuch", ""}, ":4\n"},
      {{"completion", ""}, "bash\nfish\npowershell\nzsh\n:4\n"},
      {{"completion", "zsh", ""}, ":4\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"__completeNoDesc"};
    args.insert(args.end(), c.words.begin(), c.words.end());
    auto r = run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.want) << c.words[0] << " " << c.words[1] << " ..." << c.words.back();
  }
  auto roots = run({"__completeNoDesc", "help", ""});
  EXPECT_EQ(roots.out.rfind("agent\nci\ncodesearch\ncomment\ncompletion\n", 0), 0u) << roots.out;
  EXPECT_EQ(roots.out.find("__complete"), std::string::npos);
}

class ShellCompletion : public ::testing::Test {
 protected:
  kt::TempDir dir;
  std::string work = dir.path() + "/work";  // the shells run here; it holds one file

  void SetUp() override {
    // The scripts call the program by the name typed: put kolta on PATH.
    dir.write("bin/kolta", std::string("#!/bin/sh\nexec ") + KOLTA_BINARY + " \"$@\"\n", 0755);
    dir.write("work/notes.md", "x");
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
    std::string full = "cd " + work + " && PATH=" + dir.path() + "/bin:$PATH HOME=" + dir.path() + " " + cmd + " 2>&1";
    std::string out;
    FILE* p = popen(full.c_str(), "r");
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
  }
};

struct LineCase {
  std::string line;  // what is typed before <TAB>
  std::string want;  // the choices the shell shows, one a line
};

TEST_F(ShellCompletion, Bash) {
  std::string s = script("bash");
  auto complete = [&](const std::string& line) {
    return shellRun({"bash", "--norc", "-c",
                     "source " + s + "; read -ra COMP_WORDS <<< \"" + line +
                         "\"; "
                         "[[ \"" +
                         line +
                         "\" == *' ' ]] && COMP_WORDS+=(''); "
                         "COMP_CWORD=$((${#COMP_WORDS[@]}-1)); __kolta_complete; printf '%s\\n' \"${COMPREPLY[@]}\""});
  };
  const LineCase cases[] = {
      {"kolta ag", "agent\n"},
      {"kolta agent ", "deregister\ndone\nopened-pr\nregister\nslot-info\nwakeup\n"},
      {"kolta pr l", "list\n"},
      {"kolta agent done --d", "--dispatcher-url\n"},
      {"kolta pr merge --style s", "squash\n"},
      {"kolta pr merge --style = s", "squash\n"},  // bash splits "--style=s" at "="
      {"kolta agent wakeup --events dispatch,a", "dispatch,action_run\n"},
      {"kolta pr create --body-file ", "notes.md\n"},
      {"kolta agent done --slot ", "\n"},
      {"kolta pr view ", "\n"},
      {"kolta help pr ", "create\nlist\nmerge\nview\n"},
      {"kolta completion ", "bash\nfish\npowershell\nzsh\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(complete(c.line), c.want) << c.line;
}

TEST_F(ShellCompletion, Zsh) {
  std::string s = script("zsh");
  // Drive the completion function with zsh's completion-system helpers stood in by
  // functions that print what they are given.
  auto complete = [&](const std::string& line) {
    return shellRun({"zsh", "-f", "-c",
                     "compdef() { :; }; _describe() { local -a c; c=(\"${(@P)4}\"); print -l -- \"${c[@]%%:*}\"; }; "
                     "_files() { print -- FILES; }; source " +
                         s +
                         "; "
                         "words=(${(z)1}); [[ $1 == *' ' ]] && words+=(''); CURRENT=${#words}; _kolta",
                     "zsh", line});
  };
  const LineCase cases[] = {
      {"kolta ag", "agent\n"},
      {"kolta ci ", "logs\nworkflow\n"},
      {"kolta agent register --re", "--relay\n--repo\n"},
      {"kolta pr merge --style s", "squash\n"},
      {"kolta pr merge --style=s", "--style=squash\n"},
      {"kolta agent wakeup --events stop,pu", "stop,pull_request_closed\n"},
      {"kolta pr create --body-file ", "FILES\n"},
      {"kolta agent done --slot ", ""},
      {"kolta pr view ", ""},
      {"kolta help ci ", "logs\nworkflow\n"},
      {"kolta completion ", "bash\nfish\npowershell\nzsh\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(complete(c.line), c.want) << c.line;
}

// The real completion system, loaded for every session as the help says: compinit, then the
// script, in ~/.zshrc. An interactive zsh on a pseudo-terminal is given each line and <TAB>,
// and a key bound to a widget of the test records the edited line.
TEST_F(ShellCompletion, ZshWithCompinit) {
  std::string rc = dir.write("zdotdir/.zshrc",
                             "autoload -U compinit; compinit\n"
                             "source <(kolta completion zsh)\n"
                             "record() { print -r -- \"[$BUFFER]\" >> " +
                                 dir.path() +
                                 "/lines; BUFFER=; zle -M recorded }\n"
                                 "zle -N record; bindkey '^X' record\n"
                                 "PS1='> '\n");
  const LineCase cases[] = {
      {"kolta pr merge --style sq", "kolta pr merge --style squash "},
      {"kolta pr list --state=cl", "kolta pr list --state=closed "},
      {"kolta agent wakeup --events dispatch,act", "kolta agent wakeup --events dispatch,action_run"},
      {"kolta help pr me", "kolta help pr merge "},
      {"kolta completion z", "kolta completion zsh "},
      {"kolta pr create --body-file no", "kolta pr create --body-file notes.md "},
      {"kolta agent done --slot no", "kolta agent done --slot no"},
  };
  std::string driver =
      "zmodload zsh/zpty || exit 1\n"
      "zpty -b z 'TERM=xterm ZDOTDIR=" +
      dir.path() +
      "/zdotdir zsh -i'\n"
      "zpty -r z out '*> '\n";
  for (const auto& c : cases) {
    driver += "zpty -w -n z " + std::string("$'") + c.line +
              "\\t\\x18'\n"
              "zpty -r z out '*recorded*'\n";
  }
  driver += "zpty -d z\n";
  std::string driverFile = dir.write("driver.zsh", driver);
  shellRun({"timeout", "60", "zsh", "-f", driverFile});
  std::string want;
  for (const auto& c : cases) want += "[" + c.want + "]\n";
  std::string lines;
  FILE* f = fopen((dir.path() + "/lines").c_str(), "r");
  if (f != nullptr) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) lines.append(buf, n);
    fclose(f);
  }
  EXPECT_EQ(lines, want);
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
  const LineCase cases[] = {
      {"kolta agent slot", "slot-info\tPrint the slot name and wakeup listener port for the current worktree\n"},
      {"kolta pr merge --style ", "merge\nrebase\nsquash\n"},
      {"kolta pr merge --style=sq", "--style=squash\n"},
      {"kolta agent wakeup --events dispatch,st", "dispatch,stop\n"},
      {"kolta pr create --body-file ", "notes.md\n"},
      {"kolta agent done --slot ", ""},
      {"kolta pr view ", ""},
      {"kolta help pr m", "merge\tMerge a pull request\n"},
      {"kolta completion f", "fish\tGenerate the autocompletion script for fish\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(complete(c.line), c.want) << c.line;
}

// Installed for every new session as their help says, bash (through bash-completion's loader)
// and fish find the script by themselves.
TEST_F(ShellCompletion, InstalledForEveryNewSession) {
  shellRun({"sh", "-c",
            "mkdir -p ~/.local/share/bash-completion/completions && "
            "kolta completion bash > ~/.local/share/bash-completion/completions/kolta && "
            "mkdir -p ~/.config/fish/completions && kolta completion fish > ~/.config/fish/completions/kolta.fish"});
  EXPECT_EQ(
      shellRun({"bash", "--norc", "-c",
                "source /usr/share/bash-completion/bash_completion; _completion_loader kolta; "
                "COMP_WORDS=(kolta pr merge --style sq); COMP_CWORD=4; __kolta_complete; echo \"${COMPREPLY[@]}\""}),
      "squash\n");
  EXPECT_EQ(shellRun({"fish", "-c", "complete -C 'kolta pr merge --style sq'"}), "squash\n");
}

// Each shell's help tells how to load the script now and for every new session.
TEST(Completion, HelpSaysHowToLoad) {
  struct Case {
    const char* shell;
    std::vector<std::string> lines;
  } cases[] = {
      {"bash",
       {"\tsource <(kolta completion bash)\n", "~/.bashrc",
        "\tkolta completion bash > ~/.local/share/bash-completion/completions/kolta\n"}},
      {"zsh", {"\tautoload -U compinit; compinit\n", "\tsource <(kolta completion zsh)\n", "~/.zshrc after compinit"}},
      {"fish",
       {"\tkolta completion fish | source\n", "\tkolta completion fish > ~/.config/fish/completions/kolta.fish\n"}},
      {"powershell", {"\tkolta completion powershell | Out-String | Invoke-Expression\n", "$PROFILE"}},
  };
  for (const auto& c : cases) {
    auto r = run({"completion", c.shell, "--help"});
    EXPECT_EQ(r.status, 0);
    for (const auto& line : c.lines)
      EXPECT_NE(r.out.find(line), std::string::npos) << c.shell << ": " << line << "\n" << r.out;
  }
  auto zsh = run({"completion", "zsh", "--help"}).out;
  EXPECT_LT(zsh.find("compinit"), zsh.find("source <(")) << zsh;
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
