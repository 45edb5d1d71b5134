// Files and the operating system's error texts, one way each: the text of an errno value,
// whole-file and whole-descriptor reads, complete writes, and the atomic replace that every
// saved file goes through (a unique temporary file beside the target, written, fsynced,
// renamed over it, the directory fsynced; the temporary is removed on any failure).
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace kolta {

// strerror's text with its first letter in lower case, as every message shows it:
// "permission denied", "no such file or directory".
std::string osErrorText(int err);

// "<op> <path>: <osErrorText>"; ENOENT carries Error::kNotExist.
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
Error replaceFile(const std::string& path, std::string_view data, mode_t newFileMode,
                  bool* renameFailed = nullptr);

}  // namespace kolta
