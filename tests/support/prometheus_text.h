// A reader of the Prometheus text exposition format, strict enough to check what the
// services serve at /metrics: every sample belongs to a family announced by a HELP and a
// TYPE line before it, label sets are well formed, values are numbers.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace kolta::testing {

struct PromSample {
  std::string name;
  std::map<std::string, std::string> labels;
  double value = 0;
};

struct PromFamily {
  std::string help;
  std::string type;
};

struct PromText {
  std::map<std::string, PromFamily> families;
  std::vector<PromSample> samples;
  // The value of the sample with exactly these labels; -1 when there is none.
  double value(const std::string& name, const std::map<std::string, std::string>& labels = {}) const;
};

// Parses the text; on a malformed line, or a sample without HELP and TYPE before it, returns
// false and says why (with the line) in `error`.
bool parsePromText(const std::string& text, PromText& out, std::string& error);

}  // namespace kolta::testing
