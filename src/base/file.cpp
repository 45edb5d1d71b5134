#include "base/file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"

namespace kolta {

// ---- Opening files an outsider might have planted ----------------------------------------
namespace {

// "open /x: no such file or directory": the system's text with a lower-case first letter.
Error pathError(const char* op, const std::string& path, int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  std::string message = std::string(op) + " " + path + ": " + text;
  return err == ENOENT ? Error::withCode(message, Error::kNotExist) : errorf(message);
}

// open(2) that never follows a symbolic link at the last step, never blocks on a FIFO, and
// tells a link apart from the other reasons open can give.
Result<int> openNoFollow(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) return fd;
  int err = errno;
  struct stat st;
  if ((err == ELOOP || err == EMLINK) && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    return errorf("open " + path + ": is a symbolic link (refused: it could point anywhere)");
  }
  // No reader on a FIFO opened for writing.
  if (err == ENXIO) return errorf("open " + path + ": not a regular file");
  return pathError("open", path, err);
}

// Refuses what is not a regular file of this user; on success the descriptor blocks again.
Error checkOwnedRegular(int fd, const std::string& path) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return pathError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return errorf("open " + path + ": not a regular file");
  if (st.st_uid != ::geteuid()) {
    return errorf(strf("open %s: owned by uid %u, not by this user (uid %u)", path.c_str(),
                       static_cast<unsigned>(st.st_uid), static_cast<unsigned>(::geteuid())));
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return Error();
}

Result<int> openOwned(const std::string& path, int flags, mode_t mode) {
  Result<int> fd = openNoFollow(path, flags, mode);
  if (!fd.ok()) return fd;
  if (Error err = checkOwnedRegular(fd.value, path)) {
    ::close(fd.value);
    return err;
  }
  return fd;
}

// Reads what fd holds, at most maxBytes; closes fd.
Result<std::string> readAllFd(int fd, const std::string& path, size_t maxBytes) {
  const std::string tooLarge = strf("read %s: larger than %zu bytes (refused)", path.c_str(), maxBytes);
  struct stat st;
  if (::fstat(fd, &st) == 0 && static_cast<unsigned long long>(st.st_size) > maxBytes) {
    ::close(fd);
    return errorf(tooLarge);
  }
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error err = pathError("read", path, errno);
      ::close(fd);
      return err;
    }
    if (n == 0) break;
    if (data.size() + static_cast<size_t>(n) > maxBytes) {  // grew while being read
      ::close(fd);
      return errorf(tooLarge);
    }
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

}  // namespace

Result<int> openOwnedForAppend(const std::string& path) {
  Result<int> fd = openOwned(path, O_WRONLY | O_APPEND | O_CREAT, 0600);
  if (!fd.ok()) return fd;
  // An existing file may have been made with a wider permission.
  if (::fchmod(fd.value, 0600) != 0) {
    Error err = pathError("chmod", path, errno);
    ::close(fd.value);
    return err;
  }
  return fd;
}

Result<std::string> readOwnedFile(const std::string& path, size_t maxBytes) {
  Result<int> fd = openOwned(path, O_RDONLY, 0);
  if (!fd.ok()) return fd.err;
  return readAllFd(fd.value, path, maxBytes);
}

Result<std::string> readPrivateFile(const std::string& path, size_t maxBytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return pathError("open", path, errno);
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return errorf("open " + path + ": not a regular file");
  }
  if ((st.st_mode & 044) != 0) {
    ::close(fd);
    return errorf(path + " is readable by group or others (run: chmod 600 " + path + ")");
  }
  return readAllFd(fd, path, maxBytes);
}

HeldLock::~HeldLock() {
  if (fd_ >= 0) ::close(fd_);
}

HeldLock& HeldLock::operator=(HeldLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

Error HeldLock::tryLock(const std::string& lockPath) {
  Result<int> fd = openOwned(lockPath, O_RDWR | O_CREAT, 0600);
  if (!fd.ok()) return fd.err;
  while (::flock(fd.value, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    if (err == EINTR) continue;
    ::close(fd.value);
    if (err == EWOULDBLOCK) return errorf("lock " + lockPath + ": held by another process");
    return pathError("lock", lockPath, err);
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd.value;
  return Error();
}

}  // namespace kolta
