// The `agent` group: relay registration commands and the slot lifecycle commands an agent
// runs in its slot (slot-info, done, opened-pr). The wakeup listener lives in wakeup.cpp.
#include "agent/agent.h"

#include "agent/relay.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "cli/families.h"
#include "config/defaults.h"
#include "config/slot.h"
#include "net/http_client.h"
#include "net/url.h"
#include "service/service_key.h"

namespace kolta {

namespace {

// Filled in when the command line is parsed, through the pointers given to addString, and read
// when the command's action runs.
struct DispatcherFlags {
  std::string slot;
  std::string dispatcherUrl;
  std::string listenerUrl;  // agent done only
};

// How long agent done waits for its listener: it answers from memory.
constexpr long kListenerWaitMs = 2000;

// Both subcommands run through here and differ in the HTTP method and the words printed. The flags
// are checked before the relay is called; issue 0 stands for not given. A failed call is reported
// under verb plus "ing", so "register" gives "registering".
Error relayCommand(const RelayFlags& f, const char* method, const char* verb, const char* done) {
  if (f.issue == 0 && f.branch.empty()) return errorf("one of --issue or --branch is required");
  if (f.url.empty()) return errorf(std::string("--url is required for ") + verb);
  if (Error err = relayCall(method, f.relay + "/register", f.repo, f.issue, f.branch, f.url)) {
    return wrap(std::string(verb) + "ing", err);
  }
  // Both URLs go through redactedUrl, as they do not have to be shown the way they were typed.
  printf("%s: relay=%s repo=%s url=%s\n", done, net::redactedUrl(f.relay).c_str(), f.repo.c_str(),
         net::redactedUrl(f.url).c_str());
  return {};
}

// A name given with --slot wins and the directory is not looked at, so the command also works
// outside a slot's worktree.
Result<std::string> slotName(const DispatcherFlags& f) {
  if (!f.slot.empty()) return f.slot;
  auto info = currentSlotInfo();
  if (!info.ok()) return wrap("--slot not set and could not auto-detect from path", info.err);
  return info.value.name;
}

// The flags keep pointers into f, so f must live until the command has run. The callers see to
// that by holding it in a shared_ptr that the action captures.
void addDispatcherFlags(cli::Command& cmd, DispatcherFlags& f) {
  cmd.flags().addString("slot", &f.slot, "", "slot name (default: auto-detected from worktree path)");
  cmd.flags().addString("dispatcher-url", &f.dispatcherUrl, defaultDispatcherUrl(), "dispatcher base URL");
}

// A JSON report to the dispatcher, with the service key when there is one.
Result<net::Response> postJson(const std::string& url, const std::string& body) {
  // An error about the key ends the call before anything is sent. Once a request is answered, its
  // status is left to the callers, which treat 300 and above as failure.
  const Result<std::string>& key = service::processServiceKey();
  if (!key.ok()) return key.err;
  net::Headers headers = {{"Content-Type", "application/json"}};
  for (auto& h : service::serviceKeyHeaders()) headers.push_back(std::move(h));
  net::HttpClient client;  // no time-out
  return client.post(url, body, headers);
}

}  // namespace

Result<std::string> currentHandout(const std::string& listenerUrl) {
  const Result<std::string>& key = service::processServiceKey();
  if (!key.ok()) return key.err;
  // The wait is bounded because done can go on without the answer: a listener that hangs costs it
  // this long and no more than a warning.
  net::HttpClient client(kListenerWaitMs);
  auto resp = client.get(listenerUrl + "/work", service::serviceKeyHeaders());
  if (!resp.ok()) return resp.err;
  // The body is compared whole, newline included. A 404 from some other server on that port
  // therefore falls through to the next line and is reported with its status and text.
  if (resp.value.status == 404 && resp.value.body == "no current work\n") return errorf("it has no current work");
  if (resp.value.status != 200) return errorf(strf("HTTP %d: ", resp.value.status) + trimSpace(resp.value.body));
  Result<Json> work = parseJson(resp.value.body);
  // Null stands for three cases at once: text that is not JSON, JSON that is not an object, and an
  // object without the member. The tests must stay in this order, as each one relies on the one
  // before. The pointer leads into work, which has to outlive it.
  const Json* handout =
      work.ok() && work.value.is_object() && work.value.contains("handout") ? &work.value["handout"] : nullptr;
  // An empty handout is refused, so a successful result is never "". notifyDispatcherDone depends
  // on that, since it reads "" as not known.
  if (handout == nullptr || !handout->is_string() || handout->get<std::string>().empty()) {
    return errorf("its answer names no handout");
  }
  return handout->get<std::string>();
}

// An empty handout is left out of the body instead of being sent as "". Errors come back without a
// prefix, because the done command adds "notifying dispatcher" to them itself.
Error notifyDispatcherDone(const std::string& dispatcherUrl, const std::string& slot, const std::string& handout) {
  Json body = {{"slot", slot}};
  if (!handout.empty()) body["handout"] = handout;
  auto resp = postJson(dispatcherUrl + "/slot/free", jsonText(body));
  if (!resp.ok()) return resp.err;
  if (resp.value.status >= 300) return errorf(strf("HTTP %d: ", resp.value.status) + resp.value.body);
  return {};
}

// Unlike the report of a free slot, this one wraps its own transport failure, and the opened-pr
// command passes the error on as it is.
Error notifyDispatcherOpenedPr(const std::string& dispatcherUrl, const std::string& slot, int64_t pr) {
  Json body = {{"pr", pr}, {"slot", slot}};
  auto resp = postJson(dispatcherUrl + "/slot/opened-pr", jsonText(body));
  if (!resp.ok()) return wrap("notifying dispatcher", resp.err);
  if (resp.value.status >= 300) return errorf(strf("HTTP %d: ", resp.value.status) + resp.value.body);
  return {};
}

// Adds each subcommand with its flags and its action. The flags are in shared_ptrs because parsing
// and the actions come after this function has returned: the parser writes through raw pointers
// into them, and the action's copy of the shared_ptr keeps them alive. A local struct would be
// gone by then.
void attachAgent(cli::Command& agent) {
  auto* reg = agent.add("register", "Register a wakeup URL with the relay (one-shot)");
  auto registerFlags = std::make_shared<RelayFlags>();
  addRelayFlags(*reg, *registerFlags);
  reg->action = [registerFlags](cli::Command&, const std::vector<std::string>&) {
    return relayCommand(*registerFlags, "POST", "register", "registered");
  };

  auto* dereg = agent.add("deregister", "Deregister a wakeup URL from the relay (one-shot)");
  auto deregisterFlags = std::make_shared<RelayFlags>();
  // A set of flags of its own, so nothing parsed or defaulted for register shows up here.
  addRelayFlags(*dereg, *deregisterFlags);
  dereg->action = [deregisterFlags](cli::Command&, const std::vector<std::string>&) {
    return relayCommand(*deregisterFlags, "DELETE", "deregister", "deregistered");
  };

  auto* info = agent.add("slot-info", "Print the slot name and wakeup listener port for the current worktree");
  info->longHelp =
      "Print the slot name and wakeup listener port for the current worktree.\n"
      "\n"
      "Both come from the working directory: the innermost directory named kolta-slot-N\n"
      "(N >= 1) is the slot, and its wakeup listener port is N + 19998 (slot 1 is 19999,\n"
      "slot 2 is 20000, slot 3 is 20001, and so on).\n"
      "\n"
      "Two lines are printed, slot= and port=, ready for a POSIX shell. At the start of a\n"
      "session:\n"
      "\n"
      "  eval $(kolta agent slot-info)\n"
      "  curl -s http://127.0.0.1:$port/pending | jq .\n"
      "  kolta agent wakeup --all &";
  info->action = [](cli::Command&, const std::vector<std::string>&) -> Error {
    auto slot = currentSlotInfo();
    // Returns before anything is printed, so a shell that evals the output outside a slot
    // directory gets no half-made assignments from this action.
    if (!slot.ok()) return slot.err;
    printf("slot=%s\nport=%d\n", slot.value.name.c_str(), slot.value.port);
    return {};
  };

  auto* done = agent.add("done", "Signal the dispatcher that this slot has finished its assigned work");
  done->longHelp =
      "Mark this slot as free in the dispatcher, making it available for the next assignment.\n"
      "\n"
      "The slot name is detected from the working directory (kolta-slot-N) unless --slot\n"
      "is given. Call this when the agent has finished its assigned work. The dispatcher\n"
      "is the one at --dispatcher-url, by default the dispatcher_url setting (kolta config\n"
      "view shows it).\n"
      "\n"
      "The report names the work it ends, as this slot's wakeup listener knows it (asked at\n"
      "--listener-url, by default the slot's own port on 127.0.0.1), so a late report cannot\n"
      "free newer work. When the listener cannot tell, the slot is reported free alone, and\n"
      "standard error says so.\n"
      "\n"
      "Examples:\n"
      "  kolta agent done\n"
      "  kolta agent done --dispatcher-url http://127.0.0.1:18081";
  auto doneFlags = std::make_shared<DispatcherFlags>();
  addDispatcherFlags(*done, *doneFlags);
  done->flags().addString("listener-url", &doneFlags->listenerUrl, "",
                          "this slot's wakeup listener, asked for the current work (default: "
                          "http://127.0.0.1:<port from worktree path>)");
  // The order matters: the slot's name first, then the key, then the listener's answer, and the
  // report last. Failing to find the slot or the key ends the command; failing to learn the
  // handout does not.
  done->action = [doneFlags](cli::Command&, const std::vector<std::string>&) -> Error {
    auto slot = slotName(*doneFlags);
    if (!slot.ok()) return slot.err;
    // A key the dispatcher would refuse ends the command before the listener is asked.
    const Result<std::string>& key = service::processServiceKey();
    if (!key.ok()) return wrap("notifying dispatcher", key.err);
    // The report names the work it ends, so a late one cannot free newer work; without it
    // the dispatcher frees whatever the slot holds.
    std::string listener = doneFlags->listenerUrl;
    if (listener.empty()) {
      auto info = currentSlotInfo();  // the directory's listener, when it is the slot reported
      // The names must match. Run in kolta-slot-2 with --slot kolta-slot-3, the directory's
      // listener would name the work of slot 2, so listener stays empty and slot 3 is reported
      // without a handout.
      if (info.ok() && info.value.name == slot.value) listener = strf("http://127.0.0.1:%d", info.value.port);
    }
    // Having no listener to ask is turned into an error like those of currentHandout, so one
    // warning below serves both cases.
    Result<std::string> handout = listener.empty() ? Result<std::string>(errorf("no --listener-url and no slot "
                                                                                "directory to find it from"))
                                                   : currentHandout(listener);
    // A warning and not a failure: the slot would otherwise stay taken whenever its listener is
    // not running. It goes to standard error, apart from the result line on standard output.
    if (!handout.ok()) {
      cli::writeErr("warning: could not learn the current work from the listener" +
                    (listener.empty() ? std::string() : " at " + net::redactedUrl(listener)) + ": " +
                    outside(handout.err.message()).text() + "; reporting the slot free without its handout\n");
    }
    if (Error err = notifyDispatcherDone(doneFlags->dispatcherUrl, slot.value, handout.ok() ? handout.value : "")) {
      return wrap("notifying dispatcher", err);
    }
    printf("slot %s marked free\n", slot.value.c_str());
    return {};
  };

  auto* opened = agent.add("opened-pr <pr>", "Tell the dispatcher which PR this slot just opened");
  opened->longHelp =
      "Record the pull request number that this slot opened, so that follow-up /claude\n"
      "comments on that pull request are routed back to this slot rather than to an\n"
      "arbitrary free slot.\n"
      "\n"
      "Call this immediately after `tea pr create` or `kolta pr create`. The dispatcher\n"
      "is the one at --dispatcher-url, by default the dispatcher_url setting.\n"
      "\n"
      "Examples:\n"
      "  kolta agent opened-pr 180\n"
      "  kolta agent opened-pr 180 --dispatcher-url http://127.0.0.1:18081";
  // With exactly one argument required, the action can read args[0] without checking the count.
  opened->args = cli::ArgRule::exactly(1);
  auto openedFlags = std::make_shared<DispatcherFlags>();
  addDispatcherFlags(*opened, *openedFlags);
  opened->action = [openedFlags](cli::Command&, const std::vector<std::string>& args) -> Error {
    auto slot = slotName(*openedFlags);
    if (!slot.ok()) return slot.err;
    auto pr = scanInt(args[0]);
    // Checked before the dispatcher is called: "180" goes through, while "0", "-3" and "abc" end
    // here with the text quoted.
    if (!pr || *pr <= 0) return errorf("pr must be a positive integer, got " + quote(args[0]));
    if (Error err = notifyDispatcherOpenedPr(openedFlags->dispatcherUrl, slot.value, *pr)) return err;
    // int64_t is long on some platforms and long long on others; the cast makes it fit %lld on
    // both.
    printf("slot %s recorded opened PR #%lld\n", slot.value.c_str(), static_cast<long long>(*pr));
    return {};
  };
}

}  // namespace kolta
