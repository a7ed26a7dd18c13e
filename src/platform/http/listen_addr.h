#pragma once

// The listen address text, split before any socket is made.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error/error.h"

namespace palimor::platform::http {

struct ListenAddr {
  std::string host;  // "" = all interfaces; IPv6 without brackets
  std::string portText;
  std::uint16_t port = 0;
};

// "host:port", "[v6]:port" or ":port". Errors (Kind::Invalid) read
// "listen tcp: address ADDR: missing port in address" and "...: invalid port".
Result<ListenAddr> ParseListenAddr(std::string_view addr);

}  // namespace palimor::platform::http
