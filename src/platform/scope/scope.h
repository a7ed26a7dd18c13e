#pragma once

// Runs a function when the scope it was declared in is left, by any way out,
// unless dismissed first: clean-up of temporary folders and undo steps that
// must run on every early return.

#include <utility>

namespace palimor::platform {

template <class F>
class ScopeExit {
 public:
  explicit ScopeExit(F fn) : fn_(std::move(fn)) {}
  ~ScopeExit() {
    if (armed_) fn_();
  }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

  // The function will not run.
  void Dismiss() { armed_ = false; }

 private:
  F fn_;
  bool armed_ = true;
};

}  // namespace palimor::platform
