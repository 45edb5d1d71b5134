// Fuzzes the tea configuration reader: any bytes must be read or refused without a crash.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "config/credentials.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<std::pair<std::string, std::string>> logins;
  kolta::teaLogins(text, logins);
  return 0;
}
