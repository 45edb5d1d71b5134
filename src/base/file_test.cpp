#include "base/file.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "support/kolta_runner.h"

namespace kolta {
namespace {

int modeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return -1;
  return st.st_mode & 07777;
}

std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  return names;
}

TEST(OSErrorText, FirstLetterLowered) {
  EXPECT_EQ(osErrorText(ENOENT), "no such file or directory");
  EXPECT_EQ(osErrorText(EISDIR), "is a directory");
  Error e = pathError("open", "/x", ENOENT);
  EXPECT_EQ(e.message(), "open /x: no such file or directory");
  EXPECT_TRUE(e.is(Error::kNotExist));
  EXPECT_FALSE(pathError("read", "/x", EIO).is(Error::kNotExist));
}

TEST(ReadFile, ContentsAndFailures) {
  testing::TempDir dir;
  std::string bytes("a\0b\n", 4);
  auto read = readFile(dir.write("f", bytes));
  ASSERT_TRUE(read.ok()) << read.err.message();
  EXPECT_EQ(read.value, bytes);

  auto missing = readFile(dir.file("none"));
  EXPECT_EQ(missing.err.message(), "open " + dir.file("none") + ": no such file or directory");
  EXPECT_TRUE(missing.err.is(Error::kNotExist));

  auto directory = readFile(dir.path());
  EXPECT_EQ(directory.err.message(), "read " + dir.path() + ": is a directory");
}

TEST(ReadFd, ReadsToTheEndOfAPipe) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  std::string data(200000, 'x');  // more than a pipe holds: the writer must wait for the reader
  std::thread writer([&] {
    EXPECT_TRUE(writeFd(p[1], data));
    ::close(p[1]);
  });
  auto read = readFd(p[0], "/dev/stdin");
  writer.join();
  ::close(p[0]);
  ASSERT_TRUE(read.ok()) << read.err.message();
  EXPECT_EQ(read.value, data);
  EXPECT_EQ(readFd(-1, "/dev/stdin").err.message(), "read /dev/stdin: bad file descriptor");
}

TEST(ReplaceFile, NewFileGetsTheModeAndExistingKeepsIts) {
  testing::TempDir dir;
  const std::string path = dir.file("state.json");
  ASSERT_FALSE(replaceFile(path, "one", 0644));
  EXPECT_EQ(modeOf(path), 0644);
  EXPECT_EQ(testing::readFile(path), "one");

  const std::string secret = dir.file("credentials.json");
  ASSERT_FALSE(replaceFile(secret, "s", 0600));
  EXPECT_EQ(modeOf(secret), 0600);
  ASSERT_EQ(::chmod(secret.c_str(), 0640), 0);
  ASSERT_FALSE(replaceFile(secret, "t", 0600));
  EXPECT_EQ(modeOf(secret), 0640);
  EXPECT_EQ(testing::readFile(secret), "t");
  EXPECT_EQ(namesIn(dir.path()).size(), 2u);  // no temporary file left behind
}

TEST(ReplaceFile, ASymbolicLinkIsReplacedNotFollowed) {
  testing::TempDir dir;
  const std::string target = dir.write("target", "old");
  const std::string link = dir.file("link");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  ASSERT_FALSE(replaceFile(link, "new", 0600));
  EXPECT_EQ(testing::readFile(target), "old");
  struct stat st {};
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(testing::readFile(link), "new");
}

TEST(ReplaceFile, FailuresNameTheStepAndLeaveNoTemporaryFile) {
  testing::TempDir dir;
  bool renameFailed = true;
  Error open = replaceFile(dir.file("missing/state.json"), "x", 0644, &renameFailed);
  EXPECT_EQ(open.message(), "open " + dir.file("missing/state.json") + ": no such file or directory");
  EXPECT_FALSE(renameFailed);

  // A non-empty directory in the way: everything succeeds up to the rename.
  const std::string blocked = dir.file("blocked");
  dir.write("blocked/inside", "keep");
  Error rename = replaceFile(blocked, "x", 0644, &renameFailed);
  EXPECT_EQ(rename.message(), "rename " + blocked + ": is a directory");
  EXPECT_TRUE(renameFailed);
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"blocked"});
  EXPECT_EQ(testing::readFile(blocked + "/inside"), "keep");
}

}  // namespace
}  // namespace kolta
