#pragma once

#include <string>

#include "platform/error/error.h"

namespace palimor::apps {

// A new app token: 43 characters, the unpadded URL-safe Base64 form of 32
// bytes from the operating system's secure source.
Result<std::string> generateAppToken();

}  // namespace palimor::apps
