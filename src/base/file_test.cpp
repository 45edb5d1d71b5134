/*
 * Runs the file helpers against real files, pipes and links in temporary directories, and checks
 * both the result on disk and the exact text of each failure. An Error counts as true when it
 * holds a failure, so ASSERT_FALSE(replaceFile(...)) asserts success, while a Result is asked
 * through ok(). The plain tests take a testing::TempDir; those on owned files and locks share a
 * fixture that makes a fresh directory under /tmp and removes it afterwards.
 */
#include "base/file.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "support/kolta_runner.h"

namespace kolta {
namespace {

// Uses lstat, so a link reports its own mode. The -1 for a missing path equals no real mode, so a
// comparison with it fails the test.
int modeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return -1;
  return st.st_mode & 07777;
}

// The order is whatever readdir gives, so callers compare only the count or a single name. A
// directory that cannot be opened gives an empty list.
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

TEST(OsErrorText, FirstLetterLowered) {
  EXPECT_EQ(osErrorText(ENOENT), "no such file or directory");
  EXPECT_EQ(osErrorText(EISDIR), "is a directory");
  Error e = pathError("open", "/x", ENOENT);
  EXPECT_EQ(e.message(), "open /x: no such file or directory");
  EXPECT_TRUE(e.is(Error::kNotExist));
  EXPECT_FALSE(pathError("read", "/x", EIO).is(Error::kNotExist));
}

TEST(ReadFile, ContentsAndFailures) {
  testing::TempDir dir;
  // The explicit length keeps the NUL and what follows it; from the bare literal the string would
  // end after "a".
  std::string bytes("a\0b\n", 4);
  auto read = readFile(dir.write("f", bytes));
  ASSERT_TRUE(read.ok()) << read.err.message();
  EXPECT_EQ(read.value, bytes);

  auto missing = readFile(dir.file("none"));
  EXPECT_EQ(missing.err.message(), "open " + dir.file("none") + ": no such file or directory");
  EXPECT_TRUE(missing.err.is(Error::kNotExist));

  // Opening a directory for reading succeeds and only the read fails, hence "read" and not "open"
  // in the message.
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
  // Reading must come before the join: the writer blocks once the pipe is full, so joining first
  // would never return. The writer's close of p[1] is what lets this read reach the end.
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
  // 0640 differs from the 0600 passed below, so the test can tell a kept mode from a newly given
  // one.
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
  // The target's 0644 differs from the 0600 asked for, which shows later whose mode the
  // replacement got.
  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  ASSERT_FALSE(replaceFile(link, "new", 0600));
  EXPECT_EQ(testing::readFile(target), "old");
  struct stat st {};
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);  // the new file's mode, not the link target's
  EXPECT_EQ(testing::readFile(link), "new");
}

TEST(ReplaceFile, FailuresNameTheStepAndLeaveNoTemporaryFile) {
  testing::TempDir dir;
  // Starts as true so that the false expected below must have been stored by the call.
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
  // Only the blocking directory is left, so the temporary file was removed after the failed rename
  // as well.
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"blocked"});
  EXPECT_EQ(testing::readFile(blocked + "/inside"), "keep");
}

// ---- Opening files an outsider might have planted ----------------------------------------

class OwnedFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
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
    // The temporary stream closes at the end of this statement, so the text is on file before the
    // mode changes. The mode is set separately because the umask would alter the one given at
    // creation.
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
  // The old line is still there and the new one follows it: the open neither truncated the file
  // nor wrote from its start.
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
  // The dangling link shows that nothing is created through a link: an open that followed it with
  // creation allowed would make "nowhere".
  ASSERT_EQ(symlink((dir + "/nowhere").c_str(), dangling.c_str()), 0);
  // A FIFO with no peer would block an ordinary open, so this case also shows that the refusal
  // comes without waiting.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::string reason;
  } cases[] = {
      {link, "is a symbolic link"}, {zero, "is a symbolic link"},        {dangling, "is a symbolic link"},
      {fifo, "not a regular file"}, {"/dev/null", "not a regular file"}, {dir, "is a directory"},
  };
  for (const Case& c : cases) {
    Result<int> fd = openOwnedForAppend(c.path);
    ASSERT_FALSE(fd.ok()) << c.path;
    // The message must start with the step and the path; the reason may stand anywhere in it.
    EXPECT_EQ(fd.err.message().rfind("open " + c.path + ": ", 0), 0u) << fd.err.message();
    EXPECT_NE(fd.err.message().find(c.reason), std::string::npos) << fd.err.message();
    Result<std::string> text = readOwnedFile(c.path, 1 << 20);
    ASSERT_FALSE(text.ok()) << c.path;
  }
  // Neither the content nor the 0644 mode of the link's target may change; following the link
  // would have tightened it to 0600.
  EXPECT_EQ(slurp(target), "untouched");
  struct stat st {};
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_FALSE(std::ifstream(dir + "/nowhere").good());
}

TEST_F(OwnedFileTest, AnotherUsersFileIsRefused) {
  // Root can open the file whatever its permission bits say, so the refusal below must come from
  // the ownership check.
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
  // The limit is inclusive: ten bytes pass with a limit of 10 and are refused with 9.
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
    // Both locks belong to one process, so the test relies on a lock that conflicts between two
    // separate opens, as flock does; POSIX record locks would let the second one through.
    HeldLock second;
    Error err = second.tryLock(path);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "lock " + path + ": held by another process");
    EXPECT_FALSE(second.held());
  }
  // Assigning an empty lock releases the held one while first is still in scope, so the third
  // attempt succeeds.
  first = HeldLock();
  HeldLock third;
  EXPECT_FALSE(third.tryLock(path));
}

}  // namespace
}  // namespace kolta
