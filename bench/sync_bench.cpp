// Syncing a store from a node, end to end through the fetcher thread.
//
// - sync/local_node: a node process of our own on 127.0.0.1 answers
//   eth_getLogs from the mainnet-shaped workload, as fast as it can format
//   JSON; a fresh store syncs a range from it.  The peak resident memory of
//   the syncing process is sampled meanwhile (anonymous and file-backed
//   apart: the store's pages are file-backed and reclaimable).
// - sync/local_node/{parse,parse_insert,raw_download}: the same answers
//   parsed alone (fed in 16 KiB pieces, as libcurl hands them over), parsed
//   and inserted into a new store, and downloaded by libcurl alone from the
//   same node with the fetcher's 32 transfers at a time: the fetcher's rate
//   against what the wire and the parse allow.
// - sync/anvil/*: a local anvil chain holding a contract that emits many
//   logs per transaction.  Timed: anvil answering eth_getLogs for the chain
//   (the node's own rate), the parse + sort + insert of those same answers
//   (ours), and a fresh store syncing the chain through the fetcher.
//
// Flags (before the Google Benchmark ones), or the environment:
//   --qev_dir=DIR              QEV_BENCH_DIR          scratch stores (/tmp/qev-bench)
//   --qev_sync_blocks=N        QEV_BENCH_SYNC_BLOCKS  range synced from the local node (1000)
//   --qev_parse_threads=LIST   QEV_BENCH_PARSE_THREADS  threads reading answers in sync/local_node, one
//                              benchmark each, comma-separated; 0 the library's default (0)
//   --qev_anvil=PATH           QEV_ANVIL              anvil binary (sync/anvil skipped if absent)
//   --qev_anvil_blocks=N       QEV_BENCH_ANVIL_BLOCKS blocks with logs on the chain (20)
//   --qev_anvil_logs=N         QEV_BENCH_ANVIL_LOGS   logs per block (300)
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fetcher.hpp"
#include "logsvandrel.h"
#include "workload.hpp"

extern char **environ;
namespace fs = std::filesystem;

