/*
 * Runs the credentials code against real files under a temporary home, with the environment
 * variables it reads cleared first. The tests cover where the file lies, how saves merge and what
 * they write, how broken files are reported, and in which order the resolvers ask their sources.
 * The fixture changes the environment and working directory of the whole process, so these tests
 * cannot share a process with others running at the same time. An Error converts to true when it
 * holds a failure, hence ASSERT_FALSE around saves that must succeed.
 */
#include "config/credentials.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>

#include "support/kolta_runner.h"

namespace kolta {
namespace {

using testing::readFile;
using testing::TempDir;

// Runs each test with a private home, credentials path and working directory, and puts
// the environment back afterwards.
class CredentialsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clearing comes before HOME and PWD are set below, as both are in the list. It also keeps
    // tokens from the developer's own shell out of the resolver tests.
    for (const char* name : kVars) {
      const char* v = std::getenv(name);
      // Copied into a string before unsetenv, after which the pointer from getenv may no longer be
      // valid.
      if (v) saved[name] = v;
      unsetenv(name);
    }
    char buf[4096];
    oldCwd = getcwd(buf, sizeof buf) ? buf : "/";
    setenv("HOME", home.path().c_str(), 1);
    chdirTo(home.path());
  }
  void TearDown() override {
    // Must come before the loop: chdirTo also sets PWD, and the loop then puts back the value PWD
    // had at the start, or removes it if there was none.
    chdirTo(oldCwd);
    for (const char* name : kVars) {
      auto it = saved.find(name);
      if (it != saved.end())
        setenv(name, it->second.c_str(), 1);
      else
        unsetenv(name);
    }
  }
  void chdirTo(const std::string& dir) {
    // A failed ASSERT in a helper returns from the helper only, so the calling test goes on with
    // the failure recorded.
    ASSERT_EQ(chdir(dir.c_str()), 0) << dir;
    // chdir does not touch PWD, so it is set here to keep the two in step for code that reads the
    // variable.
    setenv("PWD", dir.c_str(), 1);
  }
  std::string defaultPath() const { return home.path() + "/.config/kolta/credentials.json"; }
  // The permission bits alone, without the file type. -1 means the path cannot be examined, which
  // no real mode equals, so it serves to check that a file is absent.
  static int modeOf(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return -1;
    return st.st_mode & 0777;
  }

  // The variables the fixture saves, clears and restores. One that a new test sets must be added
  // here, or its value leaks into the tests after it.
  static constexpr const char* kVars[] = {
      "HOME", "PWD", "KOLTA_CREDENTIALS_PATH", "FORGEJO_TOKEN", "MATRIX_TOKEN", "MATRIX_BOT_TOKEN", "SOURCEBOT_TOKEN"};
  // Holds only the variables that were set at the start; a name missing here is unset again in
  // TearDown.
  std::map<std::string, std::string> saved;
  std::string oldCwd;
  TempDir home;
};

TEST_F(CredentialsTest, PathFromEnvironmentOrHome) {
  EXPECT_EQ(credentialsPath(), defaultPath());
  setenv("KOLTA_CREDENTIALS_PATH", "/elsewhere/c.json", 1);
  EXPECT_EQ(credentialsPath(), "/elsewhere/c.json");
  setenv("KOLTA_CREDENTIALS_PATH", "", 1);
  EXPECT_EQ(credentialsPath(), defaultPath());
}

TEST_F(CredentialsTest, MissingFileIsEmptyAndSaveCreatesPrivateFiles) {
  auto none = loadAllCredentials();
  ASSERT_TRUE(none.ok()) << none.err.message();
  EXPECT_TRUE(none.value.empty());

  ASSERT_FALSE(saveSlotCredentials("kolta-slot-2", "ft<&>", "user2", "", ""));
  // Neither directory existed, so both were made by the save, each with mode 0700 and not just the
  // innermost.
  EXPECT_EQ(modeOf(home.path() + "/.config/kolta"), 0700);
  EXPECT_EQ(modeOf(home.path() + "/.config"), 0700);
  EXPECT_EQ(modeOf(defaultPath()), 0600);
  EXPECT_EQ(readFile(defaultPath()),
            "{\n  \"kolta-slot-2\": {\n    \"forgejo_token\": \"ft\\u003c\\u0026\\u003e\",\n"
            "    \"forgejo_username\": \"user2\"\n  }\n}\n");
}

