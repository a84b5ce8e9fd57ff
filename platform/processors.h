// How many processors this process may run on at once.
#pragma once

namespace platform {

// The processors in the process's affinity mask, lowered to the CPU time a control-group quota
// allows (Linux cgroup v2 cpu.max, rounded up); at least 1. Threads beyond it only take turns.
unsigned usable_processors();

}  // namespace platform