namespace {

struct Config {
    std::string dir = "/tmp/qev-bench";
    uint64_t sync_blocks = 1000;
    std::string anvil;  // none unless QEV_ANVIL or --qev_anvil names one
    uint64_t anvil_blocks = 20;
    uint64_t anvil_logs = 300;
    uint64_t seed = 1;
    std::vector<uint64_t> parse_threads{0};
};

std::vector<uint64_t> u64_list(const char *v) {
    std::vector<uint64_t> out;
    for (const char *p = v; *p != '\0';) {
        char *end = nullptr;
        out.push_back(std::strtoull(p, &end, 10));
        p = *end == ',' ? end + 1 : end;
        if (end == p && *p != '\0') break;
    }
    return out;
}

Config parse_config(int *argc, char **argv) {
    using qevbench::to_u64;
    Config c;
    qevbench::parse_options(
        argc, argv,
        {{"dir", "QEV_BENCH_DIR", [&](const char *v) { c.dir = v; }},
         {"sync_blocks", "QEV_BENCH_SYNC_BLOCKS", [&](const char *v) { c.sync_blocks = to_u64(v); }},
         {"parse_threads", "QEV_BENCH_PARSE_THREADS", [&](const char *v) { c.parse_threads = u64_list(v); }},
         {"anvil", "QEV_ANVIL", [&](const char *v) { c.anvil = v; }},
         {"anvil_blocks", "QEV_BENCH_ANVIL_BLOCKS", [&](const char *v) { c.anvil_blocks = to_u64(v); }},
         {"anvil_logs", "QEV_BENCH_ANVIL_LOGS", [&](const char *v) { c.anvil_logs = to_u64(v); }}});
    return c;
}

// The processes this program starts, stopped on every way out.
pid_t g_node_pid = -1;
pid_t g_anvil_pid = -1;

void stop_child(pid_t *pid) {
    if (*pid <= 0) return;
    kill(*pid, SIGTERM);
    waitpid(*pid, nullptr, 0);
    *pid = -1;
}

[[noreturn]] void die(const std::string &what) {
    std::fprintf(stderr, "sync_bench: %s\n", what.c_str());
    stop_child(&g_node_pid);
    stop_child(&g_anvil_pid);
    std::exit(1);
}

// ---------------------------------------------------------------------------
// Memory of this process, sampled while a sync runs.

struct Rss {
    uint64_t anon_kb = 0, file_kb = 0, hwm_kb = 0;
};

Rss read_rss() {
    Rss r;
    std::ifstream in("/proc/self/status");
    std::string key;
    uint64_t v;
    while (in >> key) {
        if (key == "RssAnon:" && in >> v) r.anon_kb = v;
        if (key == "RssFile:" && in >> v) r.file_kb = v;
        if (key == "VmHWM:" && in >> v) r.hwm_kb = v;
    }
    return r;
}

class RssSampler {
public:
    RssSampler()
        : thread_([this] {
              while (!stop_.load()) {  // seq_cst: a plain stop flag, no data hangs on it
                  const Rss r = read_rss();
                  peak_.anon_kb = std::max(peak_.anon_kb, r.anon_kb);
                  peak_.file_kb = std::max(peak_.file_kb, r.file_kb);
                  std::this_thread::sleep_for(std::chrono::milliseconds(10));
              }
          }) {}
    Rss stop() {
        stop_.store(true);
        thread_.join();  // the join orders peak_ before the reads below
        peak_.hwm_kb = read_rss().hwm_kb;
        return peak_;
    }

private:
    std::atomic<bool> stop_{false};
    Rss peak_;
    std::thread thread_;
};

// ---------------------------------------------------------------------------
// A node of our own: a child process that answers eth_getLogs from the
// workload, one thread per connection, keep-alive.

uint64_t json_quantity(const std::string &body, const char *key) {
    size_t at = body.find(key);
    if (at == std::string::npos) return 0;
    at = body.find("0x", at);
    return at == std::string::npos ? 0 : std::strtoull(body.c_str() + at + 2, nullptr, 16);
}

int64_t json_id(const std::string &body) {
    size_t at = body.find("\"id\":");
    return at == std::string::npos ? 1 : std::strtoll(body.c_str() + at + 5, nullptr, 10);
}

void serve_connection(int fd, const qevbench::Workload *w) {
    std::string in;
    char buf[65536];
    for (;;) {
        size_t head_end;
        while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
            ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) {
                close(fd);
                return;
            }
            in.append(buf, static_cast<size_t>(n));
        }
        size_t len = 0;
        size_t cl = in.find("Content-Length:");
        if (cl == std::string::npos) cl = in.find("content-length:");
        if (cl != std::string::npos && cl < head_end) len = std::strtoull(in.c_str() + cl + 15, nullptr, 10);
        while (in.size() < head_end + 4 + len) {
            ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) {
                close(fd);
                return;
            }
            in.append(buf, static_cast<size_t>(n));
        }
        const std::string body = in.substr(head_end + 4, len);
        in.erase(0, head_end + 4 + len);
        std::string answer;
        qevbench::get_logs_answer(*w, json_quantity(body, "fromBlock"), json_quantity(body, "toBlock"), json_id(body),
                                  &answer);
        std::string out =
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(answer.size()) +
            "\r\n\r\n";
        out += answer;
        for (size_t done = 0; done < out.size();) {
            ssize_t n = write(fd, out.data() + done, out.size() - done);
            if (n <= 0) {
                close(fd);
                return;
            }
            done += static_cast<size_t>(n);
        }
    }
}

struct LocalNode {
    pid_t pid = -1;
    int port = 0;
};

