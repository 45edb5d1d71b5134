// kolta-standins: the outside services of the local demonstration world, on loopback. A
// webhook relay stand-in (HTTP) and a Forgejo stand-in (HTTPS, with a throw-away CA) run
// until SIGINT or SIGTERM, printing each request they receive. A test tool, not a product.
//
//   kolta-standins serve [--ready-file PATH]
//       Prints "relay=URL", "forgejo=URL" and "ca=PATH" (the CA to trust through
//       SSL_CERT_FILE), writes the same lines to PATH when given, then one line per request.
//   kolta-standins free-ports N
//       Prints N distinct free TCP ports on 127.0.0.1, one a line.
//   kolta-standins http METHOD URL [BODY]
//       Sends one request to a loopback service, as the relay or an operator would, and
//       prints the answer's body (JSON indented); exits 1 on a status of 300 or more.
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "support/fake_server.h"
#include "support/kolta_runner.h"
#include "support/standins.h"

namespace kt = kolta::testing;

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: kolta-standins serve [--ready-file PATH]\n"
               "       kolta-standins free-ports N\n"
               "       kolta-standins http METHOD URL [BODY]\n");
  return 2;
}

int freePorts(int n) {
  std::set<int> ports;
  while (static_cast<int>(ports.size()) < n) ports.insert(kt::freePort());
  for (int p : ports) std::printf("%d\n", p);
  return 0;
}

int request(const std::string& method, const std::string& url, const std::string& body) {
  // http://127.0.0.1:PORT/path: the client takes the scheme, host and port, the call the path.
  size_t hostStart = url.find("://");
  size_t pathStart = hostStart == std::string::npos ? std::string::npos : url.find('/', hostStart + 3);
  if (pathStart == std::string::npos) return usage();
  httplib::Client client(url.substr(0, pathStart));
  client.set_connection_timeout(5, 0);
  client.set_read_timeout(30, 0);
  const std::string path = url.substr(pathStart);
  if (method != "GET" && method != "POST") return usage();
  httplib::Result res = method == "GET" ? client.Get(path) : client.Post(path, body, "application/json");
  if (!res) {
    std::fprintf(stderr, "kolta-standins: %s %s: %s\n", method.c_str(), url.c_str(),
                 httplib::to_string(res.error()).c_str());
    return 1;
  }
  auto doc = nlohmann::ordered_json::parse(res->body, nullptr, false);  // in the order sent
  if (!res->body.empty() && !doc.is_discarded()) {
    std::printf("%s\n", doc.dump(2).c_str());
  } else {
    std::printf("%s", res->body.c_str());
  }
  if (res->status >= 300) {
    std::fprintf(stderr, "kolta-standins: %s %s answered HTTP %d\n", method.c_str(), url.c_str(), res->status);
    return 1;
  }
  return 0;
}

// Bodies are shown as sent, on one line.
std::string oneLine(std::string s) {
  for (char& c : s) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return s;
}

int serve(const std::string& readyFile) {
  // Blocked before any server thread exists, so that only sigwait below sees the signals.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  std::mutex printMu;
  auto print = [&](const std::string& who, const kt::RecordedRequest& r, int status) {
    std::lock_guard<std::mutex> lock(printMu);
    std::string line = "[" + who + "] " + r.method + " " + r.path;
    if (!r.body.empty()) line += " " + oneLine(r.body);
    line += " -> " + std::to_string(status);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  };

  int status = 0;
  {
    kt::FakeServer relay;
    kt::FakeServer forgejo(true);
    kt::standInRelay(relay, print);
    kt::standInForgejo(forgejo, {}, print);

    std::string ready =
        "relay=" + relay.baseUrl() + "\nforgejo=" + forgejo.baseUrl() + "\nca=" + kt::testCaFile() + "\n";
    if (!readyFile.empty()) {
      // Written whole under another name first, so a reader never sees half of it.
      std::string tmp = readyFile + ".tmp";
      {
        std::ofstream f(tmp, std::ios::trunc);
        f << ready;
      }
      if (std::rename(tmp.c_str(), readyFile.c_str()) != 0) {
        std::perror("kolta-standins: writing the ready file");
        status = 1;
      }
    }
    {
      std::lock_guard<std::mutex> lock(printMu);
      std::printf("%s", ready.c_str());
      std::fflush(stdout);
    }
    if (status == 0) {
      int sig = 0;
      sigwait(&stopSignals, &sig);
    }
  }  // the stand-ins stop here; the CA directory goes when the process ends normally
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string cmd = argv[1];
  if (cmd == "free-ports" && argc == 3) {
    int n = std::atoi(argv[2]);
    return n > 0 ? freePorts(n) : usage();
  }
  if (cmd == "http" && (argc == 4 || argc == 5)) return request(argv[2], argv[3], argc == 5 ? argv[4] : "");
  if (cmd == "serve") {
    std::string readyFile;
    for (int i = 2; i < argc; ++i) {
      std::string a = argv[i];
      if (a == "--ready-file" && i + 1 < argc) {
        readyFile = argv[++i];
      } else {
        return usage();
      }
    }
    return serve(readyFile);
  }
  return usage();
}
