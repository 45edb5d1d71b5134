// Shared pieces of the Forgejo command tests: a Forgejo stand-in over HTTPS, git working
// copies made with the real git, and a runner that points the commands at the stand-in.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "support/fake_server.h"
#include "support/kolta_runner.h"

namespace forgejo_test {

namespace kt = kolta::testing;

// Runs a shell command in the test process; fails the test when it does not succeed.
inline void sh(const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }

inline std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// A JSON answer of the Forgejo stand-in.
inline kt::FakeResponse reply(int status, std::string body) {
  kt::FakeResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// A git working copy at dir with the given origin URL (none when empty) on a branch.
inline void makeGitRepo(const std::string& dir, const std::string& origin, const std::string& branch = "main") {
  std::string d = shellQuote(dir);
  sh("mkdir -p " + d + " && git -C " + d + " init -q -b " + shellQuote(branch));
  if (!origin.empty()) sh("git -C " + d + " remote add origin " + shellQuote(origin));
}

// One commit, then HEAD detached from the branch.
inline void detachHead(const std::string& dir) {
  std::string d = shellQuote(dir);
  sh("git -C " + d + " -c user.name=t -c user.email=t@example.invalid commit -q --allow-empty -m init && git -C " + d +
     " checkout -q --detach");
}

// A failed command's standard error: the framework's "Error: <message>" report with the usage
// text, then main's own line with the message alone (a child program's diagnostics may come
// first).
inline ::testing::AssertionResult failedWith(const kt::RunResult& r, const std::string& message) {
  std::string tail = "\n" + message + "\n";
  std::string report = "Error: " + message + "\n";
  size_t at = r.err.find(report);
  bool ok = r.status == 1 && at != std::string::npos && (at == 0 || r.err[at - 1] == '\n') &&
            r.err.size() >= tail.size() && r.err.compare(r.err.size() - tail.size(), tail.size(), tail) == 0;
  if (ok) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "status " << r.status << ", stderr:\n"
                                       << r.err << "\nwanted message: " << message;
}

struct Invocation {
  std::vector<std::string> args;
  std::map<std::string, std::string> env = {{"FORGEJO_TOKEN", "tok-123"}};
  std::string cwd;
  std::optional<std::string> stdinData;

  kt::RunResult operator()() const {
    kt::RunOptions o;
    o.args = args;
    o.env = env;
    o.cwd = cwd;
    o.stdinData = stdinData;
    return kt::runKolta(o);
  }
};

}  // namespace forgejo_test
