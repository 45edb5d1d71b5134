#include "operator/config_view.h"

#include <sys/stat.h>

#include <algorithm>

#include "base/format.h"
#include "base/strings.h"
#include "config/credentials.h"

namespace kolta {
namespace {

bool fileExists(const std::string& path) {
  struct stat st = {};
  return !path.empty() && stat(path.c_str(), &st) == 0;
}

SettingRow secretRow(const std::string& name, const std::string& userFile) {
  if (!getEnv(name.c_str()).empty()) return {name, "set", originName(Origin::kEnvironment), true};
  if (fileExists(userFile)) return {name, "set", originName(Origin::kUserFile), true};
  return {name, "unset", originName(Origin::kUnset), true};
}

}  // namespace

std::vector<SettingRow> settingRows(const std::map<std::string, std::string>& flagValues) {
  std::vector<SettingRow> rows;
  for (const DefaultSetting& d : effectiveDefaults()) {
    SettingRow row{d.key, d.value, originName(d.origin), false};
    if (auto it = flagValues.find(d.key); it != flagValues.end()) {
      row.value = it->second;
      row.origin = originName(Origin::kFlag);
    }
    rows.push_back(row);
  }
  std::string home = trimRight(homeDir(), "/");
  std::string configDir = home.empty() ? "" : home + "/.config";
  // The service key's file; the Forgejo token may also come from the credentials file or
  // a tea login, the Matrix token from the credentials file.
  rows.push_back(secretRow("KOLTA_SERVICE_KEY", configDir.empty() ? "" : configDir + "/kolta/service-key"));
  SettingRow forgejo = secretRow("FORGEJO_TOKEN", credentialsPath());
  if (forgejo.value == "unset" && fileExists(configDir + "/tea/config.yml")) {
    forgejo = {"FORGEJO_TOKEN", "set", originName(Origin::kUserFile), true};
  }
  rows.push_back(forgejo);
  rows.push_back(secretRow("MATRIX_TOKEN", credentialsPath()));
  rows.push_back(secretRow("SOURCEBOT_TOKEN", ""));
  return rows;
}

std::string settingsTable(const std::vector<SettingRow>& rows) {
  size_t nameWidth = 4;
  size_t valueWidth = 5;
  for (const auto& r : rows) {
    nameWidth = std::max(nameWidth, charCount(r.name));
    valueWidth = std::max(valueWidth, charCount(r.value));
  }
  std::string out = padRight("NAME", nameWidth) + "  " + padRight("VALUE", valueWidth) + "  ORIGIN\n";
  for (const auto& r : rows) {
    out += padRight(r.name, nameWidth) + "  " + padRight(r.value, valueWidth) + "  " + r.origin + "\n";
  }
  return out;
}

OrderedJson settingsJson(const std::vector<SettingRow>& rows) {
  OrderedJson list = OrderedJson::array();
  for (const auto& r : rows) {
    OrderedJson o;
    o["name"] = r.name;
    o["value"] = r.value;
    o["origin"] = r.origin;
    o["secret"] = r.secret;
    list.push_back(o);
  }
  return list;
}

}  // namespace kolta
