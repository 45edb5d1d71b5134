#include "cli/families.h"

namespace kolta {

static Error notImplemented(cli::Command&, const std::vector<std::string>&) {
  return errorf("not implemented yet");
}

void attachCodesearch(cli::Command& root) {
  auto* cs = root.add("codesearch", "Search code via Sourcebot");
  auto* repos = cs->add("repos", "List repositories indexed by Sourcebot");
  repos->args = cli::ArgRule::noArgs();
  repos->action = notImplemented;
  auto* search = cs->add("search <query>", "Search code across indexed repositories");
  search->args = cli::ArgRule::exactly(1);
  search->action = notImplemented;
}

}  // namespace kolta
