// `kolta dispatcher status`: what a running dispatcher is doing. It reads /slots and /queue,
// asks each slot's listener who it is, and prints a table of the slots (work, since when,
// opened pull request, whether the listener answers as that slot, cordons) and of the queue
// (work, waiting for, intent cut to the terminal), or the same as JSON; with Matrix on,
// whether its loop is up (from /metrics). --watch redraws it every 2 seconds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "dispatcher/startup_check.h"
#include "dispatcher/state.h"

namespace kolta {

// A slot as /slots shows it, and what its listener answered when asked.
struct SlotStatusRow {
  SlotState slot;
  SlotAnswer listener;
};

// The Matrix chat intake's loop as /metrics shows it; `on` is false without Matrix.
struct MatrixLoopReport {
  bool on = false;
  bool up = false;
  int64_t failures = 0;  // failed requests since start, each retried
};

struct DispatcherStatus {
  std::vector<SlotStatusRow> slots;  // in name order
  std::vector<QueuedWork> queue;     // oldest first
  bool stateWritesFailing = false;   // the dispatcher cannot write its state file
  MatrixLoopReport matrix;
};

// Reads kolta_matrix_sync_up and kolta_matrix_sync_failures_total from a /metrics answer.
MatrixLoopReport parseMatrixLoopReport(const std::string& metricsText);

// Reads the answers of /slots and /queue (listeners not yet asked).
Result<DispatcherStatus> parseDispatcherStatus(const std::string& slotsBody, const std::string& queueBody);
// Reads the answer of /queue, oldest first.
Result<std::vector<QueuedWork>> parseQueue(const std::string& queueBody);

// Fetches from the dispatcher at base (its base URL) and asks every slot's listener.
Result<DispatcherStatus> fetchDispatcherStatus(const std::string& base);

// Outside text made safe for a terminal line: control characters (line feeds, escapes)
// become spaces.
std::string oneLine(const std::string& s);

// A duration as an age: "42s", "12m05s", "3h05m", "2d03h".
std::string ageText(double seconds);

// The tables; `width` is the terminal's width in characters (0: intents are not cut).
std::string statusTable(const DispatcherStatus& st, const Time& now, size_t width);
// The --json document.
OrderedJson statusJson(const DispatcherStatus& st, const Time& now);

}  // namespace kolta