LocalNode start_local_node(uint64_t seed) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    if (s < 0 || bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(s, 64) != 0)
        die("local node: cannot listen on 127.0.0.1");
    socklen_t al = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &al);
    LocalNode node;
    node.port = ntohs(a.sin_port);
    node.pid = fork();
    if (node.pid < 0) die("fork");
    if (node.pid == 0) {
#ifdef __linux__
        prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlive the benchmark
#endif
        static const qevbench::Workload w(seed);
        for (;;) {
            int fd = accept(s, nullptr, nullptr);
            if (fd < 0) continue;
            std::thread(serve_connection, fd, &w).detach();
        }
    }
    close(s);
    g_node_pid = node.pid;
    return node;
}

// Syncs blocks 0..height from url into a new store under dir; returns the
// seconds taken once the store holds `logs` logs.
double sync_store(const std::string &dir, const std::string &url, uint64_t height, uint64_t logs, uint64_t *blocks_out,
                  uint64_t parse_threads = 0) {
    qev_t *store = qevbench::open_new_store(dir);
    if (store == nullptr) die("qev_open " + dir);
    qev_set_parse_threads(store, parse_threads);
    const auto t0 = std::chrono::steady_clock::now();
    // The height first: a fetcher that starts without one waits a second.
    qev_update_height(store, height);
    if (qev_set_upstream(store, url.c_str()) != QEV_OK) die("qev_set_upstream " + url);
    uint64_t have = 0;
    const auto deadline = t0 + std::chrono::minutes(10);
    while (have < logs) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        qev_logs_count(store, &have);
        if (std::chrono::steady_clock::now() > deadline) die("sync did not finish");
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    qev_blocks_count(store, blocks_out);
    qev_free(store);
    return secs;
}

void register_local_node(const Config &c, uint64_t threads) {
    const std::string name =
        threads == 0 ? "sync/local_node" : "sync/local_node/parse_threads:" + std::to_string(threads);
    benchmark::RegisterBenchmark(
        name.c_str(),
        [c, threads](benchmark::State &st) {
            const qevbench::Workload w(c.seed);
            uint64_t logs = 0, bytes = 0;
            std::vector<qevbench::Log> block;
            for (uint64_t b = 0; b < c.sync_blocks; b++) {
                w.block_logs(b, &block);
                logs += block.size();
            }
            LocalNode node = start_local_node(c.seed);
            const std::string url = "http://127.0.0.1:" + std::to_string(node.port) + "/";
            const std::string dir = c.dir + "/sync-local";
            for (auto _ : st) {
                RssSampler sampler;
                uint64_t blocks = 0;
                const double secs = sync_store(dir, url, c.sync_blocks - 1, logs, &blocks, threads);
                const Rss peak = sampler.stop();
                st.SetIterationTime(secs);
                st.counters["peak_rss_anon_MB"] = peak.anon_kb / 1024.0;
                st.counters["peak_rss_file_MB"] = peak.file_kb / 1024.0;
                st.counters["vm_hwm_MB"] = peak.hwm_kb / 1024.0;
            }
            (void)bytes;
            stop_child(&g_node_pid);
            using C = benchmark::Counter;
            st.counters["blocks/s"] = C(static_cast<double>(c.sync_blocks), C::kIsIterationInvariantRate);
            st.counters["logs/s"] = C(static_cast<double>(logs), C::kIsIterationInvariantRate);
            st.counters["logs"] = static_cast<double>(logs);
            fs::remove_all(dir);
        })
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
}

// The same answers, side by side with the fetcher: parsed alone, parsed and
// inserted, and downloaded raw by libcurl with the fetcher's concurrency.

constexpr uint64_t kRange = qev::kMaxRange;  // blocks per request, as the fetcher asks
constexpr size_t kPiece = 16384;             // bytes libcurl hands its write callback at most

// Feeds one answer to the reader in libcurl-sized pieces.
qev_status_t parse_in_pieces(qev::Answer *a, const std::string &body, uint64_t from, uint64_t to, vector_t *v) {
    qev::answer_begin(a, from, to, v);
    for (size_t at = 0; at < body.size(); at += kPiece)
        qev::answer_feed(a, body.data() + at, std::min(kPiece, body.size() - at));
    return qev::answer_end(a, nullptr);
}

