// Fuzz target: JSON reading never crashes, and writing what was read is stable: the
// written text reads back and writes the same again. Quoting arbitrary bytes never crashes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/format.h"
#include "base/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  kolta::quote(text);
  kolta::parseFirstJson(text);
  auto parsed = kolta::parseOrderedJson(text);
  if (!parsed.ok()) return 0;
  std::string once = kolta::jsonText(parsed.value, 2);
  auto again = kolta::parseOrderedJson(once);
  if (!again.ok()) abort();
  // "-0.0" writes as "-0", which reads as the integer 0: compare from the second round on.
  std::string twice = kolta::jsonText(again.value);
  auto third = kolta::parseOrderedJson(twice);
  if (!third.ok() || kolta::jsonText(third.value) != twice) abort();
  return 0;
}
