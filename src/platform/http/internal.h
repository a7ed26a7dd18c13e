#pragma once

// Shared between the handler-side decisions and the connection that carries
// them out. Free of network library types.

#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/headers.h"

namespace palimor::platform::http::detail {

struct FileBody {
  struct Part {
    std::string prefix;  // multipart delimiter and part headers, "" for a plain reply
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
  };
  int fd = -1;
  std::vector<Part> parts;
  std::string suffix;  // closing multipart delimiter
  FileBody() = default;
  FileBody(const FileBody&) = delete;
  FileBody& operator=(const FileBody&) = delete;
  ~FileBody() {
    if (fd >= 0) ::close(fd);
  }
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

// Purely lexical cleaning of a slash-separated path.
std::string CleanPath(std::string_view p);
// Content type from the first bytes of content.
std::string_view SniffContentType(std::string_view data);

}  // namespace palimor::platform::http::detail
