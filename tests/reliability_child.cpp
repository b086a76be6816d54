// A host process for the reliability suites, driven by its arguments:
//
//   probe DIR           opens the store and frees it again; exits with the
//                       status of qev_open
//   hold DIR            opens the store, writes "ready" and waits until it
//                       is killed (or gets SIGTERM, which frees the store)
//   sync DIR URL HEIGHT BLOCKS LOGS
//                       opens the store, gives it the node and the height
//                       and waits until the counters reach BLOCKS and LOGS;
//                       then frees the store and exits 0
//   rollback DIR ROUND SEED
//                       opens the store (holding round 0 of
//                       rollback_rounds.hpp, or a later one) and plays the
//                       rounds after the one named in the file ROUND: for
//                       each, writes its number into ROUND, cuts the store
//                       back and inserts the round's logs; runs until
//                       killed (exits 0 after 100000 rounds)
//   grow DIR SEED BLOCKS
//                       opens the store and inserts the blocks of
//                       grow_rows.hpp from its newest on up to BLOCKS, 500
//                       at a time; then writes "grown" and waits, its index
//                       still at work, until it is killed
//
// Exit codes: 0 done, 10 + status when qev_open fails, 2 bad arguments,
// 3 timeout.  The parent kills it with SIGKILL at moments of its choosing.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "grow_rows.hpp"
#include "logsvandrel.h"
#include "rollback_rounds.hpp"

namespace {

std::atomic<bool> g_term{false};

void on_term(int) { g_term.store(true); }

int open_store(const char *dir, qev_t **store) {
    qev_status_t rc = qev_open(dir, 0, store);
    std::printf("open %d\n", rc);
    std::fflush(stdout);
    return rc;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) return 2;
    std::signal(SIGTERM, on_term);
    const char *mode = argv[1];
    const char *dir = argv[2];
    qev_t *store = nullptr;

    if (std::strcmp(mode, "probe") == 0) {
        int rc = open_store(dir, &store);
        if (rc != QEV_OK) return 10 + rc;
        qev_free(store);
        return 0;
    }
    if (std::strcmp(mode, "hold") == 0) {
        int rc = open_store(dir, &store);
        if (rc != QEV_OK) return 10 + rc;
        std::printf("ready\n");
        std::fflush(stdout);
        while (!g_term.load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        qev_free(store);
        return 0;
    }
    if (std::strcmp(mode, "sync") == 0 && argc >= 7) {
        uint64_t height = std::strtoull(argv[4], nullptr, 10);
        uint64_t want_blocks = std::strtoull(argv[5], nullptr, 10);
        uint64_t want_logs = std::strtoull(argv[6], nullptr, 10);
        int rc = open_store(dir, &store);
        if (rc != QEV_OK) return 10 + rc;
        qev_update_height(store, height);
        if (qev_set_upstream(store, argv[3]) != QEV_OK) return 2;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
        while (!g_term.load()) {
            uint64_t b = 0, l = 0;
            qev_blocks_count(store, &b);
            qev_logs_count(store, &l);
            if (b >= want_blocks && l >= want_logs) break;
            if (std::chrono::steady_clock::now() > deadline) return 3;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        qev_free(store);
        std::printf("synced\n");
        return 0;
    }
    if (std::strcmp(mode, "rollback") == 0 && argc >= 5) {
        const uint64_t seed = std::strtoull(argv[4], nullptr, 10);
        const int fd = open(argv[3], O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) return 2;
        uint64_t round = 0;
        if (pread(fd, &round, sizeof round, 0) != static_cast<ssize_t>(sizeof round)) round = 0;
        int rc = open_store(dir, &store);
        if (rc != QEV_OK) return 10 + rc;
        for (uint64_t end = round + 100000; round < end;) {
            round++;
            // The page cache keeps the number whatever kills the process.
            if (pwrite(fd, &round, sizeof round, 0) != static_cast<ssize_t>(sizeof round)) return 4;
            if (qev_rollback(store, qevtest::rounds::kCut) != QEV_OK) return 5;
            const std::vector<qev_block_time_t> times = qevtest::rounds::times(seed, round);
            if (qev_set_timestamps(store, times.size(), times.data()) != QEV_OK) return 7;
            const std::vector<qev_log_t> logs = qevtest::rounds::logs(seed, round);
            for (size_t i = 0; i < logs.size();) {
                size_t j = i;
                const uint64_t stop = logs[i].block_number + qevtest::rounds::kBlocksPerInsert;
                while (j < logs.size() && logs[j].block_number < stop) j++;
                if (qev_insert(store, j - i, logs.data() + i) != QEV_OK) return 6;
                i = j;
            }
        }
        qev_free(store);
        return 0;
    }
    if (std::strcmp(mode, "grow") == 0 && argc >= 5) {
        const uint64_t seed = std::strtoull(argv[3], nullptr, 10), to = std::strtoull(argv[4], nullptr, 10);
        int rc = open_store(dir, &store);
        if (rc != QEV_OK) return 10 + rc;
        uint64_t b = 0;
        qev_blocks_count(store, &b);
        for (; b < to; b += 500) {
            const std::vector<qev_log_t> logs = qevtest::grow::logs(seed, b, std::min<uint64_t>(to, b + 500));
            if (qev_insert(store, logs.size(), logs.data()) != QEV_OK) return 6;
        }
        std::printf("grown\n");
        std::fflush(stdout);
        while (!g_term.load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        qev_free(store);
        return 0;
    }
    return 2;
}
