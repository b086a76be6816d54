// Helpers shared by the test suites: temporary directories, log builders,
// hex texts, count queries, waiting for a condition, programs run in the
// background, capture of diagnostic lines through descriptor redirection,
// and readers of page files and of the process's memory map.
#pragma once

#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "logsvandrel.h"

extern char **environ;

// Sanitized builds turn a refused huge allocation into a null result instead
// of a report, so that allocation failures can be tested as the library sees
// them.  Only one translation unit per program may define these.
#ifdef QEV_TEST_DEFINE_SANITIZER_OPTIONS
extern "C" const char *__asan_default_options() { return "allocator_may_return_null=1"; }
extern "C" const char *__tsan_default_options() { return "allocator_may_return_null=1"; }
#endif

// Programs that define QEV_TEST_DEFINE_MALLOC_FAILURE replace malloc, calloc
// and realloc with wrappers that can be told to fail the next n calls, or
// the one call after the next `skip` (plain builds only: the sanitizers bring
// their own allocator).  Only one translation unit per program may define it.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QEV_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QEV_TEST_SANITIZED 1
#endif
#endif
#if defined(QEV_TEST_DEFINE_MALLOC_FAILURE) && !defined(QEV_TEST_SANITIZED)
extern "C" void *__libc_malloc(size_t size);
extern "C" void *__libc_calloc(size_t n, size_t size);
extern "C" void *__libc_realloc(void *p, size_t size);
namespace qevtest {
// Per thread: only the allocations of the thread that asked fail, so that
// the library's own threads (the indexer, a fetcher) go on undisturbed.
inline thread_local int malloc_failures = 0;
inline thread_local int malloc_skips = 0;
inline constexpr bool kCanFailMalloc = true;
inline void fail_next_mallocs(int n) {
    malloc_skips = 0;
    malloc_failures = n;
}
// Lets `skip` allocations through, then fails one.
inline void fail_malloc_after(int skip) {
    malloc_skips = skip;
    malloc_failures = 1;
}
// True while a failure asked for has not happened yet.
inline bool malloc_failure_pending() { return malloc_failures > 0; }
inline bool malloc_should_fail() {
    if (malloc_failures <= 0) return false;
    if (malloc_skips > 0) {
        malloc_skips--;
        return false;
    }
    malloc_failures--;
    errno = ENOMEM;
    return true;
}
}  // namespace qevtest
extern "C" void *malloc(size_t size) noexcept { return qevtest::malloc_should_fail() ? nullptr : __libc_malloc(size); }
extern "C" void *calloc(size_t n, size_t size) noexcept {
    return qevtest::malloc_should_fail() ? nullptr : __libc_calloc(n, size);
}
extern "C" void *realloc(void *p, size_t size) noexcept {
    return qevtest::malloc_should_fail() ? nullptr : __libc_realloc(p, size);
}
#else
namespace qevtest {
inline constexpr bool kCanFailMalloc = false;
inline void fail_next_mallocs(int) {}
inline void fail_malloc_after(int) {}
inline bool malloc_failure_pending() { return false; }
}  // namespace qevtest
#endif

