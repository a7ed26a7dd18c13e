#include "api/util.h"

namespace palimor::api {

namespace json = platform::json;

namespace {
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

const char* typeName(const json::Value& v) {
  if (v.is_string()) return "string";
  if (v.is_number()) return "number";
  if (v.is_bool()) return "bool";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}
}  // namespace

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

Result<void> readBodyString(const json::Value& body, std::string_view key, std::string& out) {
  if (body.is_null()) return {};
  const json::Object* o = body.if_object();
  if (o == nullptr) {
    return Fail(Error::New(std::string("invalid JSON: cannot unmarshal ") + typeName(body) +
                               " into a request object",
                           Kind::Invalid));
  }
  const json::Value* v = json::FindField(*o, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) {
    return Fail(Error::New(std::string("invalid JSON: cannot unmarshal ") + typeName(*v) +
                               " into field " + std::string(key) + " of type string",
                           Kind::Invalid));
  }
  out.assign(v->get_string().data(), v->get_string().size());
  return {};
}

}  // namespace palimor::api
