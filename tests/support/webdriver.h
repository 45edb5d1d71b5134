// A real browser for tests of the status page: a headless Chromium driven through
// chromedriver (Debian's chromium and chromium-driver, installed by scripts/setup) over the
// WebDriver protocol on loopback. The browser is kept off every network but loopback
// (a closed local proxy and a resolver that knows no names), and both processes are ended
// by their ids when the Browser goes.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

namespace kolta::testing {

class TempDir;

class Browser {
 public:
  // Starts chromedriver on a free loopback port and a browser session; nullptr with the
  // reason in `error` when either cannot be had.
  static std::unique_ptr<Browser> start(std::string& error);
  ~Browser();
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  // Opens the address and waits for the page to load; false with the reason in `error`.
  bool navigate(const std::string& url, std::string& error);
  // Sets the window's size in CSS pixels (a phone's 400 wide, a desktop's 1400); false on failure.
  bool resize(int width, int height);
  // Runs a script in the page (a function body; `arguments` holds args) and returns what it
  // returned; a WebDriver error comes back as {"error": ..., "message": ...}.
  nlohmann::json run(const std::string& script, const nlohmann::json& args = nlohmann::json::array());
  // Runs the script every 100 ms until it returns true or timeoutMs passes.
  bool waitUntil(const std::string& script, int timeoutMs);
  // The visible page as PNG bytes ("" on failure).
  std::string screenshotPng();

 private:
  Browser() = default;
  nlohmann::json call(const std::string& method, const std::string& path, const nlohmann::json& body);

  int driverPid_ = -1;
  int driverPort_ = 0;
  std::string session_;
  std::unique_ptr<TempDir> dir_;  // the browser profile and the driver's log
};

}  // namespace kolta::testing
