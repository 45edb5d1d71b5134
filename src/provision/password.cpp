/*
 * Builds a password by rejection sampling: random bytes arrive in blocks of 64, and the usable
 * ones are mapped to letters and digits until 32 are found.
 */
#include "provision/password.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "base/file.h"
#include "base/format.h"

namespace kolta {

namespace {

constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr unsigned kAlphabetSize = sizeof(kAlphabet) - 1;  // 62
constexpr size_t kPasswordLength = 32;
// Bytes at or above this are dropped so that every character is equally likely (248 = 4 * 62).
constexpr unsigned kRejectFrom = 256 - 256 % kAlphabetSize;

Error fillRandom(unsigned char* buf, size_t n) {
  size_t got = 0;
  // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop
  // continues from what it already has.
  while (got < n) {
    ssize_t r = getrandom(buf + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return errorf("getrandom: " + osErrorText(errno));
    }
    got += static_cast<size_t>(r);
  }
  return {};
}

}  // namespace

Result<std::string> generatePassword() {
  std::string out;
  out.reserve(kPasswordLength);
  unsigned char buf[64];
  while (out.size() < kPasswordLength) {
    if (Error err = fillRandom(buf, sizeof buf)) {
      wipeSecret(out);
      return err;
    }
    for (unsigned char b : buf) {
      if (b >= kRejectFrom) continue;
      // Byte 247 gives 247 % 62 = 61, the last character.
      out.push_back(kAlphabet[b % kAlphabetSize]);
      if (out.size() == kPasswordLength) break;
    }
  }
  // A plain memset could be optimised away here.
  explicit_bzero(buf, sizeof buf);
  return out;
}

}  // namespace kolta
