/*
 * Drives the listener without a server: tests build a request, call a handler directly and look at
 * the response, the written lines and the queue. Output goes through outFd to a temporary file or
 * a pipe, where it can be compared byte for byte. Fields such as outFd, filter and syncer are set
 * before the first event is handed in. Taking the queue empties it, so a check that reads it also
 * resets it for the next step.
 */
#include "agent/wakeup_listener.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <deque>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

namespace kolta {
namespace {

// A temporary file that receives the listener's output.
struct OutFile {
  std::string path;
  int fd = -1;
  OutFile() {
    char tmpl[] = "/tmp/wakeup-listener-test-XXXXXX";
    fd = mkstemp(tmpl);
    // Copied only now because mkstemp writes the real name over the X characters of tmpl.
    path = tmpl;
    fcntl(fd, F_SETFL, O_APPEND);  // as the log file is opened
  }
  ~OutFile() {
    close(fd);
    unlink(path.c_str());
  }
  std::string text() const {
    // Opening the path again gives the reader its own offset, so reading does not move the one
    // behind fd.
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};

net::ServerRequest post(const std::string& body, const std::string& method = "POST") {
  net::ServerRequest r;
  r.method = method;
  r.body = body;
  return r;
}

// The first case splits into four pieces, of which the last two are empty and vanish. In "b,a,b"
// the set merges the repeated name.
TEST(EventFilter, SplitsTrimsAndSorts) {
  struct Case {
    std::string events;
    std::string text;
  } cases[] = {
      {" dispatch , action_run ,,", "action_run,dispatch"},
      {",,,", ""},
      {"issue_comment", "issue_comment"},
      {"b,a,b", "a,b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(eventFilterText(parseEventFilter(c.events)), c.text) << c.events;
  }
  // Separators alone must give an empty set, since the listener takes an empty filter as "print
  // everything".
  EXPECT_TRUE(parseEventFilter(" , ").empty());
}

// The number 1.0e5 must come back with the same spelling, which would be lost if the text were
// parsed into values and written out again.
TEST(CompactJson, KeepsTheTextButItsWhiteSpace) {
  struct Case {
    std::string raw;
    std::string compact;
  } cases[] = {
      {"{ \"b\" : 1,\n \"a\" : [ 1.0e5 , true ] }", "{\"b\":1,\"a\":[1.0e5,true]}"},
      {"{\"k\":1,\"k\":2}", "{\"k\":1,\"k\":2}"},  // duplicate keys survive
      {"\"a b\\\" c\"", "\"a b\\\" c\""},          // spaces and escapes inside strings kept
      {"{\"x\":\"<a & b>\"}", "{\"x\":\"\\u003ca \\u0026 b\\u003e\"}"},
      {"\"\xE2\x80\xA8\xE2\x80\xA9\"", "\"\\u2028\\u2029\""},
      {" 42 ", "42"},
  };
  for (const Case& c : cases) {
    auto got = compactJson(c.raw);
    ASSERT_TRUE(got.has_value()) << c.raw;
    EXPECT_EQ(*got, c.compact) << c.raw;
  }
  // Besides broken syntax, this covers empty text, a valid value followed by more text, and a
  // string holding a byte that is not UTF-8.
  for (const char* bad : {"", "{", "not json", "{\"a\":1} x", "\"\xff\""}) {
    EXPECT_FALSE(compactJson(bad).has_value()) << bad;
  }
}

TEST(PendingArray, InvalidBodiesBecomeStrings) {
  EXPECT_EQ(pendingArrayText({}), "[]\n");
  // The empty body is not valid JSON either, so it turns into an empty string element and still
  // holds its place in the array.
  EXPECT_EQ(pendingArrayText({"{ \"event\": \"dispatch\" }", "not json", "", "[1, 2]"}),
            "[{\"event\":\"dispatch\"},\"not json\",\"\",[1,2]]\n");
}

TEST(MatrixEvent, KeysInByteOrder) {
  // Without an event id the delivery key is left out altogether. Angle brackets get the same
  // escapes that compactJson writes.
  EXPECT_EQ(matrixEventJson("!r:hs", "@u:hs", "hi <there>"),
            "{\"comment\":\"hi \\u003cthere\\u003e\",\"event\":\"matrix_message\",\"matrix_room_id\":\"!r:hs\","
            "\"matrix_source\":true,\"user\":\"@u:hs\"}");
  // The message's event id is its delivery id, the last key.
  EXPECT_EQ(matrixEventJson("!r:hs", "@u:hs", "hi", "$ev1"),
            "{\"comment\":\"hi\",\"event\":\"matrix_message\",\"matrix_room_id\":\"!r:hs\","
            "\"matrix_source\":true,\"user\":\"@u:hs\",\"delivery\":\"$ev1\"}");
}

// Of the four bodies only the dispatch event passes. One that is not JSON, or whose event is a
// number, cannot match a name and is queued without being printed.
TEST(WakeupListener, FilterDropsOutputButQueuesEverything) {
  OutFile out;
  WakeupListener l;
  l.outFd = out.fd;
  l.filter = {"dispatch"};
  net::ServerResponse res;
  for (const char* body :
       {"{\"event\":\"issue_comment\"}", "{\"event\":\"dispatch\",\"x\": 1}", "garbage", "{\"event\":7}"}) {
    // A fresh response each round keeps a status left by the previous body from satisfying the
    // checks.
    res = {};
    l.handleWakeup(post(body), res);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "");
  }
  // The space after "x": is still there because a line shows the body as it arrived; the /pending
  // answer below has it compacted.
  EXPECT_EQ(out.text(), "WAKEUP {\"event\":\"dispatch\",\"x\": 1}\n");

  res = {};
  l.handlePending(post("", "GET"), res);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.contentType, "application/json");
  EXPECT_EQ(res.body, "[{\"event\":\"issue_comment\"},{\"event\":\"dispatch\",\"x\":1},\"garbage\",{\"event\":7}]\n");
  // The first GET took the queue, so a second one finds nothing and answers an empty array.
  res = {};
  l.handlePending(post("", "GET"), res);
  EXPECT_EQ(res.body, "[]\n");
}

// A WAKEUP line is one line and runs nothing on a terminal: a JSON body keeps its meaning
// (CR and LF are white space there), any other body has its control characters escaped.
TEST(WakeupLine, ControlCharactersOfOtherBodiesAreEscaped) {
  struct Case {
    std::string body;
    bool json;
    std::string shown;
  } cases[] = {
      {"{\"event\":\"x\"}", true, "{\"event\":\"x\"}"},
      {"{\r\n\"event\":\t\"x\"}\n", true, "{  \"event\": \"x\"} "},
      {"{\"event\":\"x\xe2\x80\xae\xc2\x85\x7f\x9b\"}", true, "{\"event\":\"x\\u202e\\u0085\\u007f\xef\xbf\xbd\"}"},
      {"plain text, caf\xc3\xa9", false, "plain text, caf\xc3\xa9"},
      {"two\r\nlines\ttab", false, "two\\u000d\\u000alines\\u0009tab"},
      {"\x1b[2J\x1b]0;title\x07", false, "\\u001b[2J\\u001b]0;title\\u0007"},
      {std::string("nul\0vt\x0b ff\x0c del\x7f", 16), false, "nul\\u0000vt\\u000b ff\\u000c del\\u007f"},
      {"nel\xc2\x85 csi\xc2\x9b", false, "nel\\u0085 csi\\u009b"},
      {"ls\xe2\x80\xa8ps\xe2\x80\xa9", false, "ls\\u2028ps\\u2029"},
      {"raw csi \x9b and \xff", false, "raw csi \\x9b and \\xff"},
      {"rlo\xe2\x80\xae lri\xe2\x81\xa6 lrm\xe2\x80\x8e", false, "rlo\\u202e lri\\u2066 lrm\\u200e"},
  };
  for (const Case& c : cases) {
    // A new file and listener for each row, so the file holds exactly one line and the queue
    // exactly one body.
    OutFile out;
    WakeupListener l;
    l.outFd = out.fd;
    net::ServerResponse res;
    l.handleWakeup(post(c.body), res);
    EXPECT_EQ(out.text(), "WAKEUP " + c.shown + "\n") << c.shown;
    EXPECT_EQ(l.takePending(), std::deque<std::string>{c.body});  // the queue keeps it as it came
  }
}

TEST(WakeupListener, NoFilterPrintsBodiesExactly) {
  OutFile out;
  WakeupListener l;
  l.outFd = out.fd;
  net::ServerResponse res;
  // An empty body still yields a line, the word WAKEUP and its trailing space, and with no filter
  // set it need not be JSON.
  l.handleWakeup(post(""), res);
  l.handleWakeup(post("{ \"event\" : \"x\" }"), res);
  EXPECT_EQ(out.text(), "WAKEUP \nWAKEUP { \"event\" : \"x\" }\n");
}

TEST(WakeupListener, WrongMethodsAnswer405) {
  WakeupListener l;
  net::ServerResponse res;
  l.handleWakeup(post("", "GET"), res);
  EXPECT_EQ(res.status, 405);
  EXPECT_EQ(res.body, "method not allowed\n");
  res = {};
  l.handlePending(post("{}"), res);
  EXPECT_EQ(res.status, 405);
  EXPECT_EQ(res.body, "method not allowed\n");
  EXPECT_TRUE(l.takePending().empty());  // a rejected post queues nothing
}

TEST(WakeupListener, HealthzNamesTheSlotWhenKnown) {
  WakeupListener l;
  net::ServerResponse res;
  // The health check does not look at the method, so even DELETE gets 200. With no slot name the
  // body stays empty.
  l.handleHealthz(post("", "DELETE"), res);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "");
  l.slot = "kolta-slot-3";
  res = {};
  l.handleHealthz(post("", "GET"), res);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.contentType, "application/json");
  EXPECT_EQ(res.body, "{\"slot\":\"kolta-slot-3\",\"status\":\"ok\"}\n");
}

