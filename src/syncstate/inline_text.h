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
  static_assert(N >= sizeof(char*) + sizeof(std::size_t));

 public:
  InlineText() = default;
  explicit InlineText(std::string_view s) { assign(s, {}, false); }
  // a, a NUL byte, then b.
  InlineText(std::string_view a, std::string_view b) { assign(a, b, true); }
  InlineText(const InlineText& o) {
    if (o.size_ != kOnHeap) {
      bytes_ = o.bytes_;  // the whole array: a fixed-size copy beats a sized one
      size_ = o.size_;
    } else {
      assign(o.view(), {}, false);
    }
  }
  InlineText(InlineText&& o) noexcept : bytes_(o.bytes_), size_(o.size_) { o.size_ = 0; }
  InlineText& operator=(const InlineText& o) {
    if (this != &o) {
      if (size_ != kOnHeap && o.size_ != kOnHeap) {
        bytes_ = o.bytes_;
        size_ = o.size_;
      } else {
        *this = InlineText(o);
      }
    }
    return *this;
  }
  InlineText& operator=(InlineText&& o) noexcept {
    if (this != &o) {
      release();
      bytes_ = o.bytes_;
      size_ = o.size_;
      o.size_ = 0;
    }
    return *this;
  }
  ~InlineText() { release(); }

  std::string_view view() const {
    if (size_ != kOnHeap) return std::string_view(bytes_.data(), size_);
    return std::string_view(heapData(), heapSize());
  }
  bool empty() const { return view().empty(); }
  bool operator==(const InlineText& o) const { return view() == o.view(); }

 private:
  // Longer text lives on the heap; its pointer and size then sit in bytes_.
  static constexpr std::uint8_t kOnHeap = 255;

  char* heapData() const {
    char* p = nullptr;
    std::memcpy(&p, bytes_.data(), sizeof p);
    return p;
  }
  std::size_t heapSize() const {
    std::size_t n = 0;
    std::memcpy(&n, bytes_.data() + sizeof(char*), sizeof n);
    return n;
  }
  void release() {
    if (size_ == kOnHeap) delete[] heapData();
    size_ = 0;
  }

  void assign(std::string_view a, std::string_view b, bool joined) {
    const std::size_t total = a.size() + b.size() + (joined ? 1 : 0);
    char* p = bytes_.data();
    if (total > N) {
      p = new char[total];
      std::memcpy(bytes_.data(), &p, sizeof p);
      std::memcpy(bytes_.data() + sizeof(char*), &total, sizeof total);
    }
    char* at = p;
    if (!a.empty()) std::memcpy(at, a.data(), a.size());
    at += a.size();
    if (joined) *at++ = '\0';
    if (!b.empty()) std::memcpy(at, b.data(), b.size());
    size_ = total > N ? kOnHeap : static_cast<std::uint8_t>(total);
  }

  std::array<char, N> bytes_{};
  std::uint8_t size_ = 0;
};

// Not noexcept on purpose: the standard library's tables then keep each
// key's hash beside it, so lookups and rehashes never hash a key again.
template <std::size_t N>
struct InlineTextHash {
  std::size_t operator()(const InlineText<N>& t) const { return std::hash<std::string_view>{}(t.view()); }
};

}  // namespace palimor::syncstate::internal
