// Writing JSON with the program's rules: records in field order (ordered_json), maps in
// byte order (json), "<", ">", "&" as \u003c \u003e \u0026, U+2028/U+2029 escaped,
// invalid UTF-8 replaced by U+FFFD instead of throwing.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "base/error.h"

namespace kolta {

using json = nlohmann::json;                 // keys in byte order
using ordered_json = nlohmann::ordered_json; // keys in insertion (field) order

// Compact when indent < 0, else pretty with that many spaces. No trailing newline.
std::string jsonText(const ordered_json& v, int indent = -1);
std::string jsonText(const json& v, int indent = -1);

// Parses one JSON document; error text names the failure (never throws).
Result<json> parseJson(std::string_view text);
Result<ordered_json> parseOrderedJson(std::string_view text);
// Parses the first JSON value of the text and ignores whatever follows it.
Result<json> parseFirstJson(std::string_view text);

// The kind of a value as decode errors name it: "string", "bool", "number", "object",
// "array" or "null".
const char* jsonKind(const json& v);

// Typed reads for records: a missing key or null leaves `out` as it is; a wrong type is an
// error "json: cannot unmarshal <kind> into field <key> of type <type>".
Error readString(const json& obj, const char* key, std::string& out);
Error readInt(const json& obj, const char* key, int64_t& out);
Error readBool(const json& obj, const char* key, bool& out);

}  // namespace kolta
