/*
 * Runs a child program to completion and returns its output with an error that is empty only for
 * exit status 0. The program is found on PATH and started with posix_spawn; one poll loop then
 * feeds its stdin and drains its output until both pipes are closed, and only after that is the
 * child reaped and its wait status turned into an error text. The pipes and spawn attributes are
 * released by destructors, so early returns leak nothing. No shell is involved: arguments reach
 * the program exactly as given.
 */
#include "system/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/file.h"
#include "base/format.h"
#include "base/strings.h"

extern char** environ;

namespace kolta {
namespace {

// Directories usually have execute bits too, hence the regular-file test. One execute bit of the
// three is enough, so a match here can still fail to start for this user.
bool isExecutableFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// The program's path: as given when it holds a "/", else the first match on $PATH.
Result<std::string> lookPath(const std::string& name) {
  // A name with a "/" is not checked here; if it does not exist, the failure shows up when
  // posix_spawn is called.
  if (name.find('/') != std::string::npos) return name;
  std::string path = getEnv("PATH");
  for (const auto& dir : split(path, ":")) {
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    // An empty PATH entry stands for the current directory, giving "./kubectl" for "kubectl".
    if (isExecutableFile(candidate)) return candidate;
  }
  return errorf("running " + quote(name) + ": no such program on PATH");
}

// Indexed by Linux signal number, so the order matters: 9 is "killed", 15 "terminated". Numbers
// outside 1 to 31, such as the real-time signals, give nullptr.
const char* signalText(int sig) {
  static const char* const kNames[] = {nullptr,
                                       "hangup",
                                       "interrupt",
                                       "quit",
                                       "illegal instruction",
                                       "trace/breakpoint trap",
                                       "aborted",
                                       "bus error",
                                       "floating point exception",
                                       "killed",
                                       "user defined signal 1",
                                       "segmentation fault",
                                       "user defined signal 2",
                                       "broken pipe",
                                       "alarm clock",
                                       "terminated",
                                       "stack fault",
                                       "child exited",
                                       "continued",
                                       "stopped (signal)",
                                       "stopped",
                                       "stopped (tty input)",
                                       "stopped (tty output)",
                                       "urgent I/O condition",
                                       "CPU time limit exceeded",
                                       "file size limit exceeded",
                                       "virtual timer expired",
                                       "profiling timer expired",
                                       "window changed",
                                       "I/O possible",
                                       "power failure",
                                       "bad system call"};
  if (sig > 0 && sig < static_cast<int>(sizeof kNames / sizeof kNames[0])) return kNames[sig];
  return nullptr;
}

// Turns a raw waitpid status into an error: exit code 3 gives "exit status 3", death by signal 9
// "signal: killed", and signal 40, which has no name here, "signal: signal 40".
Error exitError(int status) {
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    if (code == 0) return Error();
    return errorf(strf("exit status %d", code));
  }
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    const char* name = signalText(sig);
    std::string text = "signal: " + (name ? std::string(name) : strf("signal %d", sig));
    if (WCOREDUMP(status)) text += " (core dumped)";
    return errorf(text);
  }
  return errorf(strf("exit status %d", status));
}

