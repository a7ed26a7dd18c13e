/*
 * Splits the address text at its last colon, strips the brackets from an IPv6 host and checks the
 * port as decimal digits.
 */
#include "platform/http/listen_addr.h"

namespace palimor::platform::http {

Result<ListenAddr> ParseListenAddr(std::string_view addr) {
  const std::string a(addr);
  const auto colon = a.rfind(':');
  if (colon == std::string::npos) {
    return Fail(Error::New("listen tcp: address " + a + ": missing port in address", Kind::Invalid));
  }
  ListenAddr out;
  out.host = a.substr(0, colon);
  out.portText = a.substr(colon + 1);
  if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']') {
    out.host = out.host.substr(1, out.host.size() - 2);
  }
  unsigned long n = 0;
  bool digits = !out.portText.empty();
  for (char c : out.portText) {
    if (c < '0' || c > '9') digits = false;
    // Adding stops once n passes 65535, so a long run of nines halts at 99999 and cannot overflow,
    // while leading zeros do no harm.
    if (digits && n <= 65535) n = n * 10 + static_cast<unsigned long>(c - '0');
  }
  if (!digits || n > 65535) {
    return Fail(Error::New("listen tcp: address " + a + ": invalid port", Kind::Invalid));
  }
  out.port = static_cast<std::uint16_t>(n);
  return out;
}

}  // namespace palimor::platform::http