namespace qevtest {

// A fresh directory under $TMPDIR (default /tmp), removed with everything in
// it when the object goes away.
class TempDir {
public:
    TempDir() {
        const char *base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/qevtest.XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data()) == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
        path_ = buf.data();
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    const char *c_str() const { return path_.c_str(); }
    std::string file(const std::string &name) const { return path_ + "/" + name; }
    // A directory of that name in it, made when missing.
    std::string sub(const std::string &name) const {
        const std::string p = file(name);
        ::mkdir(p.c_str(), 0700);
        return p;
    }

private:
    std::string path_;
};

inline bool exists(const std::string &path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

inline int64_t file_size(const std::string &path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return -1;
    return static_cast<int64_t>(st.st_size);
}

inline std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void write_file(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Reads `len` bytes at `offset` of a file (what another process would see).
inline std::vector<uint8_t> read_bytes(const std::string &path, uint64_t offset, uint64_t len) {
    std::vector<uint8_t> out(len);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    ssize_t got = ::pread(fd, out.data(), len, static_cast<off_t>(offset));
    ::close(fd);
    if (got != static_cast<ssize_t>(len)) return {};
    return out;
}

inline uint64_t read_u64(const std::string &path, uint64_t offset) {
    std::vector<uint8_t> b = read_bytes(path, offset, 8);
    uint64_t v = 0;
    if (b.size() == 8) std::memcpy(&v, b.data(), 8);
    return v;
}

inline std::string page_name(uint64_t page, char kind) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%02llx.%c.qev", static_cast<unsigned long long>(page), kind);
    return buf;
}

inline std::string page_file(const std::string &dir, uint64_t page, char kind) {
    return dir + "/" + page_name(page, kind);
}

// Waits until `cond` holds, trying every `step`; false on timeout.
inline bool wait_until(const std::function<bool()> &cond, std::chrono::milliseconds timeout,
                       std::chrono::microseconds step = std::chrono::milliseconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(step);
    }
    return true;
}

// A well-mixed 64-bit function of x (splitmix64's finaliser), from which
// the synthetic chains draw their logs.
inline uint64_t mix64(uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

// ---------------------------------------------------------------------------
// Values and logs

// A 20-byte address or 32-byte topic derived from a small number, so that
// distinct numbers give distinct first six bytes (distinct bloom bits are not
// promised: only the exact test decides).
template <size_t N>
inline void fill_value(uint8_t (&out)[N], uint64_t id) {
    for (size_t i = 0; i < N; i++) out[i] = static_cast<uint8_t>((id * 0x9e3779b97f4a7c15ULL >> (8 * (i % 8))) + i);
    std::memcpy(out, &id, 4);  // the low bytes name the value
}

inline qev_log_t make_log(uint64_t block, uint64_t address, std::initializer_list<uint64_t> topics = {}) {
    qev_log_t log;
    std::memset(&log, 0, sizeof log);
    log.block_number = block;
    fill_value(log.address, address + 1);
    size_t k = 0;
    for (uint64_t t : topics) {
        if (k == 4) break;
        fill_value(log.topics[k], t + 1);
        k++;
    }
    return log;
}

inline std::string to_hex(const uint8_t *bytes, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s(2 + 2 * n, '0');
    char *p = s.data();
    p[1] = 'x';
    for (size_t i = 0; i < n; i++) {
        p[2 + 2 * i] = digits[bytes[i] >> 4];
        p[3 + 2 * i] = digits[bytes[i] & 15];
    }
    return s;
}

inline std::string address_hex(uint64_t address) {
    qev_log_t l = make_log(0, address);
    return to_hex(l.address, 20);
}

inline std::string topic_hex(uint64_t topic) {
    qev_log_t l = make_log(0, 0, {topic});
    return to_hex(l.topics[0], 32);
}

inline std::string zero_topic_hex() { return "0x" + std::string(64, '0'); }

// A limit on the size of the files this process writes, for its lifetime or
// until lift(): writes past it fail with EFBIG, the way a full disk makes
// them fail with ENOSPC.  SIGXFSZ, which such a write raises, is ignored
// meanwhile.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        struct sigaction ignore = {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGXFSZ, &ignore, &old_action_);
        getrlimit(RLIMIT_FSIZE, &saved_);
        struct rlimit small = saved_;
        small.rlim_cur = bytes;
        ok_ = setrlimit(RLIMIT_FSIZE, &small) == 0;
    }
    ~FileSizeLimit() { lift(); }
    FileSizeLimit(const FileSizeLimit &) = delete;
    FileSizeLimit &operator=(const FileSizeLimit &) = delete;
    bool ok() const { return ok_; }
    void lift() {
        if (lifted_) return;
        lifted_ = true;
        setrlimit(RLIMIT_FSIZE, &saved_);
        sigaction(SIGXFSZ, &old_action_, nullptr);
    }

private:
    struct sigaction old_action_ = {};
    struct rlimit saved_ = {};
    bool ok_ = false, lifted_ = false;
};

// ---------------------------------------------------------------------------
// Stores and queries

