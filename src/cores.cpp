/*
 * Counts the CPUs in the calling thread's affinity mask, or else the hardware threads.
 */
#include "cores.hpp"

#include <sched.h>

#include <thread>

namespace qev {

unsigned usable_cores() noexcept {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<unsigned>(n);
    }
    const unsigned n = std::thread::hardware_concurrency();
    // hardware_concurrency gives 0 when the count is unknown.
    return n == 0 ? 1 : n;
}

}  // namespace qev
