#pragma once

// A set of event UUIDs. Canonical lower-case UUIDs (nearly all of them) are
// kept as two 64-bit words in one flat open-addressing table, a third of the
// memory of the text and no allocation per entry; any other text is kept as
// it is, so membership stays exact for every string.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/mem/big_alloc.h"

namespace palimor::syncstate::internal {

class UUIDSet {
 public:
  void Insert(std::string_view uuid);
  bool Contains(std::string_view uuid) const;
  void Reserve(std::size_t n);
  // Starts fetching the slot uuid would take: a bulk insert that calls it a
  // few entries ahead waits on memory far less (the table is larger than
  // the caches and its slots are hit at random).
  void Prefetch(std::string_view uuid) const;
  struct Pending;
  // A bulk insert in steps: Parse reads a UUID (on any thread), the set then
  // fetches its slot ahead of InsertPrepared. False when the text must go
  // through Insert as it is.
  static bool Parse(std::string_view uuid, Pending& out);
  void PrefetchPrepared(const Pending& p) const;
  void InsertPrepared(const Pending& p);
  // Inserts uuidAt(0) to uuidAt(n - 1), each read once, fetching the slots
  // of the next few while one is placed.
  template <class At>
  void InsertEach(std::size_t n, At uuidAt);

 private:
  struct words {
    std::uint64_t hi = 0;
    std::uint64_t lo = 0;
    bool operator==(const words&) const = default;
  };

 public:
  struct Pending {
    words w;
    bool parsed = false;
  };

 private:
  static std::size_t hashOf(const words& w) noexcept;
  static bool parse(std::string_view uuid, words& out);
  // Makes room for n entries; the slot count stays a power of two.
  void growFor(std::size_t n);
  void place(const words& w);
  // Inserts a parsed UUID that is not all zeros.
  void insertWords(const words& w);

  // {0, 0} marks an empty slot; the all-zero UUID itself is kept in hasZero_.
  std::vector<words, platform::mem::BigAllocator<words>> slots_;
  std::size_t count_ = 0;  // entries in slots_
  bool hasZero_ = false;
  std::unordered_set<std::string> other_;
};

template <class At>
void UUIDSet::InsertEach(std::size_t n, At uuidAt) {
  growFor(count_ + n);
  constexpr std::size_t kAhead = 16;
  words ring[kAhead];
  bool parsed[kAhead] = {};
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = 0; i < n + kAhead; ++i) {
    if (i >= kAhead && parsed[i % kAhead]) insertWords(ring[i % kAhead]);
    if (i >= n) continue;
    const std::string_view uuid = uuidAt(i);
    words& w = ring[i % kAhead];
    parsed[i % kAhead] = parse(uuid, w) && !(w.hi == 0 && w.lo == 0);
    if (parsed[i % kAhead]) {
      __builtin_prefetch(&slots_[hashOf(w) & mask], 1);
    } else {
      Insert(uuid);  // other text, or the zero UUID
    }
  }
}

}  // namespace palimor::syncstate::internal
