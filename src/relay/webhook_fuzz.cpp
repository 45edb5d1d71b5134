// Fuzz target: the webhook translator and the registration reader take any bytes. A body
// that translates into an event gives an event whose JSON reads back as JSON; a target
// holds no key parameter.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "relay/registration.h"
#include "relay/webhook.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (const std::string& type : kolta::relay::knownEventTypes()) {
    kolta::relay::Translation t = kolta::relay::translateWebhook(type, "d", text);
    if (t.outcome == kolta::relay::Translation::Outcome::kEvent) {
      if (!kolta::parseJson(kolta::relay::relayEventJson(t.event)).ok()) abort();
      if (t.event.repo.empty()) abort();
    }
  }
  auto reg = kolta::relay::parseRegistration(text);
  // A target holds no key parameter left to take off.
  if (reg.ok() && kolta::relay::withoutKey(reg.value.url) != reg.value.url) abort();
  return 0;
}
