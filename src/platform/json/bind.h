#pragma once

// Reading decoded values into structures with the reader's rules: a key
// selects a field as FindField does, a JSON null leaves a scalar field as it
// was (and makes a list or map field empty), a value of the wrong type is a
// type error of Kind::Invalid. Unknown keys are the caller's to ignore.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error/error.h"
#include "platform/json/json.h"

namespace palimor::platform::json {

// The JSON type of a value as type errors name it: "null", "bool", "number",
// "string", "array" or "object".
std::string_view TypeName(const Value& v);
// The same for the raw text of one JSON value (leading white space allowed).
std::string_view RawTypeName(std::string_view raw);

// "cannot unmarshal <type of v> into field <field> of type <want>"; with an
// empty field, "cannot unmarshal <type of v> into value of type <want>".
Error TypeError(const Value& v, std::string_view field, std::string_view want);
// The same with the type taken from raw JSON text.
Error RawTypeError(std::string_view raw, std::string_view field, std::string_view want);

// A structure's own value: nullptr for null, the object for an object, a type
// error (naming want) for anything else.
Result<const Object*> AsObject(const Value& v, std::string_view want);

// Scalar fields: absent or null keeps out.
Result<void> ReadString(const Object& o, std::string_view key, std::string& out);
Result<void> ReadBool(const Object& o, std::string_view key, bool& out);
// Absent keeps out, null resets it.
Result<void> ReadOptionalBool(const Object& o, std::string_view key, std::optional<bool>& out);

// Nested structures and lists: nullptr when absent or null, else the value
// if it has the right type, else a type error naming want.
Result<const Object*> ReadObject(const Object& o, std::string_view key, std::string_view want);
Result<const Array*> ReadArray(const Object& o, std::string_view key, std::string_view want);

// A list of strings: absent keeps out, null empties it, otherwise out is
// replaced; a null element reads as "".
Result<void> ReadStringList(const Object& o, std::string_view key, std::vector<std::string>& out);
// A map of strings: absent keeps out, null empties it, otherwise members are
// merged into out (later keys win); a null member value reads as "".
Result<void> ReadStringMap(const Object& o, std::string_view key, std::map<std::string, std::string>& out);

// A list field from FindField's result: absent or null gives an empty list,
// a non-array a type error (field, want), and each element goes through
// decodeOne (a callable const Value& -> Result<T>); the first error stops.
template <class T, class F>
Result<std::vector<T>> DecodeList(const Value* v, std::string_view field, std::string_view want, F&& decodeOne) {
  std::vector<T> out;
  if (v == nullptr || v->is_null()) return out;
  if (!v->is_array()) return Fail(TypeError(*v, field, want));
  out.reserve(v->get_array().size());
  for (const Value& e : v->get_array()) {
    ASSIGN_OR_RETURN_RAW(T item, decodeOne(e));
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace palimor::platform::json