// Writes to a pipe whose reader may be gone without raising SIGPIPE in this process.
ssize_t writeNoSigpipe(int fd, const char* data, size_t len) {
  sigset_t pipeSet, old, pending;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  sigpending(&pending);
  // A SIGPIPE already pending before the write belongs to someone else and must stay pending, so
  // only one raised by this write is consumed below.
  bool wasPending = sigismember(&pending, SIGPIPE) == 1;
  ssize_t n = ::write(fd, data, len);
  int err = errno;
  if (n < 0 && err == EPIPE && !wasPending) {
    struct timespec zero = {0, 0};
    // Takes the blocked SIGPIPE off the queue without waiting; left there, it would be delivered
    // as soon as the old mask is restored.
    while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // The caller decides by errno, which the signal calls above may have overwritten.
  errno = err;
  return n;
}

// Owns both ends of a pipe; -1 marks a closed end, so closing twice is harmless. O_CLOEXEC keeps
// the original descriptors out of the child: a stray copy of the stdin write end there would keep
// it from ever seeing end of file.
struct Pipe {
  int fd[2] = {-1, -1};
  ~Pipe() { closeAll(); }
  bool open() { return ::pipe2(fd, O_CLOEXEC) == 0; }
  void closeEnd(int i) {
    if (fd[i] >= 0) ::close(fd[i]);
    fd[i] = -1;
  }
  void closeAll() {
    closeEnd(0);
    closeEnd(1);
  }
};

struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

ProcessResult runProcess(const std::vector<std::string>& argv, OutputMode mode,
                         const std::optional<std::string>& stdinData, const std::string& dir) {
  ProcessResult result;
  if (argv.empty()) {
    result.err = errorf("running a program: no program named");
    return result;
  }
  auto path = lookPath(argv[0]);
  if (!path.ok()) {
    result.err = path.err;
    return result;
  }
  // Checked before the spawn because posix_spawn returns a bare error number that would not tell a
  // bad directory from a bad program.
  if (!dir.empty()) {
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0) {
      result.err = pathError("chdir", dir, errno);
      return result;
    }
    if (!S_ISDIR(st.st_mode)) {
      result.err = pathError("chdir", dir, ENOTDIR);
      return result;
    }
  }

  Pipe in, out;
  bool collect = mode != OutputMode::kPassThrough;
  if ((stdinData && !in.open()) || (collect && !out.open())) {
    result.err = errorf("pipe: " + osErrorText(errno));
    return result;
  }

  SpawnSetup setup;
  if (stdinData) {
    posix_spawn_file_actions_adddup2(&setup.actions, in.fd[0], 0);
  } else {
    // Without input the child reads end of file at once instead of sharing this process's stdin.
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (collect) {
    posix_spawn_file_actions_adddup2(&setup.actions, out.fd[1], 1);
    // Both descriptors share one pipe, so stdout and stderr arrive in the order written. Unless
    // redirected here or below, stderr is inherited.
    if (mode == OutputMode::kCombined) posix_spawn_file_actions_adddup2(&setup.actions, out.fd[1], 2);
    if (mode == OutputMode::kCapturedQuiet)
      posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
  }
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&setup.actions, dir.c_str());
  // The child starts with no blocked signals and default dispositions, whatever this
  // process's threads block or ignore.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // The dispositions of SIGKILL and SIGSTOP cannot be changed, so they are left out of the set to
  // reset.
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &all);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  // The pointers borrow from argv, which outlives the spawn. The child sees argv[0] as the caller
  // wrote it, not the resolved path.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, path.value.c_str(), &setup.actions, &setup.attr, args.data(), environ);
  // posix_spawn returns its error number rather than setting errno.
  if (rc != 0) {
    result.err = errorf("starting " + path.value + ": " + osErrorText(rc));
    return result;
  }
  // The parent must drop the child's ends: while it held the output's write end, the read below
  // would never reach end of file, and while it held stdin's read end, a write would never fail
  // with EPIPE.
  in.closeEnd(0);
  out.closeEnd(1);

  // Feed stdin and drain the output together so neither side blocks the other.
  size_t written = 0;
  if (stdinData && stdinData->empty()) in.closeEnd(1);
  // POLLOUT promises only some room. A blocking write of 1 MB would stall once the pipe filled,
  // while the child might itself be stuck writing output nobody reads.
  if (in.fd[1] >= 0) ::fcntl(in.fd[1], F_SETFL, ::fcntl(in.fd[1], F_GETFL) | O_NONBLOCK);
  char buf[16384];
  while (in.fd[1] >= 0 || out.fd[0] >= 0) {
    struct pollfd fds[2];
    int n = 0;
    int inIdx = -1, outIdx = -1;
    if (in.fd[1] >= 0) {
      fds[n] = {in.fd[1], POLLOUT, 0};
      inIdx = n++;
    }
    if (out.fd[0] >= 0) {
      fds[n] = {out.fd[0], POLLIN, 0};
      outIdx = n++;
    }
    if (::poll(fds, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Tests for any event, not just POLLOUT, so that POLLERR also leads to a write, whose EPIPE
    // closes the end; otherwise poll would keep returning at once.
    if (inIdx >= 0 && fds[inIdx].revents != 0) {
      ssize_t w = writeNoSigpipe(in.fd[1], stdinData->data() + written, stdinData->size() - written);
      if (w > 0) written += static_cast<size_t>(w);
      // A child that stops reading (closed stdin, exited) simply gets no more input.
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == stdinData->size()) in.closeEnd(1);
    }
    if (outIdx >= 0 && fds[outIdx].revents != 0) {
      ssize_t r = ::read(out.fd[0], buf, sizeof buf);
      if (r > 0) {
        result.output.append(buf, static_cast<size_t>(r));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        // End of file comes only when every holder of the write end has closed it, including
        // processes the child started that inherited it.
        out.closeEnd(0);
      }
    }
  }
  // Must precede waitpid: if poll failed, an end may still be open, and a child blocked on it
  // would never exit.
  in.closeAll();
  out.closeAll();

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      result.err = errorf("wait: " + osErrorText(errno));
      return result;
    }
  }
  result.err = exitError(status);
  return result;
}

// Runs kubectl with stdin at /dev/null in the current directory; {"get", "pods"} becomes "kubectl
// get pods".
ProcessResult kubectlExec(const std::vector<std::string>& args, OutputMode mode) {
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.emplace_back("kubectl");
  argv.insert(argv.end(), args.begin(), args.end());
  return runProcess(argv, mode);
}

}  // namespace kolta
