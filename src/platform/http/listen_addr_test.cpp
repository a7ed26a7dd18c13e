/*
 * Runs one table of address texts through ParseListenAddr and checks either the split parts or the
 * full error message and its kind.
 */
#include "platform/http/listen_addr.h"

#include <gtest/gtest.h>

namespace palimor::platform::http {
namespace {

// Covers both ends of the port range: 0 and 65535 parse, 65536 does not. Signs and letters are
// refused, "0000080" is read as 80, and the twenty-digit port must fail cleanly instead of
// wrapping round to a valid number.
TEST(ListenAddrTest, SplitsHostAndPort) {
  struct Case {
    const char* in;
    const char* host;
    std::uint16_t port;
    const char* error;  // nullptr: parses
  } cases[] = {
      {":23032", "", 23032, nullptr},
      {"127.0.0.1:0", "127.0.0.1", 0, nullptr},
      {"localhost:65535", "localhost", 65535, nullptr},
      {"[::1]:8080", "::1", 8080, nullptr},
      {"[::]:1", "::", 1, nullptr},
      {"::1:80", "::1", 80, nullptr},  // the last colon splits
      {"nocolon", nullptr, 0, "listen tcp: address nocolon: missing port in address"},
      {"host:", nullptr, 0, "listen tcp: address host:: invalid port"},
      {"host:65536", nullptr, 0, "listen tcp: address host:65536: invalid port"},
      {"host:-1", nullptr, 0, "listen tcp: address host:-1: invalid port"},
      {"host:8o", nullptr, 0, "listen tcp: address host:8o: invalid port"},
      {"host:+80", nullptr, 0, "listen tcp: address host:+80: invalid port"},
      {"host:0000080", "host", 80, nullptr},
      {"host:99999999999999999999", nullptr, 0, "listen tcp: address host:99999999999999999999: invalid port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto a = ParseListenAddr(c.in);
    if (c.error != nullptr) {
      ASSERT_FALSE(a.has_value());
      EXPECT_EQ(a.error().Message(), c.error);
      EXPECT_TRUE(a.error().Is(Kind::Invalid));
      // A failed result holds no address, so the checks on host and port are skipped.
      continue;
    }
    ASSERT_TRUE(a.has_value()) << a.error().Message();
    EXPECT_EQ(a->host, c.host);
    EXPECT_EQ(a->port, c.port);
  }
}

}  // namespace
}  // namespace palimor::platform::http
