// Readers in other processes beside a writer inserting at full speed: what
// the readers cost the writer, and what they count meanwhile.
//
// Each trial fills a new store twice with the same mainnet-shaped logs
// (workload.hpp), in answers of 129 blocks as the fetcher delivers them:
// `insert_logs` prepared logs inserted again and again with their blocks
// moved on each time, two rounds before the clock starts and `rounds`
// rounds timed.  Once with no reader, once with `readers` processes that
// open the store with qev_open_reader after the first two rounds and count
// over the whole store, as fast as the answers come, until the last insert
// returns.  Each
// reader alternates a selective filter (rare_address, transfer_to_rare) and
// a popular one (transfer_events, popular_address).  It prints, per trial,
// the writer's insert rate alone and beside the readers, their ratio, and
// the readers' counts per second of each kind; then the median ratio.  The
// two runs of a trial follow each other, so that the machine's load is
// about the same for both.
//
// It is not a Google Benchmark (it drives child processes); it measures and
// asserts only that every count succeeded and the last counts of the
// readers are those of the writer's store.
//
// Flags (or the environment):
//   --qev_dir=DIR            QEV_BENCH_DIR          scratch stores (/tmp/qev-bench)
//   --qev_insert_logs=N      QEV_BENCH_INSERT_LOGS  logs of a round (1000000)
//   --qev_rounds=N           QEV_BENCH_ROUNDS       timed rounds (8)
//   --qev_readers=N          QEV_BENCH_READERS      reader processes (8)
//   --qev_trials=N           QEV_BENCH_TRIALS       trials (5)
//   --qev_seed=N             QEV_BENCH_SEED         workload seed (1)
//   --qev_pin=0|1            QEV_BENCH_PIN          pin the writer's process to cores 0 and 1 and
//                                                   reader (or spinner) i to core 2 + i (0), so
//                                                   that the readers take no core from the writer
//                                                   and only their work on the store is measured
//   --qev_rate=N             QEV_BENCH_RATE         pace the timed rounds to N logs/s, as a sync
//                                                   delivers them (0, full speed); the writer's
//                                                   rates are then its logs over the time spent
//                                                   in qev_insert
// Other arguments (a benchmark runner's) are ignored.
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "workload.hpp"

using namespace qevbench;

