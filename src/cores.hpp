// The cores this process may run on, which the thread defaults (the index's
// builders, the answer readers) are sized from: the CPU affinity mask where
// the system gives one (taskset, a container's cpuset), so that a process
// confined to two cores of a large machine starts the threads of two.
#pragma once

namespace qev {

// At least 1.
unsigned usable_cores() noexcept;

}  // namespace qev
