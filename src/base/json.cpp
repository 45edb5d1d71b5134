/*
 * Turns JSON text into values and values into text, and reads typed fields out of parsed objects.
 * Text to be parsed first goes through mended, then the library's SAX parser drives either
 * TreeBuilder, which builds the whole value, or MemberPicker, which keeps a few top-level members.
 * Both carry a ReadState that limits the nesting and words the failure, and the parse functions
 * return its error. Writing is one recursive template shared by both JSON types. The scalar field
 * readers leave the caller's variable alone when the member is missing or null, so defaults set
 * beforehand survive.
 */
#include "base/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/strings.h"

namespace kolta {
namespace {

// ---- writing ----

bool isPlainJsonByte(unsigned char c) {
  // The characters <, > and & are legal unescaped in JSON but are held back here, so writeString
  // can escape them.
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
    // The length tells an invalid byte from a real U+FFFD, which is three bytes long and is copied
    // unchanged below.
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
  // JSON has no notation for infinity or NaN.
  if (!std::isfinite(f)) {
    out += "null";
    return;
  }
  char buf[64];
  double a = std::fabs(f);
  // Zero is excluded because it is below 1e-6 yet must be written as "0". The two bounds also keep
  // the fixed form short enough for buf.
  bool sci = a != 0 && (a < 1e-6 || a >= 1e21);
  // Without a precision, to_chars gives the shortest digits that read back as the same double. A
  // whole value gets no decimal point: 2.0 is written "2".
  auto res = std::to_chars(buf, buf + sizeof buf, f, sci ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, res.ptr);
  if (sci) {
    // "1e-07" reads "1e-7": a two-digit exponent loses its leading zero.
    size_t n = s.size();
    // Only negative exponents can need this, since positive ones start at 21. In "1e-07" n is 5,
    // so the tests look at indexes 1 to 3 and the 0 at index 3 goes; "1e-10" has a 1 there and
    // stays.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  }
  out += s;
}

template <class J>
void writeValue(std::string& out, const J& v, int indent, int depth) {
  // Called only when indent is zero or more; a negative indent means compact output on one line,
  // and its product would not be a valid count of spaces. Zero gives line breaks without spaces.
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
      // Empty arrays and objects are written without a line break inside, whatever the indent.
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
      // The closing bracket goes back to the level of the line that opened it, one less than the
      // elements.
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

// The text with every invalid UTF-8 byte replaced by U+FFFD and, inside strings, every
// lone surrogate escape by "\\ufffd", which the parser would otherwise refuse. `text`
// itself when nothing needs mending (the common case: no copy).
std::string_view mended(std::string_view text, std::string& storage) {
  // Most texts are ASCII without a backslash: nothing to mend, told by one quick pass.
  unsigned char seen = 0;
  bool backslash = false;
  for (char ch : text) {
    // The OR of all bytes stays below 0x80 only if no byte has its top bit set.
    seen |= static_cast<unsigned char>(ch);
    backslash |= ch == '\\';
  }
  if (seen < 0x80 && !backslash) return text;
  bool copying = false;
  size_t copiedUpTo = 0;  // text before this offset is in storage (once copying)
  // Copies the untouched text since the last replacement, then the substitute, so calls must come
  // in rising order of at. The text after the last replacement is added at the end of the
  // function.
  auto replace = [&](size_t at, size_t length, std::string_view with) {
    if (!copying) {
      storage.reserve(text.size() + 16);
      copying = true;
    }
    storage.append(text.substr(copiedUpTo, at - copiedUpTo)).append(with);
    copiedUpTo = at + length;
  };
  // The value of the \uXXXX escape at `at`, or -1.
  auto escapeAt = [&](size_t at) -> int {
    // The length check comes first, so an offset at or past the end of text gives -1; the
    // look-ahead for a second surrogate relies on this.
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
    int v = 0;
    for (size_t i = at + 2; i < at + 6; ++i) {
      int h = hexValue(text[i]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    return v;
  };
  bool inString = false;
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      char32_t r;
      const size_t w = decodeRune(text, i, r);
      if (w == 1 && r == 0xFFFD) replace(i, 1, "\xEF\xBF\xBD");
      i += w;
    } else if (c == '"') {
      inString = !inString;
      ++i;
    } else if (c == '\\' && inString) {
      const int unit = escapeAt(i);
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        const int low = escapeAt(i + 6);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          i += 12;
        } else {
          replace(i, 6, "\\ufffd");
          i += 6;
        }
      } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
        replace(i, 6, "\\ufffd");
        i += 6;
      } else {
        // Skipping both characters keeps an escaped quote from flipping inString, and keeps the
        // second backslash of a pair from being taken for the start of an escape.
        i += 2;  // any other escape: the parser judges it
      }
    } else {
      ++i;
    }
  }
  if (!copying) return text;
  storage.append(text.substr(copiedUpTo));
  // The result points into storage, which the caller must keep alive and unchanged while it uses
  // the view.
  return storage;
}

constexpr int kMaxDepth = 10000;

// What both readers below keep as the parser goes: the nesting depth, refused beyond
// kMaxDepth, and a failure in kolta's words instead of the parser's exception.
class ReadState {
 public:
  explicit ReadState(std::string_view text) : text_(text) {}

