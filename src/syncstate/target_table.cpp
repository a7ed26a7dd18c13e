/*
 * Hashes target keys to 32 bits from a start value fixed for the process, so hashes agree within
 * one run but must not be stored for another.
 */
#include "syncstate/target_table.h"

#include <cstring>

#include "platform/random/random.h"

namespace palimor::syncstate::internal {

namespace {

std::uint64_t seed() {
  static const std::uint64_t s = [] {
    std::uint64_t v = 0x243F6A8885A308D3ull;  // a fixed one, should the kernel give none
    (void)platform::random::Fill(&v, sizeof v);
    return v;
  }();
  return s;
}

std::uint64_t mix(std::uint64_t h, std::uint64_t w) {
  h = (h ^ w) * 0xBF58476D1CE4E5B9ull;
  return h ^ (h >> 29);
}

}  // namespace

std::uint32_t HashTargetKey(std::string_view key) {
  // The length goes in because the last word is padded with zeros: "a" and "a" plus a zero byte
  // would otherwise hash alike.
  std::uint64_t h = seed() ^ (key.size() * 0x9E3779B97F4A7C15ull);
  const char* p = key.data();
  std::size_t n = key.size();
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    h = mix(h, w);
  }
  if (n > 0) {
    std::uint64_t w = 0;
    std::memcpy(&w, p, n);
    h = mix(h, w);
  }
  h ^= h >> 32;
  h *= 0x94D049BB133111EBull;
  h ^= h >> 29;
  return static_cast<std::uint32_t>(h >> 32) ^ static_cast<std::uint32_t>(h);
}

}  // namespace palimor::syncstate::internal
