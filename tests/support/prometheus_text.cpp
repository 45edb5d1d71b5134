/*
 * Checks Prometheus exposition text strictly and turns it into families and samples that a test
 * can query. parsePromText reads line by line: HELP and TYPE lines fill a family, and a sample is
 * accepted once its family has both, so order in the text matters. The first broken rule ends the
 * parse with an error naming the line. The helpers check names, values and labels, and
 * PromText::value then looks up single samples.
 */
#include "support/prometheus_text.h"

#include <cstdlib>
#include <regex>
#include <set>
#include <sstream>

namespace kolta::testing {
namespace {

// Metric names may contain colons, label names may not. The whole string has to match, so an empty
// name fails.
bool validName(const std::string& s, bool metric) {
  static const std::regex kMetricName("[a-zA-Z_:][a-zA-Z0-9_:]*");
  static const std::regex kLabelName("[a-zA-Z_][a-zA-Z0-9_]*");
  return std::regex_match(s, metric ? kMetricName : kLabelName);
}

bool parseValue(const std::string& s, double& out) {
  if (s == "NaN" || s == "+Inf" || s == "-Inf") {
    // Special values become finite numbers, so a NaN sample reads as 0 and an infinite one as plus
    // or minus 1e308.
    out = s == "NaN" ? 0 : (s[0] == '+' ? 1e308 : -1e308);
    return true;
  }
  if (s.empty()) return false;
  char* end = nullptr;
  out = std::strtod(s.c_str(), &end);
  // The number must use up the whole string: "1e3" passes, "12x" does not.
  return end == s.c_str() + s.size();
}

// The labels between the braces at s[pos] (pos at "{"); pos ends after "}".
bool parseLabels(const std::string& s, size_t& pos, std::map<std::string, std::string>& labels, std::string& why) {
  ++pos;  // "{"
  while (pos < s.size() && s[pos] != '}') {
    size_t eq = s.find('=', pos);
    // The comma expression stores the reason and then returns false; the same form is used for the
    // errors below.
    if (eq == std::string::npos) return why = "label without '='", false;
    std::string name = s.substr(pos, eq - pos);
    if (!validName(name, false)) return why = "bad label name " + name, false;
    pos = eq + 1;
    if (pos >= s.size() || s[pos] != '"') return why = "label value not quoted", false;
    ++pos;
    std::string value;
    for (;; ++pos) {
      if (pos >= s.size()) return why = "unterminated label value", false;
      char c = s[pos];
      if (c == '"') break;
      if (c == '\\') {
        if (++pos >= s.size()) return why = "unterminated escape", false;
        char e = s[pos];
        if (e == 'n') {
          value += '\n';
        } else if (e == '\\' || e == '"') {
          value += e;
        } else {
          return why = std::string("bad escape \\") + e, false;
        }
        // Goes through the loop's ++pos, which steps past the escaped character, so an escaped
        // quote does not end the value.
        continue;
      }
      if (c == '\n') return why = "raw line feed in label value", false;
      value += c;
    }
    ++pos;  // closing quote
    if (!labels.emplace(name, value).second) return why = "label " + name + " given twice", false;
    // A comma before the closing brace is accepted, as in {a="1",}.
    if (pos < s.size() && s[pos] == ',') ++pos;
  }
  if (pos >= s.size()) return why = "unterminated label set", false;
  ++pos;  // "}"
  return true;
}

// The family a sample belongs to: its own name, or for histograms and summaries the name
// without its _bucket, _sum or _count suffix.
std::string familyOf(const std::string& name, const std::map<std::string, PromFamily>& families) {
  // An exact name wins, so a counter that itself ends in _count is not taken for part of a
  // histogram. Otherwise "lat_bucket" belongs to "lat" if an earlier TYPE line made that a
  // histogram or summary.
  if (families.count(name)) return name;
  for (const char* suffix : {"_bucket", "_sum", "_count"}) {
    std::string sfx = suffix;
    if (name.size() > sfx.size() && name.compare(name.size() - sfx.size(), sfx.size(), sfx) == 0) {
      std::string base = name.substr(0, name.size() - sfx.size());
      auto it = families.find(base);
      if (it != families.end() && (it->second.type == "histogram" || it->second.type == "summary")) return base;
    }
  }
  return name;
}

}  // namespace

// The label set must be equal, not merely contained. A missing sample gives -1, which a sample
// with the value -1 cannot be told from.
double PromText::value(const std::string& name, const std::map<std::string, std::string>& labels) const {
  for (const PromSample& s : samples) {
    if (s.name == name && s.labels == labels) return s.value;
  }
  return -1;
}

bool parsePromText(const std::string& text, PromText& out, std::string& error) {
  // Cleared first, so nothing from an earlier parse remains; after an error it holds what was read
  // before the bad line.
  out = PromText();
  std::set<std::string> typed;  // families whose TYPE has been seen
  std::set<std::string> seen;   // samples (name and labels) already read
  std::istringstream in(text);
  std::string line;
  int number = 0;
  // Checked here because getline returns a last line the same way with or without its line feed.
  if (!text.empty() && text.back() != '\n') return error = "text does not end with a line feed", false;
  while (std::getline(in, line)) {
    ++number;
    std::string why;
    auto bad = [&](const std::string& w) {
      error = "line " + std::to_string(number) + ": " + w + ": " + line;
      return false;
    };
    if (line.empty()) continue;
    if (line[0] == '#') {
      std::istringstream words(line);
      std::string hash, keyword, name;
      words >> hash >> keyword >> name;
      if (hash != "#" || (keyword != "HELP" && keyword != "TYPE")) continue;  // a plain comment
      if (!validName(name, true)) return bad("bad metric name");
      std::string rest;
      std::getline(words, rest);
      if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
      PromFamily& f = out.families[name];
      if (keyword == "HELP") {
        if (!f.help.empty()) return bad("second HELP");
        // Refusing empty text is also what lets a non-empty help mean that HELP was already seen.
        if (rest.empty()) return bad("empty HELP");
        f.help = rest;
      } else {
        static const std::set<std::string> kTypes = {"counter", "gauge", "histogram", "summary", "untyped"};
        if (typed.count(name)) return bad("second TYPE");
        if (!kTypes.count(rest)) return bad("unknown type");
        f.type = rest;
        typed.insert(name);
      }
      continue;
    }
    PromSample s;
    size_t pos = 0;
    while (pos < line.size() && line[pos] != '{' && line[pos] != ' ') ++pos;
    s.name = line.substr(0, pos);
    if (!validName(s.name, true)) return bad("bad metric name");
    if (pos < line.size() && line[pos] == '{' && !parseLabels(line, pos, s.labels, why)) return bad(why);
    if (pos >= line.size() || line[pos] != ' ') return bad("no value");
    std::istringstream rest(line.substr(pos + 1));
    std::string value, timestamp, extra;
    // The timestamp is optional and is neither checked nor kept; a third word is an error.
    rest >> value >> timestamp >> extra;
    if (!parseValue(value, s.value)) return bad("bad value");
    if (!extra.empty()) return bad("text after the timestamp");
    const std::string family = familyOf(s.name, out.families);
    auto f = out.families.find(family);
    if (f == out.families.end() || f->second.help.empty() || f->second.type.empty()) {
      return bad("sample without HELP and TYPE before it");
    }
    // Labels come out of the map sorted by name, so {a="1",b="2"} and {b="2",a="1"} give the same
    // key and count as duplicates.
    std::string key = s.name;
    for (const auto& [k, v] : s.labels) key += "\n" + k + "=" + v;
    if (!seen.insert(key).second) return bad("sample given twice");
    out.samples.push_back(std::move(s));
  }
  return true;
}

}  // namespace kolta::testing
