#include "cli/families.h"

namespace kolta {

static Error notImplemented(cli::Command&, const std::vector<std::string>&) {
  return errorf("not implemented yet");
}

void attachComment(cli::Command& root) {
  auto* c = root.add("comment [repo] <issue>", "Post a comment on a Forgejo issue or PR");
  c->args = cli::ArgRule::range(1, 2);
  c->action = notImplemented;
}

}  // namespace kolta
