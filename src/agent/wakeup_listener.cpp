/*
 * Takes events from HTTP posts and Matrix messages, holds their bodies in a bounded queue until a
 * GET of /pending empties it, and writes them as WAKEUP lines to outFd. A posted event is claimed
 * by its id, queued, logged, filtered, written and then marked as taken; that order lets a repeat
 * stop early and keeps an id out of memory until its line has been dealt with. The queue, its byte
 * count and the count of dropped events share mu_, while ids and current work sit behind
 * ListenerMemory's own locks. Routing comes last and ties the listener's lifetime to the handlers.
 */
#include "agent/wakeup_listener.h"

#include <errno.h>
#include <sys/uio.h>
#include <unistd.h>

#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/line_text.h"
#include "base/log.h"
#include "base/strings.h"

namespace kolta {

// Blank pieces are dropped, so "dispatch, ,stop" gives {dispatch, stop}. An empty result means no
// filter at all, as passesFilter reads it.
std::set<std::string> parseEventFilter(const std::string& events) {
  std::set<std::string> out;
  for (const std::string& piece : split(events, ",")) {
    std::string name = trimSpace(piece);
    if (!name.empty()) out.insert(name);
  }
  return out;
}

// The set is sorted, so a filter given as "stop,dispatch" is shown as "dispatch,stop".
std::string eventFilterText(const std::set<std::string>& filter) {
  return join(std::vector<std::string>(filter.begin(), filter.end()), ",");
}

std::optional<std::string> compactJson(std::string_view raw) {
  if (!Json::accept(raw)) return std::nullopt;
  std::string out;
  out.reserve(raw.size());
  bool inString = false;
  bool escaped = false;
  for (size_t i = 0; i < raw.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(raw[i]);
    if (!inString) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
      if (c == '"') inString = true;
      out += static_cast<char>(c);
      continue;
    }
    if (escaped) {
      escaped = false;
      out += static_cast<char>(c);
    } else if (c == '\\') {
      escaped = true;
      out += '\\';
    } else if (c == '"') {
      inString = false;
      out += '"';
    } else if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == 0xE2 && i + 2 < raw.size() && static_cast<unsigned char>(raw[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(raw[i + 2]) == 0xA8 || static_cast<unsigned char>(raw[i + 2]) == 0xA9)) {
      // U+2028 and U+2029 are the UTF-8 bytes E2 80 A8 and E2 80 A9. Skipping two here plus the
      // loop's own step passes all three; any other sequence that starts with E2 is copied byte by
      // byte.
      out += static_cast<unsigned char>(raw[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Consumes its own copy of the queue; an empty one gives "[]" and a newline.
std::string pendingArrayText(std::deque<std::string> bodies) {
  // Sized once: growing by doubling would hold the old and the new buffer at once.
  size_t size = 3;
  // One extra byte a body pays for its comma. This is an estimate: escapes can make an element
  // longer than its body, and the string then grows as usual.
  for (const std::string& body : bodies) size += body.size() + 1;
  std::string out;
  out.reserve(size);
  out = "[";
  bool first = true;
  while (!bodies.empty()) {
    std::string& body = bodies.front();
    if (!first) out += ',';
    first = false;
    std::optional<std::string> compact = compactJson(body);
    // A body that is not JSON goes in as a JSON string, so one such post cannot break the array
    // for the reader.
    out += compact ? *compact : jsonText(Json(body));
    bodies.pop_front();  // its memory goes back as the answer grows
  }
  out += "]\n";
  return out;
}

// An empty result means the body needed no escaping; emit then writes the original and saves a
// copy.
std::string wakeupLineText(std::string_view body, bool json) {
  std::string out;
  const bool changed = json ? escapeJsonLine(body, out) : escapeTextLine(body, out);
  return changed ? out : std::string();
}

std::string matrixEventJson(const std::string& room, const std::string& sender, const std::string& body,
                            const std::string& eventId) {
  OrderedJson ev = {{"comment", body},
                    {"event", "matrix_message"},
                    {"matrix_room_id", room},
                    {"matrix_source", true},
                    {"user", sender}};
  // The Matrix event id takes the place of a delivery, the member by which eventIdOf knows an
  // event other than a dispatch.
  if (!eventId.empty()) ev["delivery"] = eventId;
  return jsonText(ev);
}

namespace {

// A string member of a JSON object body; empty when the body is not an object or the
// member is missing or not a string.
std::string stringMember(const Json& doc, const char* key) {
  if (!doc.is_object()) return "";
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

void methodNotAllowed(net::ServerResponse& res) {
  res.status = 405;
  res.body = "method not allowed\n";
}

}  // namespace

// doc may be null or something other than an object; the line then carries just a fixed event text
// and the size. Members that are missing, of the wrong type or, for the issue, 0 are left out.
std::string eventLogLine(const std::string& body, const Json* doc) {
  const bool object = doc != nullptr && doc->is_object();
  std::string line =
      "event=" + (object ? outside(stringMember(*doc, "event")).text() : std::string("(not a JSON object)"));
  if (object) {
    std::string room = stringMember(*doc, "matrix_room_id");
    std::string repo = stringMember(*doc, "repo");
    std::string branch = stringMember(*doc, "branch");
    auto issue = doc->find("issue");
    if (!repo.empty()) line += " repo=" + outside(repo);
    if (issue != doc->end() && issue->is_number_integer() && issue->get<int64_t>() != 0) {
      line += " issue=" + std::to_string(issue->get<int64_t>());
    }
    if (!branch.empty()) line += " branch=" + outside(branch);
    if (!room.empty()) line += " room=" + outside(room);
  }
  return line + " bytes=" + std::to_string(body.size());
}

// An empty path keeps the ids in memory; runWakeup puts a file-backed memory in its place when
// there is a log file. The samples are looked up once here, so counting an event needs no search
// by name and labels.
WakeupListener::WakeupListener()
    : memory(ListenerMemory::open("", [this](const std::string& line) { note(line); }).value) {
  metrics.counter("kolta_listener_events_total",
                  "Events received, by source (wakeup: POST /wakeup; matrix: a watched room).", {"source"});
  metrics.counter("kolta_listener_wakeup_lines_total", "WAKEUP lines written.");
  wakeupEvents_ = metrics.sample("kolta_listener_events_total", {{"source", "wakeup"}});
  matrixEvents_ = metrics.sample("kolta_listener_events_total", {{"source", "matrix"}});
  linesWritten_ = metrics.sample("kolta_listener_wakeup_lines_total");
  metrics.counter("kolta_listener_repeats_total",
                  "Events whose id (delivery or handout) was taken before: answered, not written again.");
  repeats_ = metrics.sample("kolta_listener_repeats_total");
  metrics.counter("kolta_listener_pending_dropped_total",
                  "Pending events given up, oldest first, to keep the queue within its bounds.");
  // This callback and the next lock mu_, which is not recursive, so the metrics must not be
  // rendered by code that already holds it.
  metrics.gauge("kolta_listener_pending_events", "Events waiting for GET /pending.", [this] {
    std::lock_guard<std::mutex> lock(mu_);
    return MetricSamples{{{}, static_cast<double>(pending_.size())}};
  });
  metrics.gauge("kolta_listener_pending_bytes", "Bytes of the events waiting for GET /pending.", [this] {
    std::lock_guard<std::mutex> lock(mu_);
    return MetricSamples{{{}, static_cast<double>(pendingBytes_)}};
  });
}

// With a filter set, a body that is not JSON or has no event name looks up "", which
// parseEventFilter never stores, so it does not pass.
bool WakeupListener::passesFilter(const Json* doc) const {
  if (filter.empty()) return true;
  std::string name = doc != nullptr ? stringMember(*doc, "event") : "";
  return filter.count(name) > 0;
}

void WakeupListener::emit(const std::string& raw, bool json) {
  // One event, one line, and nothing a terminal would run; the queue keeps the body as
  // received.
  const std::string shown = wakeupLineText(raw, json);
  const std::string& body = shown.empty() ? raw : shown;
  // One writev: the line reaches the file in a single write, without a copy of the body.
  static const char kPrefix[] = "WAKEUP ";
  static const char kNewline[] = "\n";
  iovec parts[3] = {{const_cast<char*>(kPrefix), sizeof kPrefix - 1},
                    {const_cast<char*>(body.data()), body.size()},
                    {const_cast<char*>(kNewline), 1}};
  // sizeof kPrefix is 8 because it counts the terminating zero; that spare byte stands for the
  // newline. The body {} gives 8 + 2 = 10 bytes.
  const size_t total = sizeof kPrefix + body.size();
  ssize_t n;
  // A writev that fails with EINTR has written nothing, so trying again cannot double part of the
  // line.
  do {
    n = ::writev(outFd, parts, 3);
  } while (n < 0 && errno == EINTR);
  if (n < 0 || static_cast<size_t>(n) == total) return;
  // A short write (a pipe, a full disk): the rest follows in order.
  std::string line = kPrefix + body + kNewline;
  // Resumes at the first unwritten byte: if 7 of those 10 bytes went out, {} and the newline
  // remain.
  writeFd(outFd, std::string_view(line).substr(static_cast<size_t>(n)));
}

void WakeupListener::handleWakeup(const net::ServerRequest& req, net::ServerResponse& res) {
  if (req.method != "POST") return methodNotAllowed(res);
  res.status = 200;
  res.body.clear();
  res.contentType.clear();
  // Only the members the ids, the log line, the filter and the room watch read.
  Result<Json> parsed =
      parseJsonMembers(req.body, {"event", "repo", "issue", "branch", "matrix_room_id", "delivery", "handout"});
  const Json* doc = parsed.ok() ? &parsed.value : nullptr;
  wakeupEvents_.add();
  const EventId id = eventIdOf(doc);
  // An event without an id skips the claim and is written each time. After a successful claim the
  // path must reach memory->taken(), since a repeat that arrives meanwhile waits for it.
  if (!id.id.empty() && !memory->claim(id)) {
    repeats_.add();
    logLine(eventLogLine(req.body, doc) + " repeat");
    return;
  }
  // Queued ahead of the filter, so an event the filter holds back still shows up in /pending.
  queue(req.body);
  logLine(eventLogLine(req.body, doc));
  if (passesFilter(doc)) {
    emit(req.body, doc != nullptr);
    linesWritten_.add();
  }
  // Taken once its line is written: a kill before this leaves the event to be sent again.
  // (A body that is not JSON carries no id.)
  if (doc != nullptr) followWork(*doc, id);
  // A task dispatched from a Matrix room brings that room into the watched set.
  if (syncer && doc != nullptr) syncer->addRoom(stringMember(*doc, "matrix_room_id"));
}

// Updates the current work, then settles the claim. A dispatch known by its handout becomes the
// work, and a stop ends the work it names. Other events pass no work to taken(), which leaves the
// current one in place.
void WakeupListener::followWork(const Json& doc, const EventId& id) {
  const std::string event = stringMember(doc, "event");
  std::optional<CurrentWork> work;
  if (event == "dispatch" || event == "stop") {
    auto issue = doc.find("issue");
    // A missing or non-integer issue counts as 0. doc.find is reached only with a named event,
    // which stringMember finds only in an object.
    CurrentWork named{stringMember(doc, "handout"), stringMember(doc, "repo"),
                      issue != doc.end() && issue->is_number_integer() ? issue->get<int64_t>() : 0};
    if (event == "stop") {
      memory->stop(named);
    } else if (id.kind == "handout") {
      work = std::move(named);
    } else {
      memory->forgetWork();  // work that cannot be named is no one's to report
    }
  }
  if (!id.id.empty()) memory->taken(id, work);
}

void WakeupListener::handleWork(const net::ServerRequest& req, net::ServerResponse& res) const {
  if (req.method != "GET") return methodNotAllowed(res);
  // One copy serves both the check and the answer, so a stop that comes in between cannot empty
  // it.
  std::optional<CurrentWork> work = memory->work();
  if (!work) {
    res.status = 404;
    res.body = "no current work\n";
    return;
  }
  res.status = 200;
  res.contentType = "application/json";
  res.body = currentWorkJson(*work);
}

void WakeupListener::handlePending(const net::ServerRequest& req, net::ServerResponse& res) {
  if (req.method != "GET") return methodNotAllowed(res);
  res.status = 200;
  res.contentType = "application/json";
  res.body = pendingArrayText(takePending());
}

void WakeupListener::handleHealthz(const net::ServerRequest&, net::ServerResponse& res) const {
  res.status = 200;
  // Without a slot name the answer is a bare 200 with no body or content type.
  if (slot.empty()) {
    res.body.clear();
    res.contentType.clear();
    return;
  }
  OrderedJson health = {{"slot", slot}, {"status", "ok"}};
  res.contentType = "application/json";
  res.body = jsonText(health) + "\n";
}

void WakeupListener::onMatrixMessage(const std::string& room, const std::string& sender, const std::string& body,
                                     const std::string& eventId) {
  std::string ev = matrixEventJson(room, sender, body, eventId);
  queue(ev);
  matrixEvents_.add();
  // The log line reads just these members, so they are given directly and the event text is not
  // parsed again.
  Json doc = {{"event", "matrix_message"}, {"matrix_room_id", room}};
  logLine(eventLogLine(ev, &doc));
  emit(ev, true);
  linesWritten_.add();
}

// Appends one event (copied by the caller, outside the lock), dropping the oldest beyond
// the bounds; the newest event always stays.
void WakeupListener::queue(std::string body) {
  bool firstDrop = false;
  size_t dropped = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    pendingBytes_ += body.size();
    pending_.push_back(std::move(body));
    // The size check comes first, so a single event larger than maxPendingBytes is still kept.
    // With maxPending at 3, a fourth event pushes out the first.
    while (pending_.size() > 1 && (pending_.size() > maxPending || pendingBytes_ > maxPendingBytes)) {
      pendingBytes_ -= pending_.front().size();
      pending_.pop_front();
      ++dropped;
      // gaveWay_ is 0 only until the first drop after a takePending(), so the notice below appears
      // once between two reads, however many events go.
      if (gaveWay_++ == 0) firstDrop = true;
    }
  }
  if (dropped > 0) metrics.add("kolta_listener_pending_dropped_total", {}, static_cast<double>(dropped));
  if (firstDrop) {
    note(
        strf("pending queue full (%zu events or %zu MiB): the oldest events give way until the next /pending; "
             "the log file keeps every line",
             maxPending, maxPendingBytes >> 20));
  }
}

std::deque<std::string> WakeupListener::takePending() {
  std::deque<std::string> out;
  size_t gaveWay;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The swap keeps the lock short; the JSON text is built later from the caller's own deque,
    // while new events go into the emptied queue.
    out.swap(pending_);
    pendingBytes_ = 0;
    gaveWay = gaveWay_;
    gaveWay_ = 0;
  }
  if (gaveWay > 0) note(strf("pending queue: %zu oldest events gave way since the last /pending", gaveWay));
  return out;
}

// The handlers hold the listener through l, so it lives as long as they do, even if the caller
// lets go of its own pointer.
void routeWakeupListener(net::HttpServer& server, const std::shared_ptr<WakeupListener>& l) {
  std::shared_ptr<Metrics> metrics(l, &l->metrics);  // shares the listener's lifetime
  countAnswers(metrics, server);
  // /wakeup (one write to the log file), /healthz and /metrics (from memory) never block, so
  // they run on the polling thread: no hand-over to the pool, never queued behind /pending.
  auto route = [&](const std::string& path, net::Handler h, net::RouteOptions options = {}) {
    server.handle(path, std::move(h), options);
  };
  const net::RouteOptions inlineRoute{.inlineHandler = true};
  route(
      "/wakeup", [l](const net::ServerRequest& req, net::ServerResponse& res) { l->handleWakeup(req, res); },
      inlineRoute);
  // Not inline: building this answer scans all the queued bodies, which would hold up the polling
  // thread.
  route("/pending", [l](const net::ServerRequest& req, net::ServerResponse& res) { l->handlePending(req, res); });
  route(
      "/work", [l](const net::ServerRequest& req, net::ServerResponse& res) { l->handleWork(req, res); }, inlineRoute);
  route(
      "/healthz", [l](const net::ServerRequest& req, net::ServerResponse& res) { l->handleHealthz(req, res); },
      inlineRoute);
  route(
      "/metrics", [l](const net::ServerRequest& req, net::ServerResponse& res) { serveMetrics(l->metrics, req, res); },
      inlineRoute);
}

}  // namespace kolta
