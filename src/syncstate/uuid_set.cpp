/*
 * Keeps UUID membership exact by sending each text down one of three paths: canonical lower-case
 * UUIDs become two words in a linearly probed table, the zero UUID becomes a flag, and other text
 * goes to a string set. Insert and Contains choose the path by the same parse, so a text is looked
 * up where it was put.
 */
#include "syncstate/uuid_set.h"

#include <array>

namespace palimor::syncstate::internal {

namespace {

// Hex digit values of the lower-case digits; -1 for every other byte.
constexpr std::array<std::int8_t, 256> kHex = [] {
  std::array<std::int8_t, 256> t{};
  t.fill(-1);
  for (int c = '0'; c <= '9'; ++c) t[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) t[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(c - 'a' + 10);
  return t;
}();

bool isEmpty(std::uint64_t hi, std::uint64_t lo) { return hi == 0 && lo == 0; }

}  // namespace

std::size_t UUIDSet::hashOf(const words& w) noexcept {
  // The multiplication keeps equal halves from cancelling to zero, as a plain XOR would let them.
  std::uint64_t x = w.hi ^ (w.lo * 0x9E3779B97F4A7C15ull);
  x ^= x >> 31;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 29;
  return static_cast<std::size_t>(x);
}

bool UUIDSet::parse(std::string_view uuid, words& out) {
  if (uuid.size() != 36) return false;
  if (uuid[8] != '-' || uuid[13] != '-' || uuid[18] != '-' || uuid[23] != '-') return false;
  // Where the 32 digits are; no branch per digit, one check at the end.
  static constexpr std::array<std::uint8_t, 32> kAt = {0,  1,  2,  3,  4,  5,  6,  7,  9,  10, 11,
                                                       12, 14, 15, 16, 17, 19, 20, 21, 22, 24, 25,
                                                       26, 27, 28, 29, 30, 31, 32, 33, 34, 35};
  int bad = 0;
  auto half = [&](std::size_t from) {
    std::uint64_t acc = 0;
    for (std::size_t d = from; d < from + 16; ++d) {
      const std::int8_t v = kHex[static_cast<unsigned char>(uuid[kAt[d]])];
      // A digit's value is 0 to 15, while -1 has its sign bit set, so one wrong byte makes bad
      // negative for good. Its 0xF nibble in acc does no harm, since the words are then thrown
      // away.
      bad |= v;
      acc = (acc << 4) | static_cast<std::uint64_t>(v & 0xF);
    }
    return acc;
  };
  const std::uint64_t hi = half(0);
  const std::uint64_t lo = half(16);
  if (bad < 0) return false;
  out = words{hi, lo};
  return true;
}

bool UUIDSet::Parse(std::string_view uuid, Pending& out) {
  // The zero UUID parses but is refused here, because its words would read as an empty slot;
  // Insert records it instead.
  out.parsed = parse(uuid, out.w) && !isEmpty(out.w.hi, out.w.lo);
  return out.parsed;
}

void UUIDSet::PrefetchPrepared(const Pending& p) const {
  if (!slots_.empty()) __builtin_prefetch(&slots_[hashOf(p.w) & (slots_.size() - 1)], 1);
}

// Call only after Parse returned true for p.
void UUIDSet::InsertPrepared(const Pending& p) { insertWords(p.w); }

void UUIDSet::Reserve(std::size_t n) { growFor(n); }

void UUIDSet::growFor(std::size_t n) {
  // Load factor at most 3/4.
  std::size_t want = 16;
  while (want / 4 * 3 < n) want *= 2;
  // Never shrinks. For n = 13, 16 slots allow only 12 entries, so want becomes 32, which allows
  // 24.
  if (want <= slots_.size()) return;
  auto old = std::move(slots_);
  slots_.assign(want, words{});
  // The mask has changed, so each entry has to be probed for again; count_ stays as it is because
  // nothing is added.
  for (const words& w : old) {
    if (!isEmpty(w.hi, w.lo)) place(w);
  }
}

void UUIDSet::place(const words& w) {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = hashOf(w) & mask;; i = (i + 1) & mask) {
    words& s = slots_[i];
    if (isEmpty(s.hi, s.lo)) {
      s = w;
      return;
    }
    if (s == w) return;
  }
}

void UUIDSet::Insert(std::string_view uuid) {
  words w;
  if (!parse(uuid, w)) {
    other_.emplace(uuid);
    return;
  }
  if (isEmpty(w.hi, w.lo)) {
    hasZero_ = true;
    return;
  }
  insertWords(w);
}

void UUIDSet::insertWords(const words& w) {
  // Also covers the empty table, where 1 > 0 makes the first 16 slots before the mask is taken.
  // The quarter left free guarantees that the probe below ends.
  if (count_ + 1 > slots_.size() / 4 * 3) growFor(count_ + 1);
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = hashOf(w) & mask;; i = (i + 1) & mask) {
    words& s = slots_[i];
    if (isEmpty(s.hi, s.lo)) {
      s = w;
      ++count_;
      return;
    }
    if (s == w) return;
  }
}

void UUIDSet::Prefetch(std::string_view uuid) const {
  words w;
  if (slots_.empty() || !parse(uuid, w)) return;
  __builtin_prefetch(&slots_[hashOf(w) & (slots_.size() - 1)], 1);
}

bool UUIDSet::Contains(std::string_view uuid) const {
  words w;
  if (!parse(uuid, w)) return other_.contains(std::string(uuid));
  if (isEmpty(w.hi, w.lo)) return hasZero_;
  if (slots_.empty()) return false;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = hashOf(w) & mask;; i = (i + 1) & mask) {
    const words& s = slots_[i];
    // Entries are never removed, so an empty slot proves that the probe chain holds no such UUID.
    if (isEmpty(s.hi, s.lo)) return false;
    if (s == w) return true;
  }
}

}  // namespace palimor::syncstate::internal
