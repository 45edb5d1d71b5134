#include "base/json.h"

#include <charconv>
#include <cmath>
#include <vector>

#include "base/format.h"

namespace kolta {
namespace {

// ---- writing ----

void writeString(std::string& out, const std::string& s) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '<': case '>': case '&':
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    char32_t r;
    size_t w = decodeRune(s, i, r);
    if (w == 1 && r == 0xFFFD) {
      out += "\\ufffd";  // an invalid byte
    } else if (r == 0x2028 || r == 0x2029) {
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s, i, w);
    }
    i += w;
  }
  out += '"';
}

void writeFloat(std::string& out, double f) {
  if (!std::isfinite(f)) {
    out += "null";
    return;
  }
  char buf[64];
  double a = std::fabs(f);
  bool sci = a != 0 && (a < 1e-6 || a >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, f, sci ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, res.ptr);
  if (sci) {
    // "1e-07" reads "1e-7": a two-digit exponent loses its leading zero.
    size_t n = s.size();
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  }
  out += s;
}

template <class J>
void writeValue(std::string& out, const J& v, int indent, int depth) {
  auto newline = [&](int d) {
    out += '\n';
    out.append(static_cast<size_t>(indent * d), ' ');
  };
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
    case nlohmann::json::value_t::binary:
      out += "null";
      break;
    case nlohmann::json::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      break;
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(v.template get<int64_t>());
      break;
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(v.template get<uint64_t>());
      break;
    case nlohmann::json::value_t::number_float:
      writeFloat(out, v.template get<double>());
      break;
    case nlohmann::json::value_t::string:
      writeString(out, v.template get_ref<const std::string&>());
      break;
    case nlohmann::json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        break;
      }
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        if (indent >= 0) newline(depth + 1);
        writeValue(out, e, indent, depth + 1);
      }
      if (indent >= 0) newline(depth);
      out += ']';
      break;
    }
    case nlohmann::json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        break;
      }
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        if (indent >= 0) newline(depth + 1);
        writeString(out, it.key());
        out += indent >= 0 ? ": " : ":";
        writeValue(out, it.value(), indent, depth + 1);
      }
      if (indent >= 0) newline(depth);
      out += '}';
      break;
    }
  }
}

// ---- reading ----

// Walks one JSON value the way a strict scanner does, producing the familiar error texts,
// and repairs what the tree parser would refuse but readers accept: invalid UTF-8 and lone
// surrogate escapes inside strings become U+FFFD.
class Checker {
 public:
  explicit Checker(std::string_view s) : s_(s) {}

  // Checks the first value; `end` receives the offset just past it.
  Error check(bool wholeInput, size_t& end) {
    skipSpace();
    Error err = value();
    if (err) return err;
    end = pos_;
    if (wholeInput) {
      skipSpace();
      if (pos_ < s_.size()) return invalid("after top-level value");
    }
    return Error();
  }

  bool repaired() const { return repaired_; }
  // The input with repairs applied, up to `end`.
  std::string repairedText(size_t end) {
    flushTo(end);
    return fixed_;
  }

 private:
  static constexpr int kMaxDepth = 10000;