// Owns an open store; frees it when it goes away.
struct StoreHandle {
    qev_t *store = nullptr;
    StoreHandle() = default;
    ~StoreHandle() { close(); }
    StoreHandle(const StoreHandle &) = delete;
    StoreHandle &operator=(const StoreHandle &) = delete;
    qev_status_t open(const std::string &dir, uint64_t ram_limit = 0) {
        close();
        return qev_open(dir.c_str(), ram_limit, &store);
    }
    void close() {
        if (store != nullptr) qev_free(store);
        store = nullptr;
    }
    uint64_t blocks() const {
        uint64_t n = ~0ull;
        qev_blocks_count(store, &n);
        return n;
    }
    uint64_t logs() const {
        uint64_t n = ~0ull;
        qev_logs_count(store, &n);
        return n;
    }
    qev_status_t insert(const std::vector<qev_log_t> &logs) { return qev_insert(store, logs.size(), logs.data()); }
};

// A count query in plain values: any address in `addresses` (all when
// empty) and at each position k a topic in topics[k] (any when empty), as
// hex texts.
struct Filter {
    std::string name;  // for messages
    uint64_t from = 0;
    uint64_t to = ~0ull;
    std::vector<std::string> addresses;
    std::vector<std::string> topics[4];
    int64_t limit = 0;
};

// The same with addresses and topics given by the ids of address_hex and
// topic_hex.
struct LogFilter {
    std::string name;  // for messages
    uint64_t from = 0;
    uint64_t to = ~0ull;
    std::vector<uint64_t> addresses;
    std::vector<uint64_t> topics[4];
};

struct Count {
    qev_status_t status;
    int64_t total;
    bool operator==(const Count &o) const { return status == o.status && total == o.total; }
};

inline std::ostream &operator<<(std::ostream &os, const Count &c) {
    return os << "{status " << c.status << ", total " << c.total << "}";
}

// Fills a record allocated for the filter's list sizes.
inline void fill_query(qev_query_t *q, const Filter &f) {
    q->from_block = f.from;
    q->to_block = f.to;
    q->limit = f.limit;
    for (size_t i = 0; i < f.addresses.size(); i++) q->addresses[i].encoded = f.addresses[i].c_str();
    for (int k = 0; k < 4; k++)
        for (size_t i = 0; i < f.topics[k].size(); i++) q->topics[k][i].encoded = f.topics[k][i].c_str();
}

inline Count run_query(qev_t *store, const Filter &f) {
    uint64_t tl[4];
    for (int k = 0; k < 4; k++) tl[k] = f.topics[k].size();
    qev_query_t *q = nullptr;
    qev_status_t rc = qev_query_alloc(&q, f.addresses.size(), tl);
    if (rc != QEV_OK) return {rc, -1};
    fill_query(q, f);
    int64_t total = -1;
    rc = qev_query(store, q, &total);
    qev_query_free(q);
    return {rc, total};
}

inline Filter texts_of(const LogFilter &f) {
    Filter t{f.name, f.from, f.to, {}, {}};
    for (uint64_t a : f.addresses) t.addresses.push_back(address_hex(a));
    for (int k = 0; k < 4; k++)
        for (uint64_t v : f.topics[k]) t.topics[k].push_back(topic_hex(v));
    return t;
}

// The count the store gives for a filter; -1 when the query fails.
inline int64_t store_count(qev_t *store, const Filter &f) {
    const Count c = run_query(store, f);
    return c.status == QEV_OK ? c.total : -1;
}
inline int64_t store_count(qev_t *store, const LogFilter &f) { return store_count(store, texts_of(f)); }

inline uint64_t logs_of(qev_t *store) {
    uint64_t n = 0;
    qev_logs_count(store, &n);
    return n;
}
inline uint64_t blocks_of(qev_t *store) {
    uint64_t n = 0;
    qev_blocks_count(store, &n);
    return n;
}

// Readers of a store's page files, as another process would see them.
inline qev_block_t read_record(const std::string &dir, uint64_t block) {
    qev_block_t rec;
    std::memset(&rec, 0xee, sizeof rec);
    std::vector<uint8_t> b = read_bytes(dir + "/" + page_name(block / QEV_BLOCKS_PER_PAGE, 'b'),
                                        (block % QEV_BLOCKS_PER_PAGE) * sizeof(qev_block_t), sizeof(qev_block_t));
    if (b.size() == sizeof rec) std::memcpy(&rec, b.data(), sizeof rec);
    return rec;
}

