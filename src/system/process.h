// The one process runner: starts a program found on PATH with the caller's environment and
// working directory, optionally feeds standard input, and collects output in one of three
// modes. A failure reads like "exit status 1" or
// `running "kubectl": no such program on PATH`.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace kolta {

enum class OutputMode {
  kCaptured,       // stdout collected, stderr passed to ours
  kCombined,       // stdout and stderr into one buffer in write order
  kPassThrough,    // both passed to ours; nothing collected
  kCapturedQuiet,  // stdout collected, stderr discarded (helpers whose diagnostics are not shown)
};

struct ProcessResult {
  std::string output;  // collected text (Captured / Combined), also on failure
  Error err;           // start failure or non-zero exit
};

// argv[0] is the program name. stdinData: fed to the child's stdin; nullopt gives /dev/null.
// dir: working directory ("" keeps ours).
ProcessResult runProcess(const std::vector<std::string>& argv, OutputMode mode,
                         const std::optional<std::string>& stdinData = std::nullopt, const std::string& dir = "");

// kubectl with the given arguments, no stdin, no time-out.
ProcessResult kubectlExec(const std::vector<std::string>& args, OutputMode mode);

}  // namespace kolta
