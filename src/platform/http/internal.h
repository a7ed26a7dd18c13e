#pragma once

// Shared between the handler-side decisions and the connection that carries
// them out. Free of network library types.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs/fs.h"
#include "platform/http/headers.h"

namespace palimor::platform::http::detail {

struct FileBody {
  struct Part {
    std::string prefix;  // multipart delimiter and part headers, "" for a plain reply
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
  };
  fs::UniqueFd fd;
  std::vector<Part> parts;
  std::string suffix;  // closing multipart delimiter
};

struct ProxyPlan {
  bool tls = false;
  std::string host;  // connect address (no brackets)
  std::string port;
  std::string method;
  std::string target;  // origin form "/path?query"
  Headers headers;     // outgoing request headers, Host first
  bool upgrade = false;
  std::string upgradeType;
  bool failNow = false;  // answer 502 without contacting the upstream
};

// Whether a reply with this status may carry a body.
inline bool BodyAllowedFor(int status) { return !(status / 100 == 1 || status == 204 || status == 304); }

// Purely lexical cleaning of a slash-separated path.
std::string CleanPath(std::string_view p);
// Content type from the first bytes of content.
std::string_view SniffContentType(std::string_view data);

}  // namespace palimor::platform::http::detail
