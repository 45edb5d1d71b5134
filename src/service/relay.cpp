#include "service/relay.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <iostream>
#include <iterator>

#include "base/format.h"
#include "base/json.h"
#include "net/http_client.h"
#include "system/process.h"

namespace kolta {

std::string registrationJSON(const AgentRegistration& r) {
  OrderedJson j;
  j["repo"] = r.repo;
  if (r.issue != 0) j["issue"] = r.issue;
  if (!r.branch.empty()) j["branch"] = r.branch;
  j["url"] = r.url;
  return jsonText(j);
}

Error relayCall(const std::string& method, const std::string& endpoint, const std::string& repo, int64_t issue,
                const std::string& branch, const std::string& wakeupURL) {
  net::Request req;
  req.method = method;
  req.url = endpoint;
  req.body = registrationJSON({repo, issue, branch, wakeupURL});
  req.hasBody = true;
  req.headers = {{"Content-Type", "application/json"}};
  net::HttpClient client(kRelayTimeoutMs);
  auto resp = client.send(req);
  if (!resp.ok()) return resp.err;
  if (resp.value.status >= 300) {
    return errorf(strf("relay returned HTTP %d: ", resp.value.status) + resp.value.body);
  }
  return {};
}

namespace service {

Error relayCallInChild(const std::vector<std::string>& helperCommand, const std::string& method,
                       const std::string& endpoint, const AgentRegistration& reg) {
  OrderedJson call = OrderedJson::object();
  call["parent"] = static_cast<int64_t>(getpid());
  call["method"] = method;
  call["endpoint"] = endpoint;
  call["repo"] = reg.repo;
  call["issue"] = reg.issue;
  call["branch"] = reg.branch;
  call["url"] = reg.url;
  std::vector<std::string> argv = {"/proc/self/exe"};
  argv.insert(argv.end(), helperCommand.begin(), helperCommand.end());
  argv.push_back("--relay-call");
  ProcessResult r = runProcess(argv, OutputMode::kCaptured, jsonText(call));
  if (r.err) return wrap("relay call: helper", r.err);
  return r.output.empty() ? Error() : errorf(r.output);
}

std::string runRelayCallChild() {
  // A service that ends, however it ends, takes its relay call with it.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  Result<Json> call = parseJson(input);
  Error err;
  if (!call.ok() || !call.value.is_object()) {
    err = errorf("relay call: unreadable request");
  } else if (call.value.value("parent", int64_t(0)) != static_cast<int64_t>(getppid())) {
    return "";  // the service ended before this call began: nobody is left to make it for
  } else {
    const Json& c = call.value;
    err = relayCall(c.value("method", ""), c.value("endpoint", ""), c.value("repo", ""), c.value("issue", int64_t(0)),
                    c.value("branch", ""), c.value("url", ""));
  }
  return err ? err.message() : "";
}

}  // namespace service
}  // namespace kolta
