#include "base/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace kolta {
namespace {

// ---- Opening files an outsider might have planted ----------------------------------------

class OwnedFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kolta-file-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  std::string write(const std::string& name, const std::string& text, mode_t mode = 0644) {
    std::string path = dir + "/" + name;
    std::ofstream(path) << text;
    chmod(path.c_str(), mode);
    return path;
  }
  static std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string dir;
};

TEST_F(OwnedFileTest, AppendCreatesOwnerOnlyAndTightensAnExistingFile) {
  std::string fresh = dir + "/fresh.log";
  std::string old = write("old.log", "kept\n", 0644);
  for (const std::string& path : {fresh, old}) {
    Result<int> fd = openOwnedForAppend(path);
    ASSERT_TRUE(fd.ok()) << fd.err.message();
    ASSERT_EQ(::write(fd.value, "x\n", 2), 2);
    close(fd.value);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
  }
  EXPECT_EQ(slurp(old), "kept\nx\n");
}

TEST_F(OwnedFileTest, RefusesWhatIsNotARegularFileOfItsOwn) {
  std::string target = write("target", "untouched");
  std::string link = dir + "/link";
  std::string zero = dir + "/zero";
  std::string dangling = dir + "/dangling";
  std::string fifo = dir + "/fifo";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  ASSERT_EQ(symlink("/dev/zero", zero.c_str()), 0);
  ASSERT_EQ(symlink((dir + "/nowhere").c_str(), dangling.c_str()), 0);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::string reason;
  } cases[] = {
      {link, "is a symbolic link"},
      {zero, "is a symbolic link"},
      {dangling, "is a symbolic link"},
      {fifo, "not a regular file"},
      {"/dev/null", "not a regular file"},
      {dir, "is a directory"},
  };
  for (const Case& c : cases) {
    Result<int> fd = openOwnedForAppend(c.path);
    ASSERT_FALSE(fd.ok()) << c.path;
    EXPECT_EQ(fd.err.message().rfind("open " + c.path + ": ", 0), 0u) << fd.err.message();
    EXPECT_NE(fd.err.message().find(c.reason), std::string::npos) << fd.err.message();
    Result<std::string> text = readOwnedFile(c.path, 1 << 20);
    ASSERT_FALSE(text.ok()) << c.path;
  }
  EXPECT_EQ(slurp(target), "untouched");
  struct stat st {};
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_FALSE(std::ifstream(dir + "/nowhere").good());
}

TEST_F(OwnedFileTest, AnotherUsersFileIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  std::string path = write("theirs.log", "");
  ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
  Result<int> fd = openOwnedForAppend(path);
  ASSERT_FALSE(fd.ok());
  EXPECT_NE(fd.err.message().find("owned by uid 65534, not by this user"), std::string::npos) << fd.err.message();
}

TEST_F(OwnedFileTest, ReadsUpToTheLimit) {
  std::string path = write("state.json", "0123456789");
  Result<std::string> text = readOwnedFile(path, 10);
  ASSERT_TRUE(text.ok()) << text.err.message();
  EXPECT_EQ(text.value, "0123456789");
  text = readOwnedFile(path, 9);
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.err.message(), "read " + path + ": larger than 9 bytes (refused)");
  text = readOwnedFile(dir + "/missing", 9);
  ASSERT_FALSE(text.ok());
  EXPECT_TRUE(text.err.is(Error::kNotExist));
}

TEST_F(OwnedFileTest, ALockIsHeldUntilReleased) {
  std::string path = dir + "/state.json.lock";
  HeldLock first;
  ASSERT_FALSE(first.tryLock(path));
  {
    HeldLock second;
    Error err = second.tryLock(path);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "lock " + path + ": held by another process");
    EXPECT_FALSE(second.held());
  }
  first = HeldLock();
  HeldLock third;
  EXPECT_FALSE(third.tryLock(path));
}

}  // namespace
}  // namespace kolta
