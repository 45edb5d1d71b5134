// Slot identity from the working directory (kolta-slot-N, listener port N + 19998), the LAN
// IPv4 address the services advertise, and the two patterns compiled once at start-up.
#pragma once

#include <regex>
#include <string>

#include "base/error.h"

namespace kolta {

struct SlotInfo {
  std::string name;  // "kolta-slot-3"
  int port = 0;      // 20001
};

Result<SlotInfo> currentSlotInfo();
Result<SlotInfo> slotInfoFromPath(const std::string& path);
Result<std::string> lanIp();

// "-(\d+)$": the slot number at the end of a slot name.
const std::regex& slotNumberPattern();
// The Matrix compatibility-token prefix (three lower-case letters and "_") and its tail.
const std::regex& compatTokenPattern();

}  // namespace kolta
