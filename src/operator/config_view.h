// What `kolta config view` shows: every setting a command reads, its effective value and
// where that value came from. Deployment defaults show their value; secrets show only
// whether they are set, never the value.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "config/defaults.h"

namespace kolta {

struct SettingRow {
  std::string name;  // the files' key, or the secret's environment variable
  std::string value;
  std::string origin;  // originName(): "flag", "environment", "user file", ...
  bool secret = false;
};

// The deployment defaults (flags given by key beat the rest), then the secrets.
std::vector<SettingRow> settingRows(const std::map<std::string, std::string>& flagValues);

// Padded columns NAME, VALUE, ORIGIN.
std::string settingsTable(const std::vector<SettingRow>& rows);
OrderedJson settingsJson(const std::vector<SettingRow>& rows);

}  // namespace kolta