TEST(WakeupListener, MatrixMessagesIgnoreTheFilterAndRoomsAreFollowed) {
  OutFile out;
  WakeupListener l;
  l.outFd = out.fd;
  l.filter = {"dispatch"};
  l.syncer = std::make_shared<MatrixSyncer>();
  l.onMatrixMessage("!r:hs", "@u:hs", "hello");
  std::string ev = matrixEventJson("!r:hs", "@u:hs", "hello");
  EXPECT_EQ(out.text(), "WAKEUP " + ev + "\n");

  // A filtered-out event still brings its room into the watched set.
  net::ServerResponse res;
  // Checked beforehand, so that the later true can only come from the event that names the room.
  EXPECT_FALSE(l.syncer->shouldProcess("!task:hs"));
  l.handleWakeup(post("{\"event\":\"issue_comment\",\"matrix_room_id\":\"!task:hs\"}"), res);
  EXPECT_TRUE(l.syncer->shouldProcess("!task:hs"));
  // A room id that is a number or an empty string adds no room, yet both events are queued. With
  // the Matrix message and the issue comment that makes the four counted below.
  l.handleWakeup(post("{\"matrix_room_id\":5}"), res);
  l.handleWakeup(post("{\"matrix_room_id\":\"\"}"), res);
  EXPECT_FALSE(l.syncer->shouldProcess(""));

  auto pending = l.takePending();
  ASSERT_EQ(pending.size(), 4u);
  EXPECT_EQ(pending[0], ev);
}

