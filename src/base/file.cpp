#include "base/file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/format.h"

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
  return err == ENOENT || err == ENOTDIR ? Error::withCode(std::move(message), Error::kNotExist)
                                         : errorf(std::move(message));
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
  // Only a regular file there passes its mode on: never the target of a link.
  const mode_t mode = ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? (st.st_mode & 07777) : newFileMode;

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

// ---- Opening files an outsider might have planted ----------------------------------------
namespace {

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

namespace {

// Opens path for reading without waiting (a FIFO would block open()) and keeps it only when
// it is a regular file; st gets its status.
Result<int> openRegular(const std::string& path, struct stat& st) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return pathError("open", path, errno);
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return errorf("open " + path + ": not a regular file");
  }
  return fd;
}

}  // namespace

Result<std::string> readRegularFile(const std::string& path, size_t maxBytes) {
  struct stat st;
  Result<int> fd = openRegular(path, st);
  if (!fd.ok()) return fd.err;
  return readAllFd(fd.value, path, maxBytes);
}

Result<std::string> readPrivateFile(const std::string& path, size_t maxBytes) {
  struct stat st;
  Result<int> fd = openRegular(path, st);
  if (!fd.ok()) return fd.err;
  std::string refusal;
  if (st.st_uid != ::geteuid()) {
    refusal = path + " belongs to another user";
  } else if ((st.st_mode & 044) != 0) {
    refusal = path + " is readable by group or others (run: chmod 600 " + path + ")";
  } else if ((st.st_mode & 022) != 0) {
    refusal = path + " is writable by group or others (run: chmod 600 " + path + ")";
  }
  if (!refusal.empty()) {
    ::close(fd.value);
    return errorf(refusal);
  }
  return readAllFd(fd.value, path, maxBytes);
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

Error HeldLock::tryLock(const std::string& lockPath) { return take(lockPath, false); }

Error HeldLock::waitLock(const std::string& lockPath) { return take(lockPath, true); }

Error HeldLock::take(const std::string& lockPath, bool wait) {
  Result<int> fd = openOwned(lockPath, O_RDWR | O_CREAT, 0600);
  if (!fd.ok()) return fd.err;
  while (::flock(fd.value, wait ? LOCK_EX : LOCK_EX | LOCK_NB) != 0) {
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
