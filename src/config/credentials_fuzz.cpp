// Fuzzes the credentials file reader: any bytes must decode or fail cleanly, and whatever
// decodes must write back to a file that decodes to the same entries.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "config/credentials.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto all = kolta::decodeCredentials(text);
  if (!all.ok()) return 0;
  auto again = kolta::decodeCredentials(kolta::credentialsFileText(all.value));
  if (!again.ok() || again.value.size() != all.value.size()) abort();
  for (const auto& [name, c] : all.value) {
    const auto& d = again.value.at(name);
    if (c.forgejoToken != d.forgejoToken || c.forgejoUsername != d.forgejoUsername || c.matrixToken != d.matrixToken ||
        c.matrixMxid != d.matrixMxid) {
      abort();
    }
  }
  return 0;
}
