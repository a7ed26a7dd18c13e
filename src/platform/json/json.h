#pragma once

// JSON reading and writing with the server's exact text rules: numbers are
// doubles, strings escape < > & always, maps are written with sorted keys,
// structures in the order their code writes them.

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error/error.h"

namespace palimor::platform::json {

using Value = boost::json::value;
using Object = boost::json::object;
using Array = boost::json::array;

// How deep a value taken in from outside may nest: a request body, or the op
// of an event a peer sends. Checked where such input enters.
inline constexpr std::size_t kMaxNesting = 10000;
// What every reader of stored or replicated text accepts: record files,
// event lines, snapshots and peers' replies wrap accepted values in a few
// levels of their own, and whatever was accepted must read back.
inline constexpr std::size_t kMaxStoredNesting = kMaxNesting + 64;

// Parses exactly one JSON value (whole-input syntax check first, exact
// syntax error texts, numbers as correctly rounded doubles, invalid UTF-8
// replaced by U+FFFD, containers nested at most maxNesting deep: "nesting
// depth exceeds N"). Errors have Kind::Invalid.
Result<Value> Parse(std::string_view text, std::size_t maxNesting = kMaxStoredNesting);
// As Parse, but a number beyond the range of a double reads as 0 instead of
// failing the text: for documents whose readers take only strings and
// booleans, where such a number can only sit under a key nobody reads.
Result<Value> ParseLenientNumbers(std::string_view text, std::size_t maxNesting = kMaxStoredNesting);
// The syntax and nesting checks of Parse alone, building nothing (number
// range is left to the reader).
Result<void> CheckNesting(std::string_view text, std::size_t maxNesting);

// Raw input text of the members of a top-level object, in input order
// with duplicates kept (keys decoded). Used to keep payloads verbatim.
Result<std::vector<std::pair<std::string, std::string_view>>> ObjectMembersRaw(
    std::string_view text, std::size_t maxNesting = kMaxStoredNesting);
// Raw input text of each element of a top-level array.
Result<std::vector<std::string_view>> ArrayElementsRaw(std::string_view text);
// Both raw forms give an empty list for a top-level null and an error
// (Kind::Invalid) for any other non-matching top-level value.

// The members of a top-level object with duplicates kept, each value parsed
// as by Parse (the whole input is syntax-checked first). null → empty list.
Result<std::vector<std::pair<std::string, Value>>> ParseTopLevelMembers(std::string_view text);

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
// Levels deeper than this are written compact inside an indented file:
// indenting every level makes a deeply nested value's file grow with the
// square of its depth, and a short request could fill the disk.
inline constexpr int kMaxIndentDepth = 16;
// Two-space indented form of compact JSON text (levels up to
// kMaxIndentDepth), no trailing newline.
std::string Indent(std::string_view compact);
// Drops white space outside strings and applies the writer's escapes to the
// characters of strings (< > &, U+2028/2029, invalid UTF-8 bytes); escapes
// already present and numbers stay as written (1.0 stays 1.0). Input must be
// valid JSON.
std::string Compact(std::string_view raw);

// Helpers for decoding into structures with the reader's matching rules:
// a key selects a field when equal to its name or equal under case folding;
// every selecting key assigns the field in turn, so the last one wins.
const Value* FindField(const Object& obj, std::string_view name);

// True when an object key selects the field called name: equal, or equal
// under simple case folding (ASCII plus the two non-ASCII folds of ASCII
// letters, U+017F and U+212A).
bool KeyMatches(std::string_view key, std::string_view name);

// The rule for a map-typed field over duplicate keys: each matching member
// is merged into the map built so far (later values win per key) and a null
// makes the field absent. A member that is neither an object nor null is a
// type error (Kind::Invalid).
Result<std::optional<Object>> MergedObjectField(
    const std::vector<std::pair<std::string, Value>>& members, std::string_view name);

}  // namespace palimor::platform::json