inline void write_record(const std::string &dir, uint64_t block, const qev_block_t &rec) {
    std::string path = dir + "/" + page_name(block / QEV_BLOCKS_PER_PAGE, 'b');
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return;
    ssize_t put = ::pwrite(fd, &rec, sizeof rec, static_cast<off_t>((block % QEV_BLOCKS_PER_PAGE) * sizeof rec));
    (void)put;
    ::close(fd);
}

inline uint64_t address_fp(const std::string &dir, uint64_t n) {
    return read_u64(dir + "/" + page_name(n / QEV_LOGS_PER_PAGE, 'a'), (n % QEV_LOGS_PER_PAGE) * 8);
}

inline uint64_t topic_fp(const std::string &dir, uint64_t n, int k) {
    return read_u64(dir + "/" + page_name(n / QEV_LOGS_PER_PAGE, 't'), (n % QEV_LOGS_PER_PAGE) * 32 + 8 * k);
}

inline uint64_t fp_address(const qev_log_t &l) { return murmur64A(l.address, 20, QEV_HASH_SEED); }
inline uint64_t fp_topic(const qev_log_t &l, int k) { return murmur64A(l.topics[k], 32, QEV_HASH_SEED); }

// Prepares the closed store in `dir` as if `blocks` blocks and `logs` logs
// were stored, the newest block holding the last `newest` of them and block
// 0 the rest (blocks between are empty).  Page boundaries can then be
// reached without writing a million logs; the logs before are never
// inserted, so their fingerprints are zero and match no filter.
inline void fast_forward(const std::string &dir, uint64_t blocks, uint64_t logs, uint64_t newest) {
    // All records of blocks page 00 that are written, in one write.
    const uint64_t n = blocks < QEV_BLOCKS_PER_PAGE ? blocks : QEV_BLOCKS_PER_PAGE;
    std::vector<qev_block_t> recs(n);
    std::memset(recs.data(), 0, n * sizeof(qev_block_t));
    for (uint64_t b = 1; b < n; b++) recs[b].offset = logs - newest;
    if (blocks > 1) recs[0].count = logs - newest;
    int fd = ::open((dir + "/" + page_name(0, 'b')).c_str(), O_RDWR | O_CLOEXEC);
    if (fd >= 0) {
        ssize_t put = ::pwrite(fd, recs.data(), n * sizeof(qev_block_t), 0);
        (void)put;
        ::close(fd);
    }
    qev_block_t rec = {};
    if (blocks > QEV_BLOCKS_PER_PAGE) {  // the blocks between on later pages
        rec.offset = logs - newest;
        for (uint64_t b = QEV_BLOCKS_PER_PAGE; b + 1 < blocks; b++) write_record(dir, b, rec);
    }
    rec.count = newest;
    rec.offset = logs - newest;
    write_record(dir, blocks - 1, rec);
    write_file(dir + "/toc.txt", std::to_string(blocks) + " " + std::to_string(logs));
}

// The same on a directory that holds no store yet: a store is created and
// closed first.  0, or the status of the first opening.
inline int fast_forward_new(const std::string &dir, uint64_t blocks, uint64_t logs, uint64_t newest) {
    qev_t *s = nullptr;
    qev_status_t rc = qev_open(dir.c_str(), 0, &s);
    if (rc != QEV_OK) return rc;
    qev_free(s);
    fast_forward(dir, blocks, logs, newest);
    return 0;
}

// The canonical path of a directory (what the store keeps).
inline std::string real(const std::string &path) {
    char buf[PATH_MAX + 1];
    return ::realpath(path.c_str(), buf) ? std::string(buf) : path;
}

// ---------------------------------------------------------------------------
// Capture of what the library writes to a standard stream.

// Occurrences of `needle` in `hay`, not overlapping.
inline size_t count_of(const std::string &hay, const std::string &needle) {
    size_t n = 0;
    for (size_t pos = hay.find(needle); pos != std::string::npos; pos = hay.find(needle, pos + needle.size())) n++;
    return n;
}

