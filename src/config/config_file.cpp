/*
 * Reads settings from a user file and a system file, each written in a small subset of YAML: one
 * document of top-level "key: value" lines. readConfigFiles loads both through readConfigFile and
 * lets the user's values win. parseConfigText splits the text into lines, checks each key against
 * configKeys and passes the rest of the line to parseValue. Parsing stops at the first problem and
 * reports it with path and line number, so no partly read settings are returned.
 */
#include "config/config_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "base/file.h"
#include "base/format.h"
#include "base/strings.h"

namespace kolta {
namespace {

constexpr size_t kMaxConfigBytes = 1u << 20;

Error lineError(const std::string& path, int line, const std::string& what) {
  return errorf(path + ":" + std::to_string(line) + ": " + what);
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

bool isKeyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// What may follow a value on its line: blanks, then nothing or a comment.
bool onlyCommentLeft(std::string_view rest) {
  size_t i = 0;
  while (i < rest.size() && isBlank(rest[i])) ++i;
  return i == rest.size() || rest[i] == '#';
}

std::string knownKeysText() { return join(configKeys(), ", "); }

// One value as written after "key:" and its blanks; sets out, or returns what is wrong.
std::string parseValue(std::string_view v, std::string& out) {
  // An empty return means success, so callers must test it before using out, which may hold the
  // start of a value that failed later. Nothing after the colon, or just a comment, is a valid
  // empty value.
  out.clear();
  if (v.empty() || v[0] == '#') return "";
  if (v[0] == '"') {
    size_t i = 1;
    for (; i < v.size() && v[i] != '"'; ++i) {
      if (v[i] != '\\') {
        out += v[i];
        continue;
      }
      // Steps from the backslash to the escaped character. If the line ends there, i equals
      // v.size() and the check after the loop reports an unterminated value.
      if (++i == v.size()) break;
      switch (v[i]) {
        case '\\':
          out += '\\';
          break;
        case '"':
          out += '"';
          break;
        case '/':
          out += '/';
          break;
        case 't':
          out += '\t';
          break;
        case 'n':
          out += '\n';
          break;
        default: {
          std::string problem = "unsupported escape \\";
          problem += v[i];
          return problem + " in a double-quoted value";
        }
      }
    }
    if (i >= v.size()) return "unterminated double-quoted value";
    if (!onlyCommentLeft(v.substr(i + 1))) return "unexpected text after the closing quote";
    return "";
  }
  if (v[0] == '\'') {
    size_t i = 1;
    for (; i < v.size(); ++i) {
      // Inside single quotes a doubled quote stands for one, and backslashes are plain text:
      // 'it''s' gives it's. A lone quote ends the value.
      if (v[i] != '\'') {
        out += v[i];
      } else if (i + 1 < v.size() && v[i + 1] == '\'') {
        out += '\'';
        ++i;
      } else {
        break;
      }
    }
    if (i >= v.size()) return "unterminated single-quoted value";
    if (!onlyCommentLeft(v.substr(i + 1))) return "unexpected text after the closing quote";
    return "";
  }
  // A plain value: YAML would read these openings as lists, maps, anchors, tags or blocks.
  if (std::string_view("[]{}&*!|>%@`,").find(v[0]) != std::string_view::npos ||
      (std::string_view("-?:").find(v[0]) != std::string_view::npos && (v.size() == 1 || isBlank(v[1])))) {
    return "a value starting with " + quote(std::string(1, v[0])) + " must be quoted";
  }
  size_t end = v.size();
  for (size_t i = 0; i < v.size(); ++i) {
    // A # starts a comment only after a blank: "a #b" gives a, but "a#b" stays whole. Reading v[i
    // - 1] is within range because a value starting with # has already returned above.
    if (v[i] == '#' && isBlank(v[i - 1])) {
      end = i;
      break;
    }
    if (v[i] == ':' && (i + 1 == v.size() || isBlank(v[i + 1]))) {
      return "a value holding \": \" must be quoted";
    }
  }
  while (end > 0 && isBlank(v[end - 1])) --end;
  std::string_view plain = v.substr(0, end);
  // These words mean empty only when unquoted. "null" in quotes returned earlier and stays text.
  if (plain == "~" || plain == "null" || plain == "Null" || plain == "NULL") return "";
  out.assign(plain);
  return "";
}

}  // namespace

// The only list of accepted keys: a key missing here is an error in the file. Its order is also
// the order shown in the unknown-key message.
const std::vector<std::string>& configKeys() {
  static const std::vector<std::string> kKeys = {"forgejo_host",      "repo",           "relay_url",
                                                 "matrix_homeserver", "matrix_domain",  "sourcebot_host",
                                                 "email_domain",      "dispatcher_url", "relay_state"};
  return kKeys;
}

// Without a home directory the path is empty, which readConfigFile takes as no file.
std::string userConfigPath() {
  std::string home = homeDir();
  if (home.empty()) return "";
  return trimRight(home, "/") + "/.config/kolta/config.yml";
}

std::string systemConfigPath() { return "/etc/kolta/config.yml"; }

Result<ConfigValues> parseConfigText(const std::string& path, const std::string& text) {
  ConfigValues values;
  std::map<std::string, int> seenOn;  // key -> line, empty values included
  bool started = false;               // a key or "---" has been read
  std::string_view rest(text);
  // Drops a UTF-8 byte order mark, which would otherwise make the first key fail the key character
  // test.
  if (startsWith(rest, "\xEF\xBB\xBF")) rest.remove_prefix(3);
  for (int lineNo = 1; !rest.empty() || lineNo == 1; ++lineNo) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // Accepts files with CRLF line ends; the \r would otherwise become part of an unquoted value.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    // Has to come before the indentation check, so that indented comments and lines of blanks are
    // accepted.
    if (onlyCommentLeft(line)) continue;  // blank, or a comment
    if (line.substr(0, 3) == "---" && (line.size() == 3 || onlyCommentLeft(line.substr(3)))) {
      if (started) return lineError(path, lineNo, "only one document is allowed");
      started = true;
      continue;
    }
    if (isBlank(line[0])) {
      return lineError(path, lineNo, "indented line: only top-level \"key: value\" lines are allowed");
    }
    size_t k = 0;
    while (k < line.size() && isKeyChar(line[k])) ++k;
    // The colon must be followed by a blank or the end of the line, so "repo:x" is refused and
    // "repo:" is an empty value.
    if (k == 0 || k == line.size() || line[k] != ':' || (k + 1 < line.size() && !isBlank(line[k + 1]))) {
      return lineError(path, lineNo, "expected \"key: value\"");
    }
    std::string key(line.substr(0, k));
    bool known = false;
    for (const auto& name : configKeys()) known = known || name == key;
    if (!known) return lineError(path, lineNo, "unknown key " + quote(key) + " (known keys: " + knownKeysText() + ")");
    if (auto it = seenOn.find(key); it != seenOn.end()) {
      return lineError(path, lineNo,
                       "key " + quote(key) + " repeated (first on line " + std::to_string(it->second) + ")");
    }
    seenOn[key] = lineNo;
    started = true;

    std::string_view v = line.substr(k + 1);
    while (!v.empty() && isBlank(v[0])) v.remove_prefix(1);
    std::string value;
    std::string problem = parseValue(v, value);
    if (!problem.empty()) return lineError(path, lineNo, problem);
    // Empty values are left out of the result, so an empty key in the user file doesn't hide the
    // system file's value.
    if (!value.empty()) values[key] = value;
  }
  return values;
}

// A file that doesn't exist gives no settings and no error; any other read failure is reported.
Result<ConfigValues> readConfigFile(const std::string& path) {
  if (path.empty()) return ConfigValues();
  Result<std::string> text = readRegularFile(path, kMaxConfigBytes);
  if (!text.ok()) {
    if (text.err.is(Error::kNotExist)) return ConfigValues();
    // "open <path>: <reason>" reads "reading <path>: <reason>".
    const std::string& message = text.err.message();
    // If the path isn't found in the message, the whole message is used as the reason.
    const size_t reason = message.find(path + ": ");
    return errorf("reading " + path + ": " +
                  (reason == std::string::npos ? message : message.substr(reason + path.size() + 2)));
  }
  return parseConfigText(path, text.value);
}

// Both files must be readable and valid: a mistake in the system file is an error even if the user
// file sets the same key.
Result<ConfigValues> readConfigFiles(const std::string& userPath, const std::string& systemPath) {
  auto user = readConfigFile(userPath);
  if (!user.ok()) return user.err;
  auto system = readConfigFile(systemPath);
  if (!system.ok()) return system.err;
  ConfigValues merged = system.value;
  for (const auto& [key, value] : user.value) merged[key] = value;
  return merged;
}

}  // namespace kolta
