#include "forgejo/body_input.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace kolta {
namespace {

// The system's message for an errno value, in lower case as other error texts are.
std::string errnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// Reads fd to its end; on failure returns false with errno kept.
bool readAll(int fd, std::string& text) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      return true;
    } else if (errno != EINTR) {
      return false;
    }
  }
}

}  // namespace

Result<std::string> readAllStdin() {
  std::string text;
  if (!readAll(STDIN_FILENO, text)) {
    return wrap("reading stdin", errorf(std::string("read /dev/stdin: ") + errnoText(errno)));
  }
  return text;
}

Result<std::string> readBodyFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return wrap("reading " + path, errorf("open " + path + ": " + errnoText(errno)));
  }
  std::string text;
  bool ok = readAll(fd, text);
  int readErrno = errno;
  ::close(fd);
  if (!ok) return wrap("reading " + path, errorf("read " + path + ": " + errnoText(readErrno)));
  return text;
}

}  // namespace kolta
