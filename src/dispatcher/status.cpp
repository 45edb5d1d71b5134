/*
 * Fetches a dispatcher's slots and queue over HTTP, asks each slot's listener who it is, and
 * renders the result as text tables or JSON. One DispatcherStatus carries the data: parsing fills
 * slots and queue, the fetch then adds the Matrix report and the listeners' answers, and the two
 * renderers only read it. A run settles the base address and the service key first, then prints
 * one look or enters the watch loop, which repeats the same fetch and rendering. Failures travel
 * back as values; inside the watch loop a failed look is printed instead of returned.
 */
#include "dispatcher/status.h"

#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <system_error>
#include <thread>

#include "base/format.h"
#include "base/strings.h"
#include "cli/families.h"
#include "config/defaults.h"
#include "dispatcher/control.h"
#include "dispatcher/decisions_view.h"
#include "net/http_client.h"
#include "net/url.h"
#include "service/service_key.h"

namespace kolta {
namespace {

struct StatusFlags {
  std::string dispatcherUrl;
  // The same number is the default of --dispatcher-port in attachDispatcherStatus; the two have to
  // change together.
  int dispatcherPort = 18081;
  bool json = false;
  bool watch = false;
};

// How often --watch looks again.
constexpr auto kWatchEvery = std::chrono::seconds(2);

// The first `n` characters of s, with "…" in place of the rest when it is longer.
std::string cutChars(const std::string& s, size_t n) {
  // Lengths are counted in characters, not bytes, so text with multi-byte characters is not cut
  // early.
  if (charCount(s) <= n) return s;
  // With no room at all even the "…" would be one character too many.
  if (n == 0) return "";
  std::string out;
  size_t pos = 0;
  // One of the n places is kept for the "…": "abcdef" with n = 4 takes three characters and gives
  // "abc…". Moving by whole decoded characters keeps the cut from falling inside a multi-byte
  // sequence.
  for (size_t taken = 0; taken + 1 < n && pos < s.size(); ++taken) {
    char32_t r;
    pos += decodeRune(s, pos, r);
  }
  return s.substr(0, pos) + "\u2026";
}

// Work without both a repository and an issue number came from a chat or another event, so the
// event names it; a missing event counts as Matrix. If either one is set the repo#issue form is
// used, so an empty repo with issue 5 reads "#5".
std::string workText(const std::string& event, const std::string& repo, int64_t issue) {
  if (repo.empty() && issue == 0) return event == "matrix_message" || event.empty() ? "matrix" : oneLine(event);
  return oneLine(repo) + "#" + std::to_string(issue);
}

// The table's wording of an answer. The bad-status text is passed on as it came, with its control
// characters, so the caller has to put the result through oneLine, as statusTable does. The switch
// has no default label, which lets compiler warnings point out a kind that is added later.
std::string listenerText(const SlotAnswer& a) {
  switch (a.kind) {
    case SlotAnswer::kAsItsName:
      return "answers as its name";
    case SlotAnswer::kAsOtherName:
      return "answers as " + quote(a.reported) + ": check --slot names";
    case SlotAnswer::kWithoutName:
      return "answers without a name";
    case SlotAnswer::kDispatcher:
      return "a dispatcher, not a listener";
    case SlotAnswer::kBadStatus:
      return a.error;
    case SlotAnswer::kUnreachable:
      break;
  }
  return "unreachable";
}

// These words are the values of listener.answer in the JSON output, kept apart from the table's
// wording so that one can be reworded without changing what scripts read.
const char* answerName(SlotAnswer::Kind k) {
  switch (k) {
    case SlotAnswer::kAsItsName:
      return "as-its-name";
    case SlotAnswer::kAsOtherName:
      return "as-other-name";
    case SlotAnswer::kWithoutName:
      return "without-name";
    case SlotAnswer::kDispatcher:
      return "dispatcher";
    case SlotAnswer::kBadStatus:
      return "bad-status";
    case SlotAnswer::kUnreachable:
      break;
  }
  return "unreachable";
}

// The extra space stands outside the width, so a column of 16 takes 17 places and a text that
// fills its column still does not touch the next one.
std::string col(const std::string& s, size_t width) { return padRight(s, width) + " "; }

// Seconds since t, or a negative number when t is the zero time.
double secondsSince(const Time& t, const Time& now) {
  if (t.isZero()) return -1;
  // A time ahead of `now`, as when two machines' clocks differ, counts as 0: five seconds ahead
  // gives 0, not -5, which callers would take for "no time known".
  return std::max(0.0, secondsBetween(t, now));
}

// Turns the negative "no time" value into null, so a script can tell it from an age of 0. Other
// ages lose their fraction: 59.9 becomes 59.
OrderedJson ageJson(double seconds) {
  if (seconds < 0) return nullptr;
  return static_cast<int64_t>(std::floor(seconds));
}

// /slots' "last_contact" ({"at", "result"}: what the dispatcher's last probe or post saw).
Error readLastContact(const Json& slot, SlotState& s) {
  // A slot without last_contact, or with null there, is not an error: the slot's contact fields
  // stay as they were. A value of another type fails the whole reading.
  auto lc = slot.find("last_contact");
  if (lc == slot.end() || lc->is_null()) return Error();
  if (!lc->is_object()) return errorf("last_contact is not an object");
  if (Error err = readTime(*lc, "at", s.lastContactAt)) return wrap("last_contact", err);
  return readString(*lc, "result", s.lastContact);
}

Error dispatcherAnswer(const net::Response& r, const std::string& base, const std::string& path) {
  // A 404 on a path that a dispatcher serves means some other service is listening at that
  // address, which is more useful to say than the bare status. Other statuses go to the general
  // message.
  if (r.status == 404) {
    return errorf("the service at " + net::redactedUrl(base) + " is not a dispatcher (GET " + path + " returned 404)");
  }
  return unexpectedAnswer(r);
}

// The width of the terminal on standard output; COLUMNS when it is not a terminal; 0 (no
// cut) when neither tells.
size_t terminalWidth() {
  struct winsize ws = {};
  // A terminal can report a width of 0 columns; that counts as not knowing, and COLUMNS is tried
  // next.
  if (isatty(STDOUT_FILENO) && ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  auto cols = parseInt(getEnv("COLUMNS"));
  // Only a positive number is used. A negative one turned into size_t would become an enormous
  // width.
  return cols && *cols > 0 ? static_cast<size_t>(*cols) : 0;
}

enum class StatusForm { kTable, kJson, kJsonLine };

// One look at the dispatcher, as printed: the tables, one indented JSON document, or one
// compact document on one line (--watch --json: a stream a script reads line by line).
Result<std::string> statusText(const std::string& base, StatusForm form) {
  auto st = fetchDispatcherStatus(base);
  if (!st.ok()) return st.err;
  // Read after the fetch, which may have waited for slow listeners, so ages run up to the moment
  // of printing. The renderers get this one value and do not read the clock, so the ages within an
  // output agree.
  const Time now = timeNow();
  switch (form) {
    case StatusForm::kJson:
      return jsonText(statusJson(st.value, now), 2) + "\n";
    case StatusForm::kJsonLine:
      return jsonText(statusJson(st.value, now)) + "\n";
    case StatusForm::kTable:
      break;
  }
  return statusTable(st.value, now, terminalWidth());
}

// Looks again every kWatchEvery until SIGINT or SIGTERM, which end it with status 0. The
// signals are blocked and waited for between looks, so one that comes during a look ends the
// watch when that look is drawn. A look that fails is drawn as its error and tried again:
// a dispatcher restarting shows up again on its own. With --json each look is one line, and
// a failed one is {"error": "..."} on its line.
Error watchStatus(const std::string& base, bool json) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // Waited for even where they came ignored (a command started in the background).
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);
  // A new thread inherits the mask of the thread that starts it. Were the signals blocked later, a
  // request thread could receive one with its default action and end the process in the middle of
  // a look.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before the looks start their threads
  const bool terminal = isatty(STDOUT_FILENO) == 1;
  for (;;) {
    // Counted from the start of the look, not its end: a look that takes 0.5 s is followed by a
    // wait of 1.5 s, which keeps the rhythm at two seconds.
    const auto next = std::chrono::steady_clock::now() + kWatchEvery;
    if (json) {
      auto text = statusText(base, StatusForm::kJsonLine);
      // The "\n" belongs to the error branch alone, since statusText already ends its line. Either
      // way one look writes exactly one line.
      cli::writeOut(text.ok() ? text.value : jsonText(OrderedJson{{"error", text.err.message()}}) + "\n");
    } else {
      auto text = statusText(base, StatusForm::kTable);
      // On a terminal each look replaces the last: cursor home, screen cleared.
      std::string frame = terminal ? "\033[H\033[2J" : "";
      frame += "every 2s: " + net::redactedUrl(base) + "  " + formatRfc3339(timeNow()) + "\n\n";
      frame += text.ok() ? text.value : "Error: " + text.err.message() + "\n";
      // Output to a file or pipe keeps each look instead of drawing over it, so an empty line
      // separates them.
      if (!terminal) frame += "\n";
      cli::writeOut(frame);
    }
    for (;;) {
      // Worked out anew on each pass, so a wait cut short by another signal goes on for the rest
      // of the time only. The steady clock keeps changes of the system's time from stretching or
      // shortening it.
      const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(next - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      // timespec wants whole seconds and a remainder below one second: 1500000000 ns left becomes
      // 1 s and 500000000 ns.
      timespec wait = {static_cast<time_t>(left.count() / 1000000000), static_cast<long>(left.count() % 1000000000)};
      int sig = sigtimedwait(&stop, nullptr, &wait);
      if (sig == SIGINT || sig == SIGTERM) return Error();
      if (sig < 0 && errno != EINTR) break;  // EAGAIN: the time is up
    }
  }
}

// A wrong address or a refused key ends the command before any request, with --watch too. After
// that the modes differ: a single look returns its failure to the caller and prints nothing, while
// the watch shows failures and goes on.
Error runStatus(cli::Command& cmd, const StatusFlags& f) {
  auto base = dispatcherBase(cmd, f.dispatcherUrl, f.dispatcherPort);
  if (!base.ok()) return base.err;
  // A key file that is refused is said as such, not as the dispatcher's 401.
  const Result<std::string>& key = service::processServiceKey();
  if (!key.ok()) return key.err;
  if (f.watch) return watchStatus(base.value, f.json);
  auto text = statusText(base.value, f.json ? StatusForm::kJson : StatusForm::kTable);
  if (!text.ok()) return text.err;
  cli::writeOut(text.value);
  return Error();
}

}  // namespace

std::string oneLine(const std::string& s) {
  std::string out = s;
  for (char& c : out) {
    // Where char is signed, the bytes of a multi-byte UTF-8 character are negative and would pass
    // for values below 0x20. As unsigned values they are 0x80 or more and stay untouched, so such
    // characters survive and the length does not change.
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) c = ' ';
  }
  return out;
}

