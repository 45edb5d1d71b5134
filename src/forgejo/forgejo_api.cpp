/*
 * Turns path parts and query pairs into the text of an API path. Values are checked and escaped
 * when a part is built, but a refusal travels inside the PathPart and surfaces only when apiPath
 * joins the list. Callers can therefore write a path as one plain list and handle a single error,
 * that of the first refused part.
 */
#include "forgejo/forgejo_api.h"

#include "base/format.h"
#include "config/defaults.h"
#include "net/url.h"

namespace kolta {
namespace {

bool isDotSegment(const std::string& s) { return s == "." || s == ".."; }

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
  // seg is called just for its empty and dot checks. It would accept "a/b" and escape it to
  // "a%2Fb", so the slash needs the separate test below.
  if (Error e = seg(value, what.c_str()).refused()) return e;
  if (value.find('/') != std::string::npos) {
    return errorf("invalid " + what + " " + quote(value) + ": must not contain \"/\"");
  }
  return Error();
}

PathPart seg(const std::string& value, const char* what) {
  Error refused;
  if (value.empty()) {
    refused = errorf(std::string("invalid ") + what + " " + quote(value) + ": must not be empty");
  } else if (isDotSegment(value)) {
    refused = errorf(std::string("invalid ") + what + " " + quote(value) + ": must not be \".\" or \"..\"");
  }
  return PathPart(net::pathEscape(value), std::move(refused));
}

// A text with two slashes is split at the first one only, but checkRepo refuses it, so apiPath
// never uses that text.
PathPart repoSegments(const std::string& repo) {
  size_t slash = repo.find('/');
  std::string text = slash == std::string::npos
                         ? net::pathEscape(repo)
                         : net::pathEscape(repo.substr(0, slash)) + "/" + net::pathEscape(repo.substr(slash + 1));
  return PathPart(std::move(text), checkRepo(repo));
}

Result<std::string> apiPath(const ApiPath& parts, const Query& query) {
  std::string out;
  for (const PathPart& p : parts) {
    if (p.refused()) return p.refused();
    // The separator depends on the output so far, so the first part gets no leading "/".
    if (!out.empty()) out += '/';
    out += p.text();
  }
  for (size_t i = 0; i < query.size(); ++i) {
    out += i == 0 ? '?' : '&';
    out += net::queryEscape(query[i].first);
    out += '=';
    out += net::queryEscape(query[i].second);
  }
  return out;
}

}  // namespace kolta