// Parses (and with `insert`, sorts when needed and inserts) every range of
// blocks 0..blocks-1; the answers are made untimed, one range at a time.
void parse_ranges(benchmark::State &st, const Config &c, bool insert) {
    const qevbench::Workload w(c.seed);
    const std::string dir = c.dir + "/sync-parse";
    vector_t v;
    vector_init(&v, 0, sizeof(qev_log_t));
    qev::Answer *a = qev::answer_create();
    uint64_t logs = 0, bytes = 0;
    for (auto _ : st) {
        qev_t *store = insert ? qevbench::open_new_store(dir) : nullptr;
        if (insert && store == nullptr) die("qev_open " + dir);
        double secs = 0;
        logs = bytes = 0;
        std::string body;
        for (uint64_t from = 0; from < c.sync_blocks; from += kRange) {
            const uint64_t to = std::min(from + kRange, c.sync_blocks) - 1;
            body.clear();
            qevbench::get_logs_answer(w, from, to, 1, &body);
            const auto t0 = std::chrono::steady_clock::now();
            if (parse_in_pieces(a, body, from, to, &v) != QEV_OK) die("answer refused");
            if (insert) {
                if (v.len > 1 && !qev::answer_sorted(a))
                    std::qsort(v.data, v.len, sizeof(qev_log_t), qev::compare_logs);
                if (qev_insert(store, v.len, static_cast<const qev_log_t *>(v.data)) != QEV_OK) die("qev_insert");
            }
            secs += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            logs += v.len;
            bytes += body.size();
        }
        if (store != nullptr) qev_free(store);
        st.SetIterationTime(secs);
    }
    qev::answer_free(a);
    vector_destroy(&v);
    fs::remove_all(dir);
    using C = benchmark::Counter;
    st.counters["logs/s"] = C(static_cast<double>(logs), C::kIsIterationInvariantRate);
    st.counters["MB/s"] = C(static_cast<double>(bytes) / 1e6, C::kIsIterationInvariantRate);
    st.counters["logs"] = static_cast<double>(logs);
    st.counters["bytes/log"] = logs > 0 ? static_cast<double>(bytes) / static_cast<double>(logs) : 0;
}

size_t discard(char *, size_t size, size_t n, void *bytes) {
    *static_cast<uint64_t *>(bytes) += size * n;
    return size * n;
}

