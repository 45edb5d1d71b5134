#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/format.h"
#include "base/line_text.h"

namespace kolta {
namespace {

// Where lines go. Normally the caller writes its line itself, under mu, so that lines never
// interleave. While batching is on, callers append to pending and the writer thread writes
// what gathered in one write: a busy service pays one system call for many lines. The
// writer starts with the first line logged after batching was asked for, so that a service
// starts the threads it cannot do without first.
struct LogSink {
  std::mutex mu;
  std::condition_variable wake;     // the writer: a first line, a full batch, or the stop
  std::condition_variable drained;  // callers that wait for room
  std::string pending;
  bool wanted = false;    // asked for and not yet stopped
  bool batching = false;  // the writer runs
  bool stopping = false;
  std::thread writer;
};

// Never destroyed: a line may be logged while the process exits.
LogSink& sink() {
  static LogSink* s = new LogSink;
  return *s;
}

constexpr size_t kWriteAt = 64u << 10;     // the writer writes at once beyond this
constexpr size_t kMostPending = 1u << 20;  // beyond this a caller waits: no line is dropped
constexpr std::chrono::milliseconds kGatherFor{1};

void writerLoop(LogSink& s) {
  std::string batch;
  std::unique_lock<std::mutex> lock(s.mu);
  for (;;) {
    s.wake.wait(lock, [&] { return !s.pending.empty() || s.stopping; });
    if (s.pending.empty()) return;  // stopping, and everything is written
    // The lines of the next millisecond join this write.
    if (!s.stopping && s.pending.size() < kWriteAt) {
      s.wake.wait_for(lock, kGatherFor, [&] { return s.pending.size() >= kWriteAt || s.stopping; });
    }
    batch.swap(s.pending);
    s.drained.notify_all();
    lock.unlock();
    writeFd(2, batch);
    if (batch.capacity() > kWriteAt) {
      std::string().swap(batch);  // a burst's memory is not kept
    } else {
      batch.clear();
    }
    lock.lock();
  }
}

// The "YYYY/MM/DD HH:MM:SS " prefix of the current second, made once a second per thread.
std::string_view timePrefix() {
  thread_local time_t second = -1;
  thread_local char prefix[32];
  thread_local size_t length = 0;
  time_t now = time(nullptr);
  if (now != second) {
    struct tm tm;
    localtime_r(&now, &tm);
    length = strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &tm);
    second = now;
  }
  return {prefix, length};
}

// One line: prefix, message and a line end unless the message has one.
void emit(std::string_view prefix, std::string_view message) {
  const bool newline = message.empty() || message.back() != '\n';
  LogSink& s = sink();
  std::unique_lock<std::mutex> lock(s.mu);
  if (s.wanted && !s.batching) {
    try {
      s.writer = std::thread([&s] { writerLoop(s); });  // it waits for this lock
      s.batching = true;
    } catch (const std::system_error&) {
      s.wanted = false;  // no thread: callers go on writing their own lines
    }
  }
  if (s.batching) {
    s.drained.wait(lock, [&] { return s.pending.size() < kMostPending || !s.batching; });
  }
  if (s.batching) {
    const bool first = s.pending.empty();
    s.pending.append(prefix).append(message);
    if (newline) s.pending += '\n';
    const bool wakeWriter = first || s.pending.size() >= kWriteAt;
    lock.unlock();  // the wake is a system call: other loggers need not wait for it
    if (wakeWriter) s.wake.notify_one();
    return;
  }
  // One write: the line reaches the file whole.
  std::string line;
  line.reserve(prefix.size() + message.size() + 1);
  line.append(prefix).append(message);
  if (newline) line += '\n';
  writeFd(2, line);
}

}  // namespace

void logLine(const std::string& message) { emit(timePrefix(), message); }

void logPlain(const std::string& line) { emit({}, line); }

void startLogBatching() {
  LogSink& s = sink();
  std::lock_guard<std::mutex> lock(s.mu);
  s.wanted = true;
  static std::once_flag atExit;
  std::call_once(atExit, [] { std::atexit(stopLogBatching); });
}

void stopLogBatching() {
  LogSink& s = sink();
  {
    std::lock_guard<std::mutex> lock(s.mu);
    s.wanted = false;
    if (!s.batching || s.stopping) return;
    s.stopping = true;
    s.wake.notify_one();
  }
  s.writer.join();
  std::lock_guard<std::mutex> lock(s.mu);
  // Lines that came after the writer's last look.
  writeFd(2, s.pending);
  s.pending.clear();
  s.batching = false;
  s.stopping = false;
  s.drained.notify_all();
}

void logf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list ap2;
  va_copy(ap2, ap);
  int n = vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  std::string msg;
  if (n > 0) {
    std::vector<char> buf(static_cast<size_t>(n) + 1);
    vsnprintf(buf.data(), buf.size(), fmt, ap2);
    msg.assign(buf.data(), static_cast<size_t>(n));
  }
  va_end(ap2);
  logLine(msg);
}

std::string escapeForLog(std::string_view value) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  size_t plainFrom = 0;  // the run of bytes that stand as they are, copied in one go
  for (size_t i = plainRunEnd(value, 0, true); i < value.size(); i = plainRunEnd(value, i, true)) {
    const unsigned char c = static_cast<unsigned char>(value[i]);
    char32_t r = c;
    size_t w = 1;
    bool valid = true;
    if (c >= 0x80) {
      w = decodeRune(value, i, r);
      valid = !(w == 1 && r == 0xFFFD);
      if (valid && !isLineControl(r)) {
        i += w;
        continue;
      }
    }
    if (out.empty()) out.reserve(value.size() + 16);
    out.append(value.substr(plainFrom, i - plainFrom));
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x80 || !valid) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 15];
    }
    i += w;
    plainFrom = i;
  }
  if (plainFrom == 0) return std::string(value);
  out.append(value.substr(plainFrom));
  return out;
}

}  // namespace kolta
