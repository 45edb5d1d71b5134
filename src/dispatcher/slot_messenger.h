// The seam between routing and the slots' wakeup listeners: an identity probe of a slot's
// /healthz and a post to its /wakeup. HttpSlotMessenger speaks HTTP; tests put an in-memory
// messenger in its place so routing runs without sockets.
#pragma once

#include <string>

#include "base/error.h"
#include "dispatcher/state.h"
#include "net/http_client.h"

namespace kolta {

class SlotMessenger {
 public:
  virtual ~SlotMessenger() = default;
  // Succeeds when the slot answers and does not report a name other than its configured one.
  virtual Error probe(const SlotConfig& slot) = 0;
  // Posts a JSON body to the slot's /wakeup; a status of 300 or more (a redirect too, never
  // followed) is an error.
  virtual Error post(const SlotConfig& slot, const std::string& body) = 0;
};

// The code of a post's error when the post went out and no answer came in time (or the
// connection was lost before one came): the slot may have the message.
constexpr int kPostUnanswered = 16;
// What became of a post (Delivery, state.h), told by its error.
Delivery deliveryOf(const Error& postError);

// "identity mismatch: expected "a", got "b"": the probe's refusal of a slot answering as
// another name.
Error identityMismatch(const std::string& expected, const std::string& got);

class HttpSlotMessenger : public SlotMessenger {
 public:
  // headers: sent with every probe and post besides the request's own.
  explicit HttpSlotMessenger(net::Headers headers = {}) : headers_(std::move(headers)) {}
  Error probe(const SlotConfig& slot) override;
  Error post(const SlotConfig& slot, const std::string& body) override;

 private:
  net::Headers headers_;
  net::HttpClient client_{5000};
};

}  // namespace kolta
