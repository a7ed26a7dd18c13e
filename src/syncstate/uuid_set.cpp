#include "syncstate/uuid_set.h"

namespace palimor::syncstate::internal {

std::size_t UUIDSet::wordsHash::operator()(const words& w) const noexcept {
  std::uint64_t x = w.hi ^ (w.lo * 0x9E3779B97F4A7C15ull);
  x ^= x >> 31;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 29;
  return static_cast<std::size_t>(x);
}

bool UUIDSet::parse(std::string_view uuid, words& out) {
  if (uuid.size() != 36) return false;
  std::uint64_t acc[2] = {0, 0};
  int digits = 0;
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    char c = uuid[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
      continue;
    }
    std::uint64_t v = 0;
    if (c >= '0' && c <= '9') {
      v = static_cast<std::uint64_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      v = static_cast<std::uint64_t>(c - 'a' + 10);
    } else {
      return false;
    }
    std::uint64_t& a = acc[digits / 16];
    a = (a << 4) | v;
    ++digits;
  }
  out = words{acc[0], acc[1]};
  return true;
}

void UUIDSet::Insert(std::string_view uuid) {
  words w;
  if (parse(uuid, w)) {
    words_.insert(w);
  } else {
    other_.emplace(uuid);
  }
}

bool UUIDSet::Contains(std::string_view uuid) const {
  words w;
  if (parse(uuid, w)) return words_.contains(w);
  return other_.contains(std::string(uuid));
}

}  // namespace palimor::syncstate::internal
