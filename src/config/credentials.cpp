/*
 * Keeps tokens per slot in one JSON file and works out which token a command should use. A save
 * takes the process mutex, then the file lock, loads the whole map, changes one entry and replaces
 * the file. The Forgejo and Matrix resolvers ask the environment first, then the current slot's
 * entry, then one last source; a source that fails or holds nothing passes the turn to the next.
 * Turning text into entries and back touches no files, so both directions can be run on plain
 * strings.
 */
#include "config/credentials.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "config/slot.h"
#include "net/url.h"

namespace kolta {
namespace {

// 4 MiB (4 * 1,048,576 bytes), the limit passed for each file read here: credentials, tea
// configurations and the Sourcebot token.
constexpr size_t kMaxConfigBytes = 4u << 20;

// Serialises saves within this process; the flock on "<path>.lock" covers other processes.
std::mutex& credentialsMutex() {
  static std::mutex mu;
  return mu;
}

// The part before the last slash: "/a/b" gives "/a", "/a" gives "/", and a bare "c.json" gives
// ".", so the result is never empty for a path without a directory.
std::string dirOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// mkdir -p with the given mode for every directory it creates.
Error makeDirs(const std::string& dir, mode_t mode) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return pathError("mkdir", dir, ENOTDIR);
  }
  std::string trimmed = dir;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  // Parents are made first, since mkdir creates one level only. Trailing slashes are cut
  // beforehand, or the parent of "a/b/" would come out as "a/b" itself. The recursion ends at ".",
  // "/" or a directory that exists.
  std::string parent = dirOf(trimmed);
  if (parent != trimmed && parent != "." && parent != "/") {
    if (Error e = makeDirs(parent, mode)) return e;
  }
  // EEXIST is accepted because another process may create the same directory between the stat
  // above and this call.
  if (::mkdir(trimmed.c_str(), mode) != 0 && errno != EEXIST) return pathError("mkdir", trimmed, errno);
  return Error();
}

// The file a save replaces: the target of a symbolic link at path, so the link stays.
std::string saveTarget(const std::string& path) {
  struct stat st;
  // lstat looks at the link itself; stat would follow it and never report a link.
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) != nullptr) return resolved;
  }
  return path;
}

std::string joinPath(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (a.back() == '/') return a + b;
  return a + "/" + b;
}

// The current slot's entry in the credentials file, when there is a slot and the file loads.
bool currentSlotEntry(SlotCredentials& out) {
  // Each failure on the way, even a credentials file that does not parse, ends in false with `out`
  // untouched, so the resolvers move on to their next source.
  auto slot = currentSlotInfo();
  if (!slot.ok()) return false;
  auto all = loadAllCredentials();
  if (!all.ok()) return false;
  auto it = all.value.find(slot.value.name);
  if (it == all.value.end()) return false;
  out = it->second;
  return true;
}

}  // namespace

// Decodes the first JSON value of the file's text into the entry map.
Result<std::map<std::string, SlotCredentials>> decodeCredentials(const std::string& text) {
  // Caught before parsing so that a blank file gets its own message instead of a JSON syntax
  // error.
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) {
    return errorf("the file is empty");
  }
  auto parsed = parseFirstJson(text);
  if (!parsed.ok()) return parsed.err;
  std::map<std::string, SlotCredentials> all;
  const Json& root = parsed.value;
  if (root.is_null()) return all;
  if (!root.is_object()) {
    return unmarshalError(root, "the credentials map");
  }
  for (auto it = root.begin(); it != root.end(); ++it) {
    const Json& entry = it.value();
    SlotCredentials c;
    // A null entry still counts: the name is kept with four empty fields.
    if (!entry.is_null()) {
      if (!entry.is_object()) {
        return unmarshalError(entry, "credentials entry " + quote(it.key()));
      }
      // Only these four fields are read; others are ignored, and a later save writes the entry
      // without them.
      if (Error e = readString(entry, "forgejo_token", c.forgejoToken)) return e;
      if (Error e = readString(entry, "forgejo_username", c.forgejoUsername)) return e;
      if (Error e = readString(entry, "matrix_token", c.matrixToken)) return e;
      if (Error e = readString(entry, "matrix_mxid", c.matrixMxid)) return e;
    }
    all[it.key()] = std::move(c);
  }
  return all;
}

