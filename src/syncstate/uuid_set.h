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

 private:
  struct words {
    std::uint64_t hi = 0;
    std::uint64_t lo = 0;
    bool operator==(const words&) const = default;
  };
  static std::size_t hashOf(const words& w) noexcept;
  static bool parse(std::string_view uuid, words& out);
  // Makes room for n entries; the slot count stays a power of two.
  void growFor(std::size_t n);
  void place(const words& w);

  // {0, 0} marks an empty slot; the all-zero UUID itself is kept in hasZero_.
  std::vector<words> slots_;
  std::size_t count_ = 0;  // entries in slots_
  bool hasZero_ = false;
  std::unordered_set<std::string> other_;
};

}  // namespace palimor::syncstate::internal
