/*
 * Draws random bytes from the kernel and shapes them into identifiers and tokens, and compares
 * strings without stopping at the first difference. NewUUID and Token32 both draw through Fill but
 * differ on failure: NewUUID aborts the process, while Token32 returns the error.
 */
#include "platform/random/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

namespace palimor::platform::random {

Result<void> Fill(void* buf, std::size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  std::size_t off = 0;
  while (off < n) {
    ssize_t got = ::getrandom(p + off, n - off, 0);
    if (got < 0) {
      // A signal arrived before any bytes were copied; off is unchanged, so the same request is
      // repeated.
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno, "getrandom"));
    }
    off += static_cast<std::size_t>(got);
  }
  return {};
}

std::string NewUUID() {
  unsigned char b[16];
  if (!Fill(b, sizeof b)) std::abort();  // no entropy: nothing safe to do
  // The high half of byte 6 becomes the version, 4; the top two bits of byte 8 become 10, the
  // variant.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0xF]);
  }
  return out;
}

std::string Base64URL(const unsigned char* data, std::size_t n) {
  static const char* kAlpha = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // The exact unpadded length: 32 bytes give (128 + 2) / 3 = 43.
  out.reserve((n * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    unsigned v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out.push_back(kAlpha[(v >> 18) & 63]);
    out.push_back(kAlpha[(v >> 12) & 63]);
    out.push_back(kAlpha[(v >> 6) & 63]);
    out.push_back(kAlpha[v & 63]);
  }
  // One byte left over needs two characters, two bytes need three.
  if (n - i == 1) {
    unsigned v = data[i] << 16;
    out.push_back(kAlpha[(v >> 18) & 63]);
    out.push_back(kAlpha[(v >> 12) & 63]);
  } else if (n - i == 2) {
    unsigned v = (data[i] << 16) | (data[i + 1] << 8);
    out.push_back(kAlpha[(v >> 18) & 63]);
    out.push_back(kAlpha[(v >> 12) & 63]);
    out.push_back(kAlpha[(v >> 6) & 63]);
  }
  return out;
}

Result<std::string> Token32() {
  unsigned char b[32];
  RETURN_IF_ERROR_RAW(Fill(b, sizeof b));
  return Base64URL(b, sizeof b);
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Volatile keeps the compiler from cutting the loop short once a difference is found.
  volatile unsigned char acc = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    acc = acc | static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return acc == 0;
}

}  // namespace palimor::platform::random
