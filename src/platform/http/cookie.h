#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/headers.h"
#include "platform/timefmt/timefmt.h"

namespace palimor::platform::http {

class ResponseWriter;

enum class SameSite { Default, Lax, Strict, None };

struct Cookie {
  std::string name{};
  std::string value{};
  std::string path{};
  std::string domain{};
  std::optional<timefmt::TimePoint> expires{};
  // > 0: "Max-Age=N"; < 0: delete now ("Max-Age=0"); 0: no attribute.
  int maxAge = 0;
  bool httpOnly = false;
  bool secure = false;
  SameSite sameSite = SameSite::Default;
  bool partitioned = false;
};

// The Set-Cookie value; "" when the name is not a valid token.
std::string SerializeCookie(const Cookie& c);
// Adds one "Set-Cookie" line (nothing for an invalid name); over TLS the
// cookie is always marked Secure.
void SetCookie(ResponseWriter& w, const Cookie& c);
// Every valid name=value pair of the Cookie lines, in order.
std::vector<std::pair<std::string, std::string>> ParseCookies(const Headers& h);
// Drops every pair called name from the Cookie lines, keeping the other pairs
// as sent; a line left without pairs is removed.
void RemoveCookie(Headers& h, std::string_view name);

}  // namespace palimor::platform::http