  Error eof() const { return errorf("unexpected end of JSON input"); }
  Error invalid(const char* context) const {
    unsigned char c = static_cast<unsigned char>(s_[pos_]);
    std::string q;
    if (c == '\'') {
      q = "'\\''";
    } else if (c == '"') {
      q = "'\"'";
    } else {
      std::string one;
      appendRune(one, c);  // a byte names the character of the same number
      q = quote(one);
      q = "'" + q.substr(1, q.size() - 2) + "'";
    }
    return errorf("invalid character " + q + " " + context);
  }
  void skipSpace() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }
  void flushTo(size_t p) {
    if (!repaired_) return;
    fixed_.append(s_.data() + copied_, p - copied_);
    copied_ = p;
  }
  void replaceRange(size_t from, size_t to, std::string_view with) {
    if (!repaired_) {
      repaired_ = true;
      fixed_.reserve(s_.size() + 16);
    }
    flushTo(from);
    fixed_ += with;
    copied_ = to;
  }

  Error value() {
    // Containers are tracked on an explicit stack so deep nesting needs no deep recursion.
    std::vector<char> stack;
    while (true) {
      // expecting the beginning of a value
      skipSpace();
      if (pos_ >= s_.size()) return eof();
      char c = s_[pos_];
      if (c == '{' || c == '[') {
        if (static_cast<int>(stack.size()) >= kMaxDepth) return errorf("exceeded max depth");
        stack.push_back(c);
        ++pos_;
        skipSpace();
        if (pos_ >= s_.size()) return eof();
        if (c == '[') {
          if (s_[pos_] == ']') {
            ++pos_;
            stack.pop_back();
          } else {
            continue;
          }
        } else {
          if (s_[pos_] == '}') {
            ++pos_;
            stack.pop_back();
          } else {
            if (s_[pos_] != '"') return invalid("looking for beginning of object key string");
            if (Error e = key()) return e;
            continue;
          }
        }
      } else {
        if (Error e = scalar()) return e;
      }
      // after a value: close containers or move to the next element
      while (true) {
        if (stack.empty()) return Error();
        skipSpace();
        if (pos_ >= s_.size()) return eof();
        char k = s_[pos_];
        if (stack.back() == '[') {
          if (k == ',') {
            ++pos_;
            break;
          }
          if (k == ']') {
            ++pos_;
            stack.pop_back();
            continue;
          }
          return invalid("after array element");
        }
        if (k == ',') {
          ++pos_;
          skipSpace();
          if (pos_ >= s_.size()) return eof();
          if (s_[pos_] != '"') return invalid("looking for beginning of object key string");
          if (Error e = key()) return e;
          break;
        }
        if (k == '}') {
          ++pos_;
          stack.pop_back();
          continue;
        }
        return invalid("after object key:value pair");
      }
    }
  }

  Error key() {
    if (Error e = string()) return e;
    skipSpace();
    if (pos_ >= s_.size()) return eof();
    if (s_[pos_] != ':') return invalid("after object key");
    ++pos_;
    return Error();
  }

  Error scalar() {
    char c = s_[pos_];
    if (c == '"') return string();
    if (c == '-' || (c >= '0' && c <= '9')) return number();
    if (c == 't') return literal("true");
    if (c == 'f') return literal("false");
    if (c == 'n') return literal("null");
    return invalid("looking for beginning of value");
  }

  Error literal(const char* word) {
    std::string_view w(word);
    for (size_t i = 0; i < w.size(); ++i, ++pos_) {
      if (pos_ >= s_.size()) return eof();
      if (s_[pos_] != w[i]) {
        std::string ctx = strf("in literal %s (expecting '%c')", word, w[i]);
        return invalid(ctx.c_str());
      }
    }
    return Error();
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  Error number() {
    if (s_[pos_] == '-') {
      ++pos_;
      if (pos_ >= s_.size()) return eof();
      if (!digit(s_[pos_])) return invalid("in numeric literal");
    }
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      while (pos_ < s_.size() && digit(s_[pos_])) ++pos_;
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (pos_ >= s_.size()) return eof();
      if (!digit(s_[pos_])) return invalid("after decimal point in numeric literal");
      while (pos_ < s_.size() && digit(s_[pos_])) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (pos_ >= s_.size()) return eof();
      if (!digit(s_[pos_])) return invalid("in exponent of numeric literal");
      while (pos_ < s_.size() && digit(s_[pos_])) ++pos_;
    }
    return Error();
  }

  static int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Reads \uXXXX at pos_ (pointing at the backslash); -1 when it is not one.
  int readU4(size_t at) const {
    if (at + 6 > s_.size() || s_[at] != '\\' || s_[at + 1] != 'u') return -1;
    int v = 0;
    for (size_t i = at + 2; i < at + 6; ++i) {
      int h = hexValue(s_[i]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    return v;
  }

  Error string() {
    ++pos_;  // opening quote
    while (true) {
      if (pos_ >= s_.size()) return eof();
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return Error();
      }
      if (c < 0x20) return invalid("in string literal");
      if (c == '\\') {
        ++pos_;
        if (pos_ >= s_.size()) return eof();
        char e = s_[pos_];
        if (e == 'u') {
          size_t start = pos_ - 1;
          ++pos_;
          for (int i = 0; i < 4; ++i, ++pos_) {
            if (pos_ >= s_.size()) return eof();
            if (hexValue(s_[pos_]) < 0) return invalid("in \\u hexadecimal character escape");
          }
          int v = readU4(start);
          if (v >= 0xD800 && v <= 0xDBFF) {
            int low = readU4(pos_);
            if (low >= 0xDC00 && low <= 0xDFFF) {
              pos_ += 6;
            } else {
              replaceRange(start, pos_, "\\ufffd");
            }
          } else if (v >= 0xDC00 && v <= 0xDFFF) {
            replaceRange(start, pos_, "\\ufffd");
          }
          continue;
        }
        switch (e) {
          case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
            ++pos_;
            continue;
          default:
            return invalid("in string escape code");
        }
      }
      if (c < 0x80) {
        ++pos_;
        continue;
      }
      char32_t r;
      size_t w = decodeRune(s_, pos_, r);
      if (w == 1 && r == 0xFFFD) replaceRange(pos_, pos_ + 1, "\xEF\xBF\xBD");
      pos_ += w;
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
  bool repaired_ = false;
  std::string fixed_;
  size_t copied_ = 0;
};

template <class J>
Result<J> parseAs(std::string_view text, bool wholeInput) {
  Checker checker(text);
  size_t end = 0;
  if (Error err = checker.check(wholeInput, end)) return err;
  std::string repaired;
  std::string_view input = text.substr(0, end);
  if (checker.repaired()) {
    repaired = checker.repairedText(end);
    input = repaired;
  }
  J v = J::parse(input.begin(), input.end(), nullptr, false);
  if (v.is_discarded()) return errorf("invalid JSON");
  return v;
}


Error typeError(const json& v, const char* key, const char* type) {
  return errorf(strf("json: cannot unmarshal %s into field %s of type %s", jsonKind(v), key, type));
}

}  // namespace

std::string jsonText(const ordered_json& v, int indent) {
  std::string out;
  writeValue(out, v, indent, 0);
  return out;
}

std::string jsonText(const json& v, int indent) {
  std::string out;
  writeValue(out, v, indent, 0);
  return out;
}

Result<json> parseJson(std::string_view text) { return parseAs<json>(text, true); }
Result<ordered_json> parseOrderedJson(std::string_view text) { return parseAs<ordered_json>(text, true); }
Result<json> parseFirstJson(std::string_view text) { return parseAs<json>(text, false); }

Error readString(const json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Error();
  if (!it->is_string()) return typeError(*it, key, "string");
  out = it->get<std::string>();
  return Error();
}

Error readInt(const json& obj, const char* key, int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Error();
  if (it->is_number_integer() && !(it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(INT64_MAX))) {
    out = it->get<int64_t>();
    return Error();
  }
  return typeError(*it, key, "int64");
}

Error readBool(const json& obj, const char* key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Error();
  if (!it->is_boolean()) return typeError(*it, key, "bool");
  out = it->get<bool>();
  return Error();
}

const char* jsonKind(const json& v) {
  switch (v.type()) {
    case json::value_t::string: return "string";
    case json::value_t::boolean: return "bool";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return "number";
    case json::value_t::object: return "object";
    case json::value_t::array: return "array";
    default: return "null";
  }
}

}  // namespace kolta