// A text split after each line end (a last line without one is kept as it
// is).
inline std::vector<std::string> split_lines(const std::string &text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) {
            out.push_back(text.substr(start));
            break;
        }
        out.push_back(text.substr(start, nl - start + 1));
        start = nl + 1;
    }
    return out;
}

// Redirects descriptor `fd` (1 or 2) into a temporary file from construction
// to stop() (or destruction) and returns what was written.  The matching
// stdio stream is flushed on both edges so that buffered bytes land on the
// right side.  With `through_pipe` the text goes through a pipe instead,
// which a file size limit does not affect (at most a pipe's buffer, 64 KiB).
class Capture {
public:
    explicit Capture(int fd, bool through_pipe = false) : fd_(fd) {
        flush();
        if (through_pipe) {
            int p[2];
            if (::pipe(p) == 0) {
                tmp_ = p[0];
                pipe_write_ = p[1];
            }
        } else {
            char tmpl[] = "/tmp/qevcap.XXXXXX";
            tmp_ = ::mkstemp(tmpl);
            ::unlink(tmpl);
        }
        saved_ = ::dup(fd_);
        ::dup2(pipe_write_ >= 0 ? pipe_write_ : tmp_, fd_);
    }
    ~Capture() { stop(); }
    Capture(const Capture &) = delete;
    Capture &operator=(const Capture &) = delete;

    const std::string &stop() {
        if (saved_ >= 0) {
            flush();
            ::dup2(saved_, fd_);
            ::close(saved_);
            saved_ = -1;
            if (pipe_write_ >= 0) {
                ::close(pipe_write_);
                pipe_write_ = -1;
                char buf[4096];
                ssize_t got;
                while ((got = ::read(tmp_, buf, sizeof buf)) > 0) text_.append(buf, static_cast<size_t>(got));
                ::close(tmp_);
                return text_;
            }
            off_t end = ::lseek(tmp_, 0, SEEK_END);
            text_.assign(static_cast<size_t>(end > 0 ? end : 0), '\0');
            if (end > 0) {
                ssize_t got = ::pread(tmp_, text_.data(), text_.size(), 0);
                text_.resize(got > 0 ? static_cast<size_t>(got) : 0);
            }
            ::close(tmp_);
        }
        return text_;
    }

    // What was written so far, while capturing too (through a pipe: only
    // once stopped).
    std::string text() const {
        if (saved_ < 0 || pipe_write_ >= 0) return text_;
        flush();
        std::string out;
        char buf[4096];
        ssize_t got;
        for (off_t at = 0; (got = ::pread(tmp_, buf, sizeof buf, at)) > 0; at += got)
            out.append(buf, static_cast<size_t>(got));
        return out;
    }
    size_t count(const std::string &needle) const { return count_of(text(), needle); }

    // The captured text split after each line end.
    std::vector<std::string> lines() { return split_lines(stop()); }

private:
    void flush() const { std::fflush(fd_ == 1 ? stdout : stderr); }
    int fd_;
    int tmp_ = -1;
    int pipe_write_ = -1;
    int saved_ = -1;
    std::string text_;
};

// ---------------------------------------------------------------------------
// Receipt of diagnostic lines through qev_set_log.

// Receives the library's lines (of the levels asked for) while it lives and
// gives them back to the standard streams when it goes away.  Lines may come
// from any thread; lines() may be read meanwhile.
class LogLines {
public:
    struct Line {
        int level;
        std::string text;
    };
    explicit LogLines(int levels = QEV_LOG_ALL) { qev_set_log(&LogLines::take, this, levels); }
    ~LogLines() { qev_set_log(nullptr, nullptr, QEV_LOG_ALL); }
    LogLines(const LogLines &) = delete;
    LogLines &operator=(const LogLines &) = delete;

    std::vector<Line> lines() const {
        std::lock_guard<std::mutex> lock(mu_);
        return lines_;
    }
    // The texts of the lines of one level, in order.
    std::vector<std::string> texts(int level) const {
        std::vector<std::string> out;
        for (const Line &l : lines())
            if (l.level == level) out.push_back(l.text);
        return out;
    }

private:
    static void take(int level, const char *line, void *data) {
        auto *self = static_cast<LogLines *>(data);
        std::lock_guard<std::mutex> lock(self->mu_);
        self->lines_.push_back({level, line});
    }
    mutable std::mutex mu_;
    std::vector<Line> lines_;
};