// The logins of one tea configuration as (url, token) pairs; false when the file is not a
// configuration of the expected shape.
bool teaLogins(const std::string& text, std::vector<std::pair<std::string, std::string>>& out) {
  // yaml-cpp reports bad syntax by throwing, which becomes false here. On false, `out` may already
  // hold the logins before the bad one, so callers must not use it.
  try {
    YAML::Node root = YAML::Load(text);
    if (!root || root.IsNull()) return true;
    if (!root.IsMap()) return false;
    YAML::Node logins = root["logins"];
    if (!logins || logins.IsNull()) return true;
    if (!logins.IsSequence()) return false;
    for (const auto& login : logins) {
      std::string url, token;
      if (login.IsNull()) {
        out.emplace_back(url, token);
        continue;
      }
      if (!login.IsMap()) return false;
      YAML::Node u = login["url"];
      YAML::Node t = login["token"];
      if (u && !u.IsNull()) {
        if (!u.IsScalar()) return false;
        url = u.Scalar();
      }
      if (t && !t.IsNull()) {
        if (!t.IsScalar()) return false;
        token = t.Scalar();
      }
      out.emplace_back(url, token);
    }
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// An override that is set but empty counts as unset.
std::string credentialsPath() {
  std::string p = getEnv("KOLTA_CREDENTIALS_PATH");
  if (!p.empty()) return p;
  return joinPath(homeDir(), ".config/kolta/credentials.json");
}

Result<std::map<std::string, SlotCredentials>> loadAllCredentials() {
  std::string path = credentialsPath();
  auto text = readRegularFile(path, kMaxConfigBytes);
  if (!text.ok()) {
    // No file yet is the normal state before the first save, so it loads as no entries.
    if (text.err.is(Error::kNotExist)) return std::map<std::string, SlotCredentials>();
    if (startsWith(text.err.message(), "read ")) return wrap("parsing " + path, text.err);
    return text.err;
  }
  auto all = decodeCredentials(text.value);
  if (!all.ok()) return wrap("parsing " + path, all.err);
  return all;
}

std::string credentialsFileText(const std::map<std::string, SlotCredentials>& all) {
  // The ordered object keeps fields in the order they are added, so the token comes before the
  // mxid, while the map sorts the slot names. The same entries thus give the same text each time.
  OrderedJson root = OrderedJson::object();
  for (const auto& [name, c] : all) {
    OrderedJson entry = OrderedJson::object();
    if (!c.forgejoToken.empty()) entry["forgejo_token"] = c.forgejoToken;
    if (!c.forgejoUsername.empty()) entry["forgejo_username"] = c.forgejoUsername;
    if (!c.matrixToken.empty()) entry["matrix_token"] = c.matrixToken;
    if (!c.matrixMxid.empty()) entry["matrix_mxid"] = c.matrixMxid;
    root[name] = std::move(entry);
  }
  return jsonText(root, 2) + "\n";
}

Error saveSlotCredentials(const std::string& name, const std::string& forgejoToken, const std::string& forgejoUsername,
                          const std::string& matrixToken, const std::string& matrixMxid) {
  // The mutex is taken before the file lock and released after it, as locals are destroyed in
  // reverse order.
  std::lock_guard<std::mutex> guard(credentialsMutex());
  std::string path = credentialsPath();
  // The lock file sits beside the credentials file, so the directory must exist before the lock
  // can be opened.
  if (Error e = makeDirs(dirOf(path), 0700)) return e;
  HeldLock lock;
  if (Error e = lock.waitLock(path + ".lock")) return e;

  // Loading must come after the lock is held: a map read earlier could miss an entry another
  // process has just saved, and writing it back would drop that entry.
  auto loaded = loadAllCredentials();
  if (!loaded.ok()) return loaded.err;
  auto& all = loaded.value;
  // Creates an empty entry when the name is new, so a save with no values still records the name.
  SlotCredentials& c = all[name];
  if (!forgejoToken.empty()) c.forgejoToken = forgejoToken;
  if (!forgejoUsername.empty()) c.forgejoUsername = forgejoUsername;
  if (!matrixToken.empty()) c.matrixToken = matrixToken;
  if (!matrixMxid.empty()) c.matrixMxid = matrixMxid;
  return replaceFile(saveTarget(path), credentialsFileText(all), 0600);
}

namespace {

// The host name and port of a Forgejo address as --host takes it: host, host:port,
// [v6]:port, a bare IPv6 address, or a URL with a scheme (its path ignored).
std::pair<std::string, std::string> addressHostPort(std::string addr) {
  if (size_t scheme = addr.find("://"); scheme != std::string::npos) addr = addr.substr(scheme + 3);
  addr = addr.substr(0, addr.find('/'));
  if (!addr.empty() && addr[0] == '[') {
    size_t close = addr.find(']');
    if (close == std::string::npos) return {addr, ""};
    // For "[::1]:8443" the bracket closes at index 4, the port starts at index 6, and the host is
    // "::1" without brackets, the form the login hosts are compared in.
    std::string port = addr.size() > close + 2 && addr[close + 1] == ':' ? addr.substr(close + 2) : "";
    return {addr.substr(1, close - 1), port};
  }
  size_t colon = addr.find(':');
  // A second colon means a bare IPv6 address, where no port can be told apart, so "fd00::7" is all
  // host.
  if (colon == std::string::npos || addr.find(':', colon + 1) != std::string::npos) return {addr, ""};
  return {addr.substr(0, colon), addr.substr(colon + 1)};
}

// A login's port: written in its URL, else its scheme's.
std::string effectivePort(const net::URL& u) {
  if (!u.port.empty()) return u.port;
  if (u.scheme == "https") return "443";
  if (u.scheme == "http") return "80";
  return "";
}

}  // namespace

// Walks the logins of both tea files in order and returns the token of the first match, even an
// empty one; later logins and the second file are then not asked. Hosts compare case-sensitively.
// Without a port in `host` the first login of that host matches, whatever its port.
std::string tokenFromTeaConfig(const std::string& host) {
  const auto [wantHost, wantPort] = addressHostPort(host);
  std::string home = homeDir();
  if (home.empty()) return std::string();
  const std::string files[] = {joinPath(home, ".config/tea/config.yml"),
                               joinPath(home, "Library/Application Support/tea/config.yml")};
  for (const auto& file : files) {
    auto text = readRegularFile(file, kMaxConfigBytes);
    if (!text.ok()) continue;
    // Declared inside the loop so that logins of a file given up halfway do not leak into the next
    // one.
    std::vector<std::pair<std::string, std::string>> logins;
    if (!teaLogins(text.value, logins)) continue;
    for (const auto& [url, token] : logins) {
      auto u = net::parseUrl(url);
      if (!u.ok()) continue;
      if (u.value.host != wantHost) continue;
      if (wantPort.empty() || effectivePort(u.value) == wantPort) return token;
    }
  }
  return std::string();
}

Result<std::string> resolveToken(const std::string& host) {
  std::string env = getEnv("FORGEJO_TOKEN");
  if (!env.empty()) return env;
  std::string tea = tokenFromTeaConfig(host);
  if (!tea.empty()) return tea;
  return errorf("no token found; set FORGEJO_TOKEN or configure tea");
}

Result<std::string> resolveForgejoToken(const std::string& host) {
  std::string env = getEnv("FORGEJO_TOKEN");
  if (!env.empty()) return env;
  SlotCredentials c;
  if (currentSlotEntry(c) && !c.forgejoToken.empty()) return c.forgejoToken;
  std::string tea = tokenFromTeaConfig(host);
  if (!tea.empty()) return tea;
  return errorf("no Forgejo token found; set FORGEJO_TOKEN, run 'kolta forgejo provision --save', or configure tea");
}

Result<std::string> resolveMatrixToken() {
  std::string env = getEnv("MATRIX_TOKEN");
  if (!env.empty()) return env;
  SlotCredentials c;
  if (currentSlotEntry(c) && !c.matrixToken.empty()) return c.matrixToken;
  // The bot token comes last, so a slot's own token wins over it.
  std::string bot = getEnv("MATRIX_BOT_TOKEN");
  if (!bot.empty()) return bot;
  return errorf(
      "no Matrix token found; set MATRIX_TOKEN, run 'kolta matrix provision --save', or set MATRIX_BOT_TOKEN");
}

Result<std::string> resolveSourcebotToken() {
  std::string env = getEnv("SOURCEBOT_TOKEN");
  if (!env.empty()) return env;
  std::string home = homeDir();
  if (!home.empty()) {
    auto text = readRegularFile(home + "/.config/kolta/sourcebot-token", kMaxConfigBytes);
    if (text.ok()) {
      // Trimming lets the file end in a newline; a file of white space alone counts as no token.
      // The environment value above is not trimmed.
      std::string token = trimSpace(text.value);
      if (!token.empty()) return token;
    }
  }
  return errorf("no Sourcebot token found; set SOURCEBOT_TOKEN or write token to ~/.config/kolta/sourcebot-token");
}

}  // namespace kolta
