/*
 * Copies members of a parsed JSON object into C++ variables, one call per key, and reports a value
 * of the wrong type as an Invalid error worded by typeError. An absent key leaves the target
 * alone, so a default set beforehand survives. What null does depends on the target: strings and
 * plain bools stay as they were, while an optional, a list or a map is emptied.
 */
#pragma once

// Field readers shared by the apps decoders: keys match exactly or without
// regard to case, null leaves a field as it was, a wrong type is an error.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "platform/json/json.h"

namespace palimor::apps::detail {

namespace json = platform::json;

inline const char* typeName(const json::Value& v) {
  if (v.is_string()) return "string";
  if (v.is_number()) return "number";
  if (v.is_bool()) return "bool";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

// A number under "name" where a string is wanted gives "cannot unmarshal number into field name of
// type string"; an empty field name gives "into value" instead.
inline Error typeError(const json::Value& v, std::string_view field, std::string_view want) {
  std::string msg = "cannot unmarshal ";
  msg += typeName(v);
  msg += " into ";
  if (field.empty()) {
    msg += "value";
  } else {
    msg += "field ";
    msg += field;
  }
  msg += " of type ";
  msg += want;
  return Error::New(std::move(msg), Kind::Invalid);
}

inline Result<void> readString(const json::Object& o, std::string_view key, std::string& out) {
  const json::Value* v = json::FindField(o, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return Fail(typeError(*v, key, "string"));
  // Copying by pointer and length keeps NUL bytes inside the string.
  out.assign(v->get_string().data(), v->get_string().size());
  return {};
}

inline Result<void> readBool(const json::Object& o, std::string_view key, bool& out) {
  const json::Value* v = json::FindField(o, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_bool()) return Fail(typeError(*v, key, "bool"));
  out = v->get_bool();
  return {};
}

// An explicit null resets out, while an absent key leaves it as the caller set it.
inline Result<void> readOptionalBool(const json::Object& o, std::string_view key, std::optional<bool>& out) {
  const json::Value* v = json::FindField(o, key);
  if (v == nullptr) return {};
  if (v->is_null()) {
    out.reset();
    return {};
  }
  if (!v->is_bool()) return Fail(typeError(*v, key, "bool"));
  out = v->get_bool();
  return {};
}

// The list replaces what out held, and a null element becomes an empty string: ["a",null] gives
// "a" and "". On a bad element, out keeps the ones read before it.
inline Result<void> readStringList(const json::Object& o, std::string_view key, std::vector<std::string>& out) {
  const json::Value* v = json::FindField(o, key);
  if (v == nullptr) return {};
  if (v->is_null()) {
    out.clear();
    return {};
  }
  if (!v->is_array()) return Fail(typeError(*v, key, "[]string"));
  out.clear();
  for (const auto& el : v->get_array()) {
    if (el.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!el.is_string()) return Fail(typeError(el, key, "string"));
    out.emplace_back(el.get_string().data(), el.get_string().size());
  }
  return {};
}

// Entries are added without clearing out first. With a="1" already in out, {"a":null,"b":"2"}
// leaves a at "1" and sets b to "2"; null under a new key creates an empty string.
inline Result<void> readStringMap(const json::Object& o, std::string_view key,
                                  std::map<std::string, std::string>& out) {
  const json::Value* v = json::FindField(o, key);
  if (v == nullptr) return {};
  if (v->is_null()) {
    out.clear();
    return {};
  }
  if (!v->is_object()) return Fail(typeError(*v, key, "map[string]string"));
  for (const auto& kv : v->get_object()) {
    std::string k(kv.key().data(), kv.key().size());
    if (kv.value().is_null()) {
      out[k];
      continue;
    }
    if (!kv.value().is_string()) return Fail(typeError(kv.value(), key, "string"));
    out[k] = std::string(kv.value().get_string().data(), kv.value().get_string().size());
  }
  return {};
}

// The object under key: nullptr when absent or null; an error for another type.
inline Result<const json::Object*> readObject(const json::Object& o, std::string_view key, std::string_view want) {
  const json::Value* v = json::FindField(o, key);
  if (v == nullptr || v->is_null()) return static_cast<const json::Object*>(nullptr);
  if (!v->is_object()) return Fail(typeError(*v, key, want));
  // The pointer refers into o, so it must not outlive o or be used after o changes.
  return &v->get_object();
}

}  // namespace palimor::apps::detail
