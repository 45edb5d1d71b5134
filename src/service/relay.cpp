/*
 * Sends a registration or its withdrawal to the relay, directly or through a child process.
 * relayCallInChild packs the call into a JSON object for runHelperChild; in the child,
 * runRelayCallChild unpacks it and hands it to relayCall. The field names must match on both
 * sides, since a missing one is read as its default. The child's output is the error text, so
 * empty output means success.
 */
#include "service/relay.h"

#include "base/format.h"
#include "base/json.h"
#include "net/http_client.h"
#include "service/helper_child.h"

namespace kolta {

std::string registrationJson(const AgentRegistration& r) {
  OrderedJson j;
  j["repo"] = r.repo;
  if (r.issue != 0) j["issue"] = r.issue;
  if (!r.branch.empty()) j["branch"] = r.branch;
  j["url"] = r.url;
  return jsonText(j);
}

Error relayCall(const std::string& method, const std::string& endpoint, const std::string& repo, int64_t issue,
                const std::string& branch, const std::string& wakeupUrl) {
  net::Request req;
  req.method = method;
  req.url = endpoint;
  req.body = registrationJson({repo, issue, branch, wakeupUrl});
  req.hasBody = true;
  req.headers = {{"Content-Type", "application/json"}};
  net::HttpClient client(kRelayTimeoutMs);
  auto resp = client.send(req);
  if (!resp.ok()) return resp.err;
  // A redirect status that arrives here is a failure as well: 204 passes, 302 does not.
  if (resp.value.status >= 300) {
    return errorf(strf("relay returned HTTP %d: ", resp.value.status) + resp.value.body);
  }
  return {};
}

namespace service {

Error relayCallInChild(const std::vector<std::string>& helperCommand, const std::string& method,
                       const std::string& endpoint, const AgentRegistration& reg) {
  OrderedJson call = OrderedJson::object();
  call["method"] = method;
  call["endpoint"] = endpoint;
  call["repo"] = reg.repo;
  // Passed on even when 0; registrationJson leaves it out later, when the child builds the request
  // body.
  call["issue"] = reg.issue;
  call["branch"] = reg.branch;
  call["url"] = reg.url;
  ProcessResult r = runHelperChild(helperCommand, "--relay-call", std::move(call));
  if (r.err) return wrap("relay call: helper", r.err);
  return r.output.empty() ? Error() : errorf(r.output);
}

std::string runRelayCallChild() {
  Result<std::optional<Json>> call = readHelperRequest();
  if (!call.ok()) return "relay call: " + call.err.message();
  if (!call.value) return "";
  const Json& c = *call.value;
  Error err = relayCall(c.value("method", ""), c.value("endpoint", ""), c.value("repo", ""),
                        c.value("issue", int64_t(0)), c.value("branch", ""), c.value("url", ""));
  return err ? err.message() : "";
}

}  // namespace service
}  // namespace kolta