// One diagnostic line taken apart: "KIND [file:line -> func]:\tmessage".
struct DiagLine {
    bool ok = false;
    std::string kind, file, func, message;
    int line = 0;
};

inline DiagLine parse_line(const std::string &text) {
    DiagLine d;
    size_t sp = text.find(" [");
    if (sp == std::string::npos) return d;
    d.kind = text.substr(0, sp);
    if (d.kind != "ERR" && d.kind != "INFO") return d;
    size_t arrow = text.find(" -> ", sp);
    size_t close = text.find("]:\t", sp);
    if (arrow == std::string::npos || close == std::string::npos || arrow > close) return d;
    std::string where = text.substr(sp + 2, arrow - sp - 2);  // file:line
    size_t colon = where.rfind(':');
    if (colon == std::string::npos || colon + 1 == where.size()) return d;
    for (size_t i = colon + 1; i < where.size(); i++)
        if (!std::isdigit(static_cast<unsigned char>(where[i]))) return d;
    d.file = where.substr(0, colon);
    d.line = std::stoi(where.substr(colon + 1));
    d.func = text.substr(arrow + 4, close - arrow - 4);
    if (d.func.empty()) return d;
    for (char c : d.func)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return d;
    d.message = text.substr(close + 3);
    d.ok = true;
    return d;
}

