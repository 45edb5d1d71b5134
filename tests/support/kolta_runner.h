// Runs the built kolta binary as a child process: arguments, environment, working
// directory and standard input in; exit status, standard output and standard error out.
// Also starts long-running services in the background and signals them.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kolta::testing {

class TempDir;

struct RunOptions {
  std::vector<std::string> args;
  // Set on top of a clean base environment: PATH, HOME (a fresh temporary home unless given),
  // SSL_CERT_FILE (the test CA), LANG=C.UTF-8, TZ (UTC unless given). Nothing else from the
  // test process leaks in (no FORGEJO_TOKEN etc.). An empty value sets the variable empty.
  std::map<std::string, std::string> env;
  std::string cwd;                       // "" = the test's working directory
  std::optional<std::string> stdinData;  // nullopt = /dev/null
  int timeoutMs = 60000;                 // the child is killed after this
};

struct RunResult {
  int status = -1;  // exit status; 128+N when killed by signal N
  std::string out;  // standard output
  std::string err;  // standard error
};

RunResult runKolta(const RunOptions& opts);

// A background kolta process (a service). Output goes to files read on demand.
class KoltaProcess {
 public:
  explicit KoltaProcess(const RunOptions& opts);  // starts it
  ~KoltaProcess();                                // SIGKILL if still running, then reaps
  KoltaProcess(const KoltaProcess&) = delete;
  KoltaProcess& operator=(const KoltaProcess&) = delete;

  int pid() const { return pid_; }
  void signal(int sig);
  // Waits for exit up to timeoutMs; nullopt when still running.
  std::optional<int> wait(int timeoutMs);
  std::string out() const;  // standard output so far
  std::string err() const;  // standard error so far
  // Waits until standard error (or output) contains text; false on time-out.
  bool waitForErr(const std::string& text, int timeoutMs) const;
  bool waitForOut(const std::string& text, int timeoutMs) const;

 private:
  int pid_ = -1;
  std::optional<int> status_;
  std::string outPath_, errPath_;
  std::unique_ptr<TempDir> files_;  // output files; also the home unless HOME is given
};

// A fresh temporary directory, removed (recursively) on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string file(const std::string& rel) const { return path_ + "/" + rel; }
  // Writes a file (creating parents) and returns its path.
  std::string write(const std::string& rel, const std::string& content, int mode = 0644) const;

 private:
  std::string path_;
};

// `dispatcher run` for o/r on port: registers with relay, comments through forgejoUrl with the
// token "ftok-secret", keeps its state in stateFile, has no Matrix (the homeserver is a closed
// port), and hands work to slots, each "name=URL".
std::vector<std::string> dispatcherArgs(const std::string& relay, int port, const std::string& forgejoUrl,
                                        const std::string& stateFile, const std::vector<std::string>& slots);
// `agent wakeup --all` for o/r as kolta-slot-1 on port (0: one the system picks): registers
// with relay as http://127.0.0.1:<the port bound>/wakeup and writes its WAKEUP lines to
// logFile.
std::vector<std::string> listenerArgs(const std::string& relay, int port, const std::string& logFile);

// The port a service started with --port 0 bound, read from its ready line: readyLine (such
// as "wakeup listener ready on :" or "dispatcher: listening on :") followed by the port and
// a newline on its standard error. 0 when the line did not come within timeoutMs.
int readyPort(const KoltaProcess& service, const std::string& readyLine, int timeoutMs = 20000);

// Reads a whole file ("" when missing).
std::string readFile(const std::string& path);
// A free TCP port on 127.0.0.1 (bound then released).
int freePort();
// A TCP connection from source (an address of 127.0.0.0/8; sourcePort 0 for any) to
// 127.0.0.1:port; -1 when the connection failed. The source port may be taken again while
// the last connection from it is still closing.
int dialFrom(const std::string& source, int port, int sourcePort = 0);
// The processes whose parent is pid, as /proc shows them now.
std::vector<int> childPids(int pid);

}  // namespace kolta::testing
