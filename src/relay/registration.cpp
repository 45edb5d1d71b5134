#include "relay/registration.h"

#include "base/json.h"
#include "base/strings.h"
#include "net/url.h"
#include "service/service_key.h"

namespace kolta::relay {

Result<Registration> parseRegistration(std::string_view body) {
  Result<Json> parsed = parseJson(body);
  if (!parsed.ok()) return errorf("invalid JSON");
  const Json& v = parsed.value;
  if (!v.is_object()) return errorf("invalid JSON: not an object");
  Registration r;
  if (Error err = readString(v, "repo", r.repo)) return err;
  if (Error err = readInt(v, "issue", r.issue)) return err;
  if (Error err = readString(v, "branch", r.branch)) return err;
  std::string url;
  if (Error err = readString(v, "url", url)) return err;
  std::vector<std::string> parts = split(r.repo, "/");
  if (parts.size() != 2 || parts[0].empty() || parts[1].empty() || trimSpace(r.repo) != r.repo) {
    return errorf("repo must be owner/name");
  }
  if (r.issue < 0) return errorf("issue must not be negative");
  Result<net::URL> u = net::parseUrl(url);
  if (!u.ok() || (u.value.scheme != "http" && u.value.scheme != "https") || u.value.host.empty()) {
    return errorf("url must be an http or https URL");
  }
  r.url = withoutKey(url);
  return r;
}

std::string withoutKey(std::string_view url) {
  size_t q = url.find('?');
  if (q == std::string_view::npos) return std::string(url);
  size_t hash = url.find('#', q);
  std::string_view query = url.substr(q + 1, hash == std::string_view::npos ? std::string_view::npos : hash - q - 1);
  std::string kept;
  for (const std::string& param : split(query, "&")) {
    if (param == "key" || startsWith(param, "key=") || param.empty()) continue;
    if (!kept.empty()) kept += '&';
    kept += param;
  }
  std::string out(url.substr(0, q));
  if (!kept.empty()) out += "?" + kept;
  if (hash != std::string_view::npos) out += url.substr(hash);
  return out;
}

std::string keyOf(std::string_view url) {
  size_t q = url.find('?');
  if (q == std::string_view::npos) return "";
  size_t hash = url.find('#', q);
  std::string_view query = url.substr(q + 1, hash == std::string_view::npos ? std::string_view::npos : hash - q - 1);
  std::string found;
  int count = 0;
  for (const std::string& param : split(query, "&")) {
    if (param != "key" && !startsWith(param, "key=")) continue;
    ++count;
    std::string_view raw = std::string_view(param).substr(param.size() > 3 ? 4 : 3);
    found.clear();
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '+') {
        found += ' ';
      } else if (raw[i] == '%' && i + 2 < raw.size() && hexValue(raw[i + 1]) >= 0 && hexValue(raw[i + 2]) >= 0) {
        found += static_cast<char>(hexValue(raw[i + 1]) * 16 + hexValue(raw[i + 2]));
        i += 2;
      } else {
        found += raw[i];
      }
    }
  }
  return count == 1 ? found : "";
}

bool registersWithKey(std::string_view body, const std::string& key) {
  Result<Json> parsed = parseJson(body);
  if (!parsed.ok() || !parsed.value.is_object()) return false;
  auto url = parsed.value.find("url");
  if (url == parsed.value.end() || !url->is_string()) return false;
  std::string presented = keyOf(url->get<std::string>());
  return !presented.empty() && service::sameKey(presented, key);
}

std::string repoKey(std::string_view repo) { return toLower(repo); }

bool matches(const Registration& r, const RelayEvent& e) {
  if (repoKey(r.repo) != repoKey(e.repo)) return false;
  if (r.issue == 0 && r.branch.empty()) return true;
  if (r.issue != 0 && e.issue == r.issue && (e.event == "issue_comment" || e.event == "pull_request_closed")) {
    return true;
  }
  return !r.branch.empty() && e.event == "action_run" && e.branch == r.branch;
}

}  // namespace kolta::relay
