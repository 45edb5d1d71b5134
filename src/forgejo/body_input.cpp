/*
 * Two thin wrappers over the base file helpers: text is returned as it came, a failure gains a
 * prefix naming its source.
 */
#include "forgejo/body_input.h"

#include <unistd.h>

#include "base/file.h"

namespace kolta {

Result<std::string> readAllStdin() {
  auto text = readFd(STDIN_FILENO, "/dev/stdin");
  if (!text.ok()) return wrap("reading stdin", text.err);
  return text;
}

Result<std::string> readBodyFile(const std::string& path) {
  auto text = readFile(path);
  if (!text.ok()) return wrap("reading " + path, text.err);
  return text;
}

}  // namespace kolta
