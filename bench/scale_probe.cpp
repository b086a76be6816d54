// A fresh process's view of a store, for scale_bench: it opens the store,
// counts one filter at once, and optionally waits for the index and counts
// it warm.  It links the shared library through the public header only, so
// that scale_bench can run it against another build of the library
// (LD_LIBRARY_PATH) and compare the two in one run.
//
//   scale_probe DIR [--warm N] [--wait] [--address TEXT | --topicK TEXT]...
//
// Prints one line: "open_ms=X first_ms=Y ... count=N" (first_ms from
// qev_open's return to the count's end; first_query_ms, first_cpu_ms and
// first_faults: the count's own time, CPU time and minor page faults;
// open_cpu_ms and open_faults the same of qev_open's thread) and, with --warm N,
// " warm_us=Z" (the median of N rounds of 64 counts each, after the index
// is complete).  --wait only waits until the index is complete (a rebuild
// of removed index files) and prints "complete=0|1".  Exit status 1 on any
// failure.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/resource.h>
#include <time.h>
#include <vector>

#include "logsvandrel.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// This thread's minor page faults and CPU time (ms) so far.
void thread_usage(long *faults, double *cpu_ms) {
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    *faults = u.ru_minflt;
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    *cpu_ms = 1e3 * static_cast<double>(t.tv_sec) + 1e-6 * static_cast<double>(t.tv_nsec);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: scale_probe DIR [--warm N] [--wait] [--address T | --topicK T]...\n");
        return 1;
    }
    const char *dir = argv[1];
    uint64_t warm = 0;
    bool wait = false;
    std::vector<std::string> addresses, topics[4];
    for (int i = 2; i < argc; i++) {
        const std::string a = argv[i];
        if (a == "--wait") {
            wait = true;
        } else if (i + 1 < argc && a == "--warm") {
            warm = std::strtoull(argv[++i], nullptr, 10);
        } else if (i + 1 < argc && a == "--address") {
            addresses.emplace_back(argv[++i]);
        } else if (i + 1 < argc && a.size() == 8 && a.compare(0, 7, "--topic") == 0 && a[7] >= '0' && a[7] <= '3') {
            topics[a[7] - '0'].emplace_back(argv[++i]);
        } else {
            std::fprintf(stderr, "scale_probe: unknown argument %s\n", a.c_str());
            return 1;
        }
    }
    uint64_t lens[4];
    for (int k = 0; k < 4; k++) lens[k] = topics[k].size();
    qev_query_t *q = nullptr;
    if (qev_query_alloc(&q, addresses.size(), lens) != QEV_OK) return 1;
    for (size_t i = 0; i < addresses.size(); i++) q->addresses[i].encoded = addresses[i].c_str();
    for (int k = 0; k < 4; k++)
        for (size_t i = 0; i < topics[k].size(); i++) q->topics[k][i].encoded = topics[k][i].c_str();
    q->from_block = 0;
    q->to_block = UINT64_MAX;
    q->limit = 0;

    qev_t *store = nullptr;
    long of0 = 0, of1 = 0;
    double oc0 = 0, oc1 = 0;
    thread_usage(&of0, &oc0);
    const Clock::time_point t0 = Clock::now();
    if (qev_open(dir, 0, &store) != QEV_OK) {
        std::fprintf(stderr, "scale_probe: qev_open of %s failed\n", dir);
        return 1;
    }
    const Clock::time_point t1 = Clock::now();
    thread_usage(&of1, &oc1);
    if (wait) {
        qev_index_state_t st{};
        qev_index_wait(store, -1, &st);
        std::printf("complete=%d\n", st.complete ? 1 : 0);
        qev_free(store);
        qev_query_free(q);
        return st.complete ? 0 : 1;
    }
    int64_t total = -1;
    long f0 = 0, f1 = 0;
    double c0 = 0, c1 = 0;
    thread_usage(&f0, &c0);
    const Clock::time_point t1b = Clock::now();
    const qev_status_t rc = qev_query(store, q, &total);
    const Clock::time_point t2 = Clock::now();
    thread_usage(&f1, &c1);
    if (rc != QEV_OK) {
        std::fprintf(stderr, "scale_probe: qev_query: %s\n", qev_strerror(rc));
        return 1;
    }
    std::printf(
        "open_ms=%.4f open_cpu_ms=%.4f open_faults=%ld first_ms=%.4f first_query_ms=%.4f first_cpu_ms=%.4f "
        "first_faults=%ld count=%lld",
        ms(t1 - t0), oc1 - oc0, of1 - of0, ms(t2 - t1), ms(t2 - t1b), c1 - c0, f1 - f0, static_cast<long long>(total));
    if (warm > 0) {
        qev_index_state_t st{};
        qev_index_wait(store, -1, &st);
        std::vector<double> rounds;
        constexpr int kPerRound = 64;
        for (uint64_t r = 0; r < warm; r++) {
            const Clock::time_point a = Clock::now();
            for (int i = 0; i < kPerRound; i++) qev_query(store, q, &total);
            rounds.push_back(1e3 * ms(Clock::now() - a) / kPerRound);
        }
        std::sort(rounds.begin(), rounds.end());
        std::printf(" warm_us=%.4f warm_count=%lld", rounds[rounds.size() / 2], static_cast<long long>(total));
    }
    std::printf("\n");
    qev_free(store);
    qev_query_free(q);
    return 0;
}