TEST_F(CredentialsTest, SaveMergesFieldsAndKeepsOtherEntries) {
  // Four saves build one file: slot-2 gets its Forgejo fields first and its Matrix fields two
  // saves later, and must end up with all four. Slot-1 is saved after slot-2 but is written before
  // it, because entries are sorted by name.
  ASSERT_FALSE(saveSlotCredentials("kolta-slot-2", "ft2", "user2", "", ""));
  ASSERT_FALSE(saveSlotCredentials("kolta-slot-1", "", "", "mt1", "@a:hs"));
  ASSERT_FALSE(saveSlotCredentials("kolta-slot-2", "", "", "mt2", "@b:hs"));
  // With no values at all the entry is still created, and appears as {}.
  ASSERT_FALSE(saveSlotCredentials("kolta-dispatcher", "", "", "", ""));
  EXPECT_EQ(readFile(defaultPath()),
            "{\n"
            "  \"kolta-dispatcher\": {},\n"
            "  \"kolta-slot-1\": {\n    \"matrix_token\": \"mt1\",\n    \"matrix_mxid\": \"@a:hs\"\n  },\n"
            "  \"kolta-slot-2\": {\n    \"forgejo_token\": \"ft2\",\n    \"forgejo_username\": \"user2\",\n"
            "    \"matrix_token\": \"mt2\",\n    \"matrix_mxid\": \"@b:hs\"\n  }\n"
            "}\n");
  // Saving with nothing new rewrites the same content.
  std::string before = readFile(defaultPath());
  // Empty arguments mean "leave as is", so a field cannot be cleared this way.
  ASSERT_FALSE(saveSlotCredentials("kolta-slot-2", "", "", "", ""));
  EXPECT_EQ(readFile(defaultPath()), before);
  auto all = loadAllCredentials();
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all.value.at("kolta-slot-2").forgejoToken, "ft2");
  EXPECT_EQ(all.value.at("kolta-slot-2").matrixMxid, "@b:hs");
}

TEST_F(CredentialsTest, ExistingFileKeepsItsPermission) {
  std::string path = home.write(".config/kolta/credentials.json", "{}", 0640);
  // The mode given when a file is created is cut by the umask; chmod sets exactly 0640. The save
  // asks for 0600, which then applies to new files only.
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  ASSERT_FALSE(saveSlotCredentials("kolta-slot-1", "t", "", "", ""));
  EXPECT_EQ(modeOf(path), 0640);
  EXPECT_NE(readFile(path).find("\"forgejo_token\": \"t\""), std::string::npos);
}

TEST_F(CredentialsTest, EnvironmentPathUsedForLoadAndSave) {
  // Two directory levels are missing here, so the save has to create them for an overridden path
  // too.
  std::string path = home.path() + "/custom/dir/creds.json";
  setenv("KOLTA_CREDENTIALS_PATH", path.c_str(), 1);
  ASSERT_FALSE(saveSlotCredentials("kolta-slot-1", "tok", "", "", ""));
  EXPECT_EQ(modeOf(path), 0600);
  // -1 shows that nothing was written to the default place.
  EXPECT_EQ(modeOf(defaultPath()), -1);
  auto all = loadAllCredentials();
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all.value.at("kolta-slot-1").forgejoToken, "tok");
}

TEST_F(CredentialsTest, ReadingEdgeCases) {
  // Each row overwrites the same file and loads it. The second row loads two entries: an unknown
  // field is ignored, a null entry counts, and text after the first JSON value is not read. Byte
  // positions count from 1, so the "o" in {oops} is at byte 2.
  struct Case {
    const char* content;
    const char* error;  // nullptr: loads
    size_t entries;
  } cases[] = {
      {"null", nullptr, 0},
      {"{\"kolta-slot-1\": {\"forgejo_token\": \"a\", \"other\": [1]}, \"x\": null} trailing {", nullptr, 2},
      {"", "the file is empty", 0},
      {"{\"kolta-slot-1\": ", "unexpected end of JSON text", 0},
      {"{oops}", "invalid JSON: unexpected \"o\" at byte 2", 0},
      {"[]", "expected the credentials map, found a JSON array", 0},
      {"{\"s\": {\"matrix_token\": 5}}", "expected field matrix_token of type string, found a JSON number", 0},
  };
  for (const auto& c : cases) {
    std::string path = home.write(".config/kolta/credentials.json", c.content);
    auto all = loadAllCredentials();
    if (c.error == nullptr) {
      ASSERT_TRUE(all.ok()) << c.content << ": " << all.err.message();
      EXPECT_EQ(all.value.size(), c.entries) << c.content;
    } else {
      ASSERT_FALSE(all.ok()) << c.content;
      // The part in the table is the cause alone; loading puts "parsing <path>: " in front.
      EXPECT_EQ(all.err.message(), "parsing " + path + ": " + c.error);
    }
  }
}

// A save must load the old entries before it writes. When that fails it returns the loading error
// and leaves the file's content as it was, instead of replacing it with the one new entry.
TEST_F(CredentialsTest, UnparsableFileFailsSaveAndIsLeftAlone) {
  std::string path = home.write(".config/kolta/credentials.json", "");
  Error err = saveSlotCredentials("kolta-slot-1", "t", "", "", "");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "parsing " + path + ": the file is empty");
  EXPECT_EQ(readFile(path), "");
}

