#pragma once

#include <string>

namespace palimor::api {

// The request's timestamp: local time, RFC 3339, whole seconds.
std::string recordTimestamp();

}  // namespace palimor::api
