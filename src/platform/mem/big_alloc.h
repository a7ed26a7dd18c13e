#pragma once

// Memory for large arrays that are filled at once, such as the event index
// built at start. Fresh memory costs a page fault per 4 KiB page, which costs
// far more than filling the page; blocks of kBigFrom bytes and more come
// straight from the kernel, asked for 2 MiB pages, so one fault covers 512
// of the small ones. Smaller blocks come from operator new as usual.

#include <cstddef>
#include <new>

namespace palimor::platform::mem {

inline constexpr std::size_t kBigFrom = std::size_t{4} << 20;

// The memory reads as zeros until written. Throws std::bad_alloc when the
// kernel has no memory to give, as operator new does.
void* AllocateBig(std::size_t bytes);
void FreeBig(void* p, std::size_t bytes) noexcept;
// Faults in the whole pages of [p, p + bytes) ahead of their first write,
// without changing what they hold, so that another thread can pay for the
// faults (zeroing each page) while this one fills the memory. Only advice:
// a kernel without the call leaves the faults to the writes.
void Prefault(void* p, std::size_t bytes) noexcept;

template <class T>
struct BigAllocator {
  using value_type = T;
  BigAllocator() = default;
  template <class U>
  BigAllocator(const BigAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    const std::size_t bytes = n * sizeof(T);
    if (bytes >= kBigFrom) return static_cast<T*>(AllocateBig(bytes));
    return static_cast<T*>(::operator new(bytes, std::align_val_t{alignof(T)}));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    const std::size_t bytes = n * sizeof(T);
    if (bytes >= kBigFrom) {
      FreeBig(p, bytes);
    } else {
      ::operator delete(p, std::align_val_t{alignof(T)});  // unsized: not every compiler declares the sized form
    }
  }
  template <class U>
  bool operator==(const BigAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace palimor::platform::mem