  bool deeper() {
    // Level 10000 is still accepted and level 10001 refused. After a refusal the parser stops, so
    // the extra count left in depth_ does no harm.
    if (++depth_ <= kMaxDepth) return true;
    error = errorf(strf("JSON nested deeper than %d levels", kMaxDepth));
    return false;
  }
  void shallower() { --depth_; }
  int depth() const { return depth_; }

  // The parser stopped at position with the exception numbered id.
  void failAt(std::size_t position, int id) {
    // The position counts the bytes read, including an attempt past the end. For a text of three
    // bytes, 3 means the fault is at text_[2], and 4 means the text ended too early.
    if (id == 406) {
      error = errorf("invalid JSON");  // a number beyond the double range
    } else if (position > text_.size()) {
      error = errorf("unexpected end of JSON text");
    } else {
      // The byte the parser stopped at (a character of the same number, as %q shows it).
      std::string one;
      appendRune(one, static_cast<unsigned char>(text_[position > 0 ? position - 1 : 0]));
      error = errorf(strf("invalid JSON: unexpected %s at byte %zu", quote(one).c_str(), position));
    }
  }

  Error error;

 private:
  std::string_view text_;
  int depth_ = 0;
};

// Builds the tree as nlohmann/json's own parser reads it.
template <class J>
class TreeBuilder : public nlohmann::detail::json_sax_dom_parser<J> {
  using Base = nlohmann::detail::json_sax_dom_parser<J>;

 public:
  // The false turns off exceptions in the base class, so a failure reaches parseAs as a false
  // return and an error in state.
  TreeBuilder(J& root, std::string_view text) : Base(root, false), state(text) {}

  // The parser calls these by the names its SAX interface gives them.
  // NOLINTBEGIN(readability-identifier-naming)
  bool start_object(std::size_t n) { return state.deeper() && Base::start_object(n); }
  // The depth is checked first, so a refused container never reaches the base class; returning
  // false ends the parse.
  bool start_array(std::size_t n) { return state.deeper() && Base::start_array(n); }
  bool end_object() {
    state.shallower();
    return Base::end_object();
  }
  bool end_array() {
    state.shallower();
    return Base::end_array();
  }
  template <class Exception>
  bool parse_error(std::size_t position, const std::string& token, const Exception& ex) {
    Base::parse_error(position, token, ex);
    state.failAt(position, ex.id);
    return false;
  }
  // NOLINTEND(readability-identifier-naming)

  ReadState state;
};

// Keeps the wanted top-level members of an object whose values are neither objects nor
// arrays, and reads past everything else without building it.
class MemberPicker {
 public:
  // An initializer_list does not own its elements, so the list behind wanted, like text, has to
  // outlive the picker.
  MemberPicker(Json& out, std::string_view text, std::initializer_list<std::string_view> wanted)
      : state(text), out_(out), wanted_(wanted) {}

  // NOLINTBEGIN(readability-identifier-naming)
  bool null() { return keep(nullptr); }
  bool boolean(bool v) { return keep(v); }
  bool number_integer(Json::number_integer_t v) { return keep(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return keep(v); }
  bool number_float(Json::number_float_t v, const std::string&) { return keep(v); }
  bool string(std::string& v) { return keep(std::move(v)); }
  // JSON text holds no binary values, but the SAX interface asks for this handler.
  bool binary(Json::binary_t&) { return true; }
  bool start_object(std::size_t) {
    // The depth is read before deeper() raises it, so 0 means the outermost value. If that is an
    // array or a scalar, out_ keeps the value it came with.
    if (state.depth() == 0) out_ = Json::object();
    skipContainer();
    return state.deeper();
  }
  // A key arrives just before its value, so the choice made here applies to the next value only.
  // Keys in nested objects come at depth 2 or more and switch picking_ off, even when their name
  // is wanted.
  bool key(std::string& k) {
    // Depth 1 holds keys only in a top-level object.
    picking_ = state.depth() == 1 && std::find(wanted_.begin(), wanted_.end(), std::string_view(k)) != wanted_.end();
    if (picking_) key_ = std::move(k);
    return true;
  }
  bool end_object() {
    state.shallower();
    return true;
  }
  bool start_array(std::size_t) {
    skipContainer();
    return state.deeper();
  }
  bool end_array() {
    state.shallower();
    return true;
  }
  template <class Exception>
  bool parse_error(std::size_t position, const std::string&, const Exception& ex) {
    state.failAt(position, ex.id);
    return false;
  }
  // NOLINTEND(readability-identifier-naming)

  ReadState state;

 private:
  // A wanted member whose value is an object or array: as the tree would, the last value of
  // a repeated key counts, so an earlier one goes.
  void skipContainer() {
    // Example with "a" wanted: {"a":1,"a":[2]} first stores 1, then drops it here, and 2 arrives
    // with picking_ already off, so the result is an empty object.
    if (picking_) out_.erase(key_);
    picking_ = false;
  }

  template <class V>
  bool keep(V&& v) {
    // Assignment by key lets a later scalar replace an earlier one of the same name.
    if (picking_) out_[key_] = Json(std::forward<V>(v));
    picking_ = false;
    return true;
  }

  Json& out_;
  std::initializer_list<std::string_view> wanted_;
  bool picking_ = false;  // the next value is a wanted member's
  std::string key_;
};

template <class J>
Result<J> parseAs(std::string_view raw, bool wholeInput) {
  // text may be a view into storage, so storage must live until the parse and any error message
  // made from text are done.
  std::string storage;
  const std::string_view text = mended(raw, storage);
  J v;
  TreeBuilder<J> builder(v, text);
  const bool ok = J::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json, wholeInput);
  // A parse can stop because of the depth limit or a syntax error, each leaving its message in
  // state; the general text covers a stop that left none.
  if (!ok || builder.state.error) return builder.state.error ? builder.state.error : errorf("invalid JSON");
  return v;
}

}  // namespace