TEST(WakeupListener, LinesLongerThanAPipeArriveWhole) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string got;
  // The reader has to run before the post: the line is over 300,000 bytes, more than a pipe holds
  // by default, so the write blocks until someone drains it.
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  });
  WakeupListener l;
  l.outFd = fds[1];
  std::string body = "{\"pad\":\"" + std::string(300000, 'z') + "\"}";
  net::ServerResponse res;
  l.handleWakeup(post(body), res);
  // Closing the write end is what makes read return 0 and ends the reader's loop. Joining first
  // would wait forever, and got may be read only after the join.
  close(fds[1]);
  reader.join();
  close(fds[0]);
  EXPECT_EQ(got, "WAKEUP " + body + "\n");
}

TEST(WakeupListener, ConcurrentPostersNeverTearLines) {
  OutFile out;
  WakeupListener l;
  l.outFd = out.fd;
  const int kThreads = 8, kPerThread = 200;
  std::string pad(3000, 'x');  // long lines make a torn write visible
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        net::ServerResponse res;
        // The id joins thread and round, for example "3-17", so the 1,600 bodies all differ and
        // none counts as a repeat of another.
        l.handleWakeup(post("{\"id\":\"" + std::to_string(t) + "-" + std::to_string(i) + "\",\"pad\":\"" + pad + "\"}"),
                       res);
      }
    });
  }
  for (auto& th : threads) th.join();

  std::istringstream in(out.text());
  std::set<std::string> seen;
  std::string line;
  while (std::getline(in, line)) {
    const std::string prefix = "WAKEUP {\"id\":\"";
    ASSERT_EQ(line.rfind(prefix, 0), 0u);
    // The last 3,002 characters, the padding plus the closing quote and brace, must be intact.
    // Together with the prefix check this catches a line cut short or mixed with another.
    ASSERT_EQ(line.substr(line.size() - pad.size() - 2), pad + "\"}");
    seen.insert(line.substr(prefix.size(), line.find('"', prefix.size()) - prefix.size()));
  }
  // The set would hide a duplicate but not a loss: 1,600 distinct ids mean every line arrived. The
  // queue keeps all of them too, at roughly 5 MB well inside its default bounds.
  EXPECT_EQ(seen.size(), size_t(kThreads * kPerThread));
  EXPECT_EQ(l.takePending().size(), size_t(kThreads * kPerThread));
}

