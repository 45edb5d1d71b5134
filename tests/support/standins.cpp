/*
 * Sets up fake servers with canned answers and later reads their recorded requests back to work
 * out what was asked of them. Each route's handler is wrapped so that an optional observer sees
 * the request together with the status it got. The handlers store no registrations or comments:
 * the two reading functions rebuild these from the server's request log, so clearing that log
 * loses them.
 */
#include "support/standins.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>

namespace kolta::testing {

namespace {

// The answer is computed first, because the observer is told its status. An empty observer is
// skipped, so callers may pass nullptr.
FakeHandler observed(const std::string& name, RequestObserver observe, FakeHandler answer) {
  return [name, observe = std::move(observe), answer = std::move(answer)](const RecordedRequest& r) {
    FakeResponse res = answer(r);
    if (observe) observe(name, r, res.status);
    return res;
  };
}

FakeResponse status(int code, std::string body = "") {
  FakeResponse res;
  res.status = code;
  res.body = std::move(body);
  // A body that does not open with a brace is labelled plain text, the empty one included; JSON
  // objects keep the default content type of FakeResponse.
  if (res.body.empty() || res.body[0] != '{') res.contentType = "text/plain; charset=utf-8";
  return res;
}

}  // namespace

void standInRelay(FakeServer& relay, RequestObserver observe) {
  // Anything else the relay is asked is not part of its contract: 404, but still shown.
  relay.on("*", ".*", observed("relay", observe, [](const RecordedRequest&) { return status(404, "not found"); }));
  relay.on("POST", "/register", observed("relay", observe, [](const RecordedRequest&) { return status(201); }));
  relay.on("DELETE", "/register", observed("relay", observe, [](const RecordedRequest&) { return status(204); }));
}

void standInForgejo(FakeServer& forgejo, std::vector<std::string> readers, RequestObserver observe) {
  std::map<std::string, std::string> permissionOf;
  // A name listed twice ends up as one entry.
  for (const std::string& r : readers) permissionOf[r] = "read";
  standInForgejoGranting(forgejo, std::move(permissionOf), std::move(observe));
}

void standInForgejoGranting(FakeServer& forgejo, std::map<std::string, std::string> permissionOf,
                            RequestObserver observe) {
  // The catch-all goes in before the specific routes, which count on a later registration winning
  // over an earlier one.
  forgejo.on("*", ".*", observed("forgejo", observe, [](const RecordedRequest&) {
               return status(404, R"({"message":"The target couldn't be found."})");
             }));
  forgejo.on(
      "GET", "/api/v1/repos/[^/]+/[^/]+/collaborators/[^/]+/permission",
      observed("forgejo", observe, [permissionOf = std::move(permissionOf)](const RecordedRequest& r) {
        // .../collaborators/<user>/permission
        std::string rest = r.path.substr(0, r.path.size() - std::string("/permission").size());
        // For /api/v1/repos/o/r/collaborators/alice/permission, rest ends in /collaborators/alice
        // and user becomes alice. The route's pattern guarantees the suffix that was cut off.
        std::string user = rest.substr(rest.rfind('/') + 1);
        auto it = permissionOf.find(user);
        return status(200, nlohmann::json{{"permission", it == permissionOf.end() ? "write" : it->second}}.dump());
      }));
  // Who the token belongs to: any token is the dispatcher's account here; none is refused.
  forgejo.on("GET", "/api/v1/user", observed("forgejo", observe, [](const RecordedRequest& r) {
               if (r.header("Authorization").empty()) return status(401, R"({"message":"token is required"})");
               return status(200, R"({"id":1,"login":"kolta-dispatcher"})");
             }));
  // Shared by pointer because an atomic cannot be copied while a std::function needs a copyable
  // callable. The first comment gets id 1001, as the counter is raised before use.
  auto ids = std::make_shared<std::atomic<int>>(1000);
  forgejo.on("POST", "/api/v1/repos/[^/]+/[^/]+/issues/[0-9]+/comments",
             observed("forgejo", observe, [ids](const RecordedRequest& r) {
               // With exceptions off, bad JSON gives a discarded value, which is not an object and
               // so ends in the 422 below.
               auto in = nlohmann::json::parse(r.body, nullptr, false);
               if (!in.is_object() || !in.contains("body") || !in["body"].is_string()) {
                 return status(422, R"({"message":"body is required"})");
               }
               nlohmann::json out = {{"id", ++*ids}, {"body", in["body"]}};
               return status(201, out.dump());
             }));
}

std::vector<std::string> liveRegistrations(const FakeServer& relay) {
  std::vector<std::string> live;
  // Replays the log in order: POST A, POST B, POST A, DELETE A leaves only B. A repeated POST
  // keeps its first place, while one that follows a DELETE goes to the end.
  for (const auto& r : relay.requests()) {
    if (r.path != "/register") continue;
    auto at = std::find(live.begin(), live.end(), r.body);
    if (r.method == "POST" && at == live.end()) live.push_back(r.body);
    if (r.method == "DELETE" && at != live.end()) live.erase(at);
  }
  return live;
}

std::vector<std::string> commentsOn(const FakeServer& forgejo, const std::string& repo, int issue) {
  std::vector<std::string> out;
  const std::string path = "/api/v1/repos/" + repo + "/issues/" + std::to_string(issue) + "/comments";
  for (const auto& r : forgejo.requestsTo("POST", path)) {
    auto in = nlohmann::json::parse(r.body, nullptr, false);
    // The same test as in the comments handler, so posts it answered with 422 are left out.
    if (in.is_object() && in.contains("body") && in["body"].is_string()) out.push_back(in["body"]);
  }
  return out;
}

}  // namespace kolta::testing
