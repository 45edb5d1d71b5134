// The deployment configuration file: YAML in its flat form, one `key: value` line per
// deployment default (forgejo_host, repo, relay_url, ...). The user's file beats the
// system's; both sit below the flags and the KOLTA_DEFAULT_* variables and above the
// compiled-in values. Read by hand, not by the YAML library, so a command pays two small
// reads at start-up and a mistake is reported with its file and line.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/error.h"

namespace kolta {

// Key -> value of one file. A key left empty (`repo:`, `repo: ""`, `repo: null`) is absent.
using ConfigValues = std::map<std::string, std::string>;

// The keys a file may hold, in the order the documentation lists them.
const std::vector<std::string>& configKeys();

// "<home>/.config/kolta/config.yml" ("" when the home directory is unknown) and
// "/etc/kolta/config.yml".
std::string userConfigPath();
std::string systemConfigPath();

// Parses one file's text; path only names the file in errors, which read
// "<path>:<line>: <what is wrong>". Accepts comments, blank lines, a leading "---", and
// plain, 'single' or "double" quoted values; refuses nesting, lists, unknown and repeated keys.
Result<ConfigValues> parseConfigText(const std::string& path, const std::string& text);

// Reads and parses one file; a missing file is empty, an unreadable one an error.
Result<ConfigValues> readConfigFile(const std::string& path);

// The user's file over the system's: a key the user's file leaves out comes from the
// system's. The first file's error ends the reading.
Result<ConfigValues> readConfigFiles(const std::string& userPath, const std::string& systemPath);

}  // namespace kolta