// All or nothing: one malformed slot or queue item fails the whole reading, so no caller shows a
// partial table as if it were complete.
Result<DispatcherStatus> parseDispatcherStatus(const std::string& slotsBody, const std::string& queueBody) {
  DispatcherStatus st;
  auto slots = parseJson(slotsBody);
  if (!slots.ok()) return wrap("reading /slots", slots.err);
  // find is called on an object only; for any other document end() takes its place, and the next
  // test turns away both cases along with a "slots" member of the wrong type.
  auto members = slots.value.is_object() ? slots.value.find("slots") : slots.value.end();
  if (!slots.value.is_object() || members == slots.value.end() || !members->is_object()) {
    return errorf("reading /slots: no slots object");
  }
  if (Error err = readBool(slots.value, "state_writes_failing", st.stateWritesFailing)) {
    return wrap("reading /slots", err);
  }
  for (auto it = members->begin(); it != members->end(); ++it) {
    if (!it.value().is_object()) return errorf("reading /slots: slot " + quote(it.key()) + " is not an object");
    auto s = slotFromJson(it.value());
    if (!s.ok()) return wrap("reading /slots", s.err);
    // The key in the slots object is the slot's name. It is set after slotFromJson so that it wins
    // over any name found in the slot's own fields.
    s.value.config.name = it.key();
    if (Error err = readLastContact(it.value(), s.value)) return wrap("reading /slots", err);
    st.slots.push_back(SlotStatusRow{s.value, SlotAnswer()});
  }

  auto queue = parseQueue(queueBody);
  if (!queue.ok()) return queue.err;
  st.queue = std::move(queue.value);
  return st;
}

