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

// Moves the calling thread (only it) to the background: the idle policy
// (the batch policy at the highest nice value where that is refused), so
// that the scheduler treats its core as free for any ordinary thread that
// wakes, which takes the core at once; this one runs on what is left. For
// long CPU-bound work that must not delay request threads. Only ever lowers
// the priority, which needs no privilege; false when the kernel refused.
bool LowerThisThreadPriority();

}  // namespace palimor::platform::cpu
