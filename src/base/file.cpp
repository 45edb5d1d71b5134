#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace kolta {
namespace {

std::string dirOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Reads fd to its end; false with errno kept on failure.
bool readAll(int fd, std::string& out) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      return true;
    } else if (errno != EINTR) {
      return false;
    }
  }
}

}  // namespace

std::string osErrorText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

Error pathError(const std::string& op, const std::string& path, int err) {
  std::string message = op + " " + path + ": " + osErrorText(err);
  return err == ENOENT ? Error::withCode(std::move(message), Error::kNotExist) : errorf(std::move(message));
}

Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return pathError("open", path, errno);
  std::string data;
  bool ok = readAll(fd, data);
  int err = errno;
  ::close(fd);
  if (!ok) return pathError("read", path, err);
  return data;
}

Result<std::string> readFd(int fd, const std::string& name) {
  std::string data;
  if (!readAll(fd, data)) return pathError("read", name, errno);
  return data;
}

bool writeFd(int fd, std::string_view data) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

Error replaceFile(const std::string& path, std::string_view data, mode_t newFileMode, bool* renameFailed) {
  if (renameFailed != nullptr) *renameFailed = false;
  struct stat st;
  const mode_t mode = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : newFileMode;

  // A unique name: two writers never share, and never truncate, one temporary file.
  std::string tmpl = path + ".tmp-XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return pathError("open", path, errno);
  const std::string tmp(name.data());
  auto fail = [&](const char* op, int err) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return pathError(op, path, err);
  };
  if (::fchmod(fd, mode) != 0) return fail("chmod", errno);
  if (!writeFd(fd, data)) return fail("write", errno);
  // On disk before the rename, so a crash never leaves a renamed but empty file.
  if (::fsync(fd) != 0) return fail("sync", errno);
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return fail("close", errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    if (renameFailed != nullptr) *renameFailed = true;
    return fail("rename", errno);
  }
  // The rename itself lasts only once the directory entry is on disk.
  int dfd = ::open(dirOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return Error();
}

}  // namespace kolta