// Keeps the array's order, because the renderers number the items by their index. An empty array
// is a valid, empty queue.
Result<std::vector<QueuedWork>> parseQueue(const std::string& queueBody) {
  std::vector<QueuedWork> out;
  auto queue = parseJson(queueBody);
  if (!queue.ok()) return wrap("reading /queue", queue.err);
  if (!queue.value.is_array()) return errorf("reading /queue: not an array");
  for (const Json& item : queue.value) {
    if (!item.is_object()) return errorf("reading /queue: an item is not an object");
    auto q = queuedWorkFromJson(item);
    if (!q.ok()) return wrap("reading /queue", q.err);
    out.push_back(q.value);
  }
  return out;
}

Result<DispatcherStatus> fetchDispatcherStatus(const std::string& base) {
  net::HttpClient client(10000);
  const net::Headers headers = serviceKeyHeaders();
  auto slots = client.get(base + "/slots", headers);
  // A failure here means nothing usable answered at the address. By the time /queue is asked the
  // dispatcher has already answered once, so a failure there is reported as the queue's.
  if (!slots.ok()) return noDispatcherAt(base, slots.err);
  if (slots.value.status != 200) return dispatcherAnswer(slots.value, base, "/slots");
  // A second request, so the two views are not one snapshot: work assigned between them can be
  // missing from the queue while its slot was still read as free.
  auto queue = client.get(base + "/queue", headers);
  if (!queue.ok()) return wrap("reading the dispatcher's queue", queue.err);
  if (queue.value.status != 200) return dispatcherAnswer(queue.value, base, "/queue");
  auto st = parseDispatcherStatus(slots.value.body, queue.value.body);
  if (!st.ok()) return st.err;
  // The Matrix loop's health; a dispatcher that cannot say is shown without it.
  auto metrics = client.get(base + "/metrics", headers);
  // Any failure here leaves the report at its default with `on` false, and both renderers then
  // leave Matrix out.
  if (metrics.ok() && metrics.value.status == 200) st.value.matrix = parseMatrixLoopReport(metrics.value.body);

  // The listeners are asked at once: a slow one costs its time-out, not the sum of all.
  net::HttpClient slotClient(3000);
  // Each thread holds a reference to its own row and writes only that row's listener, so no lock
  // is needed. The slots vector must not grow, shrink or be moved until the threads are joined.
  std::vector<std::thread> asks;
  auto ask = [&slotClient](SlotStatusRow& s) { s.listener = askSlot(slotClient, s.slot.config); };
  for (SlotStatusRow& s : st.value.slots) {
    try {
      asks.emplace_back(ask, std::ref(s));
    } catch (const std::system_error&) {
      // When the system grants no further thread, this row is asked on the current one: slower,
      // but no row is left without an answer.
      ask(s);
    }
  }
  // Needed before returning: the threads use slotClient and the rows, and destroying a thread that
  // was not joined ends the program.
  for (std::thread& t : asks) t.join();
  return st;
}