inline bool ends_with(const std::string &s, const std::string &tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The port a server started on port 0 names in its output ("Listening on
// 127.0.0.1:8545", as anvil writes it); 0 while no such line is there.  The
// server holds the port from its own bind on, so no other program can take
// it in between, as it could a port probed free and closed again.
inline int listening_port(const std::string &output) {
    const std::string mark = "Listening on 127.0.0.1:";
    const size_t at = output.find(mark);
    if (at == std::string::npos) return 0;
    int port = 0;
    for (size_t i = at + mark.size(); i < output.size() && std::isdigit(static_cast<unsigned char>(output[i])); i++)
        port = port * 10 + (output[i] - '0');
    return port <= 65535 ? port : 0;
}

// ---------------------------------------------------------------------------
// Programs in the background

// The exit status of a wait status, or 128 + the signal that ended it.
inline int exit_status(int wstatus) {
    if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
    return -1;
}

inline std::vector<char *> argv_of(const std::string &program, const std::vector<std::string> &args) {
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(program.c_str()));
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    return argv;
}

// A program running in the background, standard input from /dev/null and
// its output in two files; killed (SIGKILL) if still running at the end.
class Background {
public:
    Background(const std::string &program, const std::vector<std::string> &args, const std::string &out_path,
               const std::string &err_path) {
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<char *> argv = argv_of(program, args);
        std::fflush(nullptr);
        if (posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    ~Background() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            wait();
        }
    }
    Background(const Background &) = delete;
    Background &operator=(const Background &) = delete;

    // Started and not yet seen to end.
    bool running() const { return pid_ > 0; }
    bool signal(int sig) const { return pid_ > 0 && kill(pid_, sig) == 0; }
    // Waits for the end; the exit status (see exit_status), or -1 while it
    // still runs after `timeout`.
    int wait(std::chrono::milliseconds timeout = std::chrono::minutes(5)) {
        if (pid_ <= 0) return status_;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            int wstatus = 0;
            pid_t got = waitpid(pid_, &wstatus, WNOHANG);
            if (got == pid_) {
                pid_ = -1;
                status_ = exit_status(wstatus);
                return status_;
            }
            if (std::chrono::steady_clock::now() >= deadline) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

private:
    pid_t pid_ = -1;
    int status_ = -1;
};

// "label: <text of err>\n", as perror writes it.
inline std::string perror_text(const char *label, int err) {
    return std::string(label) + ": " + std::strerror(err) + "\n";
}

// ---------------------------------------------------------------------------
// The process's memory map

// Kibibytes of the mapping of `path` that are locked in RAM, summed over its
// mappings; -1 when the file is not mapped.
inline long locked_kib(const std::string &path) {
    std::ifstream in("/proc/self/smaps");
    std::string line;
    bool in_map = false, found = false;
    long total = 0;
    while (std::getline(in, line)) {
        // Header lines start with an address range "start-end perms ...".
        size_t dash = line.find('-');
        bool header = dash != std::string::npos && dash > 0 && line.find(' ') > dash &&
                      std::isxdigit(static_cast<unsigned char>(line[0]));
        if (header) {
            in_map = ends_with(line, " " + path) || ends_with(line, " " + path + " (deleted)");
            found = found || in_map;
            continue;
        }
        if (in_map && line.rfind("Locked:", 0) == 0) total += std::strtol(line.c_str() + 7, nullptr, 10);
    }
    return found ? total : -1;
}

// Number of mappings of `path` in the process.
inline int mapping_count(const std::string &path) {
    std::ifstream in("/proc/self/maps");
    std::string line;
    int n = 0;
    while (std::getline(in, line))
        if (ends_with(line, " " + path)) n++;
    return n;
}

// Number of open descriptors of the process.
inline int open_fd_count() {
    int n = 0;
    for (auto &e : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)e;
        n++;
    }
    return n;
}

// ---------------------------------------------------------------------------
// Locking memory in RAM

// Makes mlock fail on the calling thread for as long as it lives: the soft
// locked-memory limit goes to 0 and CAP_IPC_LOCK (which lets root lock past
// any limit) leaves the thread's effective set.  Both come back afterwards.
class MlockRefused {
public:
    MlockRefused() {
        getrlimit(RLIMIT_MEMLOCK, &saved_limit_);
        struct rlimit zero = saved_limit_;
        zero.rlim_cur = 0;
        setrlimit(RLIMIT_MEMLOCK, &zero);
        header_.version = _LINUX_CAPABILITY_VERSION_3;
        header_.pid = 0;
        if (syscall(SYS_capget, &header_, saved_caps_) == 0) {
            __user_cap_data_struct caps[2];
            std::memcpy(caps, saved_caps_, sizeof caps);
            caps[CAP_IPC_LOCK / 32].effective &= ~(1u << (CAP_IPC_LOCK % 32));
            have_caps_ = syscall(SYS_capset, &header_, caps) == 0;
        }
    }
    ~MlockRefused() {
        if (have_caps_) syscall(SYS_capset, &header_, saved_caps_);
        setrlimit(RLIMIT_MEMLOCK, &saved_limit_);
    }
    MlockRefused(const MlockRefused &) = delete;
    MlockRefused &operator=(const MlockRefused &) = delete;

    // Whether a one-page lock really fails now.
    static bool effective() {
        void *p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return false;
        bool refused = mlock(p, 4096) != 0;
        munmap(p, 4096);
        return refused;
    }

private:
    struct rlimit saved_limit_;
    __user_cap_header_struct header_;
    __user_cap_data_struct saved_caps_[2];
    bool have_caps_ = false;
};

// Kibibytes locked by the process (VmLck of /proc/self/status).
inline long vmlck_kib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmLck:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

// Whether a lock of `bytes` of fresh memory succeeds and shows in VmLck.
inline bool locks_for_real(size_t bytes) {
    void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return false;
    long before = vmlck_kib();
    bool ok = mlock(p, bytes) == 0 && vmlck_kib() >= before + static_cast<long>(bytes / 1024);
    munlock(p, bytes);
    munmap(p, bytes);
    return ok;
}

// Whether mlock really locks: the sanitizers replace it with a call that
// returns 0 and does nothing.
inline bool mlock_is_real() {
    const size_t n = 16 * 4096;
    if (locks_for_real(n)) return true;
    // A refused lock is real too: only a pretended success is not.
    void *q = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    munmap(q, n);
    return mlock(q, n) != 0;  // an unmapped range fails under a real mlock
}

// Tries to make locking `bytes` possible (raising the limit needs root) and
// tells whether a lock of that size now really succeeds.
inline bool mlock_possible(size_t bytes) {
    if (geteuid() == 0) {
        struct rlimit unlimited = {RLIM_INFINITY, RLIM_INFINITY};
        setrlimit(RLIMIT_MEMLOCK, &unlimited);
    }
    return locks_for_real(bytes);
}

}  // namespace qevtest
