#pragma once

#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "platform/json/json.h"

namespace palimor::api {

// Reads string fields of a decoded request body with the usual matching
// rules: a null body or a missing/null key leaves out as it is; a body that
// is not an object, or a field that is not a string, fails as invalid JSON.
Result<void> readBodyString(const platform::json::Value& body, std::string_view key,
                            std::string& out);

}  // namespace palimor::api
