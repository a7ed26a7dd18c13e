#pragma once

// Text of up to N bytes kept inside the object, longer text on the heap: the
// per-record index holds one key and one event id per record, and the
// common sizes (UUIDs, "collection\0uuid") then cost no allocation.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

namespace palimor::syncstate::internal {

template <std::size_t N>
class InlineText {
  static_assert(N < 255);

 public:
  InlineText() = default;
  explicit InlineText(std::string_view s) { assign(s, {}, false); }
  // a, a NUL byte, then b.
  InlineText(std::string_view a, std::string_view b) { assign(a, b, true); }

  std::string_view view() const {
    return size_ == kOnHeap ? std::string_view(heap_) : std::string_view(inline_.data(), size_);
  }
  bool empty() const { return view().empty(); }
  bool operator==(const InlineText& o) const { return view() == o.view(); }

 private:
  static constexpr std::uint8_t kOnHeap = 255;

  void assign(std::string_view a, std::string_view b, bool joined) {
    const std::size_t total = a.size() + b.size() + (joined ? 1 : 0);
    if (total <= N) {
      char* p = inline_.data();
      if (!a.empty()) std::memcpy(p, a.data(), a.size());
      p += a.size();
      if (joined) *p++ = '\0';
      if (!b.empty()) std::memcpy(p, b.data(), b.size());
      size_ = static_cast<std::uint8_t>(total);
      return;
    }
    heap_.reserve(total);
    heap_.assign(a);
    if (joined) heap_.push_back('\0');
    heap_.append(b);
    size_ = kOnHeap;
  }

  std::array<char, N> inline_{};
  std::uint8_t size_ = 0;
  std::string heap_;
};

// Not noexcept on purpose: the standard library's tables then keep each
// key's hash beside it, so lookups and rehashes never hash a key again.
template <std::size_t N>
struct InlineTextHash {
  std::size_t operator()(const InlineText<N>& t) const { return std::hash<std::string_view>{}(t.view()); }
};

}  // namespace palimor::syncstate::internal