// Six processes make five saves each, 30 in all, to one file. Without the lock around load and
// write, two could start from the same map and the later write would drop the other's change.
TEST_F(CredentialsTest, ConcurrentProcessesLoseNoEntry) {
  const int kChildren = 6;
  std::vector<pid_t> pids;
  for (int i = 1; i <= kChildren; ++i) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int bad = 0;
      for (int round = 0; round < 5; ++round) {
        std::string name = "kolta-slot-" + std::to_string(i);
        // Rounds 1 and 3 pass "mt", rounds 0, 2 and 4 pass nothing. The last round is thus an
        // empty one, and the token checked at the end must have survived it.
        if (saveSlotCredentials(name, "ft" + std::to_string(i), "", round % 2 ? "mt" : "", "")) ++bad;
      }
      // _exit skips the exit handlers and stream flushing that the child shares with the test
      // runner. The status is the number of failed saves, at most 5, so 0 means that all went
      // through.
      _exit(bad);
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto all = loadAllCredentials();
  ASSERT_TRUE(all.ok()) << all.err.message();
  ASSERT_EQ(all.value.size(), static_cast<size_t>(kChildren));
  for (int i = 1; i <= kChildren; ++i) {
    const auto& c = all.value.at("kolta-slot-" + std::to_string(i));
    EXPECT_EQ(c.forgejoToken, "ft" + std::to_string(i));
    EXPECT_EQ(c.matrixToken, "mt");
  }
}

TEST_F(CredentialsTest, TeaConfigLookup) {
  std::string first = ".config/tea/config.yml";
  std::string second = "Library/Application Support/tea/config.yml";
  // The two logins for empty.example.org show that a match with an empty token ends the search:
  // neither "later" nor "from-second" is returned. The url "%zz" does not parse and is passed over
  // without ending the walk.
  home.write(first,
             "logins:\n"
             "  - name: a\n    url: https://git.example.org:3000/\n    token: tok-a\n    default: false\n"
             "  - name: b\n    url: https://empty.example.org\n    token: \"\"\n"
             "  - name: v6\n    url: https://[::1]:8443\n    token: tok-v6\n"
             "  - name: c\n    url: \"%zz\"\n    token: bad\n"
             "  - name: d\n    url: https://empty.example.org\n    token: later\n"
             "other: ignored\n");
  home.write(second,
             "logins:\n"
             "  - url: https://second.example.org\n    token: tok-second\n"
             "  - url: https://empty.example.org\n    token: from-second\n");
  EXPECT_EQ(tokenFromTeaConfig("git.example.org"), "tok-a");  // port ignored
  EXPECT_EQ(tokenFromTeaConfig("GIT.example.org"), "");       // case-sensitive
  EXPECT_EQ(tokenFromTeaConfig("::1"), "tok-v6");             // brackets dropped
  EXPECT_EQ(tokenFromTeaConfig("second.example.org"), "tok-second");
  EXPECT_EQ(tokenFromTeaConfig("empty.example.org"), "");  // first match ends the search
  EXPECT_EQ(tokenFromTeaConfig("nowhere.example.org"), "");

  home.write(first, "logins: [unclosed\n");  // not YAML: skipped
  // With the first file unreadable as YAML, the empty login in it no longer gets in the way and
  // the second file answers.
  EXPECT_EQ(tokenFromTeaConfig("empty.example.org"), "from-second");
}

