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

}  // namespace

void WriteGate::Enter() {
  if (auto* e = findInside(this)) {
    // Already inside: waiting here for a closer that waits for us would
    // never end.
    ++e->second;
    return;
  }
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return !closed_; });
    ++inside_;
  }
  tlsInside.emplace_back(this, 1);
}

void WriteGate::EnterBeside() {
  if (auto* e = findInside(this)) {
    ++e->second;
    return;
  }
  {
    std::lock_guard lock(mu_);
    ++inside_;
  }
  tlsInside.emplace_back(this, 1);
}

void WriteGate::Leave() {
  auto* e = findInside(this);
  if (e == nullptr) return;
  if (--e->second > 0) return;
  std::erase_if(tlsInside, [this](const auto& x) { return x.first == this; });
  std::lock_guard lock(mu_);
  if (--inside_ == 0) cv_.notify_all();
}

bool WriteGate::TryClose(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  closed_ = true;
  if (cv_.wait_for(lock, timeout, [this] { return inside_ == 0; })) return true;
  closed_ = false;
  cv_.notify_all();
  return false;
}

void WriteGate::Open() {
  std::lock_guard lock(mu_);
  closed_ = false;
  cv_.notify_all();
}

}  // namespace palimor::syncstate
