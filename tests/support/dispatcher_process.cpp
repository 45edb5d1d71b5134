#include "support/dispatcher_process.h"

#include <regex>

#include "support/standins.h"

namespace kolta::testing {

DispatcherProcess::DispatcherProcess(std::vector<std::string> readers) {
  relay.on("POST", "/register", 201, "");
  relay.on("DELETE", "/register", 204, "");
  standInForgejo(forgejo, std::move(readers));
  forgejoUrl = forgejo.baseUrl();
  port = freePort();  // 0 once `--port 0` names its port in the ready line
  statePath = dir.file("state.json");
}

void DispatcherProcess::addSlots(const std::vector<std::string>& names) {
  for (const auto& n : names) slots.push_back(std::make_unique<FakeSlot>(n));
}

std::vector<std::string> DispatcherProcess::runArgs() const {
  return dispatcherArgs(relay.baseUrl(), port, forgejoUrl, statePath, slots);
}

bool DispatcherProcess::start(const std::vector<std::string>& extra, std::map<std::string, std::string> env) {
  RunOptions o;
  o.args = runArgs();
  o.args.insert(o.args.end(), extra.begin(), extra.end());
  o.env = std::move(env);
  // The new process is created before the previous object is released, so an earlier one must
  // already be stopped if both use the same port.
  proc = std::make_unique<KoltaProcess>(o);
  const std::string ready = "dispatcher: listening on :";
  // With port 0 the number is not known yet, so only the prefix is awaited; with port 8080 the
  // awaited text ends in ":8080".
  if (!proc->waitForErr(port == 0 ? ready : ready + std::to_string(port), 20000)) return false;
  std::smatch m;
  const std::string err = proc->err();
  if (std::regex_search(err, m, std::regex("dispatcher: listening on :([0-9]+)"))) port = std::stoi(m[1]);
  return true;
}

httplib::Result DispatcherProcess::call(const std::string& method, const std::string& path, const std::string& body) {
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(30, 0);
  if (method == "GET") return c.Get(path);
  if (method == "PUT") return c.Put(path, body, "application/json");
  // Every method other than GET and PUT goes out as a POST.
  return c.Post(path, body, "application/json");
}

httplib::Result DispatcherProcess::comment(int issue, const std::string& text, const std::string& user) {
  return call("POST", "/wakeup", commentEvent(issue, text, user));
}

}  // namespace kolta::testing
