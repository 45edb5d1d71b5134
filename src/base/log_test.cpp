#include "base/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace kolta {
namespace {

TEST(EscapeForLog, ControlCharactersBecomeVisibleAndTheRestIsKept) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"feat/x", "feat/x"},
      {"two\nlines\r\n", "two\\nlines\\r\\n"},
      {"tab\there", "tab\\there"},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"del\x7f", "del\\x7f"},
      {"csi \xc2\x9b"
       "2J",
       "csi \\u009b2J"},
      {"caf\xc3\xa9 \xe2\x80\x94 ok", "caf\xc3\xa9 \xe2\x80\x94 ok"},
      {"back\\slash", "back\\\\slash"},
      {"not\\na line end", "not\\\\na line end"},
  };
  for (const Case& c : cases) EXPECT_EQ(escapeForLog(c.in), c.out) << c.out;
}

// The standard error written while f runs.
template <typename F>
std::string stderrOf(F f) {
  char path[] = "/tmp/kolta-log-XXXXXX";
  const int file = mkstemp(path);
  EXPECT_GE(file, 0);
  unlink(path);
  const int savedStderr = dup(2);
  dup2(file, 2);
  f();
  dup2(savedStderr, 2);
  close(savedStderr);
  std::string text(static_cast<size_t>(lseek(file, 0, SEEK_END)), '\0');
  EXPECT_EQ(pread(file, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
  close(file);
  return text;
}

// A value that tries to end its line and forge the next one stays inside its own line,
// whichever way the line is made.
TEST(Outside, AForgedLineStaysInsideItsOwnLine) {
  const std::string status = "failure\r\n1999/12/31 23:59:59 dispatcher: slot slot-a marked free";
  const std::string shown = "failure\\r\\n1999/12/31 23:59:59 dispatcher: slot slot-a marked free";
  const std::string written = stderrOf([&] {
    logLine("run " + outside(status) + " seen");
    logf("run %s seen", outside(status).c_str());
    logJoin("run ", outside(status), " seen, attempt ", 2);
  });
  std::regex line(R"([0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} run (.*) seen(, attempt 2)?)");
  size_t start = 0, count = 0;
  for (size_t nl = written.find('\n'); nl != std::string::npos; nl = written.find('\n', start), ++count) {
    const std::string text = written.substr(start, nl - start);
    start = nl + 1;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(text, m, line)) << text;
    EXPECT_EQ(m[1], shown);
    EXPECT_EQ(m[2].matched, count == 2) << text;
  }
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(written.find('\r'), std::string::npos);
}

// Threads logging at once through a pipe, as a service under a supervisor does, lines
// shorter and longer than what the pipe writes in one piece (PIPE_BUF): every line arrives
// whole.
TEST(LogLine, LinesFromManyThreadsArriveWholeThroughAPipe) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const int savedStderr = dup(2);
  ASSERT_GE(savedStderr, 0);
  ASSERT_GE(dup2(fds[1], 2), 0);
  close(fds[1]);
  std::string received;
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) received.append(buf, static_cast<size_t>(n));
  });
  const int threads = 4, lines = 200;
  std::vector<std::thread> writers;
  for (int t = 0; t < threads; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < lines; ++i) {
        // Every fifth line is longer than PIPE_BUF (4096 bytes).
        std::string filler(i % 5 == 0 ? 9000 : 40, static_cast<char>('a' + t));
        logLine("t" + std::to_string(t) + " n" + std::to_string(i) + " " + filler + " end");
      }
    });
  }
  for (auto& w : writers) w.join();
  dup2(savedStderr, 2);  // closes the pipe's last write end: the reader sees the end
  close(savedStderr);
  reader.join();
  close(fds[0]);

  // "<date> <time> t<thread> n<line> <filler of the thread's letter> end"
  std::regex head(R"([0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} t([0-9]) n([0-9]+) )");
  size_t count = 0, start = 0;
  for (size_t nl = received.find('\n'); nl != std::string::npos; nl = received.find('\n', start)) {
    const std::string line = received.substr(start, nl - start);
    start = nl + 1;
    ++count;
    std::smatch m;
    const std::string prefix = line.substr(0, 40);
    ASSERT_TRUE(std::regex_search(prefix, m, head) && m.position(0) == 0) << line.substr(0, 120);
    const int t = std::stoi(m[1]), i = std::stoi(m[2]);
    const std::string expected(i % 5 == 0 ? 9000 : 40, static_cast<char>('a' + t));
    EXPECT_EQ(line.substr(static_cast<size_t>(m.length(0))), expected + " end") << line.substr(0, 120);
  }
  EXPECT_EQ(count, static_cast<size_t>(threads * lines));
}

// While batching, lines from several threads (stamped and plain) all reach standard error
// by the stop, whole and each thread's in its order; after the stop a line is written
// before logLine returns.
TEST(LogBatching, EveryLineIsWrittenInOrderByTheStopAndThenAtOnce) {
  char path[] = "/tmp/kolta-log-XXXXXX";
  const int file = mkstemp(path);
  ASSERT_GE(file, 0);
  unlink(path);
  const int savedStderr = dup(2);
  ASSERT_GE(dup2(file, 2), 0);
  auto written = [&] {
    std::string text(static_cast<size_t>(lseek(file, 0, SEEK_END)), '\0');
    EXPECT_EQ(pread(file, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    return text;
  };

  startLogBatching();
  const int threads = 4, lines = 3000;  // 3000 lines of about 60 bytes pass the batch size
  std::vector<std::thread> writers;
  for (int t = 0; t < threads; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < lines; ++i) {
        const std::string text = "t" + std::to_string(t) + " n" + std::to_string(i) + " end";
        if (i % 2 == 0) {
          logLine(text);
        } else {
          logPlain(text);
        }
      }
    });
  }
  for (auto& w : writers) w.join();
  stopLogBatching();
  const std::string batched = written();
  logLine("after the stop");
  const std::string after = written();
  dup2(savedStderr, 2);
  close(savedStderr);
  close(file);

  std::regex line(R"((?:[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} )?t([0-9]) n([0-9]+) end)");
  std::vector<int> next(threads, 0);
  size_t start = 0;
  for (size_t nl = batched.find('\n'); nl != std::string::npos; nl = batched.find('\n', start)) {
    const std::string text = batched.substr(start, nl - start);
    start = nl + 1;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(text, m, line)) << text;
    const int t = std::stoi(m[1]), i = std::stoi(m[2]);
    EXPECT_EQ(i, next[t]) << text;
    EXPECT_EQ(i % 2 == 0, text[0] != 't') << text;  // even lines carry the time stamp
    next[t] = i + 1;
  }
  EXPECT_EQ(start, batched.size());
  for (int t = 0; t < threads; ++t) EXPECT_EQ(next[t], lines) << "thread " << t;
  ASSERT_GT(after.size(), batched.size());
  EXPECT_NE(after.substr(batched.size()).find(" after the stop\n"), std::string::npos);
}

}  // namespace
}  // namespace kolta
