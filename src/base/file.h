// Files and the operating system's error texts, one way each: the text of an errno value,
// whole-file and whole-descriptor reads, complete writes, and the atomic replace that every
// saved file goes through (a unique temporary file beside the target, written, fsynced,
// renamed over it, the directory fsynced; the temporary is removed on any failure).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kolta {

// strerror's text with its first letter in lower case, as every message shows it:
// "permission denied", "no such file or directory".
std::string osErrorText(int err);

// "<op> <path>: <osErrorText>"; ENOENT and ENOTDIR (a file where a directory should be)
// carry Error::kNotExist.
Error pathError(const std::string& op, const std::string& path, int err);

// The whole file. Failures read "open <path>: ..." (kNotExist when missing) or "read <path>: ...".
Result<std::string> readFile(const std::string& path);

// Reads fd to its end, retrying interrupted reads; a failure reads "read <name>: ...".
Result<std::string> readFd(int fd, const std::string& name);

// Writes all of data, retrying interrupted and short writes; false with errno set on failure.
bool writeFd(int fd, std::string_view data);

// Replaces the file at path with data atomically: readers see the old or the new contents,
// never a mix, and a crash leaves one of the two on disk. A new file gets newFileMode
// exactly; an existing one keeps its permission bits. The path itself is replaced (a
// symbolic link there is replaced, not followed). Failures name the step and the path:
// "open|chmod|write|sync|close|rename <path>: ..."; renameFailed, when given, tells a
// failed rename (the old file untouched after a complete write) from the earlier steps.
Error replaceFile(const std::string& path, std::string_view data, mode_t newFileMode, bool* renameFailed = nullptr);

// ---- Opening files an outsider might have planted ----------------------------------------
// The wakeup log and the dispatcher's state file live in shared places such as /tmp. They are
// opened without following a symbolic link at the last step, and must be regular files owned
// by the user running kolta; anything else (a link, a FIFO, a device, another user's file) is
// refused with an error naming the path and the reason.

// Opens path for appending: created with permission 0600 when missing, an existing file set
// to 0600. Returns the descriptor (close-on-exec).
Result<int> openOwnedForAppend(const std::string& path);

// The whole content of path, which must hold at most maxBytes (larger: an error saying so).
// A missing file carries Error::kNotExist.
Result<std::string> readOwnedFile(const std::string& path, size_t maxBytes);

// The content of a configuration file (at most maxBytes), opened without waiting and refused
// unless it is a regular file: a FIFO or a device planted there cannot hang the reader.
// Links are followed. Missing: Error::kNotExist.
Result<std::string> readRegularFile(const std::string& path, size_t maxBytes);

// A secret file read as readRegularFile does, and refused unless it is the user's own and
// neither readable nor writable by group or others.
Result<std::string> readPrivateFile(const std::string& path, size_t maxBytes);

// An exclusive lock on a lock file (created 0600 when missing), taken without waiting and
// held until the object is destroyed (or the process ends).
class HeldLock {
 public:
  HeldLock() = default;
  ~HeldLock();
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;
  HeldLock(HeldLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  HeldLock& operator=(HeldLock&& other) noexcept;

  // Fails at once, saying so, when another process holds the lock.
  Error tryLock(const std::string& lockPath);
  // Waits while another process holds the lock.
  Error waitLock(const std::string& lockPath);
  bool held() const { return fd_ >= 0; }

 private:
  Error take(const std::string& lockPath, bool wait);

  int fd_ = -1;
};

}  // namespace kolta
