#include "forgejo/forgejo_api.h"

#include "base/format.h"
#include "config/defaults.h"
#include "net/url.h"

namespace kolta {
namespace {

bool isDotSegment(const std::string& s) { return s == "." || s == ".."; }

std::string dropOneLeadingSlash(const std::string& path) {
  return !path.empty() && path[0] == '/' ? path.substr(1) : path;
}

}  // namespace

Error checkRepo(const std::string& repo) {
  size_t slash = repo.find('/');
  if (slash == std::string::npos || repo.find('/', slash + 1) != std::string::npos) {
    return errorf("invalid repository " + quote(repo) + ": expected owner/name");
  }
  std::string owner = repo.substr(0, slash);
  std::string name = repo.substr(slash + 1);
  if (owner.empty() || name.empty()) {
    return errorf("invalid repository " + quote(repo) + ": expected owner/name");
  }
  if (isDotSegment(owner) || isDotSegment(name)) {
    return errorf("invalid repository " + quote(repo) + ": owner and name must not be \".\" or \"..\"");
  }
  return Error();
}

Error checkPathValue(const std::string& what, const std::string& value) {
  if (value.empty()) return errorf("invalid " + what + " " + quote(value) + ": must not be empty");
  if (isDotSegment(value)) {
    return errorf("invalid " + what + " " + quote(value) + ": must not be \".\" or \"..\"");
  }
  if (value.find('/') != std::string::npos) {
    return errorf("invalid " + what + " " + quote(value) + ": must not contain \"/\"");
  }
  return Error();
}

PathPart seg(const std::string& value) { return PathPart(net::pathEscape(value), true); }

PathPart repoSegments(const std::string& repo) {
  size_t slash = repo.find('/');
  if (slash == std::string::npos) return PathPart(net::pathEscape(repo), true);
  return PathPart(net::pathEscape(repo.substr(0, slash)) + "/" + net::pathEscape(repo.substr(slash + 1)), true);
}

std::string apiPath(const std::vector<PathPart>& parts, const std::map<std::string, std::string>& query) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += '/';
    out += p.raw ? p.text : net::pathEscape(p.text);
  }
  if (!query.empty()) {
    out += '?';
    out += net::encodeQuery(query);
  }
  return out;
}

std::string forgejoURLFromHost(const std::string& host, const std::string& path) {
  return forgejoBaseURL(host) + "/api/v1/" + dropOneLeadingSlash(path);
}

std::string forgejoURLFromBase(const std::string& base, const std::string& path) {
  return base + "/api/v1/" + dropOneLeadingSlash(path);
}

}  // namespace kolta