std::string ageText(double seconds) {
  // Negative input counts as 0, so callers test for the "no time" value first. Only the two
  // largest units are shown and the rest is dropped: 11156 s is 3 h, 5 min and 56 s and reads
  // "3h05m".
  int64_t s = static_cast<int64_t>(std::floor(std::max(0.0, seconds)));
  if (s < 60) return strf("%" PRId64 "s", s);
  if (s < 3600) return strf("%" PRId64 "m%02" PRId64 "s", s / 60, s % 60);
  if (s < 86400) return strf("%" PRId64 "h%02" PRId64 "m", s / 3600, s % 3600 / 60);
  return strf("%" PRId64 "d%02" PRId64 "h", s / 86400, s % 86400 / 3600);
}

MatrixLoopReport parseMatrixLoopReport(const std::string& metricsText) {
  MatrixLoopReport r;
  size_t at = 0;
  while (at < metricsText.size()) {
    size_t end = metricsText.find('\n', at);
    // The last line may lack its line feed; the end of the text then closes it.
    if (end == std::string::npos) end = metricsText.size();
    std::string line = metricsText.substr(at, end - at);
    at = end + 1;
    size_t space = line.find(' ');
    if (line.empty() || line[0] == '#' || space == std::string::npos) continue;
    // The name runs up to the first space and must match exactly, so a series with labels in
    // braces is not taken for the plain one.
    std::string name = line.substr(0, space);
    // strtod stops at the first character that is not part of a number, so a timestamp after the
    // value does no harm. Text that is no number gives 0.
    double value = std::strtod(line.c_str() + space + 1, nullptr);
    if (name == "kolta_matrix_sync_up") {
      // The presence of this series alone tells that Matrix is on, whatever its value; up needs
      // exactly 1.
      r.on = true;
      r.up = value == 1;
    } else if (name == "kolta_matrix_sync_failures_total") {
      r.failures = static_cast<int64_t>(value);
    }
  }
  return r;
}

