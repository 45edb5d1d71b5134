#include "service/helper_child.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <iostream>
#include <iterator>

namespace kolta::service {

ProcessResult runHelperChild(const std::vector<std::string>& helperCommand, const std::string& flag,
                             OrderedJson request) {
  request["parent"] = static_cast<int64_t>(getpid());
  std::vector<std::string> argv = {"/proc/self/exe"};
  argv.insert(argv.end(), helperCommand.begin(), helperCommand.end());
  argv.push_back(flag);
  return runProcess(argv, OutputMode::kCaptured, jsonText(request));
}

Result<std::optional<Json>> readHelperRequest() {
  // A service that ends, however it ends, takes its helper with it.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  Result<Json> request = parseJson(input);
  if (!request.ok() || !request.value.is_object()) return errorf("unreadable request");
  // Started after its parent ended: nobody is left to do the work for.
  if (request.value.value("parent", int64_t(0)) != static_cast<int64_t>(getppid())) return std::optional<Json>();
  return std::optional<Json>(std::move(request.value));
}

}  // namespace kolta::service
