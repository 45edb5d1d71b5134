// `kolta dispatcher decisions`: the running dispatcher's last routing decisions (its
// /decisions, newest first) as a table or as JSON. The decisions live in the dispatcher's
// memory only, so a restart starts the list afresh.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "cli/command.h"

namespace kolta {

// One entry of /decisions.
struct DecisionRow {
  Time at;
  std::string event;
  std::string repo;
  int64_t issue = 0;
  std::string outcome;
  std::string slot;
  std::string reason;
};

// Reads the answer of /decisions; a wrong type in a known field is an error.
Result<std::vector<DecisionRow>> parseDecisions(const std::string& body);

// The event as an operator reads it: an agent's or the operator's action is named with who
// took it ("cordon by operator", "free by its agent"); other events as they are.
std::string decisionEventText(const DecisionRow& d);

// TIME, EVENT, WORK, OUTCOME, SLOT, REASON; times more than a day before now show their date.
std::string decisionsTable(const std::vector<DecisionRow>& rows, const Time& now);

// Adds `decisions` under `dispatcher`.
void attachDispatcherDecisions(cli::Command& dispatcher);

}  // namespace kolta
