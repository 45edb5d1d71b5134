/*
 * Turns a webhook's event type, delivery id and JSON body into a Translation: an event to pass on,
 * a webhook to ignore, or a reason why the body is invalid. The type is checked first, then the
 * body is parsed and one of three branches (comment, pull request, run) fills the event. Fields
 * are read through small helpers that give an empty string or 0 for a missing or wrongly typed
 * member, so a body is refused only where a branch checks for that. The functions keep no state
 * between calls except a constant list of types.
 */
#include "relay/webhook.h"

#include <initializer_list>

#include "base/strings.h"

namespace kolta::relay {
namespace {

// The member at a path of object keys; nullptr when any step is missing or not an object.
const Json* at(const Json& v, std::initializer_list<const char*> path) {
  // The result points into v, so it is good only as long as v is alive and unchanged.
  const Json* cur = &v;
  for (const char* key : path) {
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(key);
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return cur;
}

std::string stringAt(const Json& v, std::initializer_list<const char*> path) {
  const Json* p = at(v, path);
  return p != nullptr && p->is_string() ? p->get<std::string>() : std::string();
}

// 0 means missing, not an integer (a quoted "42" too) or really 0; callers treat these alike.
int64_t intAt(const Json& v, std::initializer_list<const char*> path) {
  const Json* p = at(v, path);
  if (p == nullptr || !p->is_number_integer()) return 0;
  return p->get<int64_t>();
}

std::string idAt(const Json& v, std::initializer_list<const char*> path) {
  int64_t id = intAt(v, path);
  return id != 0 ? std::to_string(id) : std::string();
}

// Starts from a fresh Translation, so an event that was already partly filled is not handed out
// with the error.
Translation invalid(std::string reason) {
  Translation t;
  t.outcome = Translation::Outcome::kInvalid;
  t.reason = std::move(reason);
  return t;
}

// The branch a run ran for: the short ref of a push, else (a run a pull request started,
// whose short ref reads "#12") the pull request's head branch, from the triggering event's
// payload, which Forgejo sends as a JSON string.
std::string runBranch(const Json& run) {
  std::string ref = stringAt(run, {"prettyref"});
  if (!ref.empty() && ref[0] != '#') return ref;
  std::string payload = stringAt(run, {"event_payload"});
  if (!payload.empty()) {
    // A payload that does not parse is no error: the full ref below is tried next.
    Result<Json> inner = parseJson(payload);
    if (inner.ok()) {
      std::string head = stringAt(inner.value, {"pull_request", "head", "ref"});
      if (!head.empty()) return head;
    }
  }
  std::string full = stringAt(run, {"ref"});
  // The prefix is 11 characters long: "refs/heads/feature/x" gives "feature/x". Other refs give no
  // branch.
  if (startsWith(full, "refs/heads/")) return full.substr(11);
  return "";
}

}  // namespace

std::string relayEventJson(const RelayEvent& e) { return jsonText(eventJson(e)); }

Translation translateWebhook(std::string_view eventType, std::string_view deliveryId, std::string_view body) {
  const bool comment = eventType == "issue_comment" || eventType == "pull_request_comment";
  const bool run =
      eventType == "action_run_success" || eventType == "action_run_failure" || eventType == "action_run_recover";
  // A default Translation means ignored. This comes before parsing, so a broken body of an unknown
  // type is ignored, not invalid.
  if (!comment && !run && eventType != "pull_request") return Translation();

  Result<Json> parsed = parseJson(body);
  if (!parsed.ok()) return invalid("invalid JSON");
  const Json& v = parsed.value;
  if (!v.is_object()) return invalid("invalid JSON: not an object");
  const std::string action = stringAt(v, {"action"});

  Translation t;
  // Writing to e fills t.event. The outcome stays kIgnored until the last check has passed.
  RelayEvent& e = t.event;
  e.delivery = std::string(deliveryId);
  if (comment) {
    if (action != "created") return Translation();
    // Comments on issues and on pull requests go out under this one name.
    e.event = "issue_comment";
    e.repo = stringAt(v, {"repository", "full_name"});
    e.issue = intAt(v, {"issue", "number"});
    e.title = stringAt(v, {"issue", "title"});
    e.user = stringAt(v, {"comment", "user", "login"});
    e.comment = stringAt(v, {"comment", "body"});
    std::string id = idAt(v, {"comment", "id"});
    // Comment id 7 gives "comment:7:created"; without an id the key stays empty.
    if (!id.empty()) t.replayKey = "comment:" + id + ":" + action;
    if (e.issue == 0) return invalid("no issue.number");
  } else if (eventType == "pull_request") {
    if (action != "closed") return Translation();
    // This branch sets no replay key, so only the delivery id identifies the event.
    e.event = "pull_request_closed";
    e.repo = stringAt(v, {"repository", "full_name"});
    e.issue = intAt(v, {"number"});
    if (e.issue == 0) e.issue = intAt(v, {"pull_request", "number"});
    const Json* merged = at(v, {"pull_request", "merged"});
    // Only a boolean true counts as merged; a missing or differently typed member reads as closed.
    e.status = merged != nullptr && merged->is_boolean() && merged->get<bool>() ? "merged" : "closed";
    if (e.issue == 0) return invalid("no number");
  } else {
    const Json* r = at(v, {"run"});
    if (r == nullptr || !r->is_object()) return invalid("no run");
    e.event = "action_run";
    e.repo = stringAt(*r, {"repository", "full_name"});
    if (e.repo.empty()) e.repo = stringAt(v, {"repository", "full_name"});
    e.branch = runBranch(*r);
    // A recovered run counts as success. A failed one keeps the status the run itself reports, or
    // "failure" when that is empty.
    e.status = eventType == "action_run_failure" ? stringAt(*r, {"status"}) : "success";
    if (e.status.empty()) e.status = "failure";
    std::string id = idAt(*r, {"id"});
    if (!id.empty()) t.replayKey = "run:" + id + ":" + action;
  }
  if (e.repo.empty()) return invalid("no repository full_name");
  t.outcome = Translation::Outcome::kEvent;
  return t;
}

std::string forgejoHeader(const net::ServerRequest& req, std::string_view suffix) {
  // The vendors are the outer loop, so the Forgejo header wins even when Gitea's comes earlier in
  // the request.
  for (const char* vendor : {"X-Forgejo-", "X-Gitea-"}) {
    std::string name = vendor + std::string(suffix);
    for (const auto& [n, value] : req.headers) {
      if (equalsIgnoreCase(n, name)) return value;
    }
  }
  return "";
}

const std::vector<std::string>& knownEventTypes() {
  // The same types translateWebhook acts on; a type added there belongs here too. Built on the
  // first call, and the reference stays valid afterwards.
  static const std::vector<std::string> kTypes = {"issue_comment",      "pull_request_comment", "pull_request",
                                                  "action_run_success", "action_run_failure",   "action_run_recover"};
  return kTypes;
}

}  // namespace kolta::relay
