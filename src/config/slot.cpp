#include "config/slot.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "base/file.h"
#include "base/format.h"
#include "base/strings.h"

namespace kolta {
namespace {

constexpr int kPortBase = 19998;

// Lexical path clean-up: repeated slashes, "." and ".." removed; "" becomes ".".
std::string cleanPath(const std::string& path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string> parts;
  for (const auto& p : split(path, "/")) {
    if (p.empty() || p == ".") continue;
    if (p == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(p);
      }
      continue;
    }
    parts.push_back(p);
  }
  std::string out = rooted ? "/" : "";
  out += join(parts, "/");
  return out.empty() ? "." : out;
}

// The last element: trailing slashes ignored, "/" for the root, "." for the empty path.
std::string baseName(std::string path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path == "/") return "/";
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string dirName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  std::string head = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  return cleanPath(head);
}

// Reads "kolta-slot-%d" at the start of a directory name: the literal text, optional
// spaces, an optional sign and decimal digits; whatever follows is ignored.
bool scanSlotNumber(const std::string& name, int64_t& n) {
  static constexpr std::string_view kPrefix = "kolta-slot-";
  if (!startsWith(name, kPrefix)) return false;
  size_t i = kPrefix.size();
  while (i < name.size()) {
    char32_t r;
    size_t w = decodeRune(name, i, r);
    // White space may precede the number; a line end ("\n", "\r\n") stops it: the name is one line.
    if (!isUnicodeSpace(r) || r == '\n' || (r == '\r' && i + 1 < name.size() && name[i + 1] == '\n')) break;
    i += w;
  }
  bool neg = false;
  if (i < name.size() && (name[i] == '+' || name[i] == '-')) {
    neg = name[i] == '-';
    ++i;
  }
  size_t start = i;
  while (i < name.size() && name[i] >= '0' && name[i] <= '9') ++i;
  if (i == start) return false;
  auto v = parseInt(std::string(neg ? "-" : "") + name.substr(start, i - start));
  if (!v) return false;  // out of range
  n = *v;
  return true;
}

}  // namespace

Result<SlotInfo> slotInfoFromPath(const std::string& path) {
  std::string p = path;
  while (true) {
    std::string base = baseName(p);
    int64_t n = 0;
    // The port must stay a valid number; a slot number that large names no slot.
    if (scanSlotNumber(base, n) && n > 0 && n <= INT_MAX - kPortBase) {
      SlotInfo info;
      info.name = base;
      info.port = static_cast<int>(n) + kPortBase;
      return info;
    }
    std::string parent = dirName(p);
    if (parent == p) break;
    p = parent;
  }
  return errorf("not inside a kolta-slot-N worktree (current path: " + path + ")");
}

Result<SlotInfo> currentSlotInfo() {
  std::string cwd;
  // $PWD keeps the path the user sees (through symbolic links) when it names this directory.
  std::string pwd = getEnv("PWD");
  struct stat a, b;
  if (!pwd.empty() && pwd[0] == '/' && ::stat(pwd.c_str(), &a) == 0 && ::stat(".", &b) == 0 && a.st_dev == b.st_dev &&
      a.st_ino == b.st_ino) {
    cwd = pwd;
  } else {
    std::vector<char> buf(PATH_MAX);
    while (::getcwd(buf.data(), buf.size()) == nullptr) {
      if (errno != ERANGE) {
        return wrap("getting working directory", errorf("getwd: " + osErrorText(errno)));
      }
      buf.resize(buf.size() * 2);
    }
    cwd = buf.data();
  }
  return slotInfoFromPath(cwd);
}

Result<std::string> lanIp() {
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    return errorf("listing network interfaces: " + osErrorText(errno));
  }
  // Interfaces in the order they first appear, each with its addresses in listed order.
  std::vector<std::string> names;
  for (auto* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_name == nullptr) continue;
    bool seen = false;
    for (const auto& n : names) seen = seen || n == ifa->ifa_name;
    if (!seen) names.emplace_back(ifa->ifa_name);
  }
  std::string found;
  for (const auto& name : names) {
    for (auto* ifa = list; ifa != nullptr && found.empty(); ifa = ifa->ifa_next) {
      if (ifa->ifa_name == nullptr || name != ifa->ifa_name || ifa->ifa_addr == nullptr) continue;
      if (!(ifa->ifa_flags & IFF_UP) || (ifa->ifa_flags & IFF_LOOPBACK)) continue;
      unsigned char v4[4];
      if (ifa->ifa_addr->sa_family == AF_INET) {
        const auto* sin = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr);
        std::memcpy(v4, &sin->sin_addr, 4);
      } else if (ifa->ifa_addr->sa_family == AF_INET6) {
        const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr);
        if (!IN6_IS_ADDR_V4MAPPED(&sin6->sin6_addr)) continue;
        std::memcpy(v4, sin6->sin6_addr.s6_addr + 12, 4);
      } else {
        continue;
      }
      if (v4[0] == 127) continue;  // loopback address on a non-loopback interface
      found = strf("%u.%u.%u.%u", v4[0], v4[1], v4[2], v4[3]);
    }
    if (!found.empty()) break;
  }
  ::freeifaddrs(list);
  if (found.empty()) {
    return errorf(
        "no non-loopback IPv4 address found: pass --url with the address the relay and the other services reach "
        "this one at");
  }
  return found;
}

const std::regex& slotNumberPattern() {
  static const std::regex kRe("-(\\d+)$");
  return kRe;
}

const std::regex& compatTokenPattern() {
  // Matrix Authentication Service compatibility tokens start with "mct_".
  static const std::regex kRe("mct_[A-Za-z0-9_]+");
  return kRe;
}

}  // namespace kolta
