#include "syncstate/write_gate.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace palimor::syncstate {

namespace {

// The gates this thread is inside and how often; almost always zero or one.
thread_local std::vector<std::pair<const WriteGate*, int>> tlsInside;

std::pair<const WriteGate*, int>* findInside(const WriteGate* g) {
  auto it = std::find_if(tlsInside.begin(), tlsInside.end(),
                         [g](const auto& e) { return e.first == g; });
  return it == tlsInside.end() ? nullptr : &*it;
}

// Fixed for the life of a thread, so Leave finds the stripe Enter counted in.
std::size_t threadStripe(std::size_t stripes) {
  static std::atomic<std::size_t> next{0};
  thread_local const std::size_t index = next.fetch_add(1, std::memory_order_relaxed);
  return index % stripes;
}

}  // namespace

// A writer counts itself in, then looks at closed_; a closer sets closed_,
// then sums the counts. Both in sequential order, so either the writer sees
// the gate closed and backs out, or the closer sees the writer and waits.
void WriteGate::Enter() {
  if (auto* e = findInside(this)) {
    // Already inside: waiting here for a closer that waits for us would
    // never end.
    ++e->second;
    return;
  }
  std::atomic<int>& mine = stripes_[threadStripe(kStripes)].inside;
  while (true) {
    mine.fetch_add(1, std::memory_order_seq_cst);
    if (!closed_.load(std::memory_order_seq_cst)) break;
    mine.fetch_sub(1, std::memory_order_seq_cst);
    wakeCloser();
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return !closed_.load(std::memory_order_seq_cst); });
  }
  tlsInside.emplace_back(this, 1);
}

void WriteGate::Leave() {
  auto* e = findInside(this);
  if (e == nullptr) return;
  if (--e->second > 0) return;
  std::erase_if(tlsInside, [this](const auto& x) { return x.first == this; });
  stripes_[threadStripe(kStripes)].inside.fetch_sub(1, std::memory_order_seq_cst);
  if (closed_.load(std::memory_order_seq_cst)) wakeCloser();
}

// Under mu_, so a closer between its check and its wait cannot miss it.
void WriteGate::wakeCloser() {
  std::lock_guard lock(mu_);
  cv_.notify_all();
}

bool WriteGate::emptyLocked() const {
  for (const stripe& s : stripes_) {
    if (s.inside.load(std::memory_order_seq_cst) != 0) return false;
  }
  return true;
}

bool WriteGate::TryClose(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  closed_.store(true, std::memory_order_seq_cst);
  if (cv_.wait_for(lock, timeout, [this] { return emptyLocked(); })) return true;
  closed_.store(false, std::memory_order_seq_cst);
  cv_.notify_all();
  return false;
}

void WriteGate::Open() {
  std::lock_guard lock(mu_);
  closed_.store(false, std::memory_order_seq_cst);
  cv_.notify_all();
}

}  // namespace palimor::syncstate
