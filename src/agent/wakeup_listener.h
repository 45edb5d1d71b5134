// The wakeup listener's HTTP API and output: every event posted to /wakeup (or read from a
// watched Matrix room) is queued for /pending and, unless the event filter drops it, written
// as one "WAKEUP <body>" line with a single write so concurrent lines never interleave.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/listener_memory.h"
#include "base/json.h"
#include "base/log.h"
#include "matrix/matrix_sync.h"
#include "net/http_server.h"
#include "service/metrics.h"

namespace kolta {

// "--events": split at commas, pieces trimmed, empty pieces dropped.
std::set<std::string> parseEventFilter(const std::string& events);

// The filter's names in byte order joined with ",".
std::string eventFilterText(const std::set<std::string>& filter);

// The compact form of a JSON text, kept byte for byte otherwise (key order, duplicate keys,
// number spelling), with "<", ">", "&", U+2028 and U+2029 inside strings escaped. nullopt
// when the text is not valid JSON.
std::optional<std::string> compactJson(std::string_view raw);

// The /pending answer: a JSON array of the queued bodies in compact form, then a newline.
// A body that is not valid JSON becomes a JSON string element, so nothing is lost. Each
// body is released once it is in the text, so the queue and its answer are not held twice.
std::string pendingArrayText(std::deque<std::string> bodies);

// The text a WAKEUP line shows for a body, one line whatever it holds, with no line control
// raw (base/line_text.h). A JSON body keeps its meaning: control bytes between its tokens
// become spaces, line controls inside its strings \uXXXX escapes, bytes that are not UTF-8
// U+FFFD. Any other body has its line controls written as \uXXXX (\u001b, \u202e) and each
// byte that is not UTF-8 as \xNN. Empty when the body can be written as it is.
std::string wakeupLineText(std::string_view body, bool json);

// The event written for a Matrix room message (keys in byte order, then `delivery`: the
// message's event id, when it has one).
std::string matrixEventJson(const std::string& room, const std::string& sender, const std::string& body,
                            const std::string& eventId = "");

// The one line the listener writes to standard error for an event: its kind, where it
// comes from (repo and issue or branch, or the Matrix room) and its size, never its body.
std::string eventLogLine(const std::string& body, const Json* doc);

class WakeupListener {
 public:
  WakeupListener();  // declares the listener's metric families

  std::string slot;                      // answered by /healthz; may be empty
  std::set<std::string> filter;          // empty: every posted event is printed
  int outFd = 1;                         // where WAKEUP lines go
  std::shared_ptr<MatrixSyncer> syncer;  // set before serving starts, never changed
  // The /pending queue keeps at most this many events and bytes of them: the oldest give
  // way (the log file still has their lines), counted in the listener's log.
  size_t maxPending = 10000;
  size_t maxPendingBytes = 64u << 20;
  std::function<void(const std::string&)> note = [](const std::string& line) { logPlain(line); };
  // The ids taken and the current work; in memory only unless replaced (before serving) by
  // one kept beside the log file.
  std::shared_ptr<ListenerMemory> memory;

  // An event is queued and written once: a repeat of an id already taken is answered 200
  // and goes no further.
  void handleWakeup(const net::ServerRequest& req, net::ServerResponse& res);
  void handlePending(const net::ServerRequest& req, net::ServerResponse& res);
  void handleHealthz(const net::ServerRequest& req, net::ServerResponse& res) const;
  // GET /work: the current work as JSON, 404 when there is none.
  void handleWork(const net::ServerRequest& req, net::ServerResponse& res) const;
  // The syncer's onMessage: queued and always printed, whatever the filter.
  void onMatrixMessage(const std::string& room, const std::string& sender, const std::string& body,
                       const std::string& eventId = "");

  // Takes the whole queue, leaving it empty.
  std::deque<std::string> takePending();

  Metrics metrics;  // served at /metrics

 private:
  bool passesFilter(const Json* doc) const;  // doc: the body as JSON, null when it is not
  void emit(const std::string& body, bool json);
  void queue(std::string body);
  void followWork(const Json& doc, const EventId& id);  // what a dispatch or a stop does to it

  // Counted for every event, resolved once.
  MetricSample wakeupEvents_, matrixEvents_, linesWritten_, repeats_;

  std::mutex mu_;  // guards the queue below; never held while writing or decoding
  std::deque<std::string> pending_;
  size_t pendingBytes_ = 0;
  size_t gaveWay_ = 0;  // events dropped since the queue was last taken
};

// Routes /wakeup, /pending, /work, /healthz and /metrics of the server to the listener (which the handlers
// keep alive).
void routeWakeupListener(net::HttpServer& server, const std::shared_ptr<WakeupListener>& l);

}  // namespace kolta
