// Helpers of the reliability suites: a synthetic chain whose logs follow
// from the block number (so that a node can serve it and a test can count it
// by brute force without keeping it), count queries against a store, a
// size-limited tmpfs with ballast, directory snapshots, and child processes.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "logsvandrel.h"

namespace rel {

inline uint64_t mix64(uint64_t x) {
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

// ---------------------------------------------------------------------------
// Values: small ids stand for addresses and topics.  Their bytes differ in
// the first six bytes, so that a value is never all zero and distinct ids
// usually set distinct bloom bits (only the exact test decides counts).

inline void value_bytes(uint8_t *out, size_t n, uint64_t kind, uint64_t id) {
    uint64_t h = mix64(kind * 1000003 + id);
    for (size_t i = 0; i < n; i++) {
        if (i % 8 == 0 && i > 0) h = mix64(h);
        out[i] = static_cast<uint8_t>(h >> (8 * (i % 8)));
    }
    out[0] = static_cast<uint8_t>(id + 1);  // never all zero, never equal across ids
}

inline std::string hex(const uint8_t *b, size_t n) {
    static const char d[] = "0123456789abcdef";
    std::string s = "0x";
    s.reserve(2 + 2 * n);
    for (size_t i = 0; i < n; i++) {
        s += d[b[i] >> 4];
        s += d[b[i] & 15];
    }
    return s;
}

inline std::string address_hex(uint64_t id) {
    uint8_t b[20];
    value_bytes(b, 20, 1, id);
    return hex(b, 20);
}

inline std::string topic_hex(uint64_t id) {
    uint8_t b[32];
    value_bytes(b, 32, 2, id);
    return hex(b, 32);
}

// ---------------------------------------------------------------------------
// The synthetic chain: blocks 0..height.  A block holds no logs with
// probability empty_pct percent, else 1..max_logs logs; each log has one of
// `addresses` addresses and 0..4 topics out of `topics` values.  A dense
// prefix of blocks with many logs each reaches a data page boundary fast.

struct LogIds {
    int address;
    int ntopics;
    int topics[4];
};

struct Chain {
    uint64_t seed = 1;
    uint64_t height = 1000;  // highest block, inclusive
    uint32_t max_logs = 4;
    uint32_t empty_pct = 30;
    uint32_t addresses = 6;
    uint32_t topics = 10;
    uint64_t dense_until = 0;  // blocks below it hold dense_logs logs each
    uint32_t dense_logs = 0;
    std::vector<uint64_t> log_blocks;  // sorted; when set, only these blocks hold logs

    uint32_t logs_in(uint64_t b) const {
        if (b > height) return 0;
        if (b < dense_until) return dense_logs;
        if (!log_blocks.empty() && !std::binary_search(log_blocks.begin(), log_blocks.end(), b)) return 0;
        uint64_t h = mix64(seed * 0x100000001b3ull ^ b);
        if (log_blocks.empty() && h % 100 < empty_pct) return 0;
        return 1 + static_cast<uint32_t>((h >> 20) % max_logs);
    }

    LogIds ids(uint64_t b, uint32_t j) const {
        uint64_t h = mix64(mix64(seed ^ (b << 8)) + j);
        LogIds l;
        l.address = static_cast<int>(h % addresses);
        l.ntopics = static_cast<int>((h >> 8) % 5);
        for (int k = 0; k < 4; k++) {
            h = mix64(h);
            l.topics[k] = k < l.ntopics ? static_cast<int>(h % topics) : -1;
        }
        return l;
    }

    qev_log_t log(uint64_t b, uint32_t j) const {
        qev_log_t out;
        std::memset(&out, 0, sizeof out);
        out.block_number = b;
        LogIds l = ids(b, j);
        value_bytes(out.address, 20, 1, static_cast<uint64_t>(l.address));
        for (int k = 0; k < l.ntopics; k++) value_bytes(out.topics[k], 32, 2, static_cast<uint64_t>(l.topics[k]));
        return out;
    }

    // Every log of blocks from..to (to clipped to height), block by block.
    void append_logs(uint64_t from, uint64_t to, std::vector<qev_log_t> &out) const {
        if (to > height) to = height;
        for (uint64_t b = from; b <= to && b >= from; b++)
            for (uint32_t j = 0, n = logs_in(b); j < n; j++) out.push_back(log(b, j));
    }

    // One past the highest block holding logs below `end` (exclusive).
    uint64_t blocks_count(uint64_t end) const {
        for (uint64_t b = end; b-- > 0;)
            if (logs_in(b) > 0) return b + 1;
        return 0;
    }
    uint64_t blocks_count() const { return blocks_count(height + 1); }
};

// Per-block log counts and their prefix sums, for fast totals.
struct ChainIndex {
    const Chain *chain;
    std::vector<uint64_t> prefix;  // prefix[b] = logs of blocks below b

    explicit ChainIndex(const Chain &c) : chain(&c), prefix(c.height + 2, 0) {
        for (uint64_t b = 0; b <= c.height; b++) prefix[b + 1] = prefix[b] + c.logs_in(b);
    }
    uint64_t total() const { return prefix.back(); }
    // Logs of blocks from..to inclusive, to clipped to the chain.
    uint64_t logs(uint64_t from, uint64_t to) const {
        if (to > chain->height) to = chain->height;
        if (from > to) return 0;
        return prefix[to + 1] - prefix[from];
    }
    // The first block b with prefix[b + 1] >= n: where log n - 1 lies.
    uint64_t block_of_log(uint64_t n) const {
        uint64_t lo = 0, hi = chain->height;
        while (lo < hi) {
            uint64_t mid = lo + (hi - lo) / 2;
            if (prefix[mid + 1] >= n)
                hi = mid;
            else
                lo = mid + 1;
        }
        return lo;
    }
};

// A filter in ids: any address in `addresses` (all when empty) and at each
// position k a topic in topics[k] (any when empty).
struct Filter {
    uint64_t from = 0, to = UINT64_MAX;
    std::vector<int> addresses;
    std::vector<int> topics[4];
    std::string name() const {
        std::string s = "[" + std::to_string(from) + "," + (to == UINT64_MAX ? "max" : std::to_string(to)) + "]";
        s += " a" + std::to_string(addresses.size());
        for (int k = 0; k < 4; k++) s += " t" + std::to_string(topics[k].size());
        return s;
    }
};

inline bool in(const std::vector<int> &v, int x) {
    for (int y : v)
        if (y == x) return true;
    return false;
}

inline int64_t brute_count(const Chain &c, const Filter &f) {
    int64_t n = 0;
    uint64_t to = f.to < c.height ? f.to : c.height;
    for (uint64_t b = f.from; b <= to; b++) {
        uint32_t m = c.logs_in(b);
        for (uint32_t j = 0; j < m; j++) {
            LogIds l = c.ids(b, j);
            if (!f.addresses.empty() && !in(f.addresses, l.address)) continue;
            bool ok = true;
            for (int k = 0; k < 4 && ok; k++)
                if (!f.topics[k].empty() && (l.topics[k] < 0 || !in(f.topics[k], l.topics[k]))) ok = false;
            if (ok) n++;
        }
    }
    return n;
}

// The store's count of blocks from..to for filters given as hex texts;
// status through *status.
inline int64_t store_count_texts(qev_t *store, uint64_t from, uint64_t to, const std::vector<std::string> &addresses,
                                 const std::vector<std::string> (&topics)[4], qev_status_t *status = nullptr) {
    uint64_t tl[4];
    for (int k = 0; k < 4; k++) tl[k] = topics[k].size();
    qev_query_t *q = nullptr;
    if (qev_query_alloc(&q, addresses.size(), tl) != QEV_OK) {
        if (status) *status = -1;
        return -1;
    }
    for (size_t i = 0; i < addresses.size(); i++) q->addresses[i].encoded = addresses[i].c_str();
    for (int k = 0; k < 4; k++)
        for (size_t i = 0; i < tl[k]; i++) q->topics[k][i].encoded = topics[k][i].c_str();
    q->from_block = from;
    q->to_block = to;
    q->limit = 0;
    int64_t total = -1;
    qev_status_t rc = qev_query(store, q, &total);
    if (status) *status = rc;
    qev_query_free(q);
    return rc == QEV_OK ? total : -1;
}

// The store's answer to a filter; status through *status.
inline int64_t store_count(qev_t *store, const Filter &f, qev_status_t *status = nullptr) {
    std::vector<std::string> addresses, topics[4];
    for (int a : f.addresses) addresses.push_back(address_hex(static_cast<uint64_t>(a)));
    for (int k = 0; k < 4; k++)
        for (int t : f.topics[k]) topics[k].push_back(topic_hex(static_cast<uint64_t>(t)));
    return store_count_texts(store, f.from, f.to, addresses, topics, status);
}

// A few filters over [from, to] that exercise addresses, single and several
// topic positions and their combination.
inline std::vector<Filter> sample_filters(uint64_t from, uint64_t to) {
    std::vector<Filter> v;
    Filter f;
    f.from = from;
    f.to = to;
    v.push_back(f);  // unfiltered
    Filter a = f;
    a.addresses = {1, 3};
    v.push_back(a);
    Filter t = f;
    t.topics[0] = {2};
    t.topics[2] = {1, 4, 7};
    v.push_back(t);
    Filter at = f;
    at.addresses = {0};
    at.topics[1] = {5, 6};
    v.push_back(at);
    Filter t3 = f;
    t3.topics[3] = {9};
    v.push_back(t3);
    return v;
}

inline uint64_t blocks_of(qev_t *s) {
    uint64_t n = 0;
    qev_blocks_count(s, &n);
    return n;
}
inline uint64_t logs_of(qev_t *s) {
    uint64_t n = 0;
    qev_logs_count(s, &n);
    return n;
}

// Logs of one block as the store counts them (unfiltered, from = to = b).
inline int64_t store_block_logs(qev_t *s, uint64_t b) {
    Filter f;
    f.from = b;
    f.to = b;
    return store_count(s, f);
}

// What tells the store apart from the whole chain of `index`: its number of
// logs, the blocks whose count is wrong, the sample filters' counts; empty
// when the store holds exactly the chain.
inline std::string chain_mismatch(qev_t *store, const ChainIndex &index) {
    const Chain &c = *index.chain;
    std::string out;
    if (logs_of(store) != index.total())
        out += "logs " + std::to_string(logs_of(store)) + ", not " + std::to_string(index.total()) + "\n";
    uint64_t wrong = 0;
    for (uint64_t b = 0; b <= c.height; b++)
        if (store_block_logs(store, b) != static_cast<int64_t>(c.logs_in(b))) wrong++;
    if (wrong > 0) out += std::to_string(wrong) + " blocks with a wrong number of logs\n";
    for (const Filter &f : sample_filters(0, c.height)) {
        const int64_t got = store_count(store, f), want = brute_count(c, f);
        if (got != want) out += f.name() + ": " + std::to_string(got) + ", not " + std::to_string(want) + "\n";
    }
    return out;
}

// ---------------------------------------------------------------------------
// Files and directories

inline std::string read_text(const std::string &path) {
    std::string s;
    FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return s;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    std::fclose(f);
    return s;
}

inline void write_text(const std::string &path, const std::string &text) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return;
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
}

// Counters of a manifest text, or false when it does not hold two.
inline bool manifest_counters(const std::string &dir, uint64_t *blocks, uint64_t *logs) {
    std::string t = read_text(dir + "/toc.txt");
    unsigned long long b = 0, l = 0;
    if (std::sscanf(t.c_str(), "%llu %llu", &b, &l) != 2) return false;
    *blocks = b;
    *logs = l;
    return true;
}

// What a directory holds: per file its size and a hash of its contents.
struct FileState {
    int64_t size;
    uint64_t hash;
    bool operator==(const FileState &o) const { return size == o.size && hash == o.hash; }
};
inline void PrintTo(const FileState &s, std::ostream *os) {
    *os << s.size << " bytes, hash " << std::hex << s.hash << std::dec;
}
using DirSnapshot = std::map<std::string, FileState>;

// Mixes `words` 8-byte words into h.  Plain reads of a private buffer:
// kept out of the sanitizers' instrumentation, which would make hashing a
// few hundred MiB slow.
__attribute__((no_sanitize("address", "thread", "undefined"))) inline uint64_t mix_words(uint64_t h, const uint64_t *w,
                                                                                         size_t words) {
    for (size_t i = 0; i < words; i++) h = (h ^ w[i]) * 0x100000001b3ull + (h >> 29);
    return h;
}

// Hash of the first `limit` bytes of a file (all of it by default).
inline uint64_t hash_file(const std::string &path, uint64_t limit = UINT64_MAX) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    std::vector<uint64_t> buf(1 << 16);
    uint64_t h = 0x84222325cbf29ce4ull;
    ssize_t got;
    while (limit > 0 && (got = ::read(fd, buf.data(), std::min<uint64_t>(buf.size() * 8, limit))) > 0) {
        limit -= static_cast<uint64_t>(got);
        size_t words = static_cast<size_t>(got) / 8;
        h = mix_words(h, buf.data(), words);
        const uint8_t *tail = reinterpret_cast<const uint8_t *>(buf.data()) + words * 8;
        for (size_t i = 0; i < static_cast<size_t>(got) % 8; i++) h = (h ^ tail[i]) * 0x100000001b3ull;
    }
    ::close(fd);
    return h;
}

