#include "dispatcher/slot_messenger.h"

#include "base/format.h"
#include "base/strings.h"

namespace kolta {

Delivery deliveryOf(const Error& postError) {
  if (!postError) return Delivery::kDelivered;
  return postError.is(kPostUnanswered) ? Delivery::kUnconfirmed : Delivery::kNotSent;
}

Error identityMismatch(const std::string& expected, const std::string& got) {
  return errorf("identity mismatch: expected " + quote(expected) + ", got " + quote(got));
}

Error HttpSlotMessenger::probe(const SlotConfig& slot) {
  net::Request probe;
  probe.url = slot.url + "/healthz";
  probe.headers = headers_;
  probe.followRedirects = false;  // a slot answers at its own address or not at all
  auto res = client_.send(probe);
  if (!res.ok()) return wrapWith("healthz unreachable: " + res.err.message(), res.err);
  if (res.value.status != 200) return errorf(strf("healthz returned %d", res.value.status));
  // A listener that reports no name (or no JSON) is taken at its word that it is up.
  auto parsed = parseJson(res.value.body);
  if (!parsed.ok() || !parsed.value.is_object()) return Error();
  std::string name;
  if (readString(parsed.value, "slot", name) || name.empty()) return Error();
  if (name != slot.name) return identityMismatch(slot.name, name);
  return Error();
}

Error HttpSlotMessenger::post(const SlotConfig& slot, const std::string& body) {
  auto headers = headers_;
  headers.insert(headers.begin(), {"Content-Type", "application/json"});
  net::Request req;
  req.method = "POST";
  req.url = slot.url + "/wakeup";
  req.headers = std::move(headers);
  req.body = body;
  // A redirect would carry the work and the slot's token elsewhere: a 3xx is a failed post.
  req.followRedirects = false;
  bool sent = false;
  req.sent = &sent;
  auto res = client_.send(req);
  if (!res.ok()) return sent ? Error::withCode(res.err.message(), kPostUnanswered) : res.err;
  if (res.value.status < 300) return Error();
  return errorf(strf("slot returned HTTP %d: %s", res.value.status, trimSpace(res.value.body).c_str()));
}

}  // namespace kolta
