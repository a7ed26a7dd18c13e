#pragma once

// JSON reading and writing with the server's exact text rules: numbers are
// doubles, strings escape < > & always, maps are written with sorted keys,
// structures in the order their code writes them.

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error/error.h"

namespace palimor::platform::json {

using Value = boost::json::value;
using Object = boost::json::object;
using Array = boost::json::array;

// Parses exactly one JSON value (whole-input syntax check first, exact
// syntax error texts, numbers as correctly rounded doubles, invalid UTF-8
// replaced by U+FFFD, nesting limit 10000). Errors have Kind::Invalid.
Result<Value> Parse(std::string_view text);

// Raw input text of the members of a top-level object, in input order
// with duplicates kept (keys decoded). Used to keep payloads verbatim.
Result<std::vector<std::pair<std::string, std::string_view>>> ObjectMembersRaw(std::string_view text);
// Raw input text of each element of a top-level array.
Result<std::vector<std::string_view>> ArrayElementsRaw(std::string_view text);

// Streaming writer. Compact by default; the file form (two-space indent, no
// trailing newline) is produced by Indent() over compact text.
class Writer {
 public:
  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view key);
  void String(std::string_view s);
  void Double(double d);  // shortest form; NaN/Inf written as null (never arise from input)
  void Int(std::int64_t i);
  void Uint(std::uint64_t u);
  void Bool(bool b);
  void Null();
  // A free-form value: object keys written sorted in byte order, recursively.
  void Value(const json::Value& v);
  // A raw JSON text spliced in after compaction (see Compact); empty → null.
  void Raw(std::string_view rawJson);

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void beforeValue();
  std::string out_;
  // true when the next value at this level needs a leading comma
  std::string needComma_;  // stack of '0'/'1', one per open container
  bool afterKey_ = false;
};

// Escapes a string per the writer's rules, quotes included.
void AppendString(std::string& out, std::string_view s);
// Shortest round-trip number text.
void AppendDouble(std::string& out, double d);

// Compact text of a free-form value (sorted keys), no trailing newline.
std::string Marshal(const Value& v);
// The reply form: compact text plus "\n".
std::string MarshalReply(const Value& v);
// Two-space indented form of compact JSON text, no trailing newline.
std::string Indent(std::string_view compact);
// Drops white space outside strings and re-escapes strings with the writer's
// rules; never re-formats numbers. Input must be valid JSON.
std::string Compact(std::string_view raw);

// Helpers for decoding into structures with the reader's matching rules:
// exact key match preferred, else a case-insensitive match; the last
// occurrence of a key wins.
const Value* FindField(const Object& obj, std::string_view name);

}  // namespace palimor::platform::json
