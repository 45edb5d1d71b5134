/*
 * Searches chains of wrapped errors for a code and builds new links that share ownership of a
 * copied cause.
 */
#include "base/error.h"

namespace kolta {

bool Error::is(int code) const {
  // An Error without failure matches nothing, not even code 0.
  for (const Error* e = this; e != nullptr && e->failed_; e = e->cause_.get()) {
    if (e->code_ == code) return true;
  }
  return false;
}

Error wrap(const std::string& context, const Error& cause) {
  // The new link has code 0; is() still finds the cause's code.
  return Error(context + ": " + cause.message(), std::make_shared<Error>(cause), 0);
}

Error wrapWith(std::string message, const Error& cause) {
  return Error(std::move(message), std::make_shared<Error>(cause), 0);
}

}  // namespace kolta
