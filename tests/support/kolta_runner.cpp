/*
 * Runs the program under test as a child process and gives tests the files, ports and argument
 * lists around it. Both ways of running it build the arguments and environment with execArgs, then
 * fork through spawn, which puts the child in its own process group so that a kill also reaches
 * what it started. runKolta feeds and drains pipes until the child ends or its time is up;
 * KoltaProcess leaves the child running with its output in files that can be read at any moment. A
 * child is reaped once and its status kept, because after that its pid may belong to another
 * process.
 */
#include "support/kolta_runner.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/fake_server.h"

namespace kolta::testing {
namespace {

using Clock = std::chrono::steady_clock;

// argv and envp laid out before fork, so the child only calls async-signal-safe functions.
struct ExecArgs {
  // argv and envp point into these strings, so the stores must outlive them and must not change
  // afterwards. Moving the struct keeps the pointers good; a copy would still point into the
  // original.
  std::vector<std::string> argStore, envStore;
  std::vector<char*> argv, envp;
};

// The child does not inherit the test's environment: only PATH is carried over, and the rest is
// fixed here. opts.env is applied last, so a test can override any of these, HOME included.
ExecArgs execArgs(const RunOptions& opts, const std::string& home) {
  std::map<std::string, std::string> env;
  const char* path = std::getenv("PATH");
  env["PATH"] = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  env["HOME"] = home;
  env["SSL_CERT_FILE"] = testCaFile();
  env["LANG"] = "C.UTF-8";
  env["TZ"] = "UTC";
  for (const auto& [k, v] : opts.env) env[k] = v;

  ExecArgs a;
  a.argStore.push_back(KOLTA_BINARY);
  for (const auto& s : opts.args) a.argStore.push_back(s);
  for (const auto& [k, v] : env) a.envStore.push_back(k + "=" + v);
  // Pointers are taken only once the stores are complete, since a growing vector moves its strings
  // and would leave earlier pointers dangling.
  for (auto& s : a.argStore) a.argv.push_back(s.data());
  a.argv.push_back(nullptr);
  for (auto& s : a.envStore) a.envp.push_back(s.data());
  a.envp.push_back(nullptr);
  return a;
}

// Starts the binary with the given descriptors as its standard streams; -1 on failure.
pid_t spawn(const ExecArgs& a, const std::string& cwd, int in, int out, int err) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  // Child.
  setpgid(0, 0);
  // A blocked signal mask and an ignored SIGPIPE both survive execve. They are reset so that the
  // child starts with default behaviour despite ignoreSigpipe in the parent.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  signal(SIGPIPE, SIG_DFL);
  // The copies made by dup2 do not carry O_CLOEXEC, so the three streams stay open across execve
  // while the originals close.
  if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(127);
  close_range(3, ~0U, 0);
  if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
  execve(a.argv[0], a.argv.data(), a.envp.data());
  _exit(127);
}

// Follows the shell's convention: an exit code is returned as it is and a signal as 128 plus its
// number, so a run killed with SIGKILL (9) reports 137.
int decodeStatus(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

// The setting covers the whole process and is made once. A write to a closed pipe then fails with
// an error, which runKolta takes as the end of feeding input.
void ignoreSigpipe() {
  static const bool kDone = [] {
    signal(SIGPIPE, SIG_IGN);  // a child that stops reading its input must not end the test
    return true;
  }();
  (void)kDone;
}

int openDevNull(int flags) {
  int fd = open("/dev/null", flags | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open /dev/null");
  return fd;
}

}  // namespace

RunResult runKolta(const RunOptions& opts) {
  ignoreSigpipe();
  // Held until the function returns, so a temporary home is removed only after the child has been
  // reaped.
  std::optional<TempDir> home;
  std::string homePath;
  auto it = opts.env.find("HOME");
  if (it != opts.env.end()) {
    homePath = it->second;
  } else {
    home.emplace();
    homePath = home->path();
  }
  ExecArgs args = execArgs(opts, homePath);

  int outPipe[2], errPipe[2], inPipe[2] = {-1, -1};
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  int childIn;
  if (opts.stdinData) {
    if (pipe2(inPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    childIn = inPipe[0];
  } else {
    childIn = openDevNull(O_RDONLY);
  }
  pid_t pid = spawn(args, opts.cwd, childIn, outPipe[1], errPipe[1]);
  // The parent must drop its copies of the child's ends. While it held a write end open, the reads
  // below would never see end of file.
  close(childIn);
  close(outPipe[1]);
  close(errPipe[1]);
  if (pid < 0) throw std::runtime_error("fork failed");

  RunResult result;
  int inFd = inPipe[1];
  size_t inOff = 0;
  // A blocking write could deadlock: the child stuck on a full output pipe while the parent is
  // stuck on a full input pipe.
  if (inFd >= 0) fcntl(inFd, F_SETFL, O_NONBLOCK);
  if (inFd >= 0 && opts.stdinData->empty()) {
    close(inFd);
    inFd = -1;
  }
  int outFd = outPipe[0], errFd = errPipe[0];
  const auto deadline = Clock::now() + std::chrono::milliseconds(opts.timeoutMs);
  std::optional<int> status;
  std::optional<Clock::time_point> exitedAt;
  // Runs until both outputs reach end of file, also after the child has exited, so that output
  // still in the pipes is collected.
  while (outFd >= 0 || errFd >= 0) {
    int raw = 0;
    if (!status && waitpid(pid, &raw, WNOHANG) == pid) {
      status = decodeStatus(raw);
      exitedAt = Clock::now();
    }
    if (!status && Clock::now() >= deadline) {
      // The group kill fails if the child has not yet reached setpgid, so the pid is killed as
      // well. The loop then carries on to drain the output and reap the child.
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
    }
    pollfd fds[3];
    int n = 0;
    if (outFd >= 0) fds[n++] = {outFd, POLLIN, 0};
    if (errFd >= 0) fds[n++] = {errFd, POLLIN, 0};
    if (inFd >= 0) fds[n++] = {inFd, POLLOUT, 0};
    // The 20 ms limit brings the loop back to the exit and deadline checks even when the child is
    // silent.
    int ready = poll(fds, n, 20);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) {
      // The child is gone but something it started still holds the output open.
      if (exitedAt && Clock::now() - *exitedAt > std::chrono::milliseconds(200)) break;
      continue;
    }
    for (int i = 0; i < n; ++i) {
      // poll also reports hang-ups and errors that were not asked for. They go through the same
      // read or write, whose result then closes the descriptor.
      if (fds[i].revents == 0) continue;
      int fd = fds[i].fd;
      if (fd == inFd) {
        const std::string& data = *opts.stdinData;
        ssize_t w = write(inFd, data.data() + inOff, data.size() - inOff);
        if (w > 0) inOff += static_cast<size_t>(w);
        // A partial write leaves inOff where the next round resumes. A full pipe or an interrupt
        // is retried; another error means the child no longer reads, and input is closed without
        // failing the run.
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || inOff >= data.size()) {
          close(inFd);
          inFd = -1;
        }
        continue;
      }
      char buf[65536];
      ssize_t r = read(fd, buf, sizeof buf);
      if (r > 0) {
        (fd == outFd ? result.out : result.err).append(buf, static_cast<size_t>(r));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        close(fd);
        if (fd == outFd) outFd = -1;
        if (fd == errFd) errFd = -1;
      }
    }
  }
  for (int fd : {outFd, errFd, inFd}) {
    if (fd >= 0) close(fd);
  }
  // A child may close its outputs and keep running, so the wait goes on here under the same
  // deadline.
  while (!status) {
    int raw = 0;
    if (waitpid(pid, &raw, WNOHANG) == pid) {
      status = decodeStatus(raw);
    } else if (Clock::now() >= deadline) {
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
      // This wait may block, as SIGKILL cannot be caught or ignored.
      waitpid(pid, &raw, 0);
      status = decodeStatus(raw);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  result.status = *status;
  return result;
}

// Output goes to files rather than pipes, so the child cannot stall on a full pipe when the test
// is not reading. The home, unless the test names one, and the stream files share one temporary
// directory.
KoltaProcess::KoltaProcess(const RunOptions& opts) : files_(std::make_unique<TempDir>()) {
  ignoreSigpipe();
  std::string homePath;
  auto it = opts.env.find("HOME");
  if (it != opts.env.end()) {
    homePath = it->second;
  } else {
    homePath = files_->file("home");
    std::filesystem::create_directories(homePath);
  }
  ExecArgs args = execArgs(opts, homePath);
  outPath_ = files_->file("stdout");
  errPath_ = files_->file("stderr");
  int out = open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int err = open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0 || err < 0) throw std::runtime_error("cannot create output files");
  int in = -1;
  std::string inPath;
  if (opts.stdinData) {
    // The whole input is on disk before the child starts, so nothing has to feed it later and it
    // meets end of file by itself.
    inPath = files_->write("stdin", *opts.stdinData);
    in = open(inPath.c_str(), O_RDONLY | O_CLOEXEC);
  } else {
    in = openDevNull(O_RDONLY);
  }
  pid_ = spawn(args, opts.cwd, in, out, err);
  close(in);
  close(out);
  close(err);
  if (pid_ < 0) throw std::runtime_error("fork failed");
}

// The child is killed and reaped in the body, before the members are destroyed and the temporary
// directory goes with them.
KoltaProcess::~KoltaProcess() {
  if (pid_ > 0 && !status_) {
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    int raw = 0;
    waitpid(pid_, &raw, 0);
  }
}

// Reaches the child alone, not its group, and does nothing once wait() has reaped it.
void KoltaProcess::signal(int sig) {
  if (pid_ > 0 && !status_) kill(pid_, sig);
}

// On time-out the child is left running and wait() may be called again. The status is checked
// before the clock, so a timeout of 0 is a single poll.
std::optional<int> KoltaProcess::wait(int timeoutMs) {
  if (status_) return status_;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int raw = 0;
    if (waitpid(pid_, &raw, WNOHANG) == pid_) {
      status_ = decodeStatus(raw);
      return status_;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string KoltaProcess::out() const { return readFile(outPath_); }
std::string KoltaProcess::err() const { return readFile(errPath_); }

namespace {
// Rereads the whole file each round, so text written before the call counts as well. The file is
// looked at before the clock, so a timeout of 0 still gives one look.
bool waitForText(const std::string& path, const std::string& text, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (readFile(path).find(text) != std::string::npos) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}
}  // namespace

bool KoltaProcess::waitForErr(const std::string& text, int timeoutMs) const {
  return waitForText(errPath_, text, timeoutMs);
}

bool KoltaProcess::waitForOut(const std::string& text, int timeoutMs) const {
  return waitForText(outPath_, text, timeoutMs);
}

TempDir::TempDir() {
  char tmpl[] = "/tmp/kolta-test-XXXXXX";
  // mkdtemp replaces the X's in place, which is why the template is a writable array.
  if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error_code overloads keep a failed clean-up from throwing out of the destructor.
  std::error_code ec;
  // Make every directory writable again so a test that removed permissions does not leak.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // An entry is handled before the iterator descends into it, so the new mode comes in time.
    // Symlinks are skipped because chmod would follow them out of the tree.
    if (it->is_directory(ec) && !it->is_symlink(ec)) chmod(it->path().c_str(), 0700);
  }
  ec.clear();
  std::filesystem::remove_all(path_, ec);
}

// Missing parent directories are created. The inner block closes the stream, so the content is on
// file before the mode changes and the path is returned.
std::string TempDir::write(const std::string& rel, const std::string& content, int mode) const {
  std::string p = file(rel);
  std::filesystem::create_directories(std::filesystem::path(p).parent_path());
  {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    if (!f) throw std::runtime_error("cannot write " + p);
    f << content;
  }
  // Sets the exact mode, which the umask would otherwise narrow.
  chmod(p.c_str(), static_cast<mode_t>(mode));
  return p;
}

// Finds direct children only, by reading the parent pid of each process in /proc.
std::vector<int> childPids(int pid) {
  std::vector<int> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = readFile((entry.path() / "stat").string());
    size_t close = stat.rfind(')');  // the command name may itself hold ")"
    char state = 0;
    int ppid = 0;
    // From "12 (a) b) S 7 ..." the text after the last ")" gives state S and parent 7. A process
    // that ended meanwhile reads as an empty string and is skipped.
    if (close == std::string::npos || sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    if (ppid == pid) out.push_back(std::stoi(name));
  }
  return out;
}

// A missing or unreadable file gives the same empty string as an empty one; the polling callers
// count on this not throwing.
std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return "";
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Connects to a loopback port from a chosen source address and port; a sourcePort of 0 lets the
// kernel pick. The caller owns the returned descriptor, and -1 means failure.
int dialFrom(const std::string& source, int port, int sourcePort) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int yes = 1;
  // Lets a source port be bound again while an earlier connection from it is still in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(static_cast<uint16_t>(sourcePort));
  inet_pton(AF_INET, source.c_str(), &local.sin_addr);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Binding to port 0 makes the kernel choose, and getsockname reads the choice back. The number is
// not reserved after the close, so it should be used soon.
int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd);
    throw std::runtime_error("cannot find a free port");
  }
  int port = ntohs(addr.sin_port);
  close(fd);
  return port;
}

std::vector<std::string> dispatcherArgs(const std::string& relay, int port, const std::string& forgejoUrl,
                                        const std::string& stateFile, const std::vector<std::string>& slots) {
  std::vector<std::string> args = {"dispatcher",
                                   "run",
                                   "--repo",
                                   "o/r",
                                   "--relay",
                                   relay,
                                   "--port",
                                   std::to_string(port),
                                   "--forgejo-url",
                                   forgejoUrl,
                                   "--forgejo-token",
                                   "ftok-secret",
                                   "--state-file",
                                   stateFile,
                                   "--matrix-homeserver",
                                   "http://127.0.0.1:1"};
  // The flag is repeated for each slot; an empty list adds none.
  for (const std::string& slot : slots) {
    args.push_back("--slot");
    args.push_back(slot);
  }
  return args;
}

// readyLine is the text just before the number: with "ready on " and the output "ready on 8080\n"
// the result is 8080. Returns 0 on time-out or when the rest of the line is not all digits.
int readyPort(const KoltaProcess& service, const std::string& readyLine, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const std::string err = service.err();
    const size_t at = err.find(readyLine);
    // Without the newline the number may be half written, so the loop keeps waiting for it.
    const size_t end = at == std::string::npos ? at : err.find('\n', at);
    if (end != std::string::npos) {
      const std::string digits = err.substr(at + readyLine.size(), end - at - readyLine.size());
      if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return 0;
      return std::stoi(digits);
    }
    if (Clock::now() >= deadline) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The same port goes into the URL and into --port, so the address given out is the one listened
// on.
std::vector<std::string> listenerArgs(const std::string& relay, int port, const std::string& logFile) {
  return {"agent",
          "wakeup",
          "--all",
          "--relay",
          relay,
          "--repo",
          "o/r",
          "--url",
          "http://127.0.0.1:" + std::to_string(port) + "/wakeup",
          "--port",
          std::to_string(port),
          "--slot",
          "kolta-slot-1",
          "--log-file",
          logFile};
}

}  // namespace kolta::testing
