#include "base/json.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/format.h"

namespace kolta {
namespace {

// ---- writing ----

bool isPlainJsonByte(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

void writeString(std::string& out, const std::string& s) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    // A run of printable ASCII that needs no escape goes out in one piece.
    size_t plain = i;
    while (plain < s.size() && isPlainJsonByte(static_cast<unsigned char>(s[plain]))) ++plain;
    if (plain > i) {
      out.append(s, i, plain - i);
      i = plain;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '<':
        case '>':
        case '&':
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

// Reads one JSON value in a single pass, building the tree as it goes, with the familiar
// error texts. Invalid UTF-8 and lone surrogate escapes inside strings read as U+FFFD;
// a number beyond the double range makes the document "invalid JSON".
template <class J>
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  // Reads the first value; with wholeInput, only white space may follow it.
  Error read(bool wholeInput, J& out) {
    skipSpace();
    if (Error err = value(out)) return err;
    if (wholeInput) {
      skipSpace();
      if (pos_ < s_.size()) return invalid("after top-level value");
    }
    // Reported only for an otherwise well-formed document, as a syntax error comes first.
    if (outOfRange_) return errorf("invalid JSON");
    return Error();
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

  // Where the next value goes: the root, a new array element, or the pending key's member.
  J* slot(J& root, const std::vector<J*>& stack) {
    if (stack.empty()) return &root;
    J* parent = stack.back();
    if (parent->is_array()) {
      parent->emplace_back();
      return &parent->back();
    }
    return &(*parent)[key_];  // a repeated key: the last value wins, in the first one's place
  }

  Error value(J& root) {
    // Open containers; an element's address stays valid while its own members are read.
    std::vector<J*> stack;
    while (true) {
      // expecting the beginning of a value
      skipSpace();
      if (pos_ >= s_.size()) return eof();
      char c = s_[pos_];
      if (c == '{' || c == '[') {
        if (static_cast<int>(stack.size()) >= kMaxDepth) return errorf("exceeded max depth");
        J* container = slot(root, stack);
        *container = c == '[' ? J::array() : J::object();
        stack.push_back(container);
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
        if (Error e = scalar(*slot(root, stack))) return e;
      }
      // after a value: close containers or move to the next element
      while (true) {
        if (stack.empty()) return Error();
        skipSpace();
        if (pos_ >= s_.size()) return eof();
        char k = s_[pos_];
        if (stack.back()->is_array()) {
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
    key_.clear();
    if (Error e = string(key_)) return e;
    skipSpace();
    if (pos_ >= s_.size()) return eof();
    if (s_[pos_] != ':') return invalid("after object key");
    ++pos_;
    return Error();
  }

  Error scalar(J& out) {
    char c = s_[pos_];
    if (c == '"') {
      std::string text;
      if (Error e = string(text)) return e;
      out = std::move(text);
      return Error();
    }
    if (c == '-' || (c >= '0' && c <= '9')) return number(out);
    if (c == 't') return literal("true", out, J(true));
    if (c == 'f') return literal("false", out, J(false));
    if (c == 'n') return literal("null", out, J(nullptr));
    return invalid("looking for beginning of value");
  }

  Error literal(const char* word, J& out, J v) {
    std::string_view w(word);
    for (size_t i = 0; i < w.size(); ++i, ++pos_) {
      if (pos_ >= s_.size()) return eof();
      if (s_[pos_] != w[i]) {
        std::string ctx = strf("in literal %s (expecting '%c')", word, w[i]);
        return invalid(ctx.c_str());
      }
    }
    out = std::move(v);
    return Error();
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  Error number(J& out) {
    const size_t start = pos_;
    bool integer = true;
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
      integer = false;
      ++pos_;
      if (pos_ >= s_.size()) return eof();
      if (!digit(s_[pos_])) return invalid("after decimal point in numeric literal");
      while (pos_ < s_.size() && digit(s_[pos_])) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      integer = false;
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (pos_ >= s_.size()) return eof();
      if (!digit(s_[pos_])) return invalid("in exponent of numeric literal");
      while (pos_ < s_.size() && digit(s_[pos_])) ++pos_;
    }
    const char* first = s_.data() + start;
    const char* last = s_.data() + pos_;
    // Integers that fit stay integers (negative ones signed); any other number is a double.
    if (integer) {
      if (*first == '-') {
        int64_t v = 0;
        if (std::from_chars(first, last, v).ec == std::errc()) {
          out = v;
          return Error();
        }
      } else {
        uint64_t v = 0;
        if (std::from_chars(first, last, v).ec == std::errc()) {
          out = v;
          return Error();
        }
      }
    }
    double d = std::strtod(std::string(first, last).c_str(), nullptr);
    if (!std::isfinite(d)) outOfRange_ = true;
    out = d;
    return Error();
  }

  static int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // The value of \uXXXX at `at` (pointing at the backslash); -1 when it is not one.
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

  // Reads the string at pos_ (its opening quote) and appends its decoded text to out.
  Error string(std::string& out) {
    ++pos_;             // opening quote
    size_t run = pos_;  // start of bytes not yet copied
    while (true) {
      if (pos_ >= s_.size()) return eof();
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        out.append(s_.data() + run, pos_ - run);
        ++pos_;
        return Error();
      }
      if (c < 0x20) return invalid("in string literal");
      if (c == '\\') {
        out.append(s_.data() + run, pos_ - run);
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
          char32_t r = static_cast<char32_t>(readU4(start));
          if (r >= 0xD800 && r <= 0xDBFF) {
            int low = readU4(pos_);
            if (low >= 0xDC00 && low <= 0xDFFF) {
              r = 0x10000 + ((r - 0xD800) << 10) + static_cast<char32_t>(low - 0xDC00);
              pos_ += 6;
            } else {
              r = 0xFFFD;
            }
          } else if (r >= 0xDC00 && r <= 0xDFFF) {
            r = 0xFFFD;
          }
          appendRune(out, r);
          run = pos_;
          continue;
        }
        char decoded;
        switch (e) {
          case '"':
            decoded = '"';
            break;
          case '\\':
            decoded = '\\';
            break;
          case '/':
            decoded = '/';
            break;
          case 'b':
            decoded = '\b';
            break;
          case 'f':
            decoded = '\f';
            break;
          case 'n':
            decoded = '\n';
            break;
          case 'r':
            decoded = '\r';
            break;
          case 't':
            decoded = '\t';
            break;
          default:
            return invalid("in string escape code");
        }
        out += decoded;
        run = ++pos_;
        continue;
      }
      if (c < 0x80) {
        ++pos_;
        continue;
      }
      char32_t r;
      size_t w = decodeRune(s_, pos_, r);
      if (w == 1 && r == 0xFFFD) {
        out.append(s_.data() + run, pos_ - run);
        out += "\xEF\xBF\xBD";
        run = pos_ + 1;
      }
      pos_ += w;
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
  std::string key_;          // the key whose value is read next
  bool outOfRange_ = false;  // a number beyond the double range was read
};

template <class J>
Result<J> parseAs(std::string_view text, bool wholeInput) {
  J v;
  if (Error err = Reader<J>(text).read(wholeInput, v)) return err;
  return v;
}

Error typeError(const Json& v, const char* key, const char* type) {
  return unmarshalError(v, strf("field %s of type %s", key, type));
}

}  // namespace

std::string jsonText(const OrderedJson& v, int indent, int depth) {
  std::string out;
  writeValue(out, v, indent, depth);
  return out;
}

std::string jsonText(const Json& v, int indent, int depth) {
  std::string out;
  writeValue(out, v, indent, depth);
  return out;
}

Result<Json> parseJson(std::string_view text) { return parseAs<Json>(text, true); }
Result<OrderedJson> parseOrderedJson(std::string_view text) { return parseAs<OrderedJson>(text, true); }
Result<Json> parseFirstJson(std::string_view text) { return parseAs<Json>(text, false); }

Error readString(const Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Error();
  if (!it->is_string()) return typeError(*it, key, "string");
  out = it->get<std::string>();
  return Error();
}

Error readInt(const Json& obj, const char* key, int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Error();
  if (it->is_number_integer() && !(it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(INT64_MAX))) {
    out = it->get<int64_t>();
    return Error();
  }
  return typeError(*it, key, "int64");
}

Error readBool(const Json& obj, const char* key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Error();
  if (!it->is_boolean()) return typeError(*it, key, "bool");
  out = it->get<bool>();
  return Error();
}

Error readTime(const Json& obj, const char* key, Time& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Error();
  if (!it->is_string()) return typeError(*it, key, "Time");
  auto t = parseRfc3339(it->get_ref<const std::string&>());
  if (!t.ok()) return t.err;
  out = t.value;
  return Error();
}

Error readObject(const Json& obj, const char* key, const Json*& out) {
  out = nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Error();
  if (!it->is_object()) return typeError(*it, key, "object");
  out = &*it;
  return Error();
}

Error readArray(const Json& obj, const char* key, const Json*& out) {
  out = nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Error();
  if (!it->is_array()) return typeError(*it, key, "array");
  out = &*it;
  return Error();
}

Error unmarshalError(const Json& v, const std::string& target) {
  return errorf(std::string("json: cannot unmarshal ") + jsonKind(v) + " into " + target);
}

Error checkObject(const Json& v, const std::string& type) {
  if (v.is_null() || v.is_object()) return Error();
  return unmarshalError(v, "value of type " + type);
}

const char* jsonKind(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    case Json::value_t::object:
      return "object";
    case Json::value_t::array:
      return "array";
    default:
      return "null";
  }
}

}  // namespace kolta
