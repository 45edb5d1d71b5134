/*
 * Checks how slot flags, token flags and a token file are turned into slot configs, calling the
 * functions directly with literal values. An Error tests true when it holds a failure, so
 * ASSERT_FALSE around a call means it succeeded. The failing cases compare whole messages, which
 * fixes their wording and also shows that the token text does not leak into them.
 */
#include "dispatcher/commands.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

namespace kolta {
namespace {

TEST(ParseSlotFlags, SplitsAtTheFirstEquals) {
  auto slots = parseSlotFlags({"slot-1=http://127.0.0.1:19999", "b=http://h/?x=y"});
  ASSERT_TRUE(slots.ok());
  ASSERT_EQ(slots.value.size(), 2u);
  EXPECT_EQ(slots.value[0].name, "slot-1");
  EXPECT_EQ(slots.value[0].url, "http://127.0.0.1:19999");
  EXPECT_EQ(slots.value[1].url, "http://h/?x=y");
  for (const char* bad : {"slot-1", "=http://127.0.0.1:19999", "slot-1="}) {
    auto r = parseSlotFlags({bad});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.err.message(), std::string("invalid --slot \"") + bad + "\": expected name=URL");
  }
}

TEST(ApplySlotTokens, NamesOnlyTheSlotNeverTheToken) {
  std::vector<SlotConfig> slots = {{"a", "http://a", ""}, {"b", "http://b", ""}};
  // Slot "a" is named twice, and the later value wins: t1 is replaced by t3.
  ASSERT_FALSE(applySlotTokens(slots, {"a=t1", "b=t2", "a=t3"}));
  EXPECT_EQ(slots[0].token, "t3");
  EXPECT_EQ(slots[1].token, "t2");
  // "secret" has no "=", so the whole value could be a token and the message quotes an empty name;
  // "a=" does have a name, which is shown.
  struct Case {
    const char* value;
    const char* message;
  } cases[] = {
      {"c=secret", "--slot-token \"c\": no --slot named \"c\""},
      {"secret", "invalid --slot-token \"\": expected name=token"},
      {"a=", "invalid --slot-token \"a\": expected name=token"},
      {"=secret", "invalid --slot-token \"\": expected name=token"},
  };
  for (const Case& c : cases) {
    Error err = applySlotTokens(slots, {c.value});
    ASSERT_TRUE(err) << c.value;
    EXPECT_EQ(err.message(), c.message);
  }
}

TEST(ApplySlotTokenFile, LinesOfNameEqualsTokenFromAPrivateFile) {
  // mkdtemp writes the final name over the X's, so this must be a writable array and not a pointer
  // to a literal.
  char tmpl[] = "/tmp/kolta-tokens-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  // Each call rewrites the same file. The temporary stream is closed at the end of its statement,
  // so the text is on file before chmod sets the exact mode, whatever the umask gave it.
  auto write = [&](const std::string& text, mode_t mode) {
    std::string path = dir + "/tokens";
    std::ofstream(path) << text;
    chmod(path.c_str(), mode);
    return path;
  };
  std::vector<SlotConfig> slots = {{"a", "http://a", ""}, {"b", "http://b", ""}};
  std::string path = write("# slot tokens\n\na=tok-a\n  b = tok-b  \n", 0600);
  ASSERT_FALSE(applySlotTokenFile(slots, path));
  EXPECT_EQ(slots[0].token, "tok-a");
  EXPECT_EQ(slots[1].token, "tok-b");

  // A bad line is reported with its number in the file, counted from 1, ahead of the same message
  // the flag gives. The last two cases each add one read bit to 0600: group (0640), then others
  // (0604).
  struct Case {
    std::string text;
    mode_t mode;
    std::string message;
  } cases[] = {
      {"a=secret\nc=secret\n", 0600,
       "--slot-token-file " + path + " line 2: --slot-token \"c\": no --slot named \"c\""},
      {"secret\n", 0600, "--slot-token-file " + path + " line 1: invalid --slot-token \"\": expected name=token"},
      {"a=secret\n", 0640,
       "--slot-token-file: " + path + " is readable by group or others (run: chmod 600 " + path + ")"},
      {"a=secret\n", 0604,
       "--slot-token-file: " + path + " is readable by group or others (run: chmod 600 " + path + ")"},
  };
  for (const Case& c : cases) {
    write(c.text, c.mode);
    Error err = applySlotTokenFile(slots, path);
    ASSERT_TRUE(err) << c.message;
    EXPECT_EQ(err.message(), c.message);
  }
  Error missing = applySlotTokenFile(slots, dir + "/none");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing.message(), "--slot-token-file: open " + dir + "/none: no such file or directory");
  ASSERT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
}

}  // namespace
}  // namespace kolta
