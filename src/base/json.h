// JSON with the program's rules. Writing: records in field order (ordered_json), maps in
// byte order (json), "<", ">", "&" as \u003c \u003e \u0026, U+2028/U+2029 escaped,
// invalid UTF-8 replaced by U+FFFD instead of throwing. Reading: one pass per document,
// and one set of typed member reads with one wording for a wrong type.
#pragma once

#include <functional>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace kolta {

using Json = nlohmann::json;                 // keys in byte order
using OrderedJson = nlohmann::ordered_json;  // keys in insertion (field) order

// Compact when indent < 0, else pretty with that many spaces. No trailing newline. Pretty
// text for a value nested `depth` levels deep in a larger document has its lines indented
// as they stand there.
std::string jsonText(const OrderedJson& v, int indent = -1, int depth = 0);
std::string jsonText(const Json& v, int indent = -1, int depth = 0);

// Parses one JSON document in a single pass; error text names the failure (never throws).
// Invalid UTF-8 and lone surrogate escapes in strings read as U+FFFD; nesting deeper than
// 10,000 is refused; a number beyond the double range makes the document "invalid JSON".
Result<Json> parseJson(std::string_view text);
Result<OrderedJson> parseOrderedJson(std::string_view text);
// Parses the first JSON value of the text and ignores whatever follows it.
Result<Json> parseFirstJson(std::string_view text);
// Reads a JSON document as parseJson does (the same errors) but keeps only the top-level
// members named in `wanted` whose values are neither objects nor arrays: a handler that
// needs a few fields of every body builds no tree for the rest. A document that is not an
// object reads as null.
Result<Json> parseJsonMembers(std::string_view text, std::initializer_list<std::string_view> wanted);

// Decoding records: the one vocabulary of wrong-type errors. A value's kind is "string",
// "bool", "number", "object", "array" or "null"; the error reads
// "expected <target>, found a JSON <kind>", the target as "field <key> of type <type>",
// "value of type <type>" or a record's name.
const char* jsonKind(const Json& v);
Error unmarshalError(const Json& v, const std::string& target);
// The error with target "field <key> of type <type>".
Error typeError(const Json& v, std::string_view key, std::string_view type);
// A document that must be an object (or null, which decodes to nothing): otherwise the
// error with target "value of type <type>".
Error checkObject(const Json& v, const std::string& type);

// Typed reads of one member: a missing key or null leaves `out` as it is; a wrong type is
// the error with target "field <key> of type <string|int64|bool|time|object|array>".
Error readString(const Json& obj, const char* key, std::string& out);
Error readInt(const Json& obj, const char* key, int64_t& out);
Error readBool(const Json& obj, const char* key, bool& out);
Error readTime(const Json& obj, const char* key, Time& out);  // an RFC 3339 string
// The member when it is an object (array); nullptr when missing or null.
Error readObject(const Json& obj, const char* key, const Json*& out);
Error readArray(const Json& obj, const char* key, const Json*& out);

// An array of records: `read` is called with each element in turn (a null element reads as
// an empty object, a null or missing array as no elements). A value that is not an array,
// or an element that is not an object, is the error with target "a list of <type> records"
// or "a <type> record".
Error readRecords(const Json& v, const std::string& type, const std::function<Error(const Json&)>& read);

}  // namespace kolta