// libcurl alone downloading every range from the node, kSlots at a time on
// kept-alive connections, the bytes counted and dropped.
double raw_download(const std::string &url, uint64_t blocks, uint64_t *bytes) {
    CURLM *multi = curl_multi_init();
    curl_slist *hdr = curl_slist_append(nullptr, "Content-Type: application/json");
    struct Slot {
        CURL *h;
        std::string body;
    };
    std::vector<Slot> slots(qev::kSlots);
    uint64_t next = 0;
    int running = 0;
    auto dispatch = [&](Slot &s) {
        const uint64_t from = next, to = std::min(next + kRange, blocks) - 1;
        next = to + 1;
        char body[256];
        std::snprintf(body, sizeof body,
                      "{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"eth_getLogs\",\"params\":[{\"fromBlock\":\"0x%" PRIx64
                      "\",\"toBlock\":\"0x%" PRIx64 "\"}]}",
                      from, to);
        s.body = body;
        curl_easy_setopt(s.h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(s.h, CURLOPT_HTTPHEADER, hdr);
        curl_easy_setopt(s.h, CURLOPT_ACCEPT_ENCODING, "");
        curl_easy_setopt(s.h, CURLOPT_POSTFIELDS, s.body.c_str());
        curl_easy_setopt(s.h, CURLOPT_WRITEFUNCTION, discard);
        curl_easy_setopt(s.h, CURLOPT_WRITEDATA, bytes);
        curl_multi_add_handle(multi, s.h);
        running++;
    };
    const auto t0 = std::chrono::steady_clock::now();
    for (Slot &s : slots) {
        s.h = curl_easy_init();
        if (next < blocks) dispatch(s);
    }
    while (running > 0) {
        int still = 0;
        curl_multi_perform(multi, &still);
        curl_multi_poll(multi, nullptr, 0, 100, nullptr);
        int queued = 0;
        while (CURLMsg *m = curl_multi_info_read(multi, &queued)) {
            if (m->msg != CURLMSG_DONE) continue;
            if (m->data.result != CURLE_OK) die("raw download failed");
            CURL *h = m->easy_handle;
            curl_multi_remove_handle(multi, h);
            running--;
            for (Slot &s : slots)
                if (s.h == h && next < blocks) dispatch(s);
        }
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    for (Slot &s : slots) curl_easy_cleanup(s.h);
    curl_slist_free_all(hdr);
    curl_multi_cleanup(multi);
    return secs;
}

void register_side_by_side(const Config &c) {
    benchmark::RegisterBenchmark("sync/local_node/parse", [c](benchmark::State &st) { parse_ranges(st, c, false); })
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("sync/local_node/parse_insert",
                                 [c](benchmark::State &st) { parse_ranges(st, c, true); })
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("sync/local_node/raw_download",
                                 [c](benchmark::State &st) {
                                     const qevbench::Workload w(c.seed);
                                     uint64_t logs = 0;
                                     std::vector<qevbench::Log> block;
                                     for (uint64_t b = 0; b < c.sync_blocks; b++) {
                                         w.block_logs(b, &block);
                                         logs += block.size();
                                     }
                                     LocalNode node = start_local_node(c.seed);
                                     const std::string url = "http://127.0.0.1:" + std::to_string(node.port) + "/";
                                     uint64_t bytes = 0;
                                     for (auto _ : st) {
                                         bytes = 0;
                                         st.SetIterationTime(raw_download(url, c.sync_blocks, &bytes));
                                     }
                                     stop_child(&g_node_pid);
                                     using C = benchmark::Counter;
                                     st.counters["logs/s"] = C(static_cast<double>(logs), C::kIsIterationInvariantRate);
                                     st.counters["MB/s"] =
                                         C(static_cast<double>(bytes) / 1e6, C::kIsIterationInvariantRate);
                                     st.counters["logs"] = static_cast<double>(logs);
                                 })
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
}

// ---------------------------------------------------------------------------
// anvil

size_t collect(char *data, size_t size, size_t n, void *out) {
    static_cast<std::string *>(out)->append(data, size * n);
    return size * n;
}

std::string rpc(CURL *h, const std::string &url, const std::string &body) {
    std::string out;
    curl_slist *hdr = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdr);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &out);
    CURLcode rc = curl_easy_perform(h);
    curl_slist_free_all(hdr);
    if (rc != CURLE_OK) return "";
    return out;
}

std::string json_string(const std::string &body, const char *key) {
    size_t at = body.find(key);
    if (at == std::string::npos) return "";
    at = body.find('"', at + std::strlen(key));
    size_t end = body.find('"', at + 1);
    return at == std::string::npos || end == std::string::npos ? "" : body.substr(at + 1, end - at - 1);
}

// Runtime code of a contract that emits `n` logs per call:
//   LOG3(memory 0..32, transfer signature, caller, counter), counter n..1.
std::string emitter_initcode(uint64_t n) {
    char runtime[256];
    std::snprintf(runtime, sizeof runtime,
                  "61%04x"  // PUSH2 n
                  "5b"      // 3: JUMPDEST
                  "8015"    // DUP1 ISZERO
                  "603857"  // PUSH1 0x38 JUMPI
                  "8033"    // DUP1 CALLER
                  "7fddf252ad1be2c89b69c2b068fc378daa952ba7f163c4a11628f55a4df523b3ef"
                  "60206000a3"  // PUSH1 32 PUSH1 0 LOG3
                  "60019003"    // PUSH1 1 SWAP1 SUB
                  "600356"      // PUSH1 3 JUMP
                  "5b00",       // 0x38: JUMPDEST STOP
                  static_cast<unsigned>(n));
    const size_t len = std::strlen(runtime) / 2;  // 58 bytes
    char init[64];
    // PUSH1 len DUP1 PUSH1 11 PUSH1 0 CODECOPY PUSH1 0 RETURN, then the runtime
    std::snprintf(init, sizeof init, "60%02zx80600b6000396000f3", len);
    return std::string("0x") + init + runtime;
}

