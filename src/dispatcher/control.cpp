/*
 * Implements the operator commands that change a running dispatcher, from flag parsing to the HTTP
 * request and the line printed at the end. attachControl registers the commands, whose actions
 * call runSlotVerb or runCancel; these resolve the base URL and load the service key before
 * sending anything. Changes go through postControl, which sends JSON and lets controlAnswer turn
 * the status into an error or success. Cancelling by position first reads the queue, then cancels
 * by repo and issue.
 */
#include "dispatcher/control.h"

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "config/defaults.h"
#include "dispatcher/status.h"
#include "net/url.h"
#include "service/lifecycle.h"
#include "service/service_key.h"

namespace kolta {
namespace {

// An operator verb waits this long for its answer: the dispatcher answers once the change
// is saved, which a busy disk may delay, but never hangs the command for good.
constexpr long kControlTimeoutMs = 30000;

// The flag parser is given the address of this field, so the struct must live as long as the
// command it belongs to.
struct ControlFlags {
  std::string dispatcherUrl;
};

// The answer to one operator verb: 200 is done, the refusals its routes give are said in
// the dispatcher's words (with what to do about them), anything else as it came.
Error controlAnswer(const net::Response& r, const std::string& route) {
  if (r.status >= 200 && r.status < 300) return Error();
  const std::string text = oneLine(trimSpace(r.body));
  switch (r.status) {
    case 404:
      // A 404 has two meanings here: the route exists but does not know the slot or item, or the
      // route itself is missing. The body text tells them apart, so these strings must match what
      // the dispatcher sends.
      if (text == "unknown slot") return errorf("unknown slot: `kolta dispatcher status` lists the slots");
      if (text == "not queued") return errorf("not queued: `kolta dispatcher status` shows the queue");
      return errorf(strf("the dispatcher has no POST %s (HTTP 404: %s): it is older than this kolta", route.c_str(),
                         text.c_str()));
    case 409:
      return errorf(text + ": try again in a moment");
    case 503:
      return errorf(text + ": the dispatcher cannot write its state file, so nothing changed");
    default:
      break;
  }
  return unexpectedAnswer(r);
}

// Sends one change as JSON with the service key headers. If the key fails to load, nothing is
// sent. A request without a response becomes the "no dispatcher answering" error and leaves answer
// untouched.
Error postControl(const std::string& base, const std::string& route, const OrderedJson& body,
                  std::string* answer = nullptr) {
  const Result<std::string>& key = service::processServiceKey();
  if (!key.ok()) return key.err;
  net::Headers headers = {{"Content-Type", "application/json"}};
  for (auto& h : service::serviceKeyHeaders()) headers.push_back(std::move(h));
  net::HttpClient client(kControlTimeoutMs);
  auto r = client.post(base + route, jsonText(body), headers);
  if (!r.ok()) return noDispatcherAt(base, r.err);
  // Filled before the status is judged, so after a refusal it holds the refusal's text. Callers
  // must look at the returned Error first.
  if (answer) *answer = oneLine(trimSpace(r.value.body));
  return controlAnswer(r.value, route);
}

// The base URL a verb talks to, once its service key is known to load: a refused key file
// is the deployment's problem, said as such rather than as the verb's.
Result<std::string> verbBase(cli::Command& cmd, const ControlFlags& f) {
  auto base = dispatcherBase(cmd, f.dispatcherUrl, 0);
  if (!base.ok()) return base.err;
  const Result<std::string>& key = service::processServiceKey();
  if (!key.ok()) return key.err;
  return base;
}

// Runs "free", "cordon" or "uncordon" and prints the outcome. Errors in finding the dispatcher or
// loading the key are returned as they are; a failed request is wrapped with the verb and slot, as
// in: cordon "s1".
Error runSlotVerb(cli::Command& cmd, const ControlFlags& f, const std::string& verb, const std::string& name) {
  auto base = verbBase(cmd, f);
  if (!base.ok()) return base.err;
  // The argument rule counts arguments, and an empty string still counts as one.
  if (name.empty()) return errorf("a slot name is required");
  Error err;
  std::string done;
  std::string answer;
  if (verb == "free") {
    err = freeSlot(base.value, name, &answer);
    done = "freed";
  } else {
    // This branch takes both remaining verbs: the comparison is true for "cordon" and false for
    // "uncordon". Adding "ed" gives "cordoned" or "uncordoned", so a new verb would need its own
    // branch.
    err = cordonSlot(base.value, name, verb == "cordon", &answer);
    done = verb + "ed";
  }
  if (err) return wrap(verb + " " + quote(name), err);
  // A success with a body carries a note such as "already free", which replaces the verb's own
  // word: "s1 already free" instead of "s1 freed".
  if (!answer.empty()) done = answer;  // already so: nothing changed
  cli::writeOut(name + " " + done + "\n");
  return Error();
}

// Cancels one item, given by name or by position. With "2", the queue is fetched, its second item
// becomes for instance owner/repo#42, and the output reads "owner/repo#42 (position 2) removed
// from the queue".
Error runCancel(cli::Command& cmd, const ControlFlags& f, const std::string& text) {
  auto base = verbBase(cmd, f);
  if (!base.ok()) return base.err;
  auto item = parseQueueItem(text);
  if (!item.ok()) return item.err;
  std::string shown;
  // A parsed position is at least 1, so 0 means the item was named by repo and issue and needs no
  // lookup. The cancel request below names the item itself, so a queue that moves after the lookup
  // cannot make it drop a different one.
  if (item.value.position > 0) {
    auto queue = fetchQueue(base.value);
    if (!queue.ok()) return queue.err;
    // Copied out because the next line overwrites item, and the output still needs the number.
    const size_t position = item.value.position;
    item = itemAtPosition(queue.value, position);
    if (!item.ok()) return item.err;
    shown = strf(" (position %zu)", position);
  }
  const std::string work = oneLine(item.value.repo) + "#" + std::to_string(item.value.issue);
  if (Error err = cancelQueued(base.value, item.value.repo, item.value.issue)) return wrap("cancel " + work, err);
  cli::writeOut(work + shown + " removed from the queue\n");
  return Error();
}

void addUrlFlag(cli::Command& cmd, ControlFlags& f) {
  cmd.flags().addString("dispatcher-url", &f.dispatcherUrl, defaultDispatcherUrl(), "dispatcher base URL");
}

// Shared by the help of all four verbs. It ends in a blank line so that "Examples:" can follow
// directly.
const char kAnswers[] =
    "The dispatcher records the change in /decisions and its log as made by the\n"
    "operator. With a service key (KOLTA_SERVICE_KEY or ~/.config/kolta/service-key)\n"
    "the request carries it. A change the dispatcher could not save is refused\n"
    "(\"state not saved\") and nothing changes; while work is being handed to the slot\n"
    "or item, the request is refused (\"being handed out\"): try again in a moment.\n\n";

// A URL as an error may show it: no password, no query (it may hold a key).
std::string shownUrl(const std::string& url) {
  // Cuts at the "?" in the plain text and not in a parsed URL, because this is also called for
  // URLs that failed to parse.
  const size_t query = url.find('?');
  if (query == std::string::npos) return net::redactedUrl(url);
  return net::redactedUrl(url.substr(0, query)) + "?...";
}

}  // namespace

Error checkBaseUrl(const std::string& flag, const std::string& url) {
  auto u = net::parseUrl(url);
  if (!u.ok() || (u.value.scheme != "http" && u.value.scheme != "https") || u.value.host.empty() ||
      !u.value.rawQuery.empty() || url.find('#') != std::string::npos) {
    return errorf("invalid --" + flag + " " + quote(shownUrl(url)) + ": expected an http:// or https:// base URL");
  }
  return Error();
}

Result<std::string> dispatcherBase(const std::string& url, bool urlGiven, int port, bool portGiven) {
  if (urlGiven && portGiven) return errorf("--dispatcher-url and --dispatcher-port are mutually exclusive");
  // The port is handled before the URL is checked, so an invalid configured URL does not stop a
  // command that was given --dispatcher-port.
  if (portGiven) {
    if (Error err = service::checkPort("dispatcher-port", port)) return err;
    return strf("http://127.0.0.1:%d", port);
  }
  // The URL has a value even when the flag was not used, since the flag has a default. In that
  // case the error names the dispatcher_url setting, which is what the user has to correct.
  if (Error err = checkBaseUrl("dispatcher-url", url)) {
    if (urlGiven) return err;
    return errorf("invalid dispatcher_url " + quote(shownUrl(url)) +
                  " (the default of --dispatcher-url; kolta config view shows where it is set): expected an "
                  "http:// or https:// base URL");
  }
  return url;
}

Result<std::string> dispatcherBase(cli::Command& cmd, const std::string& url, int port) {
  // Commands without a port flag, such as the verbs here, pass 0 as port. Looking the flag up
  // first means changed() is not asked about a flag the command lacks, and the 0 is never used.
  const bool hasPort = cmd.flags().find("dispatcher-port") != nullptr;
  return dispatcherBase(url, cmd.changed("dispatcher-url"), port, hasPort && cmd.changed("dispatcher-port"));
}

Error noDispatcherAt(const std::string& base, const Error& cause) {
  return wrap("no dispatcher answering at " + net::redactedUrl(base) +
                  " (start one with `kolta dispatcher run`, or give its address with --dispatcher-url)",
              cause);
}

Error unexpectedAnswer(const net::Response& r) {
  const std::string text = oneLine(trimSpace(r.body));
  if (r.status == 401) {
    return errorf("dispatcher returned HTTP 401: " + text + " (set KOLTA_SERVICE_KEY to the service key)");
  }
  return errorf(strf("dispatcher returned HTTP %d: %s", r.status, text.c_str()));
}

// Text without "#" must be a position: "2" gives position 2. Otherwise the last "#" splits it:
// "owner/repo#42" gives repo "owner/repo" and issue 42, with position left at 0. Exactly one of
// the two forms is filled in.
Result<QueueItemRef> parseQueueItem(const std::string& text) {
  QueueItemRef ref;
  const size_t hash = text.rfind('#');
  if (hash == std::string::npos) {
    auto n = parseInt(text);
    // A sign is refused even where the number would parse, so "+3" is not a position. The test on
    // n comes first, so n is not read when parsing failed.
    if (!n || text[0] == '+' || text[0] == '-' || *n < 1) {
      return errorf("invalid queue item " + quote(text) + ": expected owner/name#N or a position from 1");
    }
    ref.position = static_cast<size_t>(*n);
    return ref;
  }
  ref.repo = text.substr(0, hash);
  const std::string number = text.substr(hash + 1);
  auto n = parseInt(number);
  // The repo needs exactly one slash with text on both sides: "/name#1", "owner/#1" and "a/b/c#1"
  // are all refused. Negative issue numbers fall to the test for less than 1.
  const size_t slash = ref.repo.find('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 == ref.repo.size() ||
      ref.repo.find('/', slash + 1) != std::string::npos || !n || number[0] == '+' || *n < 1) {
    return errorf("invalid queue item " + quote(text) + ": expected owner/name#N or a position from 1");
  }
  ref.issue = *n;
  return ref;
}

// Positions start at 1 and the vector at 0, so position 2 reads queue[1]. The range check must
// come first: position 0 would wrap around in the subtraction. The result has repo and issue set
// and position left at 0.
Result<QueueItemRef> itemAtPosition(const std::vector<QueuedWork>& queue, size_t position) {
  if (queue.empty()) return errorf(strf("no item at position %zu: the queue is empty", position));
  if (position < 1 || position > queue.size()) {
    return errorf(strf("no item at position %zu: the queue has %zu item%s", position, queue.size(),
                       queue.size() == 1 ? "" : "s"));
  }
  const QueuedWork& q = queue[position - 1];
  // Work without a repo or issue cannot be expressed in a cancel request, which carries just those
  // two, so it is refused here before anything is sent.
  if (q.evt.repo.empty() || q.evt.issue == 0) {
    return errorf(
        strf("the item at position %zu is a chat message, which has no owner/name#N to cancel it by", position));
  }
  QueueItemRef ref;
  ref.repo = q.evt.repo;
  ref.issue = q.evt.issue;
  return ref;
}

Error freeSlot(const std::string& base, const std::string& slot, std::string* answer) {
  OrderedJson body = OrderedJson::object();
  body["slot"] = slot;
  body["by"] = "operator";
  return postControl(base, "/slot/free", body, answer);
}

// The direction is carried by the route alone; the body is the same for both and names just the
// slot.
Error cordonSlot(const std::string& base, const std::string& slot, bool cordon, std::string* answer) {
  OrderedJson body = OrderedJson::object();
  body["slot"] = slot;
  return postControl(base, cordon ? "/slot/cordon" : "/slot/uncordon", body, answer);
}

// Passes no answer pointer, so a note in a successful reply is dropped and the caller prints its
// own line.
Error cancelQueued(const std::string& base, const std::string& repo, int64_t issue) {
  OrderedJson body = OrderedJson::object();
  body["repo"] = repo;
  body["issue"] = issue;
  return postControl(base, "/queue/cancel", body);
}

Result<std::vector<QueuedWork>> fetchQueue(const std::string& base) {
  const Result<std::string>& key = service::processServiceKey();
  if (!key.ok()) return key.err;
  net::HttpClient client(kControlTimeoutMs);
  auto r = client.get(base + "/queue", service::serviceKeyHeaders());
  if (!r.ok()) return noDispatcherAt(base, r.err);
  // Stricter than the verbs, which accept any 2xx: the body is parsed next, so anything but a 200
  // is reported as an error.
  if (r.value.status != 200) return wrap("reading the queue", unexpectedAnswer(r.value));
  return parseQueue(r.value.body);
}

// Builds the command tree and its help. The actions run later, after this function has returned,
// so whatever they use must be owned by the lambdas.
void attachControl(cli::Command& dispatcher) {
  auto* slot = dispatcher.add("slot", "Free, cordon or uncordon a slot of a running dispatcher");
  slot->longHelp =
      "Act on one slot of a running dispatcher, as its operator.\n\n"
      "  free      the slot is free again, as if its agent had run `kolta agent done`\n"
      "            (work whose delivery is unconfirmed included); queued work follows\n"
      "  cordon    the slot keeps its current work and follow-ups to it, and takes no\n"
      "            new work (its own pull request's work goes to the other slots)\n"
      "  uncordon  the slot takes new work again\n\n"
      "A cordon survives restarts of the dispatcher; `kolta dispatcher status` marks\n"
      "cordoned slots.\n\n"
      "Examples:\n"
      "  kolta dispatcher slot cordon kolta-slot-2\n"
      "  kolta dispatcher slot free kolta-slot-2 --dispatcher-url http://10.0.0.5:18081\n"
      "  kolta dispatcher slot uncordon kolta-slot-2";
  struct Verb {
    const char* name;
    const char* summary;
    const char* what;
  };
  for (const Verb& v : {
           Verb{"free", "Free a slot, as its agent's `agent done` would",
                "Frees the slot: its work is forgotten (the agent's pull request stays\n"
                "recorded), and the dispatcher hands it queued work.\n\n"},
           Verb{"cordon", "Take a slot out of rotation: it keeps its work and takes no new work",
                "Cordons the slot: it keeps its current work and follow-ups to it, and takes no\n"
                "new work, not even for its own pull request (that goes to the other slots).\n"
                "The mark survives restarts of the dispatcher.\n\n"},
           Verb{"uncordon", "Put a cordoned slot back into rotation",
                "Lifts the slot's cordon: it takes new work again.\n\n"},
       }) {
    auto* cmd = slot->add(std::string(v.name) + " <name>", v.summary);
    cmd->longHelp = std::string(v.what) + kAnswers +
                    "Examples:\n"
                    "  kolta dispatcher slot " +
                    v.name +
                    " kolta-slot-2\n"
                    "  kolta dispatcher slot " +
                    v.name + " kolta-slot-2 --dispatcher-url http://10.0.0.5:18081";
    // This rule is what lets the action read args[0] without checking the size.
    cmd->args = cli::ArgRule::exactly(1);
    // Each verb gets its own flags object. The lambda's shared_ptr copy keeps it alive, and with
    // it the address handed to the flag parser.
    auto flags = std::make_shared<ControlFlags>();
    addUrlFlag(*cmd, *flags);
    // The verb is copied into a string because v refers to an element of the loop's temporary
    // list, which is gone by the time the action runs.
    cmd->action = [flags, verb = std::string(v.name)](cli::Command& c, const std::vector<std::string>& args) {
      return runSlotVerb(c, *flags, verb, args[0]);
    };
  }

  auto* queue = dispatcher.add("queue", "Drop an item from a running dispatcher's queue");
  queue->longHelp =
      "Act on the queue of a running dispatcher, as its operator.\n\n"
      "  cancel  drop a queued item (a duplicate, a mistake); its commenter is told\n\n"
      "Examples:\n"
      "  kolta dispatcher queue cancel owner/repo#42\n"
      "  kolta dispatcher queue cancel 2";
  auto* cancel = queue->add("cancel <item>", "Drop a queued item, named as owner/name#N or by its position");
  cancel->longHelp = std::string(
                         "Drops one item from the dispatcher's queue; the commenter is told on the issue\n"
                         "that the operator removed it. The item is owner/name#N, or its position in the\n"
                         "queue as `kolta dispatcher status` numbers it (1 is the oldest): a position is\n"
                         "looked up in the dispatcher's queue first, and one past its end is an error.\n\n") +
                     kAnswers +
                     "Examples:\n"
                     "  kolta dispatcher queue cancel owner/repo#42\n"
                     "  kolta dispatcher queue cancel 1 --dispatcher-url http://10.0.0.5:18081";
  cancel->args = cli::ArgRule::exactly(1);
  // Held by the action for the same reason as the slot verbs' flags: the parser writes to it after
  // this function has ended.
  auto cancelFlags = std::make_shared<ControlFlags>();
  addUrlFlag(*cancel, *cancelFlags);
  cancel->action = [cancelFlags](cli::Command& c, const std::vector<std::string>& args) {
    return runCancel(c, *cancelFlags, args[0]);
  };
}

}  // namespace kolta