namespace {

using Clock = std::chrono::steady_clock;

struct Config {
    std::string dir = "/tmp/qev-bench";
    uint64_t insert_logs = 1000000;
    int rounds = 8;
    int readers = 8;
    int trials = 5;
    bool pin = false;   // the writer on cores 0 and 1, each reader on a core of its own
    uint64_t rate = 0;  // the timed rounds' answers paced to this many logs/s (0: at full speed)
    uint64_t seed = 1;
};

[[noreturn]] void die(const char *what) {
    std::fprintf(stderr, "reader_load: %s\n", what);
    std::exit(1);
}

// What the readers share with the writer's process: a stop flag and their
// totals, in an anonymous shared mapping made before they are forked.
struct Shared {
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> counts[2]{};       // selective, popular
    std::atomic<uint64_t> nanoseconds[2]{};  // time spent in them
    std::atomic<uint64_t> failures{0};
    std::atomic<int64_t> last[4]{};  // each filter's last count
    // The logs the readers' indexes left to scan, summed over their counts
    // (qev_index_state after each).
    std::atomic<uint64_t> unindexed{0}, unindexed_samples{0};
    // The CPU time of the reader (or spinner) processes while they counted,
    // of their counting threads alone, and the wall time, in microseconds.
    std::atomic<uint64_t> process_cpu_us{0}, thread_cpu_us{0}, wall_us{0};
};

double cpu_of(int who) {
    rusage u;
    getrusage(who, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// What a process spent from `since` (its CPU, its calling thread's, the
// wall clock at the start) until now, added to the totals.
struct Spent {
    double process = cpu_of(RUSAGE_SELF), thread = cpu_of(RUSAGE_THREAD);
    std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now();
    void add_to(Shared *sh) const {
        sh->process_cpu_us += static_cast<uint64_t>((cpu_of(RUSAGE_SELF) - process) * 1e6);
        sh->thread_cpu_us += static_cast<uint64_t>((cpu_of(RUSAGE_THREAD) - thread) * 1e6);
        sh->wall_us +=
            static_cast<uint64_t>(std::chrono::duration<double>(std::chrono::steady_clock::now() - at).count() * 1e6);
    }
};

const char *const kFilters[4] = {"rare_address", "transfer_events", "transfer_to_rare", "popular_address"};

// A process that only burns a core until told to stop, touching no store:
// the share of the writer's slowdown that is the machine's CPUs alone.
[[noreturn]] void spinner(Shared *sh) {
    while (!sh->go.load()) usleep(100);
    sh->ready++;
    const Spent spent;
    volatile uint64_t x = 0;
    while (!sh->stop.load(std::memory_order_relaxed))
        for (int i = 0; i < 1000; i++) x = x * 6364136223846793005ull + 1;
    spent.add_to(sh);
    _exit(0);
}

// A reader process: opens the store once the writer made it, then counts
// until told to stop.
[[noreturn]] void reader(const Config &c, const std::string &dir, Shared *sh) {
    while (!sh->go.load()) usleep(100);
    qev_t *store = nullptr;
    if (qev_open_reader(dir.c_str(), 0, &store) != QEV_OK) {
        sh->failures++;
        sh->ready++;
        _exit(1);
    }
    const Workload w(c.seed);
    std::vector<QueryRecord *> queries;
    for (const char *name : kFilters) queries.push_back(new QueryRecord(w, query_named(name)));
    sh->ready++;
    const Spent spent;
    uint64_t counts[2] = {}, ns[2] = {}, unindexed = 0, samples = 0;
    for (uint64_t i = 0; !sh->stop.load(std::memory_order_relaxed); i++) {
        const int f = static_cast<int>(i % 4), kind = f % 2;
        qev_query_t *q = queries[static_cast<size_t>(f)]->get();
        q->from_block = 0;
        q->to_block = UINT64_MAX;
        int64_t total = 0;
        const auto t0 = Clock::now();
        if (qev_query(store, q, &total) != QEV_OK) sh->failures++;
        ns[kind] += static_cast<uint64_t>(std::chrono::nanoseconds(Clock::now() - t0).count());
        counts[kind]++;
        qev_index_state_t st{};
        qev_index_state(store, &st);
        unindexed += st.unindexed_logs;
        samples++;
    }
    spent.add_to(sh);
    sh->unindexed += unindexed;
    sh->unindexed_samples += samples;
    // The last counts, once the writer is done: for the check.
    for (int f = 0; f < 4; f++) {
        qev_query_t *q = queries[static_cast<size_t>(f)]->get();
        int64_t total = 0;
        if (qev_query(store, q, &total) != QEV_OK) sh->failures++;
        sh->last[f].store(total);
    }
    for (int k = 0; k < 2; k++) {
        sh->counts[k] += counts[k];
        sh->nanoseconds[k] += ns[k];
    }
    for (QueryRecord *q : queries) delete q;
    qev_free(store);
    _exit(0);
}

// Pins the calling process to cores first..last (all its later threads too).
void pin_to(int first, int last) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int i = first; i <= last; i++) CPU_SET(i, &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0) die("sched_setaffinity");
}

// The calling thread's time spent runnable, waiting for a core (the second
// field of its schedstat), in seconds; 0 where the kernel does not say.
double queued_now() {
    FILE *f = std::fopen("/proc/thread-self/schedstat", "r");
    if (f == nullptr) return 0;
    unsigned long long on_cpu = 0, waited = 0;
    const int n = std::fscanf(f, "%llu %llu", &on_cpu, &waited);
    std::fclose(f);
    return n == 2 ? static_cast<double>(waited) / 1e9 : 0;
}

struct Run {
    double seconds = 0;
    double insert_seconds = 0;  // paced: the time in qev_insert; else seconds
    double cpu_seconds = 0;     // the inserting thread's CPU time
    long faults = 0;            // its page faults
    long waits = 0;             // its context switches: voluntary (it blocked)
    long preempted = 0;         // and involuntary (the CPU was taken from it)
    double queued_seconds = 0;  // time it was runnable and waited for a core
    double counts_per_s[2] = {};
    double mean_us[2] = {};
    double readers_unindexed = 0;     // mean logs a reader's index left to scan, per count
    double writer_unindexed = 0;      // mean logs the writer's index left, sampled every 10 ms
    double others_cores = 0;          // the other processes' CPU time per wall time, summed over them
    double others_other_threads = 0;  // of it, their threads other than the counting (spinning) one
};

// One run: a new store, `readers` reader processes (none: the writer
// alone; spinners instead with `spin`), two rounds of the prepared answers,
// then the timed rounds.
Run run(const Config &c, int readers, bool spin, std::vector<qev_log_t> *logs, const std::vector<uint64_t> &ends,
        uint64_t blocks, const std::string &dir) {
    void *mem = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) die("mmap");
    Shared *sh = new (mem) Shared();
    std::vector<pid_t> pids;
    // Forked before the writer's store starts its threads.
    for (int r = 0; r < readers; r++) {
        const pid_t pid = fork();
        if (pid < 0) die("fork");
        if (pid == 0) {
            if (c.pin) pin_to(2 + r, 2 + r);
            if (spin) spinner(sh);
            reader(c, dir, sh);
        }
        pids.push_back(pid);
    }
    qev_t *store = open_new_store(dir);
    if (store == nullptr) die("qev_open");
    // Round k: the prepared answers, their blocks moved k rounds on.
    // Paced (c.rate), each answer of the timed rounds is inserted when the
    // logs before it are due, and the time spent in qev_insert is summed.
    Clock::time_point pace_from;
    uint64_t paced = 0;
    double busy = 0;
    auto round = [&](int k) {
        for (qev_log_t &l : *logs) l.block_number = l.block_number % blocks + static_cast<uint64_t>(k) * blocks;
        if (c.rate == 0 || k < 2) {
            if (!insert_answers(store, *logs, ends)) die("qev_insert");
            return;
        }
        uint64_t at = 0;
        for (uint64_t end : ends) {
            if (end <= at) continue;
            std::this_thread::sleep_until(pace_from + std::chrono::nanoseconds(paced * 1'000'000'000 / c.rate));
            const auto t = Clock::now();
            if (qev_insert(store, end - at, logs->data() + at) != QEV_OK) die("qev_insert");
            busy += std::chrono::duration<double>(Clock::now() - t).count();
            paced += end - at;
            at = end;
        }
    };
    round(0);
    round(1);
    sh->go.store(true);
    while (sh->ready.load() < readers) usleep(200);
    Run out;
    rusage u0, u1;
    const double q0 = queued_now();
    getrusage(RUSAGE_THREAD, &u0);
    std::atomic<bool> timed{true};
    double writer_unindexed = 0, writer_samples = 0;
    std::thread sampler([&] {
        while (timed.load()) {
            qev_index_state_t st{};
            qev_index_state(store, &st);
            writer_unindexed += static_cast<double>(st.unindexed_logs);
            writer_samples++;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    const auto t0 = Clock::now();
    pace_from = t0;
    for (int k = 0; k < c.rounds; k++) round(2 + k);
    out.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    out.insert_seconds = c.rate == 0 ? out.seconds : busy;
    timed.store(false);
    sampler.join();
    out.writer_unindexed = writer_samples > 0 ? writer_unindexed / writer_samples : 0;
    getrusage(RUSAGE_THREAD, &u1);
    out.queued_seconds = queued_now() - q0;
    auto secs = [](const timeval &t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    out.cpu_seconds = secs(u1.ru_utime) - secs(u0.ru_utime) + secs(u1.ru_stime) - secs(u0.ru_stime);
    out.faults = (u1.ru_minflt - u0.ru_minflt) + (u1.ru_majflt - u0.ru_majflt);
    out.waits = u1.ru_nvcsw - u0.ru_nvcsw;
    out.preempted = u1.ru_nivcsw - u0.ru_nivcsw;
    sh->stop.store(true);
    for (pid_t pid : pids) {
        int ws = 0;
        if (waitpid(pid, &ws, 0) != pid || !WIFEXITED(ws) || WEXITSTATUS(ws) != 0) die("a reader failed");
    }
    if (sh->failures.load() != 0) die("a reader's count failed");
    if (readers > 0 && !spin) {
        const Workload w(c.seed);
        for (int f = 0; f < 4; f++) {
            QueryRecord q(w, query_named(kFilters[f]));
            q.get()->from_block = 0;
            q.get()->to_block = UINT64_MAX;
            int64_t total = 0;
            if (qev_query(store, q.get(), &total) != QEV_OK || total != sh->last[f].load())
                die("a reader's last count is not the writer's");
        }
    }
    if (sh->wall_us.load() > 0) {
        const double wall = static_cast<double>(sh->wall_us.load()) / readers;
        out.others_cores = static_cast<double>(sh->process_cpu_us.load()) / wall;
        out.others_other_threads = static_cast<double>(sh->process_cpu_us.load() -
                                                       std::min(sh->process_cpu_us.load(), sh->thread_cpu_us.load())) /
                                   wall;
    }
    if (sh->unindexed_samples.load() > 0)
        out.readers_unindexed =
            static_cast<double>(sh->unindexed.load()) / static_cast<double>(sh->unindexed_samples.load());
    for (int k = 0; k < 2; k++) {
        const double n = static_cast<double>(sh->counts[k].load());
        out.counts_per_s[k] = n / out.seconds;
        out.mean_us[k] = n > 0 ? static_cast<double>(sh->nanoseconds[k].load()) / n / 1000 : 0;
    }
    qev_free(store);
    munmap(mem, sizeof(Shared));
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return out;
}

}  // namespace

int main(int argc, char **argv) {
    Config c;
    parse_options(&argc, argv,
                  {
                      {"dir", "QEV_BENCH_DIR", [&](const char *v) { c.dir = v; }},
                      {"insert_logs", "QEV_BENCH_INSERT_LOGS", [&](const char *v) { c.insert_logs = to_u64(v); }},
                      {"rounds", "QEV_BENCH_ROUNDS", [&](const char *v) { c.rounds = std::atoi(v); }},
                      {"readers", "QEV_BENCH_READERS", [&](const char *v) { c.readers = std::atoi(v); }},
                      {"trials", "QEV_BENCH_TRIALS", [&](const char *v) { c.trials = std::atoi(v); }},
                      {"seed", "QEV_BENCH_SEED", [&](const char *v) { c.seed = to_u64(v); }},
                      {"pin", "QEV_BENCH_PIN", [&](const char *v) { c.pin = std::atoi(v) != 0; }},
                      {"rate", "QEV_BENCH_RATE", [&](const char *v) { c.rate = to_u64(v); }},
                  });
    if (c.readers < 1 || c.trials < 1 || c.rounds < 1)
        die("--qev_readers, --qev_rounds and --qev_trials take 1 or more");
    if (c.pin) {
        if (static_cast<int>(std::thread::hardware_concurrency()) < 2 + c.readers) die("too few cores to pin");
        pin_to(0, 1);
    }
    std::vector<uint64_t> ends;
    std::vector<qev_log_t> logs = prepared_logs(Workload(c.seed), c.insert_logs, &ends);
    const uint64_t blocks = logs.back().block_number + 1;
    const double timed = static_cast<double>(logs.size()) * c.rounds;
    std::printf(
        "rounds of %zu logs in %zu answers, 2 before the clock and %d timed; %d reader processes; "
        "selective: rare_address, transfer_to_rare; popular: transfer_events, popular_address\n",
        logs.size(), ends.size(), c.rounds, c.readers);
    if (c.rate != 0)
        std::printf("timed rounds paced to %" PRIu64
                    " logs/s: the writer's logs/s below are the logs over the time spent in qev_insert\n",
                    c.rate);
    std::printf("%-6s %13s %13s %7s %13s %7s %15s %13s %13s %13s %17s\n", "trial", "alone logs/s", "beside logs/s",
                "ratio", "spin logs/s", "ratio", "selective cnt/s", "popular cnt/s", "selective us", "popular us",
                "cpu s a/b/spin");
    std::vector<double> ratios, spin_ratios, cpu_ratios;
    const std::string dir = c.dir + "/reader_load";
    for (int t = 0; t < c.trials; t++) {
        const Run alone = run(c, 0, false, &logs, ends, blocks, dir);
        const Run beside = run(c, c.readers, false, &logs, ends, blocks, dir);
        const Run spun = run(c, c.readers, true, &logs, ends, blocks, dir);
        const double a = timed / alone.insert_seconds, b = timed / beside.insert_seconds,
                     sp = timed / spun.insert_seconds;
        ratios.push_back(b / a);
        spin_ratios.push_back(sp / a);
        cpu_ratios.push_back(alone.cpu_seconds / beside.cpu_seconds);
        std::printf("%-6d %13.0f %13.0f %7.3f %13.0f %7.3f %15.1f %13.1f %13.0f %13.0f %5.2f/%5.2f/%5.2f\n", t + 1, a,
                    b, b / a, sp, sp / a, beside.counts_per_s[0], beside.counts_per_s[1], beside.mean_us[0],
                    beside.mean_us[1], alone.cpu_seconds, beside.cpu_seconds, spun.cpu_seconds);
        std::printf(
            "       wall s a/b/spin %.2f/%.2f/%.2f, of which waiting for a core %.2f/%.2f/%.2f; the inserting "
            "thread's page faults %ld/%ld/%ld, blocked %ld/%ld/%ld times, preempted %ld/%ld/%ld times\n",
            alone.seconds, beside.seconds, spun.seconds, alone.queued_seconds, beside.queued_seconds,
            spun.queued_seconds, alone.faults, beside.faults, spun.faults, alone.waits, beside.waits, spun.waits,
            alone.preempted, beside.preempted, spun.preempted);
        std::printf(
            "       logs left to scan: by a reader's index, mean per count %.0f; by the writer's, mean of 10 ms "
            "samples a/b/spin %.0f/%.0f/%.0f\n",
            beside.readers_unindexed, alone.writer_unindexed, beside.writer_unindexed, spun.writer_unindexed);
        std::printf(
            "       cores the other processes kept busy: readers %.2f (of it threads other than the counting one "
            "%.2f), spinners %.2f\n",
            beside.others_cores, beside.others_other_threads, spun.others_cores);
        std::fflush(stdout);
    }
    std::sort(ratios.begin(), ratios.end());
    std::sort(spin_ratios.begin(), spin_ratios.end());
    std::sort(cpu_ratios.begin(), cpu_ratios.end());
    std::printf(
        "median ratios of the insert rate to the writer alone: beside %d readers %.3f, beside %d processes "
        "that only spin %.3f; of the inserting thread's CPU time per log, alone / beside the readers: %.3f\n",
        c.readers, ratios[ratios.size() / 2], c.readers, spin_ratios[spin_ratios.size() / 2],
        cpu_ratios[cpu_ratios.size() / 2]);
    return 0;
}
