/*
 * Turns decoded JSON values into C++ fields and words the type errors. Each Read function looks
 * its key up with FindField, settles the absent and null cases first, then checks the type before
 * it touches the value. Failures are built by one helper, so errors from decoded values and from
 * raw text read the same. The object and array readers return pointers into the caller's value
 * instead of copies.
 */
#include "platform/json/bind.h"

namespace palimor::platform::json {

namespace {

// For example "number", "username" and "string" give "cannot unmarshal number into field username
// of type string".
Error typeErrorNamed(std::string_view type, std::string_view field, std::string_view want) {
  std::string msg = "cannot unmarshal ";
  msg += type;
  if (field.empty()) {
    msg += " into value";
  } else {
    msg += " into field ";
    msg += field;
  }
  msg += " of type ";
  msg += want;
  return Error::New(std::move(msg), Kind::Invalid);
}

// Copies by pointer and length, so a string with an embedded NUL character keeps its full length.
std::string copyString(const Value& v) { return std::string(v.get_string().data(), v.get_string().size()); }

}  // namespace

std::string_view TypeName(const Value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: return "number";
    case boost::json::kind::string: return "string";
    case boost::json::kind::array: return "array";
    case boost::json::kind::object: return "object";
  }
  // Not reached for the kinds listed above; it gives the function a result on every path.
  return "value";
}

std::string_view RawTypeName(std::string_view raw) {
  std::size_t i = raw.find_first_not_of(" \t\r\n");
  // Only the first character after white space is looked at, so raw has to be valid JSON for the
  // answer to mean anything: whatever no case matches counts as a number, as "-1.5e3" does. Empty
  // or blank text maps to '\0' and so to "value".
  switch (i == std::string_view::npos ? '\0' : raw[i]) {
    case '"': return "string";
    case '{': return "object";
    case '[': return "array";
    case 't':
    case 'f': return "bool";
    case 'n': return "null";
    case '\0': return "value";
    default: return "number";
  }
}

Error TypeError(const Value& v, std::string_view field, std::string_view want) {
  return typeErrorNamed(TypeName(v), field, want);
}

Error RawTypeError(std::string_view raw, std::string_view field, std::string_view want) {
  return typeErrorNamed(RawTypeName(raw), field, want);
}

Result<const Object*> AsObject(const Value& v, std::string_view want) {
  // Null is a success that holds a null pointer, so callers must test the pointer as well as the
  // result.
  if (v.is_null()) return static_cast<const Object*>(nullptr);
  if (!v.is_object()) return Fail(TypeError(v, "", want));
  // Points into v, which must outlive the use of the result.
  return &v.get_object();
}

Result<void> ReadString(const Object& o, std::string_view key, std::string& out) {
  const Value* v = FindField(o, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return Fail(TypeError(*v, key, "string"));
  out = copyString(*v);
  return {};
}

Result<void> ReadBool(const Object& o, std::string_view key, bool& out) {
  const Value* v = FindField(o, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_bool()) return Fail(TypeError(*v, key, "bool"));
  out = v->get_bool();
  return {};
}

// Unlike ReadBool, this keeps absent and null apart: with out at true, a missing key leaves true
// and a null leaves no value.
Result<void> ReadOptionalBool(const Object& o, std::string_view key, std::optional<bool>& out) {
  const Value* v = FindField(o, key);
  if (v == nullptr) return {};
  if (v->is_null()) {
    out.reset();
    return {};
  }
  if (!v->is_bool()) return Fail(TypeError(*v, key, "bool"));
  out = v->get_bool();
  return {};
}

Result<const Object*> ReadObject(const Object& o, std::string_view key, std::string_view want) {
  const Value* v = FindField(o, key);
  // Absent and null look the same to the caller here. A returned object lives inside o and is
  // valid only as long as o is alive and unchanged.
  if (v == nullptr || v->is_null()) return static_cast<const Object*>(nullptr);
  if (!v->is_object()) return Fail(TypeError(*v, key, want));
  return &v->get_object();
}

Result<const Array*> ReadArray(const Object& o, std::string_view key, std::string_view want) {
  const Value* v = FindField(o, key);
  if (v == nullptr || v->is_null()) return static_cast<const Array*>(nullptr);
  if (!v->is_array()) return Fail(TypeError(*v, key, want));
  return &v->get_array();
}

Result<void> ReadStringList(const Object& o, std::string_view key, std::vector<std::string>& out) {
  const Value* v = FindField(o, key);
  if (v == nullptr) return {};
  if (v->is_null()) {
    out.clear();
    return {};
  }
  if (!v->is_array()) return Fail(TypeError(*v, key, "[]string"));
  // The list is built aside and moved into out only when every element has passed. For ["a",1] the
  // 1 fails after "a" was read, and out still holds its old list.
  std::vector<std::string> next;
  next.reserve(v->get_array().size());
  for (const Value& el : v->get_array()) {
    if (el.is_null()) {
      next.emplace_back();
      continue;
    }
    if (!el.is_string()) return Fail(TypeError(el, key, "string"));
    // An element's type error carries the list's key, since elements have no name of their own.
    next.push_back(copyString(el));
  }
  out = std::move(next);
  return {};
}

Result<void> ReadStringMap(const Object& o, std::string_view key, std::map<std::string, std::string>& out) {
  const Value* v = FindField(o, key);
  if (v == nullptr) return {};
  if (v->is_null()) {
    out.clear();
    return {};
  }
  if (!v->is_object()) return Fail(TypeError(*v, key, "map[string]string"));
  // Members go straight into out, so those ahead of a bad one stay merged. Keys that the object
  // does not mention keep their values: {"a":"2","b":"3"} read into a=1, z=9 gives a=2, b=3, z=9.
  for (const auto& kv : v->get_object()) {
    const Value& el = kv.value();
    if (!el.is_null() && !el.is_string()) return Fail(TypeError(el, key, "string"));
    out[std::string(kv.key())] = el.is_null() ? std::string() : copyString(el);
  }
  return {};
}

}  // namespace palimor::platform::json
