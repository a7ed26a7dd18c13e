/*
 * Binds one string field of a parsed JSON body, putting type errors from both steps under the same
 * "invalid JSON" prefix.
 */
#include "api/util.h"

#include "platform/json/bind.h"

namespace palimor::api {

namespace json = platform::json;

Result<void> readBodyString(const json::Value& body, std::string_view key, std::string& out) {
  ASSIGN_OR_RETURN(const json::Object* o, json::AsObject(body, "object"), "invalid JSON");
  if (o == nullptr) return {};
  RETURN_IF_ERROR(json::ReadString(*o, key, out), "invalid JSON");
  return {};
}

}  // namespace palimor::api