// --host as self-hosters write it: a port, when given, must match too (a login's port is the
// one in its URL, else its scheme's); a scheme or path in the address plays no part.
TEST_F(CredentialsTest, TeaLoginMatchesHostAndGivenPort) {
  // Two logins share a host and differ in port only, one written and one implied by https. This
  // tells a lookup by host alone from one by host and port.
  home.write(".config/tea/config.yml",
             "logins:\n"
             "  - url: https://git.example.org:3000/\n    token: tok-3000\n"
             "  - url: https://git.example.org\n    token: tok-443\n"
             "  - url: http://plain.example.org\n    token: tok-80\n"
             "  - url: http://[fd00::7]:8080\n    token: tok-v6\n");
  struct Case {
    std::string host;
    std::string token;
  } cases[] = {
      {"git.example.org", "tok-3000"},  // host alone: the first login of that host
      {"git.example.org:3000", "tok-3000"},
      {"git.example.org:443", "tok-443"},
      {"https://git.example.org", "tok-3000"},
      {"https://git.example.org:443/", "tok-443"},
      {"http://git.example.org:3000/forgejo", "tok-3000"},
      {"git.example.org:8080", ""},
      {"plain.example.org:80", "tok-80"},
      {"plain.example.org:443", ""},
      {"[fd00::7]:8080", "tok-v6"},
      {"[fd00::7]:9090", ""},
      {"fd00::7", "tok-v6"},
      {"GIT.example.org:3000", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(tokenFromTeaConfig(c.host), c.token) << c.host;
}

TEST_F(CredentialsTest, ResolveTokenOrder) {
  // The login is for h.example only, so other.example finds nothing once the variable is gone and
  // brings out the error text.
  home.write(".config/tea/config.yml", "logins:\n  - url: https://h.example\n    token: tea-tok\n");
  setenv("FORGEJO_TOKEN", "env-tok", 1);
  EXPECT_EQ(resolveToken("h.example").value, "env-tok");
  unsetenv("FORGEJO_TOKEN");
  EXPECT_EQ(resolveToken("h.example").value, "tea-tok");
  auto none = resolveToken("other.example");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.err.message(), "no token found; set FORGEJO_TOKEN or configure tea");
}

TEST_F(CredentialsTest, ResolveForgejoTokenPrefersEnvThenSlotThenTea) {
  home.write(".config/tea/config.yml", "logins:\n  - url: https://h.example\n    token: tea-tok\n");
  ASSERT_FALSE(saveSlotCredentials("kolta-slot-3", "slot-tok", "", "slot-mt", ""));
  // The working directory is one level below the slot's directory, so the slot must be found from
  // a parent and not just from the last path part.
  std::string inside = home.path() + "/src/kolta-slot-3/tools";
  // The file itself is not used; writing it creates the directories that chdirTo needs.
  home.write("src/kolta-slot-3/tools/.keep", "");
  chdirTo(inside);

  setenv("FORGEJO_TOKEN", "env-tok", 1);
  EXPECT_EQ(resolveForgejoToken("h.example").value, "env-tok");
  unsetenv("FORGEJO_TOKEN");
  EXPECT_EQ(resolveForgejoToken("h.example").value, "slot-tok");

  // A credentials file that does not parse is skipped silently.
  home.write(".config/kolta/credentials.json", "{broken");
  EXPECT_EQ(resolveForgejoToken("h.example").value, "tea-tok");
  auto none = resolveForgejoToken("other.example");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.err.message(),
            "no Forgejo token found; set FORGEJO_TOKEN, run 'kolta forgejo provision --save', or configure tea");

  // Outside a slot the file is not consulted.
  home.write(".config/kolta/credentials.json", "{\"kolta-slot-3\": {\"forgejo_token\": \"slot-tok\"}}");
  // The file again holds a valid token for slot-3, so getting the tea token shows that the working
  // directory decides, not the file.
  chdirTo(home.path());
  EXPECT_EQ(resolveForgejoToken("h.example").value, "tea-tok");
}

TEST_F(CredentialsTest, ResolveMatrixTokenOrder) {
  home.write(".config/kolta/credentials.json", "{\"kolta-slot-1\": {\"matrix_token\": \"slot-mt\"}}");
  home.write("kolta-slot-1/.keep", "");
  chdirTo(home.path() + "/kolta-slot-1");
  // All three sources are set at once, then taken away from the strongest down: unsetting
  // MATRIX_TOKEN uncovers the slot's token, and leaving the slot's directory uncovers the bot
  // token.
  setenv("MATRIX_BOT_TOKEN", "bot", 1);
  setenv("MATRIX_TOKEN", "env-mt", 1);
  EXPECT_EQ(resolveMatrixToken().value, "env-mt");
  unsetenv("MATRIX_TOKEN");
  EXPECT_EQ(resolveMatrixToken().value, "slot-mt");
  chdirTo(home.path());
  EXPECT_EQ(resolveMatrixToken().value, "bot");
  unsetenv("MATRIX_BOT_TOKEN");
  auto none = resolveMatrixToken();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.err.message(),
            "no Matrix token found; set MATRIX_TOKEN, run 'kolta matrix provision --save', or set MATRIX_BOT_TOKEN");
}

TEST_F(CredentialsTest, ResolveSourcebotToken) {
  auto none = resolveSourcebotToken();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.err.message(),
            "no Sourcebot token found; set SOURCEBOT_TOKEN or write token to ~/.config/kolta/sourcebot-token");
  home.write(".config/kolta/sourcebot-token", " \n\t ");
  EXPECT_FALSE(resolveSourcebotToken().ok());  // white space only counts as missing
  home.write(".config/kolta/sourcebot-token", "\n  sb-tok \n");
  // White space around the token is cut off, so a file written with an editor or echo works.
  EXPECT_EQ(resolveSourcebotToken().value, "sb-tok");
  setenv("SOURCEBOT_TOKEN", " env ", 1);
  EXPECT_EQ(resolveSourcebotToken().value, " env ");  // environment values are used as set
}

}  // namespace
}  // namespace kolta
