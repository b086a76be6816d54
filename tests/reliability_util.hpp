// Helpers of the reliability suites: a synthetic chain whose shape a test
// sets and whose logs follow from the block number (so that the scripted
// node can serve it and a test can count it by brute force without keeping
// it), checks of a store against it, directory snapshots, a size-limited
// tmpfs with ballast, and the helper host program in child processes.
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cinttypes>
#include <map>

#include "http_node.hpp"
#include "log_values.hpp"
#include "logsvandrel.h"
#include "processes.hpp"
#include "store_queries.hpp"
#include "temp_files.hpp"

namespace qevtest {

// ---------------------------------------------------------------------------
// The chain: blocks 0..height.  A block holds no logs with probability
// empty_pct percent, else 1..max_logs logs; each log has one of `addresses`
// addresses and 0..4 topics out of `topics` values (the ids of address_hex
// and topic_hex).  A dense prefix of blocks with many logs each reaches a
// data page boundary fast.

struct LogIds {
    int address;
    int ntopics;
    int topics[4];  // -1 past ntopics
};

struct ShapedChain {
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
        fill_value(out.address, static_cast<uint64_t>(l.address) + 1);
        for (int k = 0; k < l.ntopics; k++) fill_value(out.topics[k], static_cast<uint64_t>(l.topics[k]) + 1);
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

    // The JSON text of an eth_getLogs answer for blocks from..to.
    std::string answer(long long id, uint64_t from, uint64_t to) const {
        std::vector<std::string> addr(addresses), top(topics);
        for (uint32_t i = 0; i < addresses; i++) addr[i] = address_hex(i);
        for (uint32_t i = 0; i < topics; i++) top[i] = topic_hex(i);
        std::string out = "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) + ",\"result\":[";
        char num[96];
        for (uint64_t b = from; b <= to && b <= height && b >= from; b++) {
            for (uint32_t j = 0, n = logs_in(b); j < n; j++) {
                const LogIds l = ids(b, j);
                if (out.back() != '[') out += ',';
                out += "{\"address\":\"" + addr[static_cast<size_t>(l.address)] + "\",\"topics\":[";
                for (int k = 0; k < l.ntopics; k++) {
                    if (k) out += ',';
                    out += '"' + top[static_cast<size_t>(l.topics[k])] + '"';
                }
                std::snprintf(num, sizeof num,
                              "],\"data\":\"0x\",\"blockNumber\":\"0x%" PRIx64 "\",\"logIndex\":\"0x%x\"", b, j);
                out += num;
                out += ",\"removed\":false}";
            }
        }
        return out + "]}";
    }

    // What a node serving the chain answers: its logs to eth_getLogs, its
    // height to anything else.
    Reply reply(const RpcRequest &r) const {
        if (r.parsed && r.method == "eth_getLogs") return Reply::json(answer(r.id, r.from, r.to));
        char text[128];
        std::snprintf(text, sizeof text, "{\"jsonrpc\":\"2.0\",\"id\":%lld,\"result\":\"0x%" PRIx64 "\"}", r.id,
                      height);
        return Reply::json(text);
    }
};

// Per-block log counts and their prefix sums, for fast totals.
struct ChainIndex {
    const ShapedChain *chain;
    std::vector<uint64_t> prefix;  // prefix[b] = logs of blocks below b

