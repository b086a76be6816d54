// The thread defaults follow the cores the process may run on, not the
// machine's: a process confined by taskset or a cpuset starts threads for
// its own cores only.
#include <gtest/gtest.h>

#include <sched.h>

#include <thread>
#include <vector>

#include "cores.hpp"
#include "fetcher.hpp"
#include "value_index.hpp"

namespace {

// The CPUs of this thread's affinity mask.
std::vector<int> allowed_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    EXPECT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    std::vector<int> out;
    for (int c = 0; c < CPU_SETSIZE; c++)
        if (CPU_ISSET(c, &set)) out.push_back(c);
    return out;
}

struct Defaults {
    unsigned cores, index_threads, parse_threads;
};

// The defaults as a thread confined to the first `n` allowed CPUs sees them
// (a thread's mask is its own, and the threads it starts inherit it).
Defaults confined_to(size_t n) {
    Defaults d{};
    std::thread t([&] {
        const std::vector<int> cpus = allowed_cpus();
        cpu_set_t set;
        CPU_ZERO(&set);
        for (size_t i = 0; i < n && i < cpus.size(); i++) CPU_SET(cpus[i], &set);
        ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
        d = {qev::usable_cores(), qev::default_index_threads(), qev::default_parse_threads()};
    });
    t.join();
    return d;
}

TEST(Cores, ThreadDefaultsFollowTheAffinityMask) {
    const size_t allowed = allowed_cpus().size();
    struct Case {
        size_t cpus;
        unsigned parse_threads;  // half the cores, at least 2 (1 on one core), at most 4
    };
    const Case cases[] = {{1, 1}, {2, 2}, {3, 2}, {8, 4}, {12, 4}};
    for (const Case &c : cases) {
        if (c.cpus > allowed) continue;
        SCOPED_TRACE(c.cpus);
        const Defaults d = confined_to(c.cpus);
        EXPECT_EQ(d.cores, c.cpus);
        EXPECT_EQ(d.index_threads, c.cpus);
        EXPECT_EQ(d.parse_threads, c.parse_threads);
    }
    EXPECT_EQ(qev::usable_cores(), allowed);
}

}  // namespace
