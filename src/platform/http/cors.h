#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/http/handler.h"

namespace palimor::platform::http {

struct CorsOptions {
  // Exact origins or patterns with one "*" ("http://localhost:*"); "*" alone allows all.
  std::vector<std::string> allowedOrigins;
  std::vector<std::string> allowedMethods;
  std::vector<std::string> allowedHeaders;
  std::vector<std::string> exposedHeaders;
  bool allowCredentials = false;
  int maxAge = 0;  // seconds; 0 sends no Access-Control-Max-Age
  // false: preflights are answered by the layer with optionsStatus.
  bool optionsPassthrough = false;
  int optionsStatus = 200;
};

// The development-mode settings: loopback host name on plain HTTP with any port,
// GET POST PUT DELETE OPTIONS, Accept Authorization Content-Type X-App-Token,
// credentials, max age 300.
CorsOptions DevCorsOptions();

Middleware NewCors(CorsOptions opts);

// True when the layer built from opts would accept origin.
bool CorsOriginAllowed(const CorsOptions& opts, std::string_view origin);

}  // namespace palimor::platform::http