inline DirSnapshot snapshot(const std::string &dir) {
    DirSnapshot s;
    for (auto &e : std::filesystem::directory_iterator(dir)) {
        std::string p = e.path().string();
        struct stat st;
        if (::stat(p.c_str(), &st) != 0) continue;
        s[e.path().filename().string()] = {static_cast<int64_t>(st.st_size), hash_file(p)};
    }
    return s;
}

inline std::string describe(const DirSnapshot &s) {
    std::string out;
    for (auto &[name, st] : s) out += name + ":" + std::to_string(st.size) + " ";
    return out;
}

// Copies every regular file of `from` into the existing directory `to`.
inline void copy_dir(const std::string &from, const std::string &to) {
    for (auto &e : std::filesystem::directory_iterator(from))
        std::filesystem::copy_file(e.path(), to + "/" + e.path().filename().string(),
                                   std::filesystem::copy_options::overwrite_existing);
}

inline std::string page_file(const std::string &dir, uint64_t page, char kind) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "/%02llx.%c.qev", static_cast<unsigned long long>(page), kind);
    return dir + buf;
}

inline bool exists(const std::string &path) { return ::access(path.c_str(), F_OK) == 0; }

inline int64_t size_of(const std::string &path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

// A fresh directory under $TMPDIR (default /tmp), removed afterwards.
class ScratchDir {
public:
    explicit ScratchDir(const char *tag = "qevrel") {
        const char *base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + tag + ".XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (::mkdtemp(buf.data()) != nullptr) path_ = buf.data();
    }
    ~ScratchDir() {
        if (path_.empty()) return;
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;
    bool ok() const { return !path_.empty(); }
    const std::string &path() const { return path_; }
    std::string sub(const std::string &name) const {
        std::string p = path_ + "/" + name;
        ::mkdir(p.c_str(), 0700);
        return p;
    }

private:
    std::string path_;
};

// ---------------------------------------------------------------------------
// A size-limited tmpfs, for running out of space on purpose.  Root only.
// The mount is made in a mount namespace of the test process's own, so it
// disappears with the process whatever happens to it.

class Tmpfs {
public:
    explicit Tmpfs(uint64_t bytes) {
        if (::geteuid() != 0) {
            why_ = "needs root";
            return;
        }
        static bool private_ns = [] {
            if (::unshare(CLONE_NEWNS) != 0) return false;
            return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
        }();
        (void)private_ns;  // without a namespace of its own the mount is still undone below
        if (!dir_.ok()) {
            why_ = "no scratch directory";
            return;
        }
        std::string opts = "size=" + std::to_string(bytes) + ",mode=0700";
        if (::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, opts.c_str()) != 0) {
            why_ = std::string("mount tmpfs: ") + std::strerror(errno);
            return;
        }
        mounted_ = true;
    }
    ~Tmpfs() {
        if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
    }
    Tmpfs(const Tmpfs &) = delete;
    Tmpfs &operator=(const Tmpfs &) = delete;

    bool ok() const { return mounted_; }
    const std::string &why() const { return why_; }
    const std::string &path() const { return dir_.path(); }
    std::string sub(const std::string &name) const { return dir_.sub(name); }

    uint64_t free_bytes() const {
        struct statvfs v;
        if (::statvfs(dir_.path().c_str(), &v) != 0) return 0;
        return static_cast<uint64_t>(v.f_bavail) * v.f_frsize;
    }

    // Grows or shrinks the ballast file so that `keep` bytes stay free
    // (rounded down to whole 4 KiB pages, which is what tmpfs counts).
    bool leave_free(uint64_t keep) {
        std::string path = dir_.path() + "/ballast";
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        struct stat st;
        ::fstat(fd, &st);
        uint64_t have = static_cast<uint64_t>(st.st_size);
        uint64_t avail = free_bytes() + have;
        uint64_t want = avail > keep ? (avail - keep) / 4096 * 4096 : 0;
        bool ok = ::ftruncate(fd, 0) == 0 && (want == 0 || ::posix_fallocate(fd, 0, static_cast<off_t>(want)) == 0);
        ::close(fd);
        return ok;
    }
    void drop_ballast() { ::unlink((dir_.path() + "/ballast").c_str()); }

private:
    ScratchDir dir_{"qevtmpfs"};
    bool mounted_ = false;
    std::string why_;
};

// Bytes a file of `len` bytes takes on tmpfs.
inline uint64_t pages_of(uint64_t len) { return (len + 4095) / 4096 * 4096; }

constexpr uint64_t kBlocksPageBytes = 27200000;
constexpr uint64_t kAddressPageBytes = 8000000;
constexpr uint64_t kTopicPageBytes = 32000000;

// ---------------------------------------------------------------------------
// Child processes

// The helper program built beside the test (its path comes from CMake).
#ifndef QEV_REL_CHILD
#define QEV_REL_CHILD "reliability_child"
#endif

struct Child {
    pid_t pid = -1;
    std::string out_path, err_path;
};

// Starts the helper program with `args`; its standard output and error go
// to files in `logdir`.
inline Child spawn_child(const std::vector<std::string> &args, const std::string &logdir, const std::string &tag) {
    Child c;
    c.out_path = logdir + "/" + tag + ".out";
    c.err_path = logdir + "/" + tag + ".err";
    std::vector<std::string> argv_s;
    argv_s.push_back(QEV_REL_CHILD);
    for (auto &a : args) argv_s.push_back(a);
    std::vector<char *> argv;
    for (auto &a : argv_s) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = ::fork();
    if (pid == 0) {
        int o = ::open(c.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int e = ::open(c.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (o >= 0) ::dup2(o, 1);
        if (e >= 0) ::dup2(e, 2);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    c.pid = pid;
    return c;
}

// Waits for the child; its wait status, or -1 after `timeout` (the child is
// then killed).
inline int wait_child(Child &c, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (true) {
        pid_t r = ::waitpid(c.pid, &status, WNOHANG);
        if (r == c.pid) {
            c.pid = -1;
            return status;
        }
        if (r < 0) return -1;
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(c.pid, SIGKILL);
            ::waitpid(c.pid, &status, 0);
            c.pid = -1;
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

inline void kill_child(Child &c) {
    if (c.pid <= 0) return;
    ::kill(c.pid, SIGKILL);
    int status;
    ::waitpid(c.pid, &status, 0);
    c.pid = -1;
}

// Waits until `cond` holds, polling every `step`; false on timeout.
inline bool wait_for(const std::function<bool()> &cond, std::chrono::milliseconds timeout,
                     std::chrono::microseconds step = std::chrono::microseconds(2000)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(step);
    }
    return true;
}

}  // namespace rel

namespace rel {

// Sends what the process writes to descriptor 2 into a file for the
// object's lifetime (the fetcher thread's lines included); text() reads
// what arrived so far.
class StderrFile {
public:
    StderrFile() {
        std::fflush(stderr);
        char tmpl[] = "/tmp/qevrelerr.XXXXXX";
        fd_ = ::mkstemp(tmpl);
        path_ = tmpl;
        saved_ = ::dup(2);
        ::dup2(fd_, 2);
    }
    ~StderrFile() {
        restore();
        ::unlink(path_.c_str());
    }
    StderrFile(const StderrFile &) = delete;
    StderrFile &operator=(const StderrFile &) = delete;
    std::string text() const {
        std::fflush(stderr);
        return read_text(path_);
    }
    size_t count(const std::string &needle) const {
        std::string t = text();
        size_t n = 0;
        for (size_t at = t.find(needle); at != std::string::npos; at = t.find(needle, at + 1)) n++;
        return n;
    }
    void restore() {
        if (saved_ < 0) return;
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
        ::close(fd_);
        saved_ = -1;
    }

private:
    int fd_ = -1, saved_ = -1;
    std::string path_;
};

}  // namespace rel
