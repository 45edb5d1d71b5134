/*
 * Computes a body's HMAC-SHA256 with libcrypto, looked up at run time, and compares it with a
 * given signature. The first call that needs the library loads it, once for the process. A load
 * failure is kept as text and turns into an error or a mismatch before a pointer is used.
 */
#include "relay/signature.h"

#include <mutex>

#include "base/strings.h"
#include "net/shared_library.h"
#include "service/service_key.h"

namespace kolta::relay {
namespace {

struct CryptoApi {
  const void* (*sha256)() = nullptr;
  unsigned char* (*hmac)(const void*, const void*, int, const unsigned char*, size_t, unsigned char*,
                         unsigned int*) = nullptr;
  std::string loadError;
};

const CryptoApi& api() {
  static CryptoApi a;
  static std::once_flag once;
  std::call_once(once, [] {
    net::SharedLibrary lib("libcrypto", "libcrypto.so.3");
    lib.resolve("EVP_sha256", a.sha256);
    lib.resolve("HMAC", a.hmac);
    a.loadError = lib.error();
  });
  return a;
}

}  // namespace

const std::string& cryptoLoadError() { return api().loadError; }

Result<std::string> hmacSha256Hex(std::string_view key, std::string_view body) {
  const CryptoApi& a = api();
  if (!a.loadError.empty()) return errorf(a.loadError);
  // Room for the longest digest libcrypto makes; SHA-256 fills 32 bytes and len says so.
  unsigned char md[64];
  unsigned int len = 0;
  if (a.hmac(a.sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(body.data()),
             body.size(), md, &len) == nullptr) {
    return errorf("libcrypto: HMAC failed");
  }
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned i = 0; i < len; ++i) {
    // High half first: the byte 0x4b gives '4', then 'b'.
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

bool signatureMatches(std::string_view key, std::string_view body, std::string_view signature) {
  // 32 bytes make 64 digits, so a prefixed or cut signature is refused before hashing.
  if (signature.size() != 64) return false;
  Result<std::string> expected = hmacSha256Hex(key, body);
  if (!expected.ok()) return false;
  return service::sameKey(toLower(signature), expected.value);
}

}  // namespace kolta::relay
