/*
 * Checks a request against a JSON description of Forgejo's API and builds paged list answers for
 * the fake server. forgejoContractViolation splits the path into segments, picks the operation
 * with the same method whose template scores highest, then checks the query parameters and last
 * the JSON body. It returns the first problem it meets as one line, or an empty string when there
 * is none. The description is read on first use and shared by later calls; forgejoPage does not
 * consult it and works from the request, the items and the paging settings alone.
 */
#include "support/forgejo_contract.h"

#include <httplib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace kolta::testing {
namespace {

using Json = nlohmann::json;

// The static is filled once, so references and pointers into it stay valid across calls. If
// reading or parsing throws, it stays unset and the next call tries again.
const Json& forgejoApi() {
  static const Json kApi = [] {
    const std::string file = std::string(KOLTA_SOURCE_DIR) + "/tests/support/forgejo_api.json";
    std::ifstream in(file);
    if (!in) throw std::runtime_error("cannot read " + file);
    std::stringstream text;
    text << in.rdbuf();
    return Json::parse(text.str());
  }();
  return kApi;
}

// A trailing slash yields an empty last segment: "/a/b/" gives "a", "b" and "", so it does not
// match the template "/a/b".
std::vector<std::string> segments(const std::string& path) {
  std::vector<std::string> out;
  size_t start = 1;  // past the leading "/"
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    out.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Accepts ASCII digits only; an empty string, a sign or a space fails, which lets forgejoPage hand
// the text to std::stoi.
bool isDecimal(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// How well a path template ("/repos/{owner}/{repo}/pulls/{index}") matches a request path:
// -1 when it does not, else its number of literal segments (the most specific wins). A
// number parameter takes decimal digits; a trailing {filepath} takes the rest of the path.
int matchScore(const Json& op, const std::vector<std::string>& path) {
  std::vector<std::string> tmpl = segments(op["path"].get<std::string>());
  int literals = 0;
  // With the template above, "/repos/o/r/pulls/7" scores 2, for "repos" and "pulls". If index is
  // declared a number, "/repos/o/r/pulls/abc" gives -1.
  for (size_t i = 0; i < tmpl.size(); i++) {
    const std::string& t = tmpl[i];
    bool param = t.size() > 2 && t.front() == '{' && t.back() == '}';
    if (!param) {
      if (i >= path.size() || path[i] != t) return -1;
      literals++;
      continue;
    }
    if (i >= path.size() || path[i].empty()) return -1;
    std::string name = t.substr(1, t.size() - 2);
    // A parameter without a declaration falls back to an empty object and then takes any non-empty
    // segment.
    const Json& decl = op["pathParams"].value(name, Json::object());
    if (decl.value("type", "") == "number" && !isDecimal(path[i])) return -1;
    if (name == "filepath" && i + 1 == tmpl.size()) return literals;
  }
  // The loop has only covered the template's length, so a longer request path is turned down here.
  return path.size() == tmpl.size() ? literals : -1;
}

const char* jsonKind(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    default:
      return "null";
  }
}

std::string checkBody(const Json& op, const std::string& body) {
  // op is const, so operator[] cannot add a missing key: each operation in the description must
  // carry "body", set to null when it takes none.
  const Json& decl = op["body"];
  if (decl.is_null()) {
    return body.empty() ? "" : "a body, which " + op["operation"].get<std::string>() + " does not take";
  }
  // With exceptions off, bad JSON comes back as a discarded value. An empty body is discarded too,
  // so an operation that declares a body cannot be called without one.
  Json parsed = Json::parse(body, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return "a body that is not a JSON object";
  const Json& fields = decl["fields"];
  const std::string type = decl["type"].get<std::string>();
  for (const auto& [name, value] : parsed.items()) {
    if (!fields.contains(name)) return "body field \"" + name + "\", which " + type + " does not declare";
    std::string want = fields[name]["type"].get<std::string>();
    // An explicit null passes for a field of any type, and it also satisfies "required" below,
    // which only looks for the key.
    if (!value.is_null() && want != jsonKind(value)) {
      return "body field \"" + name + "\" as " + jsonKind(value) + ", which " + type + " declares a " + want;
    }
  }
  for (const auto& [name, field] : fields.items()) {
    if (field.value("required", false) && !parsed.contains(name)) {
      return "no body field \"" + name + "\", which " + type + " requires";
    }
  }
  return "";
}

}  // namespace

std::string forgejoContractViolation(const std::string& method, const std::string& target, const std::string& body) {
  size_t q = target.find('?');
  const std::string path = target.substr(0, q);
  const std::vector<std::string> parts = segments(path);
  const Json* best = nullptr;
  // Starting at -1 lets a template without literal segments, which scores 0, still win. On equal
  // scores the operation listed first stays.
  int bestScore = -1;
  for (const Json& op : forgejoApi()["operations"]) {
    int score = op["method"] == method ? matchScore(op, parts) : -1;
    if (score > bestScore) {
      best = &op;
      bestScore = score;
    }
  }
  if (best == nullptr) {
    return method + " " + path + ": no such operation in Forgejo's API as extracted (tests/support/forgejo_api.json)";
  }
  const Json& op = *best;
  const std::string name = op["operation"].get<std::string>();
  if (q != std::string::npos) {
    httplib::Params params;
    httplib::detail::parse_query_text(target.substr(q + 1), params);
    for (const auto& [key, value] : params) {
      if (!op["query"].contains(key)) {
        return method + " " + path + ": query parameter \"" + key + "\", which " + name + " does not declare";
      }
      // Values arrive percent-decoded, and a repeated parameter is checked once for each
      // occurrence.
      if (op["query"][key]["type"] == "number" && !isDecimal(value)) {
        return method + " " + path + ": query parameter \"" + key + "\"=\"" + value + "\", which " + name +
               " declares a number";
      }
    }
  }
  std::string bodyProblem = checkBody(op, body);
  if (!bodyProblem.empty()) return method + " " + path + ": " + bodyProblem;
  return "";
}

FakeResponse forgejoPage(const RecordedRequest& req, const nlohmann::json& items, const ForgejoPaging& paging) {
  auto number = [&](const std::string& key, int fallback) {
    std::string v = req.param(key);
    // At most eight digits are taken, so std::stoi cannot overflow; anything longer or not decimal
    // counts as absent.
    return isDecimal(v) && v.size() < 9 ? std::stoi(v) : fallback;
  };
  int limit = number("limit", 0);
  // A missing, zero or unusable limit becomes the default, and the cap below then applies to the
  // default as well.
  if (limit < 1) limit = paging.defaultPagingNum;
  if (limit > paging.maxResponseItems) limit = paging.maxResponseItems;
  int page = std::max(1, number("page", 1));
  Json list = Json::array();
  const size_t first = static_cast<size_t>(page - 1) * static_cast<size_t>(limit);
  for (size_t i = first; i < items.size() && i < first + static_cast<size_t>(limit); i++) list.push_back(items[i]);
  // Only the list is emptied; the total count and the links below still describe all the items.
  if (paging.emptyFrom > 0 && page >= paging.emptyFrom) list = Json::array();
  FakeResponse out;
  out.body = paging.wrapKey.empty() ? list.dump() : Json{{paging.wrapKey, list}, {"total_count", items.size()}}.dump();
  if (paging.totalCountHeader) out.headers.emplace_back("X-Total-Count", std::to_string(items.size()));
  // Rounds up: 5 items at a limit of 2 give (5 + 2 - 1) / 2 = 3 pages. No items still count as one
  // page, which then gets no Link header.
  const int lastPage = std::max(1, static_cast<int>((items.size() + static_cast<size_t>(limit) - 1) / limit));
  if (paging.linkHeader && lastPage > 1) {
    // The request's own URL with `page` set, as the server's configured root URL gives it.
    auto pageUrl = [&](int n) {
      std::string query;
      httplib::Params params;
      httplib::detail::parse_query_text(req.query, params);
      params.erase("page");
      params.emplace("page", std::to_string(n));
      for (const auto& [key, value] : params) {
        query += (query.empty() ? "" : "&") + key + "=" + httplib::detail::encode_query_param(value);
      }
      return "<https://" + req.header("Host") + req.path + "?" + query + ">";
    };
    std::vector<std::string> links;
    // On page 2 of 3 the header holds next=3, last=3, first=1 and prev=1; page 1 has only next and
    // last.
    if (page < lastPage) links.push_back(pageUrl(page + 1) + "; rel=\"next\"");
    if (page < lastPage) links.push_back(pageUrl(lastPage) + "; rel=\"last\"");
    if (page > 1) links.push_back(pageUrl(1) + "; rel=\"first\"");
    if (page > 1) links.push_back(pageUrl(page - 1) + "; rel=\"prev\"");
    std::string link;
    for (const std::string& l : links) link += (link.empty() ? "" : ",") + l;
    if (!link.empty()) out.headers.emplace_back("Link", link);
  }
  return out;
}

}  // namespace kolta::testing