// What the table adds after the listener's answer: how the slot's work stands.
std::string slotNotes(const SlotStatusRow& row) {
  const SlotState& s = row.slot;
  // Each note brings its own leading "; ", so the result goes straight behind the listener's text,
  // as in "answers as its name; cordoned; 2 held", and is empty when there is nothing to add.
  std::string notes;
  if (row.slot.cordoned) notes += "; cordoned";
  if (s.unreachable) notes += "; not answering";
  if (s.deliveryUnconfirmed) notes += "; delivery unconfirmed";
  if (!s.held.empty()) notes += "; " + std::to_string(s.held.size()) + " held";
  return notes;
}

std::string statusTable(const DispatcherStatus& st, const Time& now, size_t width) {
  std::string out;
  if (st.stateWritesFailing) {
    out += "warning: the dispatcher cannot write its state file: changes are refused until it can\n\n";
  }
  // The rows below repeat these widths by hand; a change to one column has to be made in both
  // places.
  out += col("SLOT", 16) + col("STATUS", 6) + col("WORK", 24) + col("SINCE", 8) + col("PR", 6) + "LISTENER\n";
  out += std::string(90, '-') + "\n";
  for (const SlotStatusRow& row : st.slots) {
    const SlotState& s = row.slot;
    const bool busy = s.status == SlotStatus::kBusy;
    // A slot that is not busy gets the "no time" value even if it still carries an assignment
    // time, and its column shows "-".
    double since = busy ? secondsSince(s.assignedAt, now) : -1;
    out += col(oneLine(s.config.name), 16) + col(slotStatusText(s.status), 6) +
           col(busy ? workText("", s.assignedRepo, s.assignedIssue) : "-", 24) +
           col(since < 0 ? "-" : ageText(since), 8) + col(s.openedPr > 0 ? "#" + std::to_string(s.openedPr) : "-", 6) +
           oneLine(listenerText(row.listener)) + slotNotes(row) + "\n";
  }
  if (st.matrix.on) {
    out += strf("\nmatrix: %s (%" PRId64 " failed requests since start)\n", st.matrix.up ? "up" : "down, retrying",
                st.matrix.failures);
  }
  out += "\n";
  if (st.queue.empty()) return out + "queue: empty\n";
  out += col("POS", 4) + col("WORK", 24) + col("WAITING", 8) + "INTENT\n";
  out += std::string(90, '-') + "\n";
  // Where the intent starts: the three columns with their spaces come to 39 places, so a terminal
  // of 80 leaves 41 characters for it. It has to follow the widths used above.
  const size_t intentAt = 4 + 1 + 24 + 1 + 8 + 1;
  for (size_t i = 0; i < st.queue.size(); ++i) {
    const QueuedWork& q = st.queue[i];
    double waiting = secondsSince(q.queuedAt, now);
    std::string line = col(std::to_string(i + 1), 4) + col(workText(q.evt.event, q.evt.repo, q.evt.issue), 24) +
                       col(waiting < 0 ? "-" : ageText(waiting), 8);
    std::string intent = oneLine(q.intent);
    // The inner test guards an unsigned subtraction: at width 30, 30 - 39 would wrap to a huge
    // number and cut nothing. There the intent becomes empty instead.
    if (width > 0) intent = cutChars(intent, width > intentAt ? width - intentAt : 0);
    out += line + intent + "\n";
  }
  return out;
}

