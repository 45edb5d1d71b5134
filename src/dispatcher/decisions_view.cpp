/*
 * Fetches a dispatcher's recent decisions over HTTP and prints them as a fixed-width table or as
 * indented JSON. The command's action settles the address, obtains the service key, sends the
 * request and parses the answer before it formats anything. Errors are returned as values and end
 * the run at the first failing step. Parsing and table building work on plain arguments, the
 * current time among them, so they can be used without a running dispatcher.
 */
#include "dispatcher/decisions_view.h"

#include <memory>

#include "base/format.h"
#include "base/strings.h"
#include "cli/families.h"
#include "config/defaults.h"
#include "dispatcher/control.h"
#include "dispatcher/status.h"
#include "net/http_client.h"
#include "service/service_key.h"

namespace kolta {
namespace {

struct DecisionsFlags {
  std::string dispatcherUrl;
  int dispatcherPort = 18081;
  bool json = false;
};

constexpr long kRequestTimeoutMs = 10000;

// The added space keeps two columns apart even when a text fills its whole width.
std::string col(const std::string& s, size_t width) { return padRight(s, width) + " "; }

std::string workText(const DecisionRow& d) {
  // Both parts must be missing for a dash: an issue of 7 without a repository gives "#7".
  if (d.repo.empty() && d.issue == 0) return "-";
  return oneLine(d.repo) + "#" + std::to_string(d.issue);
}

std::string timeText(const Time& at, const Time& now) {
  if (at.isZero()) return "-";
  const Time local = inLocal(at);
  // The age is taken between the two instants; local time matters for display alone. At 3600
  // seconds old an entry shows 14:05:09 style time, at 86400 or more the date with hours and
  // minutes. A time ahead of now has a negative age and shows no date.
  return secondsBetween(at, now) >= 86400 ? formatLayout(local, "%Y-%m-%d %H:%M") : formatLayout(local, "%H:%M:%S");
}

Error runDecisions(cli::Command& cmd, const DecisionsFlags& f) {
  auto base = dispatcherBase(cmd, f.dispatcherUrl, f.dispatcherPort);
  if (!base.ok()) return base.err;
  const Result<std::string>& key = service::processServiceKey();
  // A key that cannot be obtained ends the command before any request is sent.
  if (!key.ok()) return key.err;
  net::HttpClient client(kRequestTimeoutMs);
  auto r = client.get(base.value + "/decisions", service::serviceKeyHeaders());
  // No answer at all and an answer with another status are reported differently, so the operator
  // can tell an unreachable dispatcher from one that refused.
  if (!r.ok()) return noDispatcherAt(base.value, r.err);
  if (r.value.status != 200) return wrap("reading /decisions", unexpectedAnswer(r.value));
  // Runs for both output forms, so --json also rejects a document whose entries are malformed. It
  // is also why the second parse of the same body below goes without an error check.
  auto rows = parseDecisions(r.value.body);
  if (!rows.ok()) return rows.err;
  if (f.json) {
    auto doc = parseJson(r.value.body);  // as the dispatcher wrote it: its keys, its order
    cli::writeOut(jsonText(doc.value, 2) + "\n");
  } else {
    cli::writeOut(decisionsTable(rows.value, timeNow()));
  }
  return Error();
}

}  // namespace

// One bad entry fails the whole answer; no partial list is returned. An empty array is valid and
// gives no rows.
Result<std::vector<DecisionRow>> parseDecisions(const std::string& body) {
  auto doc = parseJson(body);
  if (!doc.ok()) return wrap("reading /decisions", doc.err);
  if (!doc.value.is_array()) return errorf("reading /decisions: not an array");
  std::vector<DecisionRow> out;
  for (const Json& item : doc.value) {
    if (!item.is_object()) return errorf("reading /decisions: an entry is not an object");
    DecisionRow d;
    Error err;
    // Each read assigns err and tests it, and || stops at the first failure, so err still holds
    // that failure when it is wrapped.
    if ((err = readTime(item, "at", d.at)) || (err = readString(item, "event", d.event)) ||
        (err = readString(item, "repo", d.repo)) || (err = readInt(item, "issue", d.issue)) ||
        (err = readString(item, "outcome", d.outcome)) || (err = readString(item, "slot", d.slot)) ||
        (err = readString(item, "reason", d.reason))) {
      return wrap("reading /decisions", err);
    }
    out.push_back(std::move(d));
  }
  return out;
}

std::string decisionEventText(const DecisionRow& d) {
  static const std::pair<const char*, const char*> kActions[] = {
      {"slot_free", "free"}, {"slot_cordon", "cordon"}, {"slot_uncordon", "uncordon"}, {"queue_cancel", "cancel"}};
  for (const auto& [event, action] : kActions) {
    if (d.event != event) continue;
    // Who acted is read from the wording of the reason, so changing "by operator" where reasons
    // are written changes this column. A slot_free without it counts as the agent's own report; a
    // slot_cordon without it shows plain "cordon".
    if (d.reason.find("by operator") != std::string::npos) return std::string(action) + " by operator";
    if (d.event == "slot_free") return "free by its agent";
    return action;
  }
  return oneLine(d.event);
}

std::string decisionsTable(const std::vector<DecisionRow>& rows, const Time& now) {
  if (rows.empty()) return "no decisions yet (the dispatcher keeps them in memory: a restart starts afresh)\n";
  std::string out =
      col("TIME", 16) + col("EVENT", 20) + col("WORK", 24) + col("OUTCOME", 12) + col("SLOT", 16) + "REASON\n";
  // The five padded columns take 93 characters (88 of width and five spaces) and REASON ends at
  // 99, so 100 dashes underline the full heading.
  out += std::string(100, '-') + "\n";
  for (const DecisionRow& d : rows) {
    // These widths repeat those of the heading and must change with them. The reason comes last,
    // unpadded, so a long one shifts no other column.
    out += col(timeText(d.at, now), 16) + col(decisionEventText(d), 20) + col(workText(d), 24) +
           col(oneLine(d.outcome), 12) + col(d.slot.empty() ? "-" : oneLine(d.slot), 16) + oneLine(d.reason) + "\n";
  }
  return out;
}

void attachDispatcherDecisions(cli::Command& dispatcher) {
  auto* cmd = dispatcher.add("decisions", "Show a dispatcher's last routing decisions and their reasons");
  cmd->longHelp =
      "Reads /decisions from the dispatcher: its last 100 routing decisions, newest first,\n"
      "each with the event, the work (repo#issue), the outcome, the slot and the reason.\n"
      "The operator's levers and the agents' reports show who took them (\"cordon by\n"
      "operator\", \"free by its agent\"). The dispatcher keeps them in memory only: after\n"
      "a restart the list starts afresh. --json prints the dispatcher's own document.\n\n"
      "The dispatcher is the one at --dispatcher-url (default: the dispatcher_url setting),\n"
      "or at 127.0.0.1 on --dispatcher-port; not both. With a service key, the request\n"
      "carries it.\n\n"
      "Examples:\n"
      "  kolta dispatcher decisions\n"
      "  kolta dispatcher decisions --json --dispatcher-url http://10.0.0.5:18081";
  cmd->args = cli::ArgRule::noArgs();
  // The flag parser writes through raw pointers into this struct after this function has returned.
  // The action's captured shared_ptr keeps it alive until then, so the capture must stay by value.
  auto flags = std::make_shared<DecisionsFlags>();
  auto& f = cmd->flags();
  f.addString("dispatcher-url", &flags->dispatcherUrl, defaultDispatcherUrl(), "dispatcher base URL");
  f.addInt("dispatcher-port", &flags->dispatcherPort, 18081,
           "Port of a dispatcher on this machine (instead of --dispatcher-url)");
  f.addBool("json", &flags->json, false, "Print the dispatcher's JSON document instead of the table");
  cmd->action = [flags](cli::Command& c, const std::vector<std::string>&) { return runDecisions(c, *flags); };
}

}  // namespace kolta
