#pragma once

#include <functional>

#include "platform/http/request.h"
#include "platform/http/response.h"

namespace palimor::platform::http {

using Handler = std::function<void(Request&, ResponseWriter&)>;
// Calls next(r, w) to go on, or writes a reply and returns to stop.
using Middleware = std::function<void(Request&, ResponseWriter&, const Handler& next)>;

}  // namespace palimor::platform::http
