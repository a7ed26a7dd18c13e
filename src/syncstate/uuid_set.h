#pragma once

// A set of event UUIDs. Canonical lower-case UUIDs (nearly all of them) are
// kept as two 64-bit words, a third of the memory of the text; any other
// text is kept as it is, so membership stays exact for every string.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>

namespace palimor::syncstate::internal {

class UUIDSet {
 public:
  void Insert(std::string_view uuid);
  bool Contains(std::string_view uuid) const;
  void Reserve(std::size_t n) { words_.reserve(n); }

 private:
  struct words {
    std::uint64_t hi = 0;
    std::uint64_t lo = 0;
    bool operator==(const words&) const = default;
  };
  struct wordsHash {
    std::size_t operator()(const words& w) const noexcept;
  };
  static bool parse(std::string_view uuid, words& out);

  std::unordered_set<words, wordsHash> words_;
  std::unordered_set<std::string> other_;
};

}  // namespace palimor::syncstate::internal
