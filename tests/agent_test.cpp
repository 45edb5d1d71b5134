// agent register / deregister / slot-info / done / opened-pr through the built binary,
// against a relay and a dispatcher stood in by fake servers.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <httplib.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/fake_server.h"
#include "support/kolta_runner.h"

namespace kt = kolta::testing;
using Json = nlohmann::json;

namespace {

// Runs kolta to its end and returns status, output and errors. cwd matters to the commands that
// work out their slot from the directory they are started in.
kt::RunResult run(std::vector<std::string> args, const std::string& cwd = "") {
  kt::RunOptions o;
  o.args = std::move(args);
  o.cwd = cwd;
  return kt::runKolta(o);
}

TEST(Relay, RegisterSendsTheRegistration) {
  kt::FakeServer relay(true);
  relay.on("POST", "/register", 201, "");
  auto r = run({"agent", "register", "--relay", relay.baseUrl(), "--repo", "o/r", "--issue", "144", "--url",
                "http://10.0.0.5:19999/wakeup"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "registered: relay=" + relay.baseUrl() + " repo=o/r url=http://10.0.0.5:19999/wakeup\n");
  auto reqs = relay.requestsTo("POST", "/register");
  ASSERT_EQ(reqs.size(), 1u);
  // The body is compared as text, so key order and spacing count too. The issue goes as a number,
  // and without --branch there is no branch key at all.
  EXPECT_EQ(reqs[0].body, R"({"repo":"o/r","issue":144,"url":"http://10.0.0.5:19999/wakeup"})");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_FALSE(reqs[0].hasHeader("Authorization"));
}

TEST(Relay, BothScopesAreSentAndTrailingSlashIsKept) {
  kt::FakeServer relay;
  // The base URL is given with a trailing slash and "/register" is appended to it unchanged, so
  // the request path has two slashes and the fake route must have them as well.
  relay.on("DELETE", "//register", 204, "");
  auto r = run({"agent", "deregister", "--relay", relay.baseUrl() + "/", "--repo", "o/r", "--issue", "7", "--branch",
                "feat/x", "--url", "http://h/wakeup"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "deregistered: relay=" + relay.baseUrl() + "/ repo=o/r url=http://h/wakeup\n");
  auto reqs = relay.requestsTo("DELETE", "//register");
  ASSERT_EQ(reqs.size(), 1u);
  // An issue and a branch may be given together; neither replaces the other.
  EXPECT_EQ(reqs[0].body, R"({"repo":"o/r","issue":7,"branch":"feat/x","url":"http://h/wakeup"})");
}

TEST(Relay, RefusalsAndErrors) {
  kt::FakeServer relay;
  relay.on("DELETE", "/register", 404, "no such registration\n", "text/plain");
  // The first three cases each lack one required option and fail on the command line alone; the
  // last is complete and is refused by the relay. Its message ends in a newline because the
  // relay's response body is carried over as it came.
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"agent", "register", "--all", "--url", "http://h/w"}, "one of --issue or --branch is required"},
      {{"agent", "register", "--issue", "3"}, "--url is required for register"},
      {{"agent", "deregister", "--branch", "main"}, "--url is required for deregister"},
      {{"agent", "deregister", "--relay", relay.baseUrl(), "--branch", "main", "--url", "http://h/w"},
       "deregistering: relay returned HTTP 404: no such registration\n"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // Standard error must begin with the error line and end with the message; whatever stands
    // between the two is left open.
    EXPECT_EQ(r.err.rfind("Error: " + c.message + "\n", 0), 0u) << r.err;
    EXPECT_EQ(r.err.substr(r.err.size() - c.message.size() - 1), c.message + "\n");
  }
  EXPECT_EQ(relay.requests().size(), 1u);  // only the last case reached the relay
}

TEST(SlotInfo, FromWorkingDirectory) {
  kt::TempDir dir;
  std::string src = dir.path() + "/kolta-slot-3/src";
  ASSERT_EQ(system(("mkdir -p " + src).c_str()), 0);
  auto r = run({"agent", "slot-info"}, src);
  EXPECT_EQ(r.status, 0);
  // The command runs in src, one level below the slot directory, so the slot is found from a
  // parent in the path. The port follows from the slot number: 19998 + 3 = 20001.
  EXPECT_EQ(r.out, "slot=kolta-slot-3\nport=20001\n");

  auto outside = run({"agent", "slot-info"}, dir.path());
  EXPECT_EQ(outside.status, 1);
  EXPECT_NE(outside.err.find("Error: not inside a kolta-slot-N worktree (current path: " + dir.path() + ")\n"),
            std::string::npos)
      << outside.err;

  // Without --slot, done falls back on the same directory lookup, and its error wraps the lookup's
  // own message.
  auto done = run({"agent", "done"}, dir.path());
  EXPECT_EQ(done.status, 1);
  EXPECT_NE(done.err.find("Error: --slot not set and could not auto-detect from path: not inside a kolta-slot-N "
                          "worktree (current path: " +
                          dir.path() + ")\n"),
            std::string::npos)
      << done.err;
}

TEST(SlotLifecycle, DoneAndOpenedPr) {
  kt::FakeServer dispatcher;
  dispatcher.on("POST", "/slot/free", 200, "ok");
  dispatcher.on("POST", "/slot/opened-pr", 200, "ok");
  kt::TempDir dir;
  std::string slotDir = dir.path() + "/kolta-slot-2";
  ASSERT_EQ(system(("mkdir -p " + slotDir).c_str()), 0);

  // No listener answers at port 1: the report goes without a handout, and says so.
  auto done =
      run({"agent", "done", "--dispatcher-url", dispatcher.baseUrl(), "--listener-url", "http://127.0.0.1:1"}, slotDir);
  ASSERT_EQ(done.status, 0) << done.err;
  EXPECT_EQ(done.out, "slot kolta-slot-2 marked free\n");
  // Only the start and the end of the warning are checked; the transport's reason in between is
  // not fixed here.
  EXPECT_EQ(done.err.rfind("warning: could not learn the current work from the listener at http://127.0.0.1:1: ", 0),
            0u)
      << done.err;
  EXPECT_NE(done.err.find("; reporting the slot free without its handout\n"), std::string::npos) << done.err;
  auto free = dispatcher.requestsTo("POST", "/slot/free");
  ASSERT_EQ(free.size(), 1u);
  // With no handout learned, the key is left out rather than sent empty.
  EXPECT_EQ(free[0].body, R"({"slot":"kolta-slot-2"})");
  EXPECT_EQ(free[0].header("Content-Type"), "application/json");

  struct Case {
    std::string arg;
    // The number is read from the start of the argument and the rest is ignored: "180abc" gives
    // 180, and "0x10" is taken as hexadecimal, giving 16. Zero, negative numbers and text without
    // a leading number are refused.
    int sent;  // 0: refused
  } cases[] = {{"180", 180}, {"180abc", 180}, {"0x10", 16}, {"0", 0}, {"-3", 0}, {"abc", 0}};
  for (const auto& c : cases) {
    // Each case counts its own requests, so those of the case before must go first.
    dispatcher.clearRequests();
    // "--" lets a negative number through as an argument rather than a flag.
    auto r =
        run({"agent", "opened-pr", "--slot", "kolta-slot-9", "--dispatcher-url", dispatcher.baseUrl(), "--", c.arg});
    auto reqs = dispatcher.requestsTo("POST", "/slot/opened-pr");
    if (c.sent == 0) {
      EXPECT_EQ(r.status, 1) << c.arg;
      // The refusal quotes the argument as typed, and nothing is sent to the dispatcher.
      EXPECT_NE(r.err.find("Error: pr must be a positive integer, got \"" + c.arg + "\"\n"), std::string::npos)
          << r.err;
      EXPECT_TRUE(reqs.empty());
    } else {
      EXPECT_EQ(r.status, 0) << c.arg << r.err;
      EXPECT_EQ(r.out, "slot kolta-slot-9 recorded opened PR #" + std::to_string(c.sent) + "\n");
      ASSERT_EQ(reqs.size(), 1u);
      EXPECT_EQ(reqs[0].body, R"({"pr":)" + std::to_string(c.sent) + R"(,"slot":"kolta-slot-9"})");
    }
  }
}

// agent done names the work it ends, as the slot's listener knows it (found from the slot
// directory's port, or given), so a late report cannot free newer work.
TEST(SlotLifecycle, DoneNamesTheListenersCurrentWork) {
  kt::FakeServer relay;
  relay.on("*", "/register", 201, "");
  kt::FakeServer dispatcher;
  dispatcher.on("POST", "/slot/free", 200, "");
  kt::TempDir dir;
  kt::RunOptions o;
  o.args = kt::listenerArgs(relay.baseUrl(), 0, dir.file("wakeup.log"));
  kt::KoltaProcess listener(o);
  const int port = kt::readyPort(listener, "wakeup listener ready on :");
  // The slot number below is port - 19998 and has to be at least 1, so a lower port could not be
  // expressed as a slot directory. Port 40000, for example, gives kolta-slot-20002.
  ASSERT_GT(port, 19998) << listener.err();
  const std::string listenerUrl = "http://127.0.0.1:" + std::to_string(port);
  httplib::Client c("127.0.0.1", port);
  // This dispatch makes h-5 the listener's current work, which the next two reports must name.
  ASSERT_TRUE(c.Post("/wakeup", R"({"event":"dispatch","handout":"h-5","issue":7,"repo":"o/r"})", "application/json"));

  // The slot directory whose listener port is the one just bound.
  const std::string slotDir = dir.path() + "/kolta-slot-" + std::to_string(port - 19998);
  ASSERT_EQ(system(("mkdir -p " + slotDir).c_str()), 0);
  // Neither --slot nor --listener-url is given: the directory name supplies the slot, and the
  // slot's number supplies the listener's port.
  auto byDirectory = run({"agent", "done", "--dispatcher-url", dispatcher.baseUrl()}, slotDir);
  ASSERT_EQ(byDirectory.status, 0) << byDirectory.err;
  // An empty standard error shows that the listener was reached, since a failed lookup would leave
  // a warning here.
  EXPECT_EQ(byDirectory.err, "");
  // kolta-slot-1 would by itself lead to port 19999; the explicit --listener-url takes precedence,
  // so the handout still comes from the listener started above.
  auto given = run({"agent", "done", "--slot", "kolta-slot-1", "--dispatcher-url", dispatcher.baseUrl(),
                    "--listener-url", listenerUrl});
  ASSERT_EQ(given.status, 0) << given.err;

  // Once a stop ended the work, there is none to name.
  ASSERT_TRUE(c.Post("/wakeup", R"({"event":"stop","issue":7,"repo":"o/r"})", "application/json"));
  auto after = run({"agent", "done", "--slot", "kolta-slot-1", "--dispatcher-url", dispatcher.baseUrl(),
                    "--listener-url", listenerUrl});
  ASSERT_EQ(after.status, 0) << after.err;
  // The listener answers this time but has nothing to name. That is still only a warning, and the
  // slot is reported free with status 0.
  EXPECT_EQ(after.err, "warning: could not learn the current work from the listener at " + listenerUrl +
                           ": it has no current work; reporting the slot free without its handout\n");

  auto free = dispatcher.requestsTo("POST", "/slot/free");
  // The requests are in the order of the three runs: by directory, by given URL, and after the
  // stop, the last without a handout.
  ASSERT_EQ(free.size(), 3u);
  EXPECT_EQ(free[0].body, R"({"handout":"h-5","slot":"kolta-slot-)" + std::to_string(port - 19998) + R"("})");
  EXPECT_EQ(free[1].body, R"({"handout":"h-5","slot":"kolta-slot-1"})");
  EXPECT_EQ(free[2].body, R"({"slot":"kolta-slot-1"})");
  // SIGTERM is an orderly end for the listener: it must exit with status 0 within the 15 seconds
  // allowed.
  listener.signal(SIGTERM);
  EXPECT_EQ(listener.wait(15000), 0);
}

TEST(SlotLifecycle, DispatcherRefusalsAndTransportErrors) {
  kt::FakeServer dispatcher;
  // The done run below passes a base URL ending in a slash and so asks for "//slot/free"; the
  // opened-pr run passes none and uses the single-slash path.
  dispatcher.on("POST", "//slot/free", 404, "unknown slot\n", "text/plain");
  dispatcher.on("POST", "/slot/opened-pr", 404, "unknown slot\n", "text/plain");

  auto done = run({"agent", "done", "--slot", "kolta-slot-1", "--dispatcher-url", dispatcher.baseUrl() + "/"});
  EXPECT_EQ(done.status, 1);
  // Searched for anywhere in the text, because a warning about the listener may come before the
  // error.
  EXPECT_NE(done.err.find("Error: notifying dispatcher: HTTP 404: unknown slot\n"), std::string::npos) << done.err;
  EXPECT_EQ(dispatcher.requestsTo("POST", "//slot/free").size(), 1u);  // not normalised

  auto opened = run({"agent", "opened-pr", "5", "--slot", "kolta-slot-1", "--dispatcher-url", dispatcher.baseUrl()});
  EXPECT_EQ(opened.status, 1);
  // opened-pr prints no listener warning, so its error must come first. For an HTTP refusal it
  // also lacks the "notifying dispatcher:" prefix that done adds.
  EXPECT_EQ(opened.err.rfind("Error: HTTP 404: unknown slot\n", 0), 0u) << opened.err;

  // Nothing listens on port 1. agent done says first that it found no listener to ask.
  std::string dead = "http://127.0.0.1:1";
  // An explicit --slot is not held to the kolta-slot-N form: with "s" both commands still get as
  // far as calling the dispatcher.
  for (auto args : {std::vector<std::string>{"agent", "done", "--slot", "s", "--dispatcher-url", dead},
                    {"agent", "opened-pr", "4", "--slot", "s", "--dispatcher-url", dead}}) {
    auto r = run(args);
    EXPECT_EQ(r.status, 1);
    // When the connection itself fails, both commands use the same prefix and name the URL; the
    // text stops at "/slot/" because the last part of the path differs between them.
    const size_t at = r.err.find("Error: notifying dispatcher: POST " + dead + "/slot/");
    ASSERT_NE(at, std::string::npos) << r.err;
    // The error either opens the output or follows the listener warning; any other leading text
    // fails the test.
    EXPECT_TRUE(at == 0 || r.err.rfind("warning: could not learn the current work", 0) == 0) << r.err;
  }
}

}  // namespace
