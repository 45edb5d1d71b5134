#include "support/dispatcher_world.h"

#include "support/kolta_runner.h"

namespace kolta::testing {

FakeSlot::FakeSlot(std::string slotName, std::string reported) : name(std::move(slotName)) {
  if (reported.empty()) reported = name;
  // The handler keeps a pointer to this slot and reads healthy on each request, so a test can
  // switch between 200 and 503 while the server runs.
  server.on("GET", "/healthz", [this, reported](const RecordedRequest&) {
    FakeResponse r;
    r.status = healthy ? 200 : 503;
    r.body = nlohmann::json{{"slot", reported}, {"status", "ok"}}.dump();
    return r;
  });
  server.on("POST", "/wakeup", 200, "");
}

std::vector<nlohmann::json> FakeSlot::received() const {
  std::vector<nlohmann::json> out;
  // A body that is not JSON makes parse throw; rawReceived returns such bodies unchanged.
  for (const std::string& b : rawReceived()) out.push_back(nlohmann::json::parse(b));
  return out;
}

std::vector<std::string> FakeSlot::rawReceived() const {
  std::vector<std::string> out;
  for (const auto& r : server.requestsTo("POST", "/wakeup")) out.push_back(r.body);
  return out;
}

std::vector<std::string> dispatcherArgs(const std::string& relay, int port, const std::string& forgejoUrl,
                                        const std::string& stateFile, const FakeSlots& slots) {
  std::vector<std::string> named;
  for (const auto& s : slots) named.push_back(s->flag());
  return dispatcherArgs(relay, port, forgejoUrl, stateFile, named);
}

std::string commentEvent(int issue, const std::string& text, const std::string& user) {
  return nlohmann::json{{"event", "issue_comment"}, {"repo", "o/r"}, {"issue", issue}, {"title", "t"}, {"user", user},
                        {"comment", text}}
      .dump();
}

}  // namespace kolta::testing
