#include "platform/mem/big_alloc.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>

namespace palimor::platform::mem {

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

std::size_t roundUp(std::size_t bytes) { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }

}  // namespace

void* AllocateBig(std::size_t bytes) {
  const std::size_t size = roundUp(bytes);
  // One huge page more than needed, so an aligned run fits; the rest goes back.
  void* raw = ::mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = (start + kHugePage - 1) / kHugePage * kHugePage;
  if (aligned > start) ::munmap(raw, aligned - start);
  const std::uintptr_t tail = aligned + size;
  if (start + size + kHugePage > tail) ::munmap(reinterpret_cast<void*>(tail), start + size + kHugePage - tail);
  void* p = reinterpret_cast<void*>(aligned);
  // Only advice: without huge pages the memory still works, in small pages.
  (void)::madvise(p, size, MADV_HUGEPAGE);
  return p;
}

void Prefault(void* p, std::size_t bytes) noexcept {
  const std::size_t page = 4096;
  const auto from = (reinterpret_cast<std::uintptr_t>(p) + page - 1) / page * page;
  const auto to = (reinterpret_cast<std::uintptr_t>(p) + bytes) / page * page;
  // In steps, so that a write that catches up waits on one step at most.
  for (std::uintptr_t at = from; at < to; at += kHugePage) {
    const std::size_t n = std::min<std::uintptr_t>(kHugePage, to - at);
    if (::madvise(reinterpret_cast<void*>(at), n, MADV_POPULATE_WRITE) != 0) return;
  }
}

void FreeBig(void* p, std::size_t bytes) noexcept {
  if (p != nullptr) ::munmap(p, roundUp(bytes));
}

}  // namespace palimor::platform::mem