Error typeError(const Json& v, std::string_view key, std::string_view type) {
  return unmarshalError(v, "field " + std::string(key) + " of type " + std::string(type));
}

// A null list counts as empty, and a null element is handed to read as an empty object, so read
// sees nothing but objects. The first error ends the loop, by which time the earlier elements have
// already been passed to read.
Error readRecords(const Json& v, const std::string& type, const std::function<Error(const Json&)>& read) {
  if (v.is_null()) return Error();
  if (!v.is_array()) return unmarshalError(v, "a list of " + type + " records");
  static const Json kEmpty = Json::object();
  for (const Json& element : v) {
    if (!element.is_null() && !element.is_object()) return unmarshalError(element, "a " + type + " record");
    if (Error err = read(element.is_null() ? kEmpty : element)) return err;
  }
  return Error();
}

// depth is the level at which the value starts, for text placed inside a larger document. With
// indent 2 and depth 1, the members of {"a":1} get four spaces and the closing brace two; the
// opening brace gets none.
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
// Stops after the first complete value, so "{} x" gives the empty object here, while parseJson
// refuses it.
Result<Json> parseFirstJson(std::string_view text) { return parseAs<Json>(text, false); }

Result<Json> parseJsonMembers(std::string_view raw, std::initializer_list<std::string_view> wanted) {
  std::string storage;
  const std::string_view text = mended(raw, storage);
  Json members;
  MemberPicker picker(members, text, wanted);
  // The whole text is still parsed, so a syntax error after the last wanted member fails the call
  // too.
  const bool ok = Json::sax_parse(text.begin(), text.end(), &picker);
  if (!ok || picker.state.error) return picker.state.error ? picker.state.error : errorf("invalid JSON");
  return members;
}

// The pattern of the readers below: missing and null both succeed without touching out, and
// another type is an error that names the key.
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
  // The library counts unsigned numbers as integers as well, so those above INT64_MAX need their
  // own test: 9223372036854775807 passes, 9223372036854775808 is refused. A number held as
  // floating point, such as 1.0, is refused too.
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
  if (!it->is_string()) return typeError(*it, key, "time");
  auto t = parseRfc3339(it->get_ref<const std::string&>());
  // A string that is no valid time returns the time parser's own error, without the key, and
  // leaves out unchanged.
  if (!t.ok()) return t.err;
  out = t.value;
  return Error();
}

Error readObject(const Json& obj, const char* key, const Json*& out) {
  // Unlike the scalar readers, this one always sets out, so null afterwards means missing, null or
  // of the wrong type. Otherwise it points into obj and is valid only while obj lives and that
  // member stays in place.
  out = nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Error();
  if (!it->is_object()) return typeError(*it, key, "object");
  out = &*it;
  return Error();
}

Error readArray(const Json& obj, const char* key, const Json*& out) {
  // Cleared first as in readObject; a pointer set below likewise belongs to obj.
  out = nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Error();
  if (!it->is_array()) return typeError(*it, key, "array");
  out = &*it;
  return Error();
}

Error unmarshalError(const Json& v, const std::string& target) {
  // With typeError's target this reads, for example, "expected field name of type string, found a
  // JSON number".
  return errorf("expected " + target + ", found a JSON " + jsonKind(v));
}

Error checkObject(const Json& v, const std::string& type) {
  // Null passes as an object does, in line with the field readers, which take null as not given.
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
