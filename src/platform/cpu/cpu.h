#pragma once

#include <cstddef>
#include <functional>

namespace palimor::platform::cpu {

// The cores this process may run on (its affinity mask), at least 1. A
// process pinned to a few cores sizes its threads by those, not by the
// machine.
int Usable();

// Runs work on the calling thread and on up to helpers more, and returns when
// all are done. work shares itself out (an atomic counter); no thread to be
// had only means fewer helpers.
void RunShared(std::size_t helpers, const std::function<void()>& work);

// Moves the calling thread (only it) to the background: the batch policy,
// the highest nice value and a long slice, so that any ordinary thread that
// wakes on its core takes the core at once, while this one still gets a
// share when the core is contended. For long CPU-bound work that must not delay request threads.
// Only ever lowers the priority, which needs no privilege; false when the
// kernel refused.
bool LowerThisThreadPriority();

}  // namespace palimor::platform::cpu
