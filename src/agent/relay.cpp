#include "agent/relay.h"

#include "config/defaults.h"
#include "base/format.h"
#include "base/json.h"
#include "net/http_client.h"
#include "system/process.h"

namespace kolta {

std::string registrationJSON(const agentRegistration& r) {
  ordered_json j;
  j["repo"] = r.Repo;
  if (r.Issue != 0) j["issue"] = r.Issue;
  if (!r.Branch.empty()) j["branch"] = r.Branch;
  j["url"] = r.URL;
  return jsonText(j);
}

Error relayCall(const std::string& method, const std::string& endpoint, const std::string& repo,
                int64_t issue, const std::string& branch, const std::string& wakeupURL) {
  net::Request req;
  req.method = method;
  req.url = endpoint;
  req.body = registrationJSON({repo, issue, branch, wakeupURL});
  req.hasBody = true;
  req.headers = {{"Content-Type", "application/json"}};
  net::HttpClient client;  // no time-out
  auto resp = client.send(req);
  if (!resp.ok()) return resp.err;
  if (resp.value.status >= 300) {
    return errorf(strf("relay returned HTTP %d: ", resp.value.status) + resp.value.body);
  }
  return {};
}

Error relayCallInChild(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/proc/self/exe"};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessResult r = runProcess(argv, OutputMode::Captured);
  if (r.err) return wrap("relay call: helper", r.err);
  return r.output.empty() ? Error() : errorf(r.output);
}

void addRelayFlags(cli::Command& cmd, relayFlags& f) {
  auto& fl = cmd.flags();
  fl.addString("relay", &f.relay, defaultRelayURL(), "Relay base URL");
  fl.addString("repo", &f.repo, defaultRepo(), "repo in owner/name form");
  fl.addInt("issue", &f.issue, 0, "issue or PR number to watch (mutually exclusive with --branch/--all)");
  fl.addString("branch", &f.branch, "", "branch to watch for CI events (mutually exclusive with --issue/--all)");
  fl.addBool("all", &f.all, false, "wildcard: receive all repo events regardless of branch or issue");
  fl.addString("url", &f.url, "", "wakeup URL the relay should POST to (default: auto-detected LAN IP)");
}

}  // namespace kolta
