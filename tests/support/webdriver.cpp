/*
 * Spawns chromedriver, opens one browser session through it and drives the page with HTTP requests
 * to its loopback port. The start fills in the process id, port, session id and temporary
 * directory one by one, and the destructor acts only on those that are set, so a start that fails
 * halfway is cleaned up the same way as a finished one. Requests go through one helper that gives
 * transport failures the same JSON shape as WebDriver errors, which lets the other methods test
 * for a single key.
 */
#include "support/webdriver.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "net/http_client.h"
#include "support/kolta_runner.h"

extern char** environ;

namespace kolta::testing {
namespace {

const char* const kDriver = "/usr/bin/chromedriver";
const char* const kChromium = "/usr/bin/chromium";

using Json = nlohmann::json;

std::string decodeBase64(const std::string& in) {
  if (in.empty() || in.size() % 4 != 0) return "";
  std::string out(in.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  if (n < 0) return "";
  // EVP_DecodeBlock counts padding as zero bytes: "TQ==" gives n = 3 and pad = 4 - 1 - 1 = 2,
  // which leaves the one real byte, "M".
  size_t pad = in.size() - in.find_last_not_of('=') - 1;  // decoded "=" padding is not data
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// Waits up to timeoutMs for the child to end; kills it when it does not.
void endChild(int pid, int timeoutMs) {
  int status = 0;
  kill(pid, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    // A successful waitpid also reaps the child, so the id must not be signalled after this
    // return.
    if (waitpid(pid, &status, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid, SIGKILL);
  // SIGKILL cannot be caught, so this wait can block without a limit; it keeps the child from
  // staying a zombie.
  waitpid(pid, &status, 0);
}

}  // namespace

std::unique_ptr<Browser> Browser::start(std::string& error) {
  if (access(kDriver, X_OK) != 0 || access(kChromium, X_OK) != 0) {
    error = std::string(kDriver) + " or " + kChromium + " missing: scripts/setup installs chromium and chromium-driver";
    return nullptr;
  }
  // The constructor is private, out of make_unique's reach. From here on each early return runs
  // the destructor, which ends whatever was started.
  std::unique_ptr<Browser> b(new Browser());
  b->dir_ = std::make_unique<TempDir>();
  b->driverPort_ = freePort();
  const std::string log = b->dir_->file("chromedriver.log");

  std::vector<std::string> args = {kDriver, "--port=" + std::to_string(b->driverPort_), "--log-path=" + log};
  // These pointers lead into the strings of args, which must stay unchanged until posix_spawn
  // returns. The list has to end with a null pointer.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, kDriver, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    error = "starting chromedriver failed";
    return nullptr;
  }
  // Set only after a successful spawn, as the destructor signals any id above 0.
  b->driverPid_ = pid;

  // Ready once /status says so.
  bool ready = false;
  // Up to 300 tries with 100 ms between them, about 30 seconds plus the time of the calls. While
  // the driver is not listening yet, call() returns an error object without "ready", which counts
  // as not ready.
  for (int i = 0; i < 300 && !ready; ++i) {
    Json st = b->call("GET", "/status", nullptr);
    ready = st.is_object() && st.value("ready", false);
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!ready) {
    error = "chromedriver did not become ready: " + readFile(log);
    return nullptr;
  }

  Json chromeArgs = {"--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                     "--window-size=1280,900", "--user-data-dir=" + b->dir_->file("profile"), "--no-first-run",
                     "--no-default-browser-check", "--disable-background-networking", "--disable-component-update",
                     "--disable-sync", "--disable-extensions", "--disable-default-apps", "--disable-breakpad",
                     "--disable-domain-reliability", "--no-pings", "--metrics-recording-only",
                     "--disable-features=Translate,OptimizationHints,MediaRouter,AutofillServerCommunication",
                     // Loopback only: everything else goes to a closed local port and no name resolves.
                     "--proxy-server=http://127.0.0.1:9", "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1"};
  Json caps = {
      {"capabilities",
       {{"alwaysMatch",
         {{"browserName", "chrome"}, {"goog:chromeOptions", {{"binary", kChromium}, {"args", chromeArgs}}}}}}}};
  Json created = b->call("POST", "/session", caps);
  // An error object has no sessionId, so a refused session and a failed request both end here,
  // with the driver's log added to the reason.
  if (!created.is_object() || !created.contains("sessionId")) {
    error = "no browser session: " + created.dump() + "\n" + readFile(log);
    return nullptr;
  }
  b->session_ = created["sessionId"].get<std::string>();
  return b;
}

Browser::~Browser() {
  // This comes before the driver is ended, since the driver must be running to close its browser.
  // The temporary directory is a member and goes after this body, once both are done with the
  // profile.
  if (!session_.empty()) call("DELETE", "/session/" + session_, nullptr);  // the browser quits
  // The check matters: kill with an id of -1 would signal every process this user may signal.
  if (driverPid_ > 0) endChild(driverPid_, 10000);
}

// Returns what WebDriver wraps in "value", or null when that is absent. The HTTP status is not
// looked at, because WebDriver reports its errors as an object inside "value". A null body sends a
// request without one.
Json Browser::call(const std::string& method, const std::string& path, const Json& body) {
  net::HttpClient client(60000);
  net::Request req;
  req.method = method;
  req.url = "http://127.0.0.1:" + std::to_string(driverPort_) + path;
  if (!body.is_null()) {
    req.body = body.dump();
    req.hasBody = true;
    req.headers = {{"Content-Type", "application/json"}};
  }
  auto res = client.send(req);
  if (!res.ok()) return Json{{"error", "request failed"}, {"message", res.err.message()}};
  Json parsed = Json::parse(res.value.body, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object())
    return Json{{"error", "unreadable answer"}, {"message", res.value.body}};
  return parsed.value("value", Json());
}

bool Browser::navigate(const std::string& url, std::string& error) {
  Json r = call("POST", "/session/" + session_ + "/url", Json{{"url", url}});
  // A successful navigation answers with null, so only an object holding "error" is a failure.
  if (r.is_object() && r.contains("error")) {
    error = r.dump();
    return false;
  }
  return true;
}

bool Browser::resize(int width, int height) {
  Json r = call("POST", "/session/" + session_ + "/window/rect", Json{{"width", width}, {"height", height}});
  return !(r.is_object() && r.contains("error"));
}

Json Browser::run(const std::string& script, const Json& args) {
  return call("POST", "/session/" + session_ + "/execute/sync", Json{{"script", script}, {"args", args}});
}

bool Browser::waitUntil(const std::string& script, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    // Only the boolean true ends the wait; 1 or a non-empty string does not. A script error is
    // just another unmet try, so a script may fail until the page is ready. With a timeout of 0
    // the script is not run at all.
    if (run(script) == Json(true)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

std::string Browser::screenshotPng() {
  Json r = call("GET", "/session/" + session_ + "/screenshot", nullptr);
  // The screenshot arrives as a base64 string; an error is an object and gives the empty result.
  return r.is_string() ? decodeBase64(r.get<std::string>()) : "";
}

}  // namespace kolta::testing
