// `kolta doctor`: one check per part of a deployment, each either fine or naming what is
// wrong and the command that mends it. It contacts only the configured servers (Forgejo,
// the dispatcher, the slots the dispatcher lists, the relay), never anything else.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"

namespace kolta {

struct DoctorCheck {
  std::string name;  // "configuration files", "service key", "slot kolta-slot-1", ...
  bool ok = false;
  std::string detail;  // when ok: what was seen (may be empty); else what is wrong
  std::string fix;     // when not ok: the command or step that mends it
};

struct DoctorTargets {
  std::string forgejoHost;    // host[:port] or base URL
  std::string dispatcherUrl;  // base URL
  std::string relayUrl;       // base URL
};

// Runs every check in order; a later check that needs an earlier one's result (the slots
// need the dispatcher's /slots) reports that it was skipped.
std::vector<DoctorCheck> runDoctor(const DoctorTargets& targets);

// "name: ok" / "name: ok (detail)" / "name: detail; to mend: fix", one line each.
std::string doctorText(const std::vector<DoctorCheck>& checks);
OrderedJson doctorJson(const std::vector<DoctorCheck>& checks);

}  // namespace kolta
