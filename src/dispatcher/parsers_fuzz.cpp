// Fuzz target: the dispatcher's readers of outside input never crash. An event that reads
// writes back to an event that reads the same; a state file that reads writes back to one
// that reads; the comment and chat command parsers take any bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "dispatcher/dispatcher.h"
#include "dispatcher/matrix_intake.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  kolta::parseClaudeCommand(text);
  kolta::parseMatrixCommand(text);
  kolta::matrixServerName(text);

  auto parsed = kolta::parseJson(text);
  if (parsed.ok()) {
    auto evt = kolta::eventFromJson(parsed.value);
    if (evt.ok()) {
      std::string once = kolta::jsonText(kolta::eventJson(evt.value));
      auto back = kolta::parseJson(once);
      if (!back.ok()) abort();
      auto evt2 = kolta::eventFromJson(back.value);
      if (!evt2.ok() || kolta::jsonText(kolta::eventJson(evt2.value)) != once) abort();
    }
    kolta::inviteFromOwnServer("@d:hs", parsed.value);
  }

  auto state = kolta::parseStateFile(text);
  if (state.ok()) {
    std::string once = kolta::stateFileText(state.value);
    auto back = kolta::parseStateFile(once);
    if (!back.ok() || kolta::stateFileText(back.value) != once) abort();
  }
  return 0;
}
