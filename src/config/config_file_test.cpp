/*
 * Checks the flat configuration reader from three sides: texts it must accept, texts it must
 * refuse with an exact message, and real files merged or refused on disk. The accepted texts also
 * go through yaml-cpp, so a change to the hand-written reader that drifts from YAML fails here
 * even if the expected values were changed with it. The first two tests work on strings alone,
 * while the last needs a temporary directory.
 */
#include "config/config_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include "support/kolta_runner.h"

namespace kolta {
namespace {

// Files the hand-written reader accepts, with what it reads from them. Each is also read by
// the YAML library below: the two must agree, so the flat form stays YAML.
struct Accepted {
  std::string text;
  // Holds just the keys that end up set; a key written with an empty or null value must not be
  // listed here.
  ConfigValues values;
};
// The rows cover one reading rule or a few together: a leading byte order mark with CRLF line
// ends, a `#` that starts a comment only after a space, a doubled quote inside single quotes, and
// a last line without a newline.
const Accepted kAccepted[] = {
    {"", {}},
    {"# nothing set\n\n", {}},
    {"forgejo_host: git.example.org:3000\nrepo: team/app\n",
     {{"forgejo_host", "git.example.org:3000"}, {"repo", "team/app"}}},
    {"---\nrelay_url: https://relay.example.org/hooks  # the relay\n",
     {{"relay_url", "https://relay.example.org/hooks"}}},
    {"\xEF\xBB\xBFrepo: a/b\r\nemail_domain: example.org\r\n", {{"repo", "a/b"}, {"email_domain", "example.org"}}},
    {"repo: \"a/b # not a comment\"\nmatrix_domain: 'it''s.example'\n",
     {{"repo", "a/b # not a comment"}, {"matrix_domain", "it's.example"}}},
    {"matrix_homeserver: \"https://m.example\\/x\"   # quoted\n", {{"matrix_homeserver", "https://m.example/x"}}},
    {"forgejo_host: http://git.lan:3000#frag\n", {{"forgejo_host", "http://git.lan:3000#frag"}}},
    {"repo:\nsourcebot_host: ~\nrelay_url: null\nemail_domain: \"\"\n", {}},
    {"  # an indented comment\nrepo: a/b", {{"repo", "a/b"}}},
};

TEST(ConfigFileTest, ReadsTheFlatForm) {
  for (const auto& c : kAccepted) {
    // The path is just a label for messages; no file of that name is opened.
    auto got = parseConfigText("f.yml", c.text);
    ASSERT_TRUE(got.ok()) << c.text << "\n" << got.err.message();
    EXPECT_EQ(got.value, c.values) << c.text;

    ConfigValues fromLibrary;
    YAML::Node root = YAML::Load(c.text);
    // A text with no keys loads as a null node, not a map, so fromLibrary stays empty and matches
    // the empty expectation.
    if (root.IsMap()) {
      for (const auto& kv : root) {
        // The library keeps keys without a value, so they are dropped here to match ConfigValues.
        // `~`, `null` and a bare `repo:` are null nodes, but `""` is an empty string scalar and
        // needs the second test.
        if (!kv.second.IsNull() && !kv.second.Scalar().empty()) {
          fromLibrary[kv.first.Scalar()] = kv.second.Scalar();
        }
      }
    }
    EXPECT_EQ(fromLibrary, c.values) << c.text;
  }
}

TEST(ConfigFileTest, MistakesNameFileAndLine) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"repo: a/b\nrepository: a/b\n",
       "/etc/k.yml:2: unknown key \"repository\" (known keys: forgejo_host, repo, relay_url, matrix_homeserver, "
       "matrix_domain, sourcebot_host, email_domain, dispatcher_url, relay_state)"},
      {"repo: a/b\n# c\nrepo: c/d\n", "/etc/k.yml:3: key \"repo\" repeated (first on line 1)"},
      {"forgejo:\n  host: git.example.org\n",
       "/etc/k.yml:1: unknown key \"forgejo\" (known keys: forgejo_host, repo, relay_url, matrix_homeserver, "
       "matrix_domain, sourcebot_host, email_domain, dispatcher_url, relay_state)"},
      {"repo:\n  a/b\n", "/etc/k.yml:2: indented line: only top-level \"key: value\" lines are allowed"},
      {"\n\trepo: a/b\n", "/etc/k.yml:2: indented line: only top-level \"key: value\" lines are allowed"},
      {"repo a/b\n", "/etc/k.yml:1: expected \"key: value\""},
      {"repo:a/b\n", "/etc/k.yml:1: expected \"key: value\""},
      {"- repo: a/b\n", "/etc/k.yml:1: expected \"key: value\""},
      {"relay_url: http: //x\n", "/etc/k.yml:1: a value holding \": \" must be quoted"},
      {"repo: [a, b]\n", "/etc/k.yml:1: a value starting with \"[\" must be quoted"},
      {"repo: |\n  a/b\n", "/etc/k.yml:1: a value starting with \"|\" must be quoted"},
      {"repo: \"a/b\n", "/etc/k.yml:1: unterminated double-quoted value"},
      {"repo: 'a/b' c\n", "/etc/k.yml:1: unexpected text after the closing quote"},
      {"repo: \"a\\qb\"\n", "/etc/k.yml:1: unsupported escape \\q in a double-quoted value"},
      {"repo: a/b\n---\nrepo: c/d\n", "/etc/k.yml:2: only one document is allowed"},
  };
  for (const auto& c : cases) {
    auto got = parseConfigText("/etc/k.yml", c.text);
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_EQ(got.err.message(), c.error) << c.text;
  }
}

TEST(ConfigFileTest, UserFileOverSystemFile) {
  testing::TempDir dir;
  std::string user = dir.write("user.yml", "repo: mine/app\n");
  std::string system = dir.write("system.yml", "repo: team/app\nforgejo_host: git.example.org\n");
  // The user's file wins on `repo`, and `forgejo_host`, which it lacks, comes through from the
  // system's file.
  auto merged = readConfigFiles(user, system);
  ASSERT_TRUE(merged.ok()) << merged.err.message();
  EXPECT_EQ(merged.value, (ConfigValues{{"repo", "mine/app"}, {"forgejo_host", "git.example.org"}}));

  auto onlySystem = readConfigFiles(dir.file("missing.yml"), system);
  ASSERT_TRUE(onlySystem.ok());
  EXPECT_EQ(onlySystem.value.at("repo"), "team/app");

  std::string bad = dir.write("bad.yml", "repo: a/b\nrepo\n");
  // A mistake in the system's file fails the call even though the user's file was read without
  // error.
  EXPECT_EQ(readConfigFiles(user, bad).err.message(), bad + ":2: expected \"key: value\"");
  EXPECT_EQ(readConfigFiles(bad, system).err.message(), bad + ":2: expected \"key: value\"");

  if (geteuid() != 0) {  // root reads whatever the mode says
    // Mode 0 takes away the owner's read permission as well, so the file exists but cannot be
    // read; that must be an error and not count as missing.
    chmod(user.c_str(), 0);
    EXPECT_EQ(readConfigFile(user).err.message(), "reading " + user + ": permission denied");
  }
  EXPECT_EQ(readConfigFile(dir.path()).err.message(), "reading " + dir.path() + ": not a regular file");
  // A FIFO planted at the path is refused at once: opening it does not wait for a writer.
  const std::string fifo = dir.path() + "/fifo.yml";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(readConfigFile(fifo).err.message(), "reading " + fifo + ": not a regular file");
}

}  // namespace
}  // namespace kolta
