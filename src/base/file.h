// Files: how the program opens, reads and writes them, with the operating system's error text
// in one form.
#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"

namespace kolta {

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

// The content of a secret file (at most maxBytes): refused when group or others may read it.
// Links are followed: a secret may live in a store of its own. Missing: Error::kNotExist.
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
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace kolta