struct Anvil {
    pid_t pid = -1;
    std::string url;
};

Anvil start_anvil(const Config &c, CURL *h) {
    Anvil a;
    const int port = 20000 + static_cast<int>(getpid() % 20000);
    a.url = "http://127.0.0.1:" + std::to_string(port);
    std::string p = std::to_string(port);
    const char *argv[] = {c.anvil.c_str(), "--host", "127.0.0.1", "--port", p.c_str(), "--silent", nullptr};
    if (posix_spawn(&a.pid, c.anvil.c_str(), nullptr, nullptr, const_cast<char **>(argv), environ) != 0)
        die("cannot start " + c.anvil);
    g_anvil_pid = a.pid;
    for (int i = 0; i < 200; i++) {
        if (!rpc(h, a.url, R"({"jsonrpc":"2.0","id":1,"method":"eth_chainId","params":[]})").empty()) return a;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    die("anvil did not answer");
}

Anvil anvil;  // the chain's node, stopped at exit

struct Chain {
    std::vector<std::string> bodies;  // eth_getLogs answers, 129 blocks each
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    uint64_t height = 0, logs = 0, bytes = 0;
    double fetch_seconds = 0;  // anvil answering every range once, one at a time
};

void register_anvil(const Config &c) {
    if (access(c.anvil.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "sync_bench: no anvil at %s, sync/anvil skipped\n", c.anvil.c_str());
        return;
    }
    // Built on first use and shared by the three benchmarks.
    static Chain chain;
    static bool built = false;
    auto build = [c] {
        if (built) return;
        built = true;
        CURL *h = curl_easy_init();
        anvil = start_anvil(c, h);
        std::string r = rpc(h, anvil.url, R"({"jsonrpc":"2.0","id":1,"method":"eth_accounts","params":[]})");
        const std::string from = json_string(r, "\"result\":[");
        auto send = [&](const std::string &fields) {
            return rpc(h, anvil.url,
                       R"({"jsonrpc":"2.0","id":1,"method":"eth_sendTransaction","params":[{"from":")" + from +
                           R"(","gas":"0x1c9c380",)" + fields + "}]}");
        };
        const std::string tx = json_string(send(R"("data":")" + emitter_initcode(c.anvil_logs) + R"(")"), "\"result\"");
        std::string contract;
        for (int i = 0; i < 100 && contract.empty(); i++) {  // mined a moment after it is sent
            r = rpc(h, anvil.url,
                    R"({"jsonrpc":"2.0","id":1,"method":"eth_getTransactionReceipt","params":[")" + tx + R"("]})");
            contract = json_string(r, "\"contractAddress\"");
            if (contract.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (contract.empty()) die("emitter contract not deployed: " + r);
        for (uint64_t i = 0; i < c.anvil_blocks; i++)
            if (send(R"("to":")" + contract + R"(")").find("\"result\"") == std::string::npos)
                die("emitter call failed");
        r = rpc(h, anvil.url, R"({"jsonrpc":"2.0","id":1,"method":"eth_blockNumber","params":[]})");
        chain.height = std::strtoull(json_string(r, "\"result\"").c_str() + 2, nullptr, 16);
        const auto t0 = std::chrono::steady_clock::now();
        for (uint64_t from = 0; from <= chain.height; from += 129) {
            const uint64_t to = std::min(chain.height, from + 128);
            char body[160];
            std::snprintf(
                body, sizeof body,
                "{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"eth_getLogs\",\"params\":[{\"fromBlock\":\"0x%" PRIx64
                "\",\"toBlock\":\"0x%" PRIx64 "\"}]}",
                from, to);
            chain.bodies.push_back(rpc(h, anvil.url, body));
            chain.ranges.emplace_back(from, to);
            chain.bytes += chain.bodies.back().size();
        }
        chain.fetch_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        curl_easy_cleanup(h);
        vector_t v;
        vector_init(&v, 0, sizeof(qev_log_t));
        for (size_t i = 0; i < chain.bodies.size(); i++) {
            const std::string &b = chain.bodies[i];
            if (qev::req_parse(b.c_str(), b.size(), chain.ranges[i].first, chain.ranges[i].second, &v) != QEV_OK)
                die("anvil answer refused");
            chain.logs += v.len;
        }
        vector_destroy(&v);
        std::fprintf(stderr, "anvil chain: %" PRIu64 " blocks, %" PRIu64 " logs, %" PRIu64 " bytes of answers\n",
                     chain.height + 1, chain.logs, chain.bytes);
    };
    using C = benchmark::Counter;
    auto rates = [](benchmark::State &st) {
        st.counters["blocks/s"] = C(static_cast<double>(chain.height + 1), C::kIsIterationInvariantRate);
        st.counters["logs/s"] = C(static_cast<double>(chain.logs), C::kIsIterationInvariantRate);
        st.counters["bytes/s"] = C(static_cast<double>(chain.bytes), C::kIsIterationInvariantRate);
        st.counters["logs"] = static_cast<double>(chain.logs);
    };
    // The node's side: anvil answering eth_getLogs for every range, one
    // request at a time.
    benchmark::RegisterBenchmark("sync/anvil/node_answers",
                                 [=](benchmark::State &st) {
                                     build();
                                     for (auto _ : st) st.SetIterationTime(chain.fetch_seconds);
                                     rates(st);
                                 })
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    // Ours: the same answers parsed, sorted and inserted into a new store.
    benchmark::RegisterBenchmark(
        "sync/anvil/parse_sort_insert",
        [=](benchmark::State &st) {
            build();
            const std::string dir = c.dir + "/sync-anvil-parse";
            vector_t v;
            vector_init(&v, 0, sizeof(qev_log_t));
            for (auto _ : st) {
                st.PauseTiming();
                qev_t *store = qevbench::open_new_store(dir);
                if (store == nullptr) die("qev_open " + dir);
                st.ResumeTiming();
                for (size_t i = 0; i < chain.bodies.size(); i++) {
                    const std::string &b = chain.bodies[i];
                    qev::req_parse(b.c_str(), b.size(), chain.ranges[i].first, chain.ranges[i].second, &v);
                    std::qsort(v.data, v.len, sizeof(qev_log_t), qev::compare_logs);
                    if (qev_insert(store, v.len, static_cast<const qev_log_t *>(v.data)) != QEV_OK) die("qev_insert");
                }
                st.PauseTiming();
                qev_free(store);
                st.ResumeTiming();
            }
            vector_destroy(&v);
            fs::remove_all(dir);
            rates(st);
        })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    // End to end: a new store syncing the chain through its fetcher.
    benchmark::RegisterBenchmark(
        "sync/anvil/fetcher",
        [=](benchmark::State &st) {
            build();
            const std::string dir = c.dir + "/sync-anvil";
            for (auto _ : st) {
                uint64_t blocks = 0;
                st.SetIterationTime(sync_store(dir, anvil.url, chain.height, chain.logs, &blocks));
            }
            fs::remove_all(dir);
            rates(st);
        })
        ->Iterations(3)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char **argv) {
    const Config c = parse_config(&argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    curl_global_init(CURL_GLOBAL_ALL);
    for (uint64_t threads : c.parse_threads) register_local_node(c, threads);
    register_side_by_side(c);
    register_anvil(c);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    stop_child(&g_anvil_pid);
    return 0;
}
