/*
 * Runs small child programs through runProcess and kubectlExec and compares the collected output
 * and the error text exactly. Most cases hand a short script to /bin/sh through the sh helper, so
 * the script itself decides what is written, where, and how the child ends. The kubectl case
 * changes the PATH of the test process and puts it back before checking anything.
 */
#include "system/process.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/kolta_runner.h"

namespace kolta {
namespace {

ProcessResult sh(const std::string& script, OutputMode mode, const std::optional<std::string>& in = std::nullopt,
                 const std::string& dir = "") {
  return runProcess({"/bin/sh", "-c", script}, mode, in, dir);
}

TEST(ProcessTest, CapturedKeepsStdoutOnly) {
  auto r = sh("echo out; echo err >&2", OutputMode::kCaptured);
  EXPECT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.output, "out\n");
}

TEST(ProcessTest, CombinedKeepsWriteOrder) {
  auto r = sh("echo one; echo two >&2; echo three", OutputMode::kCombined);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.output, "one\ntwo\nthree\n");
}

TEST(ProcessTest, PassThroughCollectsNothing) {
  auto r = sh("echo shown; exit 0", OutputMode::kPassThrough);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.output, "");
}

TEST(ProcessTest, ExitStatusAndSignal) {
  auto r = sh("echo partial; exit 3", OutputMode::kCombined);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.message(), "exit status 3");
  EXPECT_EQ(r.output, "partial\n");
  // $$ is the shell's own pid, so the shell kills itself; death by a signal is reported by the
  // signal's name, not as an exit status.
  auto k = sh("kill -9 $$", OutputMode::kCaptured);
  ASSERT_TRUE(k.err);
  EXPECT_EQ(k.err.message(), "signal: killed");
}

TEST(ProcessTest, NotFoundOnPath) {
  auto r = runProcess({"kolta-no-such-program"}, OutputMode::kCaptured);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.message(), "running \"kolta-no-such-program\": no such program on PATH");
}

TEST(ProcessTest, StdinFedOrEmpty) {
  // More than a pipe buffer in and out at once: feeding and draining must not deadlock.
  std::string big(1 << 20, 'x');
  // A distinct tail makes output that was cut short differ from the input at its end.
  big += "\nend\n";
  auto r = sh("cat", OutputMode::kCaptured, big);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.output, big);
  auto none = sh("cat; echo done", OutputMode::kCaptured);
  EXPECT_EQ(none.output, "done\n");
  // A child that never reads its input still finishes cleanly.
  auto ignored = sh("echo early", OutputMode::kCaptured, big);
  // The child may exit with most of the megabyte unwritten; that failed write must not become the
  // run's error.
  EXPECT_FALSE(ignored.err);
  EXPECT_EQ(ignored.output, "early\n");
}

TEST(ProcessTest, WorkingDirectory) {
  testing::TempDir dir;
  // -P prints the path with symbolic links resolved, hence the realpath of the temporary directory
  // on the expected side.
  auto r = sh("pwd -P", OutputMode::kCaptured, std::nullopt, dir.path());
  EXPECT_FALSE(r.err);
  char resolved[4096];
  ASSERT_NE(realpath(dir.path().c_str(), resolved), nullptr);
  EXPECT_EQ(r.output, std::string(resolved) + "\n");
}

TEST(ProcessTest, KubectlFromPath) {
  testing::TempDir bin;
  bin.write("kubectl", "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done\necho\n", 0755);
  std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("PATH", (bin.path() + ":" + oldPath).c_str(), 1);
  auto r = kubectlExec({"exec", "-n", "ns", "--", "bash", "-c", "echo a b"}, OutputMode::kCaptured);
  setenv("PATH", oldPath.c_str(), 1);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.output, "[exec][-n][ns][--][bash][-c][echo a b]\n");
}

}  // namespace
}  // namespace kolta
