// `kolta dispatcher run` as a process, over its stand-ins on loopback: a relay that takes
// registrations, Forgejo (HTTPS) granting write to everyone but the named readers, wakeup
// listener stand-ins for the slots, and a state file in a temporary directory. The one way
// the tests of the built binary start a dispatcher.
#pragma once

#include <httplib.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/dispatcher_world.h"
#include "support/fake_server.h"
#include "support/kolta_runner.h"

namespace kolta::testing {

class DispatcherProcess {
 public:
  explicit DispatcherProcess(std::vector<std::string> readers = {"reader"});

  void addSlots(const std::vector<std::string>& names);
  // `dispatcher run` over the slots, Forgejo at forgejoUrl (its stand-in by default).
  std::vector<std::string> runArgs() const;
  // Starts it (again, after a stop) and waits until it serves; the port it serves on is
  // read from its ready line.
  bool start(const std::vector<std::string>& extra = {}, std::map<std::string, std::string> env = {});

  httplib::Result call(const std::string& method, const std::string& path, const std::string& body = "");
  httplib::Result comment(int issue, const std::string& text, const std::string& user = "alice");

  TempDir dir;
  FakeServer relay;
  FakeServer forgejo{true};
  std::string forgejoUrl;  // where the dispatcher reaches Forgejo
  FakeSlots slots;
  int port = 0;  // the port asked for; once started, the one it serves on
  std::string statePath;
  std::unique_ptr<KoltaProcess> proc;
};

}  // namespace kolta::testing