    explicit ChainIndex(const ShapedChain &c) : chain(&c), prefix(c.height + 2, 0) {
        for (uint64_t b = 0; b <= c.height; b++) prefix[b + 1] = prefix[b] + c.logs_in(b);
    }
    uint64_t total() const { return prefix.back(); }
    // Logs of blocks from..to inclusive, to clipped to the chain.
    uint64_t logs(uint64_t from, uint64_t to) const {
        if (to > chain->height) to = chain->height;
        if (from > to) return 0;
        return prefix[to + 1] - prefix[from];
    }
};

inline bool holds(const std::vector<uint64_t> &v, int x) {
    return x >= 0 && std::find(v.begin(), v.end(), static_cast<uint64_t>(x)) != v.end();
}

inline int64_t brute_count(const ShapedChain &c, const LogFilter &f) {
    int64_t n = 0;
    uint64_t to = f.to < c.height ? f.to : c.height;
    for (uint64_t b = f.from; b <= to; b++) {
        uint32_t m = c.logs_in(b);
        for (uint32_t j = 0; j < m; j++) {
            LogIds l = c.ids(b, j);
            if (!f.addresses.empty() && !holds(f.addresses, l.address)) continue;
            bool ok = true;
            for (int k = 0; k < 4 && ok; k++)
                if (!f.topics[k].empty() && !holds(f.topics[k], l.topics[k])) ok = false;
            if (ok) n++;
        }
    }
    return n;
}

// A few filters over [from, to] that exercise addresses, single and several
// topic positions and their combination.
inline std::vector<LogFilter> sample_filters(uint64_t from, uint64_t to) {
    const std::string range = " [" + std::to_string(from) + ", " + std::to_string(to) + "]";
    return {
        {"unfiltered" + range, from, to, {}, {}},
        {"addresses 1, 3" + range, from, to, {1, 3}, {}},
        {"topic0 2, topic2 1, 4, 7" + range, from, to, {}, {{2}, {}, {1, 4, 7}, {}}},
        {"address 0, topic1 5, 6" + range, from, to, {0}, {{}, {5, 6}, {}, {}}},
        {"topic3 9" + range, from, to, {}, {{}, {}, {}, {9}}},
    };
}

// Logs of one block as the store counts them (unfiltered, from = to = b).
inline int64_t store_block_logs(qev_t *s, uint64_t b) { return store_count(s, LogFilter{"block", b, b, {}, {}}); }

// What tells the store apart from the whole chain of `index`: its number of
// logs, the blocks whose count is wrong, the sample filters' counts; empty
// when the store holds exactly the chain.
inline std::string chain_mismatch(qev_t *store, const ChainIndex &index) {
    const ShapedChain &c = *index.chain;
    std::string out;
    if (logs_of(store) != index.total())
        out += "logs " + std::to_string(logs_of(store)) + ", not " + std::to_string(index.total()) + "\n";
    uint64_t wrong = 0;
    for (uint64_t b = 0; b <= c.height; b++)
        if (store_block_logs(store, b) != static_cast<int64_t>(c.logs_in(b))) wrong++;
    if (wrong > 0) out += std::to_string(wrong) + " blocks with a wrong number of logs\n";
    for (const LogFilter &f : sample_filters(0, c.height)) {
        const int64_t got = store_count(store, f), want = brute_count(c, f);
        if (got != want) out += f.name + ": " + std::to_string(got) + ", not " + std::to_string(want) + "\n";
    }
    return out;
}

// ---------------------------------------------------------------------------
// Files and directories

// Counters of a manifest text, or false when it does not hold two.
inline bool manifest_counters(const std::string &dir, uint64_t *blocks, uint64_t *logs) {
    std::string t = read_file(dir + "/toc.txt");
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

// ---------------------------------------------------------------------------
// A size-limited tmpfs, for running out of space on purpose.  Root only.
// The mount is made in a mount namespace of the test process's own, so it
// disappears with the process whatever happens to it.

class Tmpfs {
public:
    // `inodes` > 0 limits the files it can hold (the root directory counts).
    explicit Tmpfs(uint64_t bytes, uint64_t inodes = 0) {
        if (::geteuid() != 0) {
            why_ = "needs root";
            return;
        }
        static bool private_ns = [] {
            if (::unshare(CLONE_NEWNS) != 0) return false;
            return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
        }();
        (void)private_ns;  // without a namespace of its own the mount is still undone below
        std::string opts = "size=" + std::to_string(bytes) + ",mode=0700";
        if (inodes > 0) opts += ",nr_inodes=" + std::to_string(inodes);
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
    // Adds empty files until only `keep` more files fit.
    bool leave_files(uint64_t keep) {
        for (int i = 0;; i++) {
            struct statvfs v;
            if (::statvfs(dir_.path().c_str(), &v) != 0) return false;
            if (v.f_favail <= keep) return v.f_favail == keep;
            int fd =
                ::open((dir_.path() + "/ballast." + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            if (fd < 0) return false;
            ::close(fd);
            fillers_ = i + 1;
        }
    }
    void drop_ballast() {
        ::unlink((dir_.path() + "/ballast").c_str());
        for (int i = 0; i < fillers_; i++) ::unlink((dir_.path() + "/ballast." + std::to_string(i)).c_str());
        fillers_ = 0;
    }

private:
    TempDir dir_;
    bool mounted_ = false;
    std::string why_;
    int fillers_ = 0;  // empty files of leave_files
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

// The helper program running with `args`; its standard output and error go
// to `logdir`/`tag`.out and .err.
class Child : public Background {
public:
    Child(const std::vector<std::string> &args, const std::string &logdir, const std::string &tag)
        : Background(QEV_REL_CHILD, args, logdir + "/" + tag + ".out", logdir + "/" + tag + ".err"),
          out_path(logdir + "/" + tag + ".out"),
          err_path(logdir + "/" + tag + ".err") {}
    const std::string out_path, err_path;
};

}  // namespace qevtest