// Past 10,000 events (or the byte bound) the oldest queued events give way, with one line
// at the first drop and one with the count when the queue is taken; the log file keeps
// every event.
TEST(WakeupListener, PendingQueueDropsTheOldestBeyondItsBounds) {
  OutFile out;
  WakeupListener l;
  l.outFd = out.fd;
  std::vector<std::string> notes;
  // Collects the listener's own log lines here instead of sending them to the program's log.
  l.note = [&](const std::string& line) { notes.push_back(line); };
  auto event = [](int i) { return "{\"id\":" + std::to_string(i) + "}"; };
  for (int i = 0; i < 10005; ++i) {
    net::ServerResponse res;
    l.handleWakeup(post(event(i)), res);
  }
  // Five events have been dropped by now, but only the first drop is announced; the count follows
  // when the queue is taken.
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0],
            "pending queue full (10000 events or 64 MiB): the oldest events give way until the next "
            "/pending; the log file keeps every line");
  std::deque<std::string> pending = l.takePending();
  ASSERT_EQ(pending.size(), 10000u);
  // With 10,005 posts and room for 10,000, events 0 to 4 are gone and 5 is the oldest left.
  EXPECT_EQ(pending.front(), event(5));
  EXPECT_EQ(pending.back(), event(10004));
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[1], "pending queue: 5 oldest events gave way since the last /pending");
  EXPECT_EQ(l.metrics.value("kolta_listener_pending_dropped_total"), 5);
  std::istringstream in(out.text());
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) ++lines;
  EXPECT_EQ(lines, 10005);

  // The byte bound: two bodies of 41 bytes fit in 100, so of four the last two stay; a body
  // larger than the bound stays alone as the newest.
  l.maxPendingBytes = 100;
  // 38 letters, one digit and two quotes make 41 bytes. The third body brings the queue to 123
  // bytes, over 100, so the oldest goes and 82 remain; the fourth repeats this, leaving bodies 2
  // and 3.
  std::string body(38, 'a');
  for (int i = 0; i < 4; ++i) {
    net::ServerResponse res;
    l.handleWakeup(post("\"" + body + std::to_string(i) + "\""), res);  // 41 bytes each
  }
  pending = l.takePending();
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0], "\"" + body + "2\"");
  EXPECT_EQ(pending.back(), "\"" + body + "3\"");
  std::string huge(200, 'h');
  net::ServerResponse res;
  l.handleWakeup(post("\"" + huge + "\""), res);
  // At 202 bytes this body exceeds the bound by itself, but the newest event is never the one to
  // give way.
  EXPECT_EQ(l.takePending().size(), 1u);
}

}  // namespace
}  // namespace kolta
