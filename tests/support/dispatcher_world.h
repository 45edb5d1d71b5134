// The dispatcher's test world: wakeup listener stand-ins for its slots, the arguments that
// start `dispatcher run` over them, and the events the relay would post. Forgejo with its
// permission route is standInForgejo (standins.h).
#pragma once

#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/fake_server.h"

namespace kolta::testing {

// A slot's wakeup listener on loopback: /healthz answers 200 with `reported` as its slot
// name (503 while not healthy), /wakeup answers 200; every request is recorded.
struct FakeSlot {
  explicit FakeSlot(std::string name, std::string reported = "");
  FakeSlot(const FakeSlot&) = delete;
  FakeSlot& operator=(const FakeSlot&) = delete;

  std::string flag() const { return name + "=" + server.baseUrl(); }  // --slot's value
  // The bodies posted to /wakeup, oldest first, as JSON and as sent.
  std::vector<nlohmann::json> received() const;
  std::vector<std::string> rawReceived() const;

  std::string name;
  std::atomic<bool> healthy{true};
  FakeServer server;
};

using FakeSlots = std::vector<std::unique_ptr<FakeSlot>>;

// `dispatcher run` for o/r (see the overload in kolta_runner.h) over these slots.
std::vector<std::string> dispatcherArgs(const std::string& relay, int port, const std::string& forgejoUrl,
                                        const std::string& stateFile, const FakeSlots& slots);

// An issue_comment event on o/r as the relay posts it to /wakeup.
std::string commentEvent(int issue, const std::string& text, const std::string& user = "alice");

}  // namespace kolta::testing
