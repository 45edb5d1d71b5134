// The `dispatcher` command group: `run` builds and serves the dispatcher, `broadcast` asks a
// running one to message every slot. The pieces of `run` that tests call directly.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "dispatcher/dispatcher.h"

namespace kolta {

// "--slot name=URL" values, in order.
Result<std::vector<SlotConfig>> parseSlotFlags(const std::vector<std::string>& values);
// "--slot-token name=token" values applied to the named slots.
Error applySlotTokens(std::vector<SlotConfig>& slots, const std::vector<std::string>& values);
// "--slot-token-file": one name=token per line (white space around either ignored; blank
// lines and lines starting with "#" skipped), applied as --slot-token values are. The file must not be readable by
// group or others; no error shows a token.
Error applySlotTokenFile(std::vector<SlotConfig>& slots, const std::string& path);

}  // namespace kolta
