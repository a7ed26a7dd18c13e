#pragma once

namespace palimor::platform::cpu {

// The cores this process may run on (its affinity mask), at least 1. A
// process pinned to a few cores sizes its threads by those, not by the
// machine.
int Usable();

}  // namespace palimor::platform::cpu