// Strings go in unaltered, without the oneLine step of the table, because JSON has its own escapes
// for control characters. Keys come out in the order they are set here.
OrderedJson statusJson(const DispatcherStatus& st, const Time& now) {
  OrderedJson slots = OrderedJson::array();
  for (const SlotStatusRow& row : st.slots) {
    const SlotState& s = row.slot;
    OrderedJson o = OrderedJson::object();
    o["name"] = s.config.name;
    o["url"] = s.config.url;
    o["status"] = slotStatusText(s.status);
    o["repo"] = s.assignedRepo;
    o["issue"] = s.assignedIssue;
    o["intent"] = s.assignedIntent;
    o["assigned_at"] = formatRfc3339Nano(s.assignedAt);
    // Null unless the slot is busy, whatever assigned_at holds. The explicit OrderedJson around
    // nullptr gives both branches of the conditional one type.
    o["age_seconds"] = s.status == SlotStatus::kBusy ? ageJson(secondsSince(s.assignedAt, now)) : OrderedJson(nullptr);
    o["opened_pr"] = s.openedPr;
    o["delivery_unconfirmed"] = s.deliveryUnconfirmed;
    o["unreachable"] = s.unreachable;
    o["last_contact"] = s.lastContactAt.isZero()
                            ? OrderedJson(nullptr)
                            : OrderedJson{{"at", formatRfc3339Nano(s.lastContactAt)}, {"result", s.lastContact}};
    o["cordoned"] = row.slot.cordoned;
    o["held"] = s.held.size();
    OrderedJson listener = OrderedJson::object();
    listener["answer"] = answerName(row.listener.kind);
    listener["reported"] = row.listener.reported;
    listener["error"] = row.listener.error;
    o["listener"] = listener;
    slots.push_back(o);
  }
  OrderedJson queue = OrderedJson::array();
  for (size_t i = 0; i < st.queue.size(); ++i) {
    const QueuedWork& q = st.queue[i];
    OrderedJson o = OrderedJson::object();
    o["position"] = i + 1;
    o["event"] = q.evt.event;
    o["repo"] = q.evt.repo;
    o["issue"] = q.evt.issue;
    o["user"] = q.evt.user;
    o["intent"] = q.intent;
    o["queued_at"] = q.queuedAt.isZero() ? OrderedJson(nullptr) : OrderedJson(formatRfc3339Nano(q.queuedAt));
    o["waiting_seconds"] = ageJson(secondsSince(q.queuedAt, now));
    queue.push_back(o);
  }
  OrderedJson out = OrderedJson::object();
  out["slots"] = slots;
  out["queue"] = queue;
  // The key is absent when Matrix is off, not null, so a reader has to test for it.
  if (st.matrix.on) out["matrix"] = OrderedJson{{"up", st.matrix.up}, {"failed_requests", st.matrix.failures}};
  out["state_writes_failing"] = st.stateWritesFailing;
  return out;
}

void attachDispatcherStatus(cli::Command& group) {
  auto* cmd = group.add("status", "Show what a dispatcher is doing: slots, their listeners and the queue");
  cmd->longHelp =
      "Reads /slots and /queue from the dispatcher and asks each slot's wakeup listener\n"
      "(its /healthz) whether it answers under that slot's name.\n\n"
      "The slot table shows each slot's work as repo#issue, how long it has had it, the\n"
      "pull request it last opened, what its listener answered and whether the slot is\n"
      "cordoned; the queue table shows the waiting work, how long it has waited and its\n"
      "intent, cut to the terminal's width. --json prints the same as one JSON document\n"
      "for scripts. --watch looks again every 2 seconds, drawing over the last look on a\n"
      "terminal, until interrupted (Ctrl-C).\n\n"
      "The dispatcher is the one at --dispatcher-url (default: the dispatcher_url setting),\n"
      "or at 127.0.0.1 on --dispatcher-port; not both. With a service key\n"
      "(KOLTA_SERVICE_KEY or ~/.config/kolta/service-key), the requests carry it.\n\n"
      "Examples:\n"
      "  kolta dispatcher status\n"
      "  kolta dispatcher status --watch\n"
      "  kolta dispatcher status --dispatcher-url http://10.0.0.5:18081 --json\n"
      "  kolta dispatcher status --dispatcher-port 18082";
  cmd->args = cli::ArgRule::noArgs();
  // The flags store raw pointers into this object, which must outlive this function. The action's
  // copy of the shared pointer keeps it alive for as long as the action exists.
  auto statusOpts = std::make_shared<StatusFlags>();
  auto& f = cmd->flags();
  f.addString("dispatcher-url", &statusOpts->dispatcherUrl, defaultDispatcherUrl(), "dispatcher base URL");
  f.addInt("dispatcher-port", &statusOpts->dispatcherPort, 18081,
           "Port of a dispatcher on this machine (instead of --dispatcher-url)");
  f.addBool("json", &statusOpts->json, false, "Print one JSON document instead of the tables");
  f.addBool("watch", &statusOpts->watch, false, "Look again every 2 seconds until interrupted");
  cmd->action = [statusOpts](cli::Command& c, const std::vector<std::string>&) { return runStatus(c, *statusOpts); };

  attachDispatcherDecisions(group);
}

}  // namespace kolta
