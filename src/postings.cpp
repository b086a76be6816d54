// Value index segments: building from the fingerprint columns, writing,
// loading with validation, and lookup (the layout is described in
// postings.hpp).
//
// A build takes one column at a time: the (fingerprint, log) pairs of the
// range are distributed stably by the fingerprint's top bits (fingerprints
// are uniform, so the buckets are even), each bucket is sorted (a bucket of
// a few popular values by a counting pass), and the runs of equal
// fingerprints become the records and lists: a first pass sizes them, a
// second writes them into the segment's buffer, grown by one column at a
// time.  The pairs of one column are the only large temporary.
//
// Choices, measured on mainnet-shaped columns (bench/postings_bench.cpp):
// about one distinct value per log, most of them with one log, so the
// dictionary's records are bit-packed to the bits they need (16-byte
// records made 34.6 bytes per log, these 16.2 at 4 million logs and 14.2 at
// 26 million); lists are blocks of 128 bit-packed gaps with a table of first
// values, which keeps rank to one binary search and one block decode and
// decodes 450 to 600 million postings per second.
#include "postings.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common.hpp"
#include "err.hpp"
#include "logsvandrel.h"

namespace qev {

namespace {

constexpr char kMagic[8] = {'Q', 'E', 'V', 'P', 'O', 'S', 'T', 'S'};
constexpr uint32_t kVersion = 3;
constexpr uint64_t kColumnAt = 64;
constexpr uint64_t kColumnSize = 48;
constexpr uint64_t kTableAt = kColumnAt + kColumns * kColumnSize;  // 304
constexpr uint64_t kShiftAt = 312;
constexpr uint64_t kBindingAt = 320;
constexpr uint64_t kHeaderSize = kSegmentHeaderBytes;
constexpr uint64_t kChecksumAt = 56;
constexpr uint64_t kRecordsAt = 336;  // the binding's digest of block records
constexpr uint64_t kHeadSumAt = 344;  // the checksum of the header alone
// 4 KiB, a memory page: about 0.5 us to check one, so that the first
// lookups of a new process (a few chunks each) cost little; the table is
// 1/512 of the file.  Files of other chunk sizes (32 KiB before) are read
// as their header says.
constexpr uint32_t kChunkBits = 12;
constexpr uint32_t kMinChunkBits = 12;
constexpr uint32_t kMaxBits = 30;  // directory bits: far above any column's need
static_assert(kHeaderSize % 8 == 0, "parts stay 8-byte aligned");

inline uint64_t get64(const uint8_t *p) noexcept {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}
inline uint32_t get32(const uint8_t *p) noexcept {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline void put64(uint8_t *p, uint64_t v) noexcept { std::memcpy(p, &v, 8); }
inline void put32(uint8_t *p, uint32_t v) noexcept { std::memcpy(p, &v, 4); }
inline uint64_t pad8(uint64_t n) noexcept { return (n + 7) & ~uint64_t{7}; }

}  // namespace

// Four independent MurmurHash64A lanes over the 8-byte words of p (len a
// multiple of 8), from `seed`.
uint64_t words_sum(const void *v, uint64_t len, uint64_t seed) noexcept {
    const uint8_t *p = static_cast<const uint8_t *>(v);
    uint64_t h[4] = {0x9e3779b97f4a7c15ull ^ len ^ seed, 0xbf58476d1ce4e5b9ull, 0x94d049bb133111ebull,
                     0x2545f4914f6cdd1dull};
    uint64_t i = 0;
    for (; i + 32 <= len; i += 32)
        for (int k = 0; k < 4; k++) h[k] = murmur_block(h[k], p + i + 8 * k);
    for (; i + 8 <= len; i += 8) h[0] = murmur_block(h[0], p + i);
    uint64_t out = 0;
    for (int k = 0; k < 4; k++) out = murmur_final(out ^ murmur_final(h[k] + static_cast<uint64_t>(k)));
    return out;
}

namespace {

inline uint64_t sum64(const uint8_t *p, uint64_t len, uint64_t seed) noexcept { return words_sum(p, len, seed); }

// The header's checksum: the header with its checksum field read as 0, then
// the chunk table [table, len).
uint64_t header_sum(const uint8_t *m, uint64_t table, uint64_t len) noexcept {
    uint8_t h[kHeaderSize];
    std::memcpy(h, m, kHeaderSize);
    std::memset(h + kChecksumAt, 0, 8);
    return murmur_final(sum64(h, kHeaderSize, 1) ^ sum64(m + table, len - table, 2));
}

// The checksum of the header alone, its two checksum fields read as 0:
// what a load checks, whatever the file's size (never 0, which marks a file
// without it, whose load checks header_sum).
uint64_t head_sum(const uint8_t *m) noexcept {
    uint8_t h[kHeaderSize];
    std::memcpy(h, m, kHeaderSize);
    std::memset(h + kChecksumAt, 0, 8);
    std::memset(h + kHeadSumAt, 0, 8);
    const uint64_t v = murmur_final(sum64(h, kHeaderSize, 3));
    return v == 0 ? 1 : v;
}

// Both checksums of a header whose other fields (and chunk table) are in
// place: the header's own first, since header_sum covers it.
void put_sums(uint8_t *m, uint64_t table, uint64_t len, const uint8_t *sums) noexcept {
    put64(m + kHeadSumAt, head_sum(m));
    put64(m + kChecksumAt, 0);
    put64(m + kChecksumAt, sums == nullptr ? header_sum(m, table, len)
                                           : murmur_final(sum64(m, kHeaderSize, 1) ^ sum64(sums, len - table, 2)));
}

// Chunk k of the parts [kHeaderSize, table).
inline uint64_t chunk_sum(const uint8_t *m, uint64_t table, uint32_t shift, uint64_t k) noexcept {
    const uint64_t a = kHeaderSize + (k << shift);
    const uint64_t b = std::min(table, a + (uint64_t{1} << shift));
    return sum64(m + a, b - a, k);
}

inline uint64_t chunks_of(uint64_t table, uint32_t shift) noexcept {
    return (table - kHeaderSize + (uint64_t{1} << shift) - 1) >> shift;
}

}  // namespace

namespace {

// 12 bytes: the pairs of one column are a build's largest temporary.
struct __attribute__((packed, aligned(4))) Pair {
    uint64_t fp;
    uint32_t rel;
};
static_assert(sizeof(Pair) == 12, "pairs pack to 12 bytes");

// A build's temporary array in pages of its own, so that it goes back to
// the system when freed (heap arenas of short-lived build threads would
// keep it).  Zero, and faulted in when made: bit fields are OR-ed into
// zero bytes, and a read of a page not yet touched would map the shared
// zero page, whose replacement at the first write interrupts every thread
// of the process (on 14 threads a merge's writing took ten times as long).
// Null get() when memory ran out.
template <class T>
class Scratch {
public:
    // None for n = 0.
    explicit Scratch(uint64_t n) noexcept : bytes_(n * sizeof(T)), p_(nullptr) {
        if (n == 0) return;
        void *m = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
        p_ = m == MAP_FAILED ? nullptr : static_cast<T *>(m);
    }
    ~Scratch() {
        if (p_ != nullptr) munmap(p_, bytes_);
    }
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;
    T *get() const noexcept { return p_; }
    T &operator[](uint64_t i) const noexcept { return p_[i]; }
    void reset() noexcept {
        if (p_ != nullptr) munmap(p_, bytes_);
        p_ = nullptr;
    }

private:
    uint64_t bytes_;
    T *p_;
};

// Calls fn(col, stride, count, rel) for the column's fingerprints of the
// global logs [n, stop), one data page at a time (rel: the segment number
// of the first).  False when a data page is missing.
template <class Fn>
bool for_each_run(const ColumnSource &src, uint32_t column, uint64_t first, uint64_t stop, Fn &&fn) {
    uint64_t n = first;
    while (n < stop) {
        const uint64_t dpage = n / QEV_LOGS_PER_PAGE;
        const uint64_t s = n % QEV_LOGS_PER_PAGE;
        const uint64_t run_end = std::min<uint64_t>(stop, (dpage + 1) * QEV_LOGS_PER_PAGE);
        if (column == 0) {
            const uint64_t *a = src.addresses(src.ctx, dpage);
            if (a == nullptr) return false;
            fn(a + s, 1, run_end - n, n - first);
        } else {
            const uint64_t *t = src.topics(src.ctx, dpage);
            if (t == nullptr) return false;
            fn(t + 4 * s + (column - 1), 4, run_end - n, n - first);
        }
        n = run_end;
    }
    return true;
}

// A build's parallel steps take a thread per this many logs at most, and
// at most kMaxBuildThreads.
constexpr uint64_t kLogsPerThread = uint64_t{1} << 17;
constexpr unsigned kMaxBuildThreads = 64;

// Whether a built segment's pages grow by copying instead of mremap (see
// Segment::build).
#if defined(__SANITIZE_THREAD__)
constexpr bool kMoveByCopy = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kMoveByCopy = true;
#else
constexpr bool kMoveByCopy = false;
#endif
#else
constexpr bool kMoveByCopy = false;
#endif

inline uint64_t mask(unsigned w) noexcept { return w >= 64 ? ~uint64_t{0} : (uint64_t{1} << w) - 1; }
inline unsigned bit_len(uint64_t x) noexcept { return x == 0 ? 0 : 64 - static_cast<unsigned>(__builtin_clzll(x)); }
inline uint64_t align4(uint64_t x) noexcept { return (x + 3) & ~uint64_t{3}; }

// The w-bit field at bit pos (w <= 57): one 8-byte read, which the 16
// bytes of slack after every section keep in bounds.
inline uint64_t bits_at(const uint8_t *base, uint64_t pos, unsigned w) noexcept {
    return (get64(base + (pos >> 3)) >> (pos & 7)) & mask(w);
}
inline uint64_t bits_wide(const uint8_t *base, uint64_t pos, unsigned w) noexcept {  // w <= 64
    if (w <= 56) return bits_at(base, pos, w);
    return bits_at(base, pos, 56) | (bits_at(base, pos + 56, w - 56) << 56);
}
// Sets the field into zeroed bits.
inline void put_bits(uint8_t *base, uint64_t pos, uint64_t v, unsigned w) noexcept {  // w <= 57
    uint8_t *p = base + (pos >> 3);
    put64(p, get64(p) | ((v & mask(w)) << (pos & 7)));
}
inline void put_wide(uint8_t *base, uint64_t pos, uint64_t v, unsigned w) noexcept {  // w <= 64
    if (w <= 56) return put_bits(base, pos, v, w);
    put_bits(base, pos, v, 56);
    put_bits(base, pos + 56, v >> 56, w - 56);
}

inline unsigned varint_len(uint64_t c) noexcept {
    unsigned n = 1;
    while (c >= 128) c >>= 7, n++;
    return n;
}

// Directory bits for n entries: 4 to 8 entries per bucket.
inline uint32_t dir_bits(uint64_t n) noexcept {
    uint32_t b = 0;
    while (b < kMaxBits && (uint64_t{8} << b) < n) b++;
    return b;
}
inline uint64_t bucket(uint64_t fp, uint32_t bits) noexcept { return bits == 0 ? 0 : fp >> (64 - bits); }
inline uint64_t blocks_of(uint64_t c) noexcept { return (c + kPostingBlock - 1) / kPostingBlock; }
inline uint64_t tables_bytes(uint64_t nb) noexcept { return 4 * (2 * nb + (nb + 3) / 4); }

// The widest gap field the postings v[0..c) need.
unsigned gap_width(const Pair *v, uint64_t c) noexcept {
    uint32_t most = 0;
    for (uint64_t i = 1; i < c; i++) most = std::max(most, v[i].rel - v[i - 1].rel - 1);
    return bit_len(most);
}

// Lays out the list of the postings v[0..c) (c >= 2) at byte `at` of the
// area, q bits for a first value; writes it when area is not null.  The
// offset just past the list.
uint64_t encode_list(const Pair *v, uint64_t c, unsigned q, uint64_t at, uint8_t *area) noexcept {
    if (area != nullptr) {
        uint64_t x = c;
        uint8_t *p = area + at;
        while (x >= 128) *p++ = static_cast<uint8_t>(x | 128), x >>= 7;
        *p = static_cast<uint8_t>(x);
    }
    at += varint_len(c);
    if (c <= kPostingBlock) {
        const unsigned w = gap_width(v, c);
        if (area != nullptr) {
            uint8_t *s = area + at;
            put_bits(s, 0, w, 6);
            put_bits(s, 6, v[0].rel, q);
            uint64_t pos = 6 + q;
            for (uint64_t i = 1; i < c; i++, pos += w) put_bits(s, pos, v[i].rel - v[i - 1].rel - 1, w);
        }
        return at + (6 + q + (c - 1) * w + 7) / 8;
    }
    const uint64_t nb = blocks_of(c);
    const uint64_t t = align4(at);
    const uint64_t data = t + tables_bytes(nb);
    uint64_t words = 0;
    for (uint64_t b = 0; b < nb; b++) {
        const Pair *bv = v + b * kPostingBlock;
        const uint64_t bc = std::min<uint64_t>(kPostingBlock, c - b * kPostingBlock);
        const unsigned w = gap_width(bv, bc);
        if (area != nullptr) {
            put32(area + t + 4 * b, bv[0].rel);
            put32(area + t + 4 * (nb + b), static_cast<uint32_t>(words));
            area[t + 8 * nb + b] = static_cast<uint8_t>(w);
            uint8_t *s = area + data + 4 * words;
            uint64_t pos = 0;
            for (uint64_t i = 1; i < bc; i++, pos += w) put_bits(s, pos, bv[i].rel - bv[i - 1].rel - 1, w);
        }
        words += ((bc - 1) * w + 31) / 32;
    }
    return data + 4 * words;
}

// A bucket larger than this is first tried as a few values, each in log
// order already (a popular value's bucket): a counting sort over them is
// linear where a comparison sort of a large bucket is not.
constexpr uint64_t kFewFrom = 4096;
constexpr uint32_t kFewValues = 1024;

// Sorts a bucket of pairs by fingerprint, then log; the pairs are in log
// order.  tmp holds n pairs when n > kFewFrom.
void sort_bucket(Pair *a, uint64_t n, Pair *tmp) noexcept {
    auto less = [](const Pair &x, const Pair &y) { return x.fp != y.fp ? x.fp < y.fp : x.rel < y.rel; };
    if (n > kFewFrom) {
        constexpr uint32_t kSlots = 2 * kFewValues;
        uint64_t key[kSlots], count[kSlots] = {};
        uint32_t used = 0;
        uint64_t i = 0;
        for (; i < n && used <= kFewValues; i++) {
            uint32_t h = static_cast<uint32_t>(a[i].fp * 0x9e3779b97f4a7c15ull >> 53);  // 11 bits
            while (count[h] != 0 && key[h] != a[i].fp) h = (h + 1) & (kSlots - 1);
            if (count[h]++ == 0) key[h] = a[i].fp, used++;
        }
        if (i == n && used <= kFewValues) {
            uint64_t order[kSlots];
            uint32_t m = 0;
            for (uint32_t h = 0; h < kSlots; h++)
                if (count[h] != 0) order[m++] = h;
            std::sort(order, order + m, [&](uint64_t x, uint64_t y) { return key[x] < key[y]; });
            uint64_t next = 0;
            for (uint32_t k = 0; k < m; k++) {
                const uint64_t c = count[order[k]];
                count[order[k]] = next;  // from here on: where the value's next pair goes
                next += c;
            }
            for (uint64_t j = 0; j < n; j++) {
                uint32_t h = static_cast<uint32_t>(a[j].fp * 0x9e3779b97f4a7c15ull >> 53);
                while (key[h] != a[j].fp) h = (h + 1) & (kSlots - 1);
                tmp[count[h]++] = a[j];
            }
            std::memcpy(a, tmp, n * sizeof(Pair));
            return;
        }
    }
    if (!std::is_sorted(a, a + n, less)) std::sort(a, a + n, less);
}

// Runs f(t) for t in [0, n): t > 0 on threads of their own, 0 on the
// caller's; a thread that cannot be made runs its part on the caller's.
template <class F>
void in_parallel(unsigned n, F &&f) noexcept {
    std::vector<std::thread> threads;
    unsigned t = 1;
    try {
        threads.reserve(n);
        for (; t < n; t++) threads.emplace_back([&f, t] { f(t); });
    } catch (...) {}
    for (unsigned k = t; k < n; k++) f(k);
    f(0);
    for (std::thread &th : threads) th.join();
}

// The pairs of the column, sorted by fingerprint, then log.  False when a
// data page is missing.  With src.threads > 1 the logs are counted and
// distributed in consecutive parts by several threads (each part after the
// earlier ones in every bucket, so buckets stay in log order), and the
// buckets sorted in consecutive groups.
// The threads of a build's parallel steps for that many logs.
unsigned build_threads(const ColumnSource &src, uint64_t logs) noexcept {
    return static_cast<unsigned>(std::max<uint64_t>(
        1, std::min<uint64_t>({std::max(1u, src.threads), logs / kLogsPerThread, kMaxBuildThreads})));
}

// The counters of a column's sort, made once for all the columns of a
// build (freeing memory that several threads touched costs every thread of
// the process an interruption).
struct SortSpace {
    SortSpace(uint64_t logs, unsigned threads) noexcept
        : bits(sort_bits(logs)), nb(uint64_t{1} << bits), nt(threads), at(nt * (nb + 1)), ends(nb) {}
    static uint32_t sort_bits(uint64_t logs) noexcept {
        uint32_t b = 0;  // about a hundred pairs per bucket
        while (b < 20 && (uint64_t{128} << b) < logs) b++;
        return b;
    }
    bool ok() const noexcept { return at.get() != nullptr && ends.get() != nullptr; }

    const uint32_t bits;
    const uint64_t nb;
    const unsigned nt;
    Scratch<uint64_t> at;    // at[t * (nb + 1) + b]: where part t's next pair of bucket b goes
    Scratch<uint64_t> ends;  // ends[b]: one past bucket b's last pair
};

bool sorted_pairs(const ColumnSource &src, uint32_t column, uint64_t first, uint64_t end, Pair *out,
                  SortSpace &space) noexcept {
    const uint64_t logs = end - first;
    const uint32_t bits = space.bits;
    const uint64_t nb = space.nb;
    const unsigned nt = space.nt;
    Scratch<uint64_t> &at = space.at;
    Scratch<uint64_t> &ends = space.ends;
    std::memset(at.get(), 0, nt * (nb + 1) * sizeof(uint64_t));
    const auto part = [&](unsigned t) { return first + logs * t / nt; };
    std::atomic<bool> ok{true};
    in_parallel(nt, [&](unsigned t) {
        uint64_t *h = at.get() + t * (nb + 1);
        if (!for_each_run(src, column, part(t), part(t + 1),
                          [&](const uint64_t *c, uint64_t step, uint64_t n, uint64_t) {
                              for (uint64_t i = 0; i < n; i++) h[bucket(c[i * step], bits)]++;
                          }))
            ok.store(false, std::memory_order_relaxed);
    });
    if (!ok.load(std::memory_order_relaxed)) return false;
    // Bucket b of part t starts after bucket b of the parts before it, all
    // after the buckets below b.
    uint64_t sum = 0;
    for (uint64_t b = 0; b < nb; b++) {
        for (unsigned t = 0; t < nt; t++) {
            uint64_t &c = at[t * (nb + 1) + b];
            const uint64_t k = c;
            c = sum;
            sum += k;
        }
        ends[b] = sum;
    }
    // Distributed in log order, so each bucket holds its logs ascending.
    in_parallel(nt, [&](unsigned t) {
        uint64_t *h = at.get() + t * (nb + 1);
        const uint64_t base = part(t) - first;
        if (!for_each_run(src, column, part(t), part(t + 1),
                          [&](const uint64_t *c, uint64_t step, uint64_t n, uint64_t rel) {
                              for (uint64_t i = 0; i < n; i++) {
                                  const uint64_t fp = c[i * step];
                                  out[h[bucket(fp, bits)]++] = Pair{fp, static_cast<uint32_t>(base + rel + i)};
                              }
                          }))
            ok.store(false, std::memory_order_relaxed);
    });
    if (!ok.load(std::memory_order_relaxed)) return false;
    // Sorted in nt groups of consecutive buckets of about equal pairs; each
    // group's scratch is as large as its largest bucket.
    in_parallel(nt, [&](unsigned t) {
        const uint64_t lo = logs * t / nt, hi = logs * (t + 1) / nt;
        // The buckets that start in [lo, hi): the first bucket starting at
        // or after x is one past the first whose end reaches x.
        const auto starting = [&](uint64_t x) {
            if (x == 0) return uint64_t{0};
            return std::min<uint64_t>(
                nb, static_cast<uint64_t>(std::lower_bound(ends.get(), ends.get() + nb, x) - ends.get()) + 1);
        };
        const uint64_t b0 = starting(lo), b1 = t + 1 == nt ? nb : starting(hi);
        uint64_t largest = 0;
        for (uint64_t b = b0; b < b1; b++) largest = std::max(largest, ends[b] - (b == 0 ? 0 : ends[b - 1]));
        Scratch<Pair> tmp(largest > kFewFrom ? largest : 0);
        if (largest > kFewFrom) {
            if (tmp.get() == nullptr) {
                ok.store(false, std::memory_order_relaxed);
                return;
            }
        }
        for (uint64_t b = b0; b < b1; b++) {
            if ((b - b0) % 1024 == 0 && (src.cut() || !ok.load(std::memory_order_relaxed))) {
                ok.store(false, std::memory_order_relaxed);
                return;
            }
            const uint64_t s = b == 0 ? 0 : ends[b - 1];
            sort_bucket(out + s, ends[b] - s, tmp.get());
        }
    });
    return ok.load(std::memory_order_relaxed);
}

// Calls fn(i, j) for each run p[i..j) of one fingerprint.
template <class Fn>
void each_run(const Pair *p, uint64_t logs, Fn &&fn) {
    for (uint64_t i = 0; i < logs;) {
        uint64_t j = i + 1;
        while (j < logs && p[j].fp == p[i].fp) j++;
        fn(i, j);
        i = j;
    }
}

// A column's sizes, from its sorted pairs.
struct Shape {
    uint64_t n = 0, area = 0;
    uint32_t bits = 0, payload = 1;
    uint64_t dir_bytes() const noexcept { return pad8(((uint64_t{1} << bits) + 1) * 4); }
    uint64_t record_bits() const noexcept { return 65 - bits + payload; }
    uint64_t entry_bytes() const noexcept { return pad8((n * record_bits() + 7) / 8) + 16; }
    uint64_t area_bytes() const noexcept { return pad8(area) + 16; }
    uint64_t total() const noexcept { return dir_bytes() + entry_bytes() + area_bytes(); }
};

// A column's shape as its descriptor in a file's header gives it.
Shape shape_at(const uint8_t *d) noexcept {
    Shape sh;
    sh.n = get64(d);
    sh.bits = get32(d + 8);
    sh.payload = get32(d + 12);
    sh.area = get64(d + 40);
    return sh;
}

// The bytes of the list of v[0..c) (c >= 2) apart from where it starts:
// its count's, then (a long list) the alignment to 4 bytes, then the rest.
struct ListSize {
    uint64_t head, body;
    bool aligned;
    uint64_t after(uint64_t at) const noexcept {
        at += head;
        return (aligned ? align4(at) : at) + body;
    }
};
ListSize list_size(const Pair *v, uint64_t c, unsigned q) noexcept {
    const uint64_t head = varint_len(c);
    if (c <= kPostingBlock) return {head, (6 + q + (c - 1) * gap_width(v, c) + 7) / 8, false};
    const uint64_t nb = blocks_of(c);
    uint64_t words = 0;
    for (uint64_t b = 0; b < nb; b++) {
        const uint64_t bc = std::min<uint64_t>(kPostingBlock, c - b * kPostingBlock);
        words += ((bc - 1) * gap_width(v + b * kPostingBlock, bc) + 31) / 32;
    }
    return {head, tables_bytes(nb) + 4 * words, true};
}

// A column's sorted pairs in consecutive groups for the threads that write
// it, each starting at a value: group g holds pairs [at[g], at[g + 1]), its
// entries from entry[g] on and its lists from byte area[g] of the area.
struct ColumnPlan {
    Shape shape;
    unsigned groups = 1;
    uint64_t at[kMaxBuildThreads + 1] = {};
    uint64_t entry[kMaxBuildThreads + 1] = {};
    uint64_t area[kMaxBuildThreads + 1] = {};
};

// The column's shape and groups.  The area's layout depends on where each
// group starts modulo 4 (long lists align), so each group is sized for the
// four, and the groups are placed one after the other.
void plan_column(const Pair *p, uint64_t logs, unsigned q, unsigned threads, ColumnPlan *plan) noexcept {
    const unsigned g = std::max(1u, std::min<unsigned>(threads, kMaxBuildThreads));
    plan->groups = g;
    plan->at[0] = 0;
    for (unsigned k = 1; k < g; k++) {
        uint64_t i = std::max(plan->at[k - 1], logs * k / g);
        while (i > 0 && i < logs && p[i].fp == p[i - 1].fp) i++;
        plan->at[k] = i;
    }
    plan->at[g] = logs;
    uint64_t n[kMaxBuildThreads] = {}, size[kMaxBuildThreads][4] = {};
    in_parallel(g, [&](unsigned k) {
        uint64_t off[4] = {0, 1, 2, 3};
        each_run(p + plan->at[k], plan->at[k + 1] - plan->at[k], [&](uint64_t i, uint64_t j) {
            n[k]++;
            if (j - i < 2) return;
            const ListSize ls = list_size(p + plan->at[k] + i, j - i, q);
            for (uint64_t &o : off) o = ls.after(o);
        });
        for (uint64_t r = 0; r < 4; r++) size[k][r] = off[r] - r;
    });
    Shape &sh = plan->shape;
    for (unsigned k = 0; k < g; k++) {
        plan->entry[k] = sh.n;
        plan->area[k] = sh.area;
        sh.n += n[k];
        sh.area += size[k][sh.area % 4];
    }
    plan->entry[g] = sh.n;
    plan->area[g] = sh.area;
    sh.bits = dir_bits(sh.n);
    const uint64_t most = std::max<uint64_t>(logs > 0 ? logs - 1 : 0, sh.area > 0 ? sh.area - 1 : 0);
    sh.payload = std::max(1u, bit_len(most));
}

// Writes group k of the column's directory, entries and area into b
// (zeroed).  Fields are set by OR-ing whole 8-byte words, so the first
// fields of a group after the first (its first 128 bits of entries and 16
// bytes of lists), whose words the group before may touch, are left to a
// second pass (`lead`), made once every group is written, which writes
// only them.
void write_group(const Pair *p, unsigned q, const ColumnPlan &plan, unsigned k, bool lead, uint8_t *b) noexcept {
    const Shape &s = plan.shape;
    uint32_t *dir = reinterpret_cast<uint32_t *>(b);
    uint8_t *ent = b + s.dir_bytes();
    uint8_t *area = ent + s.entry_bytes();
    const unsigned rem = 64 - s.bits, width = static_cast<unsigned>(s.record_bits());
    const uint64_t nb = uint64_t{1} << s.bits;
    const uint64_t from = plan.at[k], to = plan.at[k + 1];
    const uint64_t e0 = plan.entry[k], a0 = plan.area[k];
    const auto lead_entry = [&](uint64_t e) { return k > 0 && (e - e0) * width < 128; };
    const auto lead_list = [&](uint64_t off) { return k > 0 && off < a0 + 16; };
    uint64_t e = e0, off = a0;
    // The directory's words up to each entry's bucket; those up to the
    // bucket of the group's first value are the earlier groups'.
    uint64_t top = k == 0 ? 0 : bucket(p[from - 1].fp, s.bits) + 1;
    for (uint64_t i = from; i < to;) {
        uint64_t j = i + 1;
        while (j < to && p[j].fp == p[i].fp) j++;
        const uint64_t fp = p[i].fp;
        if (lead && !lead_entry(e) && !lead_list(off)) return;
        if (!lead)
            for (const uint64_t t = bucket(fp, s.bits); top <= t; top++) dir[top] = static_cast<uint32_t>(e);
        if (lead_entry(e) == lead) {
            const uint64_t pos = e * width;
            put_wide(ent, pos, fp & mask(rem), rem);
            if (j - i == 1) {
                put_bits(ent, pos + rem + 1, p[i].rel, s.payload);
            } else {
                put_bits(ent, pos + rem, 1, 1);
                put_bits(ent, pos + rem + 1, off, s.payload);
            }
        }
        if (j - i > 1)
            off = lead_list(off) == lead ? encode_list(p + i, j - i, q, off, area)
                                         : list_size(p + i, j - i, q).after(off);
        e++;
        i = j;
    }
    if (!lead && k + 1 == plan.groups)
        for (; top <= nb; top++) dir[top] = static_cast<uint32_t>(e);
}

// Reads a LEB128 count of at most five bytes from area[at..limit); its
// length, 0 when damaged.
unsigned read_count(const uint8_t *area, uint64_t at, uint64_t limit, uint64_t *c) noexcept {
    uint64_t x = 0;
    for (unsigned k = 0; k < 5 && at + k < limit; k++) {
        x |= static_cast<uint64_t>(area[at + k] & 127) << (7 * k);
        if ((area[at + k] & 128) == 0) {
            *c = x;
            return k + 1;
        }
    }
    return 0;
}

inline unsigned q_bits(uint64_t logs) noexcept { return std::max(1u, bit_len(logs > 0 ? logs - 1 : 0)); }

// Checks the list at byte off of an area of a bytes: every part inside
// the area, postings ascending and below logs.  Its count in *count, the
// offset just past it in *stop.
bool valid_list(const uint8_t *area, uint64_t a, uint64_t off, uint64_t logs, uint64_t *count,
                uint64_t *stop) noexcept {
    uint64_t c = 0;
    const unsigned vl = read_count(area, off, a, &c);
    if (vl == 0 || c < 2 || c > logs) return false;
    *count = c;
    const uint64_t at = off + vl;
    const unsigned q = q_bits(logs);
    if (c <= kPostingBlock) {
        if (at >= a) return false;
        const unsigned w = static_cast<unsigned>(bits_at(area + at, 0, 6));
        if (w > 32 || 6 + q + (c - 1) * w > (a - at) * 8) return false;
        const uint64_t v0 = bits_at(area + at, 6, q);
        // Gaps of 32 bits may wrap a 32-bit value: the sum is kept in 64.
        uint64_t v = v0, pos = 6 + q;
        for (uint64_t i = 1; i < c; i++, pos += w) v += bits_at(area + at, pos, w) + 1;
        *stop = at + (pos + 7) / 8;
        return v < logs;
    }
    const uint64_t nb = blocks_of(c);
    const uint64_t t = align4(at);
    if (t > a || tables_bytes(nb) > a - t) return false;
    const uint64_t data = t + tables_bytes(nb);
    uint64_t words = 0, last = 0;
    for (uint64_t b = 0; b < nb; b++) {
        const uint64_t bc = std::min<uint64_t>(kPostingBlock, c - b * kPostingBlock);
        const uint64_t v0 = get32(area + t + 4 * b);
        const unsigned w = area[t + 8 * nb + b];
        if (get32(area + t + 4 * (nb + b)) != words || w > 32) return false;
        if (b > 0 && v0 <= last) return false;
        const uint64_t bytes = ((bc - 1) * w + 31) / 32 * 4;
        if (data + 4 * words > a || bytes > a - data - 4 * words) return false;
        uint64_t v = v0, pos = 0;
        const uint8_t *s = area + data + 4 * words;
        for (uint64_t i = 1; i < bc; i++, pos += w) v += bits_at(s, pos, w) + 1;
        if (v >= logs) return false;
        last = v;
        words += bytes / 4;
    }
    *stop = data + 4 * words;
    return true;
}

bool write_all(int fd, const uint8_t *p, uint64_t len) noexcept {
    while (len > 0) {
        const ssize_t w = ::write(fd, p, std::min<uint64_t>(len, 1u << 30));
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        len -= static_cast<uint64_t>(w);
    }
    return true;
}

}  // namespace

Segment::~Segment() {
    if (base_ == nullptr || borrowed_) return;
    if (mapped_ || anon_)
        munmap(const_cast<uint8_t *>(base_), len_);
    else
        std::free(const_cast<uint8_t *>(base_));
}

void Segment::attach(const uint8_t *b, uint64_t len) noexcept {
    base_ = b;
    len_ = len;
    page_ = get64(b + 24);
    first_ = get64(b + 32);
    end_ = get64(b + 40);
    logs_ = end_ - first_;
    q_ = q_bits(logs_);
    table_ = get64(b + kTableAt);
    shift_ = get32(b + kShiftAt);
    chunks_ = chunks_of(table_, shift_);
    for (uint32_t c = 0; c < kColumns; c++) {
        const uint8_t *d = b + kColumnAt + c * kColumnSize;
        Column &col = col_[c];
        col.n = get64(d);
        col.bits = get32(d + 8);
        col.rem = 64 - col.bits;
        col.payload = get32(d + 12);
        col.width = 65 - col.bits + col.payload;
        col.dir_off = get64(d + 16);
        col.ent_off = get64(d + 24);
        col.area_off = get64(d + 32);
        col.area_len = get64(d + 40);
        col.dir = reinterpret_cast<const uint32_t *>(b + col.dir_off);
        col.entries = b + col.ent_off;
        col.area = b + col.area_off;
        col.span = col.area_off + pad8(col.area_len) + 16 - col.dir_off;
    }
}

bool Segment::lazy() noexcept {
    // Zeroed by the allocator: a large table comes as untouched pages, so
    // a load costs no pass over it.
    checked_.reset(static_cast<uint8_t *>(std::calloc(chunks_ + 1, 1)));
    if (checked_ == nullptr) return false;
    return true;
}

uint64_t Segment::column_bytes(uint32_t column) const noexcept { return column < kColumns ? col_[column].span : 0; }

void Segment::fail(const char *why) const noexcept {
    const char *none = nullptr;
    damage_.compare_exchange_strong(none, why, std::memory_order_acq_rel);
}

bool Segment::check_chunk(uint64_t k) const noexcept {
    const uint8_t st = state(k).load(std::memory_order_relaxed);
    if (st == 1) return true;
    if (st == 0) {
        const bool good = chunk_sum(base_, table_, shift_, k) == get64(base_ + table_ + 8 * k);
        state(k).store(good ? 1 : 2, std::memory_order_relaxed);
        if (good) return true;
    }
    fail("a chunk's checksum differs");
    return false;
}

void Segment::touch_slow(uint64_t at, uint64_t n) const noexcept {
    if (n == 0 || at >= table_) return;
    const uint64_t from = at < kHeaderSize ? 0 : (at - kHeaderSize) >> shift_;
    const uint64_t last = std::min(table_ - 1, at + n - 1);
    const uint64_t to = last < kHeaderSize ? 0 : (last - kHeaderSize) >> shift_;
    for (uint64_t k = from; k <= to && k < chunks_; k++) check_chunk(k);
}

bool Segment::verify_chunks(const std::atomic<bool> *stop) const noexcept {
    if (checked_ == nullptr) return !damaged();
    uint64_t k = 0;
    for (; k < chunks_; k++) {
        if (stop != nullptr && (k & 63) == 0 && stop->load(std::memory_order_relaxed)) break;
        check_chunk(k);
    }
    if (k == chunks_) {
        // The chunk table itself, which a load that checked the header alone
        // did not read whole.
        if (get64(base_ + kHeadSumAt) != 0 && header_sum(base_, table_, len_) != get64(base_ + kChecksumAt))
            fail("the chunk table's checksum differs");
        all_checked_.store(true, std::memory_order_relaxed);
    }
    return !damaged();
}

Binding Segment::binding() const noexcept {
    return {get64(base_ + kBindingAt), get64(base_ + kBindingAt + 8), get64(base_ + kRecordsAt)};
}

void Segment::bind(const Binding &b) noexcept {
    if (mapped_ || borrowed_) return;
    uint8_t *m = const_cast<uint8_t *>(base_);
    put64(m + kBindingAt, b.sample);
    put64(m + kBindingAt + 8, b.digest);
    put64(m + kRecordsAt, b.records);
    put_sums(m, table_, len_, nullptr);
}

uint64_t Segment::build_bytes(uint64_t logs) noexcept {
    // The pairs of one column and that column's bytes (at most about 5 a
    // log on chain-shaped data), as build_file holds them.
    return logs * (sizeof(Pair) + 5);
}

namespace {

// Builds the columns one at a time, each into room(n) (n zeroed bytes that
// follow the `len` bytes so far), handing each to done(n) once written; the
// header (kHeaderSize bytes, checksum 0) into head.  The total length, 0 on
// failure.
template <class Room, class Done>
uint64_t build_columns(const ColumnSource &src, uint64_t first, uint64_t end, uint8_t *head, Room &&room,
                       Done &&done) noexcept {
    if (end < first || end - first > UINT32_MAX) return 0;
    const uint64_t logs = end - first;
    const unsigned q = q_bits(logs);
    Scratch<Pair> pairs(logs + 1);
    const unsigned threads = build_threads(src, logs);
    SortSpace space(logs, threads);
    if (pairs.get() == nullptr || !space.ok()) return 0;
    std::memset(head, 0, kHeaderSize);
    uint64_t len = kHeaderSize;
    for (uint32_t c = 0; c < kColumns; c++) {
        if (!sorted_pairs(src, c, first, end, pairs.get(), space)) return 0;
        ColumnPlan plan;
        plan_column(pairs.get(), logs, q, threads, &plan);
        const Shape &sh = plan.shape;
        if (sh.payload > 40 || src.cut()) return 0;
        uint8_t *b = room(sh.total());
        if (b == nullptr) return 0;
        uint8_t *d = head + kColumnAt + c * kColumnSize;
        put64(d, sh.n);
        put32(d + 8, sh.bits);
        put32(d + 12, sh.payload);
        put64(d + 16, len);
        put64(d + 24, len + sh.dir_bytes());
        put64(d + 32, len + sh.dir_bytes() + sh.entry_bytes());
        put64(d + 40, sh.area);
        in_parallel(plan.groups, [&](unsigned k) { write_group(pairs.get(), q, plan, k, false, b); });
        for (unsigned k = 1; k < plan.groups; k++) write_group(pairs.get(), q, plan, k, true, b);
        if (!done(sh.total())) return 0;
        len += sh.total();
    }
    return len;
}

// Fills the header of a segment whose columns (in the header already) end at
// `table`, followed by its chunk table (the `chunks` sums at `sums`), bound
// to `binding`.
void finish_header(uint8_t *head, uint64_t page, uint64_t first, uint64_t end, uint64_t table, const uint8_t *sums,
                   uint64_t chunks, const Binding &binding) noexcept {
    std::memcpy(head, kMagic, 8);
    put32(head + 8, kVersion);
    put32(head + 12, 0);
    put64(head + 16, QEV_HASH_SEED);
    put64(head + 24, page);
    put64(head + 32, first);
    put64(head + 40, end);
    put64(head + 48, table + 8 * chunks);
    put64(head + kTableAt, table);
    put32(head + kShiftAt, kChunkBits);
    put32(head + kShiftAt + 4, 0);
    std::memset(head + kBindingAt, 0, kHeaderSize - kBindingAt);
    put64(head + kBindingAt, binding.sample);
    put64(head + kBindingAt + 8, binding.digest);
    put64(head + kRecordsAt, binding.records);
    put_sums(head, table, table + 8 * chunks, sums);
}

// path.tmp, made anew for writing (a file left there by a crash, or a link
// put there, is removed, never written through); -1 after an ERR line.
int open_tmp(const char *path, char (&tmp)[PATH_MAX + 1]) noexcept {
    const int rc = std::snprintf(tmp, sizeof tmp, "%s.tmp", path);
    if (rc < 0 || rc >= PATH_MAX) {
        QEV_ERR("file name too long: %s\n", path);
        return -1;
    }
    unlink(tmp);
    const int fd = open(tmp, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) QEV_PERROR("open postings file");
    return fd;
}

// fsync of fd, rename of tmp to path, fsync of directory dir; false after
// an ERR line (tmp removed).  Closes fd.
bool finish_tmp(int fd, const char *tmp, const char *path, const char *dir) noexcept {
    if (fsync(fd) != 0) {
        QEV_ERR("write postings file %s: %s\n", tmp, std::strerror(errno));
        close(fd);
        unlink(tmp);
        return false;
    }
    if (close(fd) != 0 || rename(tmp, path) != 0) {
        QEV_PERROR("rename postings file");
        unlink(tmp);
        return false;
    }
    const int dfd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0 || fsync(dfd) != 0) {
        QEV_PERROR("fsync postings directory");
        if (dfd >= 0) close(dfd);
        return false;
    }
    close(dfd);
    return true;
}

}  // namespace

std::unique_ptr<Segment> Segment::build(const ColumnSource &src, uint64_t first, uint64_t end, uint64_t page) noexcept {
    std::unique_ptr<Segment> s(new (std::nothrow) Segment);
    if (s == nullptr) return nullptr;
    // The bytes are pages of their own (given back whole when the segment
    // goes), grown by one column at a time by remapping (moved by copying
    // under the race detector, which does not follow mremap: it would take
    // the pages' earlier owners for racing with this build).
    void *m = mmap(nullptr, kHeaderSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return nullptr;
    uint8_t *b = static_cast<uint8_t *>(m);
    s->base_ = b;  // owned from here on
    s->len_ = kHeaderSize;
    s->anon_ = true;
    const auto grow = [&](uint64_t n) -> uint8_t * {
        void *grown;
        if (kMoveByCopy) {
            grown = mmap(nullptr, s->len_ + n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (grown == MAP_FAILED) return nullptr;
            std::memcpy(grown, b, s->len_);
            munmap(b, s->len_);
        } else {
            grown = mremap(b, s->len_, s->len_ + n, MREMAP_MAYMOVE);
            if (grown == MAP_FAILED) return nullptr;
        }
        s->base_ = b = static_cast<uint8_t *>(grown);  // new pages are zero
        const uint64_t at = s->len_;
        s->len_ += n;
        return b + at;
    };
    uint8_t head[kHeaderSize];
    const uint64_t table = build_columns(src, first, end, head, grow, [](uint64_t) { return true; });
    if (table == 0) return nullptr;
    const uint64_t chunks = chunks_of(table, kChunkBits);
    if (grow(8 * chunks) == nullptr) return nullptr;
    for (uint64_t k = 0; k < chunks; k++) put64(b + table + 8 * k, chunk_sum(b, table, kChunkBits, k));
    finish_header(head, page, first, end, table, b + table, chunks, Binding{0, 0});
    std::memcpy(b, head, kHeaderSize);
    const uint64_t len = table + 8 * chunks;
    s->attach(b, len);
    return s;
}

namespace {

bool pwrite_all(int fd, const uint8_t *p, uint64_t len, uint64_t at) noexcept {
    while (len > 0) {
        const ssize_t w = ::pwrite(fd, p, std::min<uint64_t>(len, 1u << 30), static_cast<off_t>(at));
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        at += static_cast<uint64_t>(w);
        len -= static_cast<uint64_t>(w);
    }
    return true;
}

// Writes the header's room and the columns of logs [first, end) to fd from
// its start, a column at a time (the segment's bytes are never all in
// memory); the header (checksum 0) into head.  The end of the columns, 0 on
// failure (*io: a write failed, errno tells).
uint64_t write_columns(int fd, const ColumnSource &src, uint64_t first, uint64_t end, uint8_t *head,
                       bool *io) noexcept {
    std::memset(head, 0, kHeaderSize);
    *io = !write_all(fd, head, kHeaderSize);
    if (*io) return 0;
    // One column's room, the largest so far, reused for the next.
    std::unique_ptr<Scratch<uint8_t>> column;
    uint64_t room = 0;
    const auto take = [&](uint64_t n) -> uint8_t * {
        if (n > room) {
            column.reset();
            column.reset(new (std::nothrow) Scratch<uint8_t>(n));
            if (column == nullptr || column->get() == nullptr) return nullptr;
            room = n;
            return column->get();  // new pages are zero
        }
        std::memset(column->get(), 0, n);
        return column->get();
    };
    const auto written = [&](uint64_t n) {
        *io = !write_all(fd, column->get(), n);
        return !*io;
    };
    return build_columns(src, first, end, head, take, written);
}

// The chunk table of the columns written to fd up to `table` (read back
// from the page cache) after them, then the header at the start.  False on
// failure (*io: a write failed).
bool seal_fd(int fd, uint8_t *head, uint64_t page, uint64_t first, uint64_t end, uint64_t table, const Binding &binding,
             bool *io) noexcept {
    const uint64_t chunks = chunks_of(table, kChunkBits);
    Scratch<uint8_t> sums(8 * chunks);
    void *m = mmap(nullptr, table, PROT_READ, MAP_SHARED, fd, 0);
    *io = m == MAP_FAILED;
    bool ok = !*io && sums.get() != nullptr;
    if (ok) {
        for (uint64_t k = 0; k < chunks; k++)
            put64(sums.get() + 8 * k, chunk_sum(static_cast<const uint8_t *>(m), table, kChunkBits, k));
        finish_header(head, page, first, end, table, sums.get(), chunks, binding);
        ok = pwrite_all(fd, sums.get(), 8 * chunks, table) && pwrite_all(fd, head, kHeaderSize, 0);
        *io = !ok;
    }
    if (m != MAP_FAILED) munmap(m, table);
    return ok;
}

}  // namespace

int Segment::build_file(const ColumnSource &src, uint64_t first, uint64_t end, uint64_t page, const Binding &binding,
                        const char *path, const char *dir) noexcept {
    char tmp[PATH_MAX + 1];
    const int fd = open_tmp(path, tmp);
    if (fd < 0) return -1;
    uint8_t head[kHeaderSize];
    bool io = false;  // true: a write failed (errno tells)
    const uint64_t table = write_columns(fd, src, first, end, head, &io);
    const bool ok = table > 0 && !io && seal_fd(fd, head, page, first, end, table, binding, &io);
    if (!ok) {
        if (io) QEV_ERR("write postings file %s: %s\n", tmp, std::strerror(errno));
        close(fd);
        unlink(tmp);
        return io ? -1 : -2;
    }
    return finish_tmp(fd, tmp, path, dir) ? 0 : -1;
}

std::unique_ptr<Segment> Segment::build_temp(const ColumnSource &src, uint64_t first, uint64_t end,
                                             const char *dir) noexcept {
    int fd = open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0 && errno != ENOMEM) {
        // No unnamed files here: a named one, gone from the directory at once.
        char name[PATH_MAX + 1];
        const int rc = std::snprintf(name, sizeof name, "%s/.qev-part-XXXXXX", dir);
        if (rc > 0 && rc < PATH_MAX) {
            fd = mkstemp(name);
            if (fd >= 0) unlink(name);
        }
    }
    if (fd < 0) {
        QEV_PERROR("open value index part file");
        return nullptr;
    }
    uint8_t head[kHeaderSize];
    bool io = false;
    const uint64_t table = write_columns(fd, src, first, end, head, &io);
    bool ok = table > 0 && !io && seal_fd(fd, head, UINT64_MAX, first, end, table, Binding{}, &io);
    const uint64_t len = ok ? table + 8 * chunks_of(table, kChunkBits) : 0;
    void *m = ok ? mmap(nullptr, len, PROT_READ, MAP_SHARED, fd, 0) : MAP_FAILED;
    if (ok && m == MAP_FAILED) ok = false, io = true;
    if (io) QEV_ERR("write value index part file in %s: %s\n", dir, std::strerror(errno));
    close(fd);
    if (!ok) return nullptr;
    std::unique_ptr<Segment> s(new (std::nothrow) Segment);
    if (s == nullptr) {
        munmap(m, len);
        return nullptr;
    }
    s->mapped_ = true;
    s->attach(static_cast<const uint8_t *>(m), len);  // written here: every chunk known good
    return s;
}

// ---------------------------------------------------------------------------
// Merging segments.  Each column's entries of every part are read in
// fingerprint order side by side; a value's postings are those of the parts
// that hold it, in the parts' order (ascending logs), clipped to each part's
// [lo, hi).  A column is split into ranges of fingerprints, merged on
// several threads: a first pass sizes each range (values, area), which
// places it in its column and fixes the column's layout as a build from the
// columns would; a second writes each range through three windows
// (directory, entries, area) at its offsets.

namespace {

// Bytes of a file written at increasing offsets through a zeroed window, so
// that bit fields can be OR-ed in as the builder does in memory; what falls
// below the window is written out.  patch() writes bytes anywhere at or
// after `at` (a long list's tables, written after its blocks).
class Window {
public:
    static constexpr uint64_t kSize = uint64_t{1} << 16;
    static constexpr uint64_t kSlack = 4096;  // the most at() hands out at once

    // Bytes [at, lim) of the file through buf (kSize + kSlack bytes, null
    // when memory ran out), zeroed here; what is set beyond lim stays zero
    // and is never written (the next part's bytes lie there).
    Window(int fd, uint64_t at, uint64_t lim, uint8_t *buf) noexcept
        : fd_(fd), base_(at), hi_(at), lim_(lim), buf_(buf) {
        if (buf_ != nullptr) std::memset(buf_, 0, kSize + kSlack);
    }
    Window(const Window &) = delete;
    Window &operator=(const Window &) = delete;
    bool ok() const noexcept { return buf_ != nullptr && !io_; }
    bool io() const noexcept { return io_; }

    // Bytes [pos, pos + n) (n <= kSlack), zero where nothing was written;
    // every byte below pos is final.
    uint8_t *at(uint64_t pos, uint64_t n) noexcept {
        if (pos + n > base_ + kSize + kSlack) slide(pos & ~uint64_t{7});
        hi_ = std::max(hi_, pos + n);
        return buf_ + (pos - base_);
    }
    void patch(uint64_t pos, const uint8_t *p, uint64_t n) noexcept {
        if (pos < base_) {
            const uint64_t k = std::min(n, base_ - pos);
            if (!pwrite_all(fd_, p, k, pos)) io_ = true;
            pos += k, p += k, n -= k;
        }
        while (n > 0) {
            const uint64_t k = std::min(n, kSlack);
            std::memcpy(at(pos, k), p, k);
            pos += k, p += k, n -= k;
        }
    }
    // The byte at pos as the window holds it (0 when never touched).
    uint8_t peek(uint64_t pos) const noexcept { return pos >= base_ && pos < hi_ ? buf_[pos - base_] : 0; }
    // Writes out what the window holds.
    bool flush() noexcept {
        const uint64_t hi = std::min(hi_, lim_);
        if (!io_ && hi > base_ && !pwrite_all(fd_, buf_, hi - base_, base_)) io_ = true;
        return !io_;
    }

private:
    void slide(uint64_t to) noexcept {  // to >= base_: the bytes below it are written out
        const uint64_t hi = std::min({to, hi_, lim_});
        if (!io_ && hi > base_ && !pwrite_all(fd_, buf_, hi - base_, base_)) io_ = true;
        const uint64_t keep = hi_ > to ? hi_ - to : 0;
        std::memmove(buf_, buf_ + (to - base_), keep);
        std::memset(buf_ + keep, 0, kSize + kSlack - keep);
        base_ = to;
        hi_ = std::max(hi_, to);
    }

    int fd_;
    uint64_t base_, hi_, lim_;  // the window's first byte; one past the last touched; the part's end
    uint8_t *buf_;
    bool io_ = false;
};

}  // namespace

class Merger {
public:
    // The values of column `column` whose fingerprints lie in [lo, hi) (hi
    // 0: no upper bound).
    Merger(const MergePart *parts, size_t n, uint64_t first, uint64_t end, uint32_t column, uint64_t lo, uint64_t hi,
           const ColumnSource &stop) noexcept
        : parts_(parts),
          n_(n),
          first_(first),
          q_(q_bits(end - first)),
          column_(column),
          lo_(lo),
          hi_(hi),
          stop_(stop) {}

    // What a range of values takes: its values, postings, and the bytes of
    // its lists laid out from an offset of r modulo 4 (area[r]; long lists
    // start at a 4-byte boundary, so the bytes depend on where the range
    // starts).
    struct Sizes {
        uint64_t n = 0, postings = 0;
        uint64_t area[4] = {};
    };
    // Where a range goes in its column: its first entry and list byte, and
    // the directory words [top, top_end) it writes.
    struct Slot {
        uint64_t entry = 0, area = 0;
        uint64_t top = 0, top_end = 0;
        uint64_t entry_end = 0, area_end = 0;  // the next range's first entry and list byte
        bool last = true;                      // the column's last range: the windows reach its end
    };

    // Sizes the range.  False when the parts are damaged or a stop.
    bool size(Sizes *s) noexcept { return pass(nullptr, Slot{}, s); }
    // Writes the range at its slot of the column of shape sh (from sizes of
    // every range) at byte `at` of fd.  The entries' last byte may hold the
    // start of the next range's first entry: the bits this range set in
    // the byte after its last whole one are left in *tail for the caller to
    // add to the file.  False when what was written differs from `expect`.
    // Room for the three windows of a write: a thread's, for each range it
    // writes (pages mapped once: unmapping them interrupts every thread).
    static uint64_t room_bytes() noexcept { return 3 * (Window::kSize + Window::kSlack); }
    bool write(int fd, const Shape &sh, uint64_t at, const Slot &slot, const Sizes &expect, uint8_t *room,
               uint8_t *tail, bool *io) noexcept {
        const uint64_t ent_at = at + sh.dir_bytes(), area_at = ent_at + sh.entry_bytes();
        const uint64_t width = sh.record_bits();
        const uint64_t e_lo = ent_at + slot.entry * width / 8, e_hi = ent_at + slot.entry_end * width / 8;
        const uint64_t w = Window::kSize + Window::kSlack;
        Window dir(fd, at + 4 * slot.top, slot.last ? ent_at : at + 4 * slot.top_end, room),
            ent(fd, e_lo, slot.last ? area_at : e_hi, room != nullptr ? room + w : nullptr),
            area(fd, area_at + slot.area, slot.last ? at + sh.total() : area_at + slot.area_end,
                 room != nullptr ? room + 2 * w : nullptr);
        if (!dir.ok() || !ent.ok() || !area.ok()) return false;
        Out out{&sh, &dir, &ent, &area, at};
        Sizes written;
        const bool good = pass(&out, slot, &written);
        *tail = slot.last ? 0 : ent.peek(e_hi);
        const bool flushed = dir.flush() && ent.flush() && area.flush();
        if (!flushed) *io = true;
        return good && flushed && written.n == expect.n && written.area[0] == slot.area_end &&
               written.postings == expect.postings;
    }

private:
    struct Cursor {
        const Segment *s = nullptr;
        const Segment::Column *col = nullptr;
        uint64_t i = 0, top = 0, fp = 0;
        uint64_t rlo = 0, rhi = 0;  // segment-relative logs kept
        uint64_t add = 0;           // to a segment-relative log: the merged segment's (mod 2^64)
        uint64_t hi = 0;            // fingerprints from here on are another range's (0: none are)
        bool whole = false, done = false;
        void load() noexcept {
            if (i >= col->n) {
                done = true;
                return;
            }
            const uint64_t nb = uint64_t{1} << col->bits;
            while (top < nb && col->dir[top + 1] <= i) top++;
            const uint64_t low = bits_wide(col->entries, i * col->width, col->rem);
            fp = col->bits == 0 ? low : (top << col->rem) | low;
            if (hi != 0 && fp >= hi) done = true;
        }
        // To the first value of fingerprint lo or above.
        void seek(uint64_t lo) noexcept {
            if (lo != 0 && col->n > 0) {
                top = bucket(lo, col->bits);
                i = std::min<uint64_t>(col->dir[top], col->n);
            }
            load();
            while (!done && fp < lo) {
                i++;
                load();
            }
        }
    };
    // A value's postings from one part: ranks [r0, r1) of l.
    struct Take {
        const Segment *s;
        PostingList l;
        uint64_t r0, r1, add;
    };
    struct Out {
        const Shape *sh;
        Window *dir, *ent, *area;
        uint64_t at;  // the column's offset in the file
    };

    // One pass over the range: sizes it (out null) or writes it at slot.
    // *got gets its values and postings, and its area's bytes (written: the
    // offset just past its last list, in area[0]).
    bool pass(const Out *out, const Slot &slot, Sizes *got) noexcept {
        const uint32_t c = column_;
        if (stop_.cut()) return false;
        try {
            cursors_.resize(n_);
            at_.reserve(n_);
        } catch (...) {
            return false;
        }
        for (size_t k = 0; k < n_; k++) {
            Cursor &u = cursors_[k];
            const MergePart &p = parts_[k];
            u = Cursor{};
            u.s = p.seg;
            u.col = &p.seg->col_[c];
            u.rlo = p.lo - p.seg->first();
            u.rhi = p.hi - p.seg->first();
            u.add = p.seg->first() - first_;
            u.hi = hi_;
            u.whole = u.rlo == 0 && u.rhi == p.seg->end() - p.seg->first();
            u.seek(lo_);
        }
        *got = Sizes{};
        // The list bytes so far from each of the four starting offsets (a
        // sizing pass), or the offset of the next list (a writing one).
        uint64_t off[4] = {0, 1, 2, 3};
        if (out != nullptr) off[0] = slot.area;
        uint64_t e = slot.entry, top = slot.top, last = 0, steps = 0;
        const unsigned rem = out != nullptr ? 64 - out->sh->bits : 64;
        const unsigned width = out != nullptr ? static_cast<unsigned>(out->sh->record_bits()) : 0;
        for (;;) {
            if ((++steps & 0xffff) == 0 && stop_.cut()) return false;
            bool any = false;
            uint64_t fp = 0;
            for (const Cursor &u : cursors_)
                if (!u.done && (!any || u.fp < fp)) fp = u.fp, any = true;
            if (!any) break;
            if (got->n > 0 && fp <= last) return false;  // parts out of order: damaged
            at_.clear();
            uint64_t count = 0;
            for (Cursor &u : cursors_) {
                if (u.done || u.fp != fp) continue;
                PostingList l;
                u.s->list_at(*u.col, u.i, &l);
                if (l.n == 0) return false;
                const uint64_t r0 = u.whole ? 0 : u.s->rank(l, u.rlo);
                const uint64_t r1 = u.whole ? l.n : u.s->rank(l, u.rhi);
                if (r1 > r0) at_.push_back(Take{u.s, l, r0, r1, u.add}), count += r1 - r0;
                u.i++;
                u.load();
            }
            for (const Take &t : at_)
                if (t.s->damaged()) return false;
            if (count == 0) continue;
            last = fp;
            if (out != nullptr) {
                const uint64_t pos = e * width;
                for (const uint64_t t = bucket(fp, out->sh->bits); top <= t; top++)
                    put32(out->dir->at(out->at + 4 * top, 4), static_cast<uint32_t>(e));
                uint8_t *p = out->ent->at(out->at + out->sh->dir_bytes() + (pos >> 3), (width + 7) / 8 + 16);
                const uint64_t bit = pos & 7;
                put_wide(p, bit, fp & mask(rem), rem);
                if (count == 1) {
                    uint64_t one = 0;
                    each(at_, [&](uint32_t v) { one = v; });
                    put_bits(p, bit + rem + 1, one, out->sh->payload);
                } else {
                    put_bits(p, bit + rem, 1, 1);
                    put_bits(p, bit + rem + 1, off[0], out->sh->payload);
                }
            }
            if (count > 1) {
                uint64_t met = 0;
                if (out != nullptr) {
                    off[0] = list(count, off[0], out, &met);
                } else {
                    // The list laid out from 0 gives its bytes from any
                    // offset: a short one follows at once, a long one's
                    // tables from the next 4-byte boundary after its count.
                    const uint64_t bytes = list(count, 0, nullptr, &met);
                    const uint64_t head = varint_len(count);
                    for (uint64_t &o : off)
                        o = count <= kPostingBlock ? o + bytes : align4(o + head) + bytes - align4(head);
                }
                if (met != count) return false;
            }
            e++;
            got->n++;
            got->postings += count;
        }
        if (out != nullptr) {
            for (; top < slot.top_end; top++) put32(out->dir->at(out->at + 4 * top, 4), static_cast<uint32_t>(e));
            got->area[0] = off[0];
        } else {
            for (uint64_t r = 0; r < 4; r++) got->area[r] = off[r] - r;
        }
        for (size_t k = 0; k < n_; k++)
            if (parts_[k].seg->damaged()) return false;
        return true;
    }

    // f(v) for the value's postings, ascending.
    template <class F>
    static void each(const std::vector<Take> &at, F &&f) {
        for (const Take &t : at) t.s->each(t.l, t.r0, t.r1, [&](uint64_t v) { f(static_cast<uint32_t>(v + t.add)); });
    }

    // The list of the value's `count` postings at byte `at` of the area,
    // written when out is not null (as encode_list lays it out); the offset
    // just past it, *got the postings met.
    uint64_t list(uint64_t count, uint64_t at, const Out *out, uint64_t *got) noexcept {
        const uint64_t area_at = out != nullptr ? out->at + out->sh->dir_bytes() + out->sh->entry_bytes() : 0;
        if (out != nullptr) {
            uint8_t *p = out->area->at(area_at + at, 8);
            uint64_t x = count;
            while (x >= 128) *p++ = static_cast<uint8_t>(x | 128), x >>= 7;
            *p = static_cast<uint8_t>(x);
        }
        at += varint_len(count);
        uint32_t v[kPostingBlock];
        *got = 0;
        if (count <= kPostingBlock) {
            each(at_, [&](uint32_t x) {
                if (*got < kPostingBlock) v[*got] = x;
                ++*got;
            });
            if (*got != count) return at;
            uint32_t most = 0;
            for (uint64_t i = 1; i < count; i++) most = std::max(most, v[i] - v[i - 1] - 1);
            const unsigned w = bit_len(most);
            const uint64_t bytes = (6 + q_ + (count - 1) * w + 7) / 8;
            if (out != nullptr) {
                uint8_t *s = out->area->at(area_at + at, bytes + 8);
                put_bits(s, 0, w, 6);
                put_bits(s, 6, v[0], q_);
                uint64_t pos = 6 + q_;
                for (uint64_t i = 1; i < count; i++, pos += w) put_bits(s, pos, v[i] - v[i - 1] - 1, w);
            }
            return at + bytes;
        }
        const uint64_t nb = blocks_of(count);
        const uint64_t t = align4(at);
        const uint64_t data = t + tables_bytes(nb);
        uint8_t *tables = out != nullptr ? table_room(tables_bytes(nb)) : nullptr;
        if (out != nullptr && tables == nullptr) return at;  // *got stays short: the merge fails
        uint64_t words = 0, b = 0, k = 0;
        const auto block = [&] {
            uint32_t most = 0;
            for (uint64_t i = 1; i < k; i++) most = std::max(most, v[i] - v[i - 1] - 1);
            const unsigned w = bit_len(most);
            const uint64_t bytes = ((k - 1) * w + 31) / 32 * 4;
            if (out != nullptr && b < nb) {
                put32(tables + 4 * b, v[0]);
                put32(tables + 4 * (nb + b), static_cast<uint32_t>(words));
                tables[8 * nb + b] = static_cast<uint8_t>(w);
                uint8_t *s = out->area->at(area_at + data + 4 * words, bytes + 8);
                uint64_t pos = 0;
                for (uint64_t i = 1; i < k; i++, pos += w) put_bits(s, pos, v[i] - v[i - 1] - 1, w);
            }
            words += bytes / 4;
            b++;
            k = 0;
        };
        each(at_, [&](uint32_t x) {
            if (++*got > count) return;
            v[k++] = x;
            if (k == kPostingBlock) block();
        });
        if (k > 0) block();
        if (out != nullptr) out->area->patch(area_at + t, tables, tables_bytes(nb));
        return data + 4 * words;
    }

    // n zeroed bytes for a long list's tables: pages of their own, kept for
    // the next list (mapping and unmapping them per list would stall every
    // thread of the process); null when memory ran out.
    uint8_t *table_room(uint64_t n) noexcept {
        if (tables_ == nullptr || tables_->get() == nullptr || n > table_bytes_) {
            table_bytes_ = std::max<uint64_t>(n, uint64_t{1} << 16);
            tables_.reset();
            tables_.reset(new (std::nothrow) Scratch<uint8_t>(table_bytes_));
            return tables_ != nullptr ? tables_->get() : nullptr;  // new pages are zero
        }
        std::memset(tables_->get(), 0, n);
        return tables_->get();
    }

    const MergePart *parts_;
    size_t n_;
    uint64_t first_;
    unsigned q_;
    uint32_t column_;
    uint64_t lo_, hi_;
    const ColumnSource &stop_;
    std::vector<Cursor> cursors_;
    std::vector<Take> at_;  // the value's parts
    std::unique_ptr<Scratch<uint8_t>> tables_;
    uint64_t table_bytes_ = 0;
};

uint64_t Segment::merge_bytes(unsigned threads) noexcept {
    return std::max(1u, threads) * (3 * (Window::kSize + Window::kSlack) + (uint64_t{1} << 20));
}

namespace {

// The value ranges a merge splits each column into: a power of two, one
// without threads to share them, else about two for each thread, so that
// the threads keep busy however unequal the columns; none of fewer than
// 2^16 logs on average.
unsigned merge_ranges(const ColumnSource &src, uint64_t logs) noexcept {
    unsigned r = src.merge_ranges;
    if (r == 0) {
        r = 1;
        while (src.threads > 1 && r < 2 * src.threads && r < kMaxMergeRanges) r *= 2;
        while (r > 1 && logs / r < (uint64_t{1} << 16)) r /= 2;
    }
    unsigned p = 1;
    while (p < r && p < kMaxMergeRanges) p *= 2;
    return p;
}

// The first directory word at or above fingerprint f for b directory bits:
// the first bucket whose values are all f or above.
uint64_t first_word(uint64_t f, uint32_t bits) noexcept {
    if (bits == 0) return f == 0 ? 0 : 1;
    const unsigned rem = 64 - bits;
    return (f >> rem) + ((f & mask(rem)) != 0 ? 1 : 0);
}

}  // namespace

int Segment::merge_file(const MergePart *parts, size_t n, uint64_t first, uint64_t end, uint64_t page,
                        const Binding &binding, const char *path, const char *dir, const ColumnSource &stop) noexcept {
    if (end < first || end - first > UINT32_MAX || n == 0) return -2;
    // The parts tile [first, end), each inside its segment; every chunk is
    // checked before its bytes are merged.
    uint64_t x = first;
    for (size_t k = 0; k < n; k++) {
        const MergePart &p = parts[k];
        if (p.seg == nullptr || p.lo != x || p.hi < p.lo || p.lo < p.seg->first() || p.hi > p.seg->end()) return -2;
        if (!p.seg->verify_chunks()) return -2;
        x = p.hi;
    }
    if (x != end) return -2;
    char tmp[PATH_MAX + 1];
    const int fd = open_tmp(path, tmp);
    if (fd < 0) return -1;
    const uint64_t logs = end - first;
    uint8_t head[kHeaderSize] = {};
    // Each column is split into ranges of fingerprints [lo(r), lo(r + 1)):
    // a value is one fingerprint, so its list is whole in one range.  The
    // ranges are sized, which places each in its column (its first entry
    // and list byte) and each column in the file, then written at those
    // places, on up to `threads` threads taking ranges in turn.
    const unsigned nr = merge_ranges(stop, logs);
    const unsigned shift = static_cast<unsigned>(__builtin_ctz(nr));
    const auto lo = [&](unsigned r) { return r == 0 || r == nr ? 0 : uint64_t{r} << (64 - shift); };
    const unsigned tasks = kColumns * nr;
    const unsigned nt = std::max(1u, std::min<unsigned>(stop.threads, tasks));
    std::atomic<bool> good{true}, io{false};
    std::atomic<int> err{0};  // a failed write's errno, from its thread
    std::vector<Merger::Sizes> sizes;
    std::vector<Merger::Slot> slots;
    std::vector<unsigned> order;
    std::vector<uint8_t> tails;
    try {
        sizes.resize(tasks);
        slots.resize(tasks);
        order.resize(tasks);
        tails.resize(tasks);
    } catch (...) {
        close(fd);
        unlink(tmp);
        return -2;
    }
    // Tasks in turn: the address column's first (the largest), then as
    // `order` says.
    const auto run = [&](uint64_t room, auto &&task) {
        std::atomic<unsigned> next{0};
        in_parallel(nt, [&](unsigned) {
            Scratch<uint8_t> mine(room);
            while (good.load(std::memory_order_relaxed)) {
                const unsigned j = next.fetch_add(1, std::memory_order_relaxed);
                if (j >= tasks) return;
                if (!task(order[j], mine.get())) good.store(false, std::memory_order_relaxed);
            }
        });
    };
    for (unsigned j = 0; j < tasks; j++) order[j] = j;
    run(0, [&](unsigned j, uint8_t *) {
        const uint32_t c = j / nr;
        const unsigned r = j % nr;
        return Merger(parts, n, first, end, c, lo(r), lo(r + 1), stop).size(&sizes[j]);
    });
    Shape sh[kColumns];
    uint64_t at[kColumns + 1] = {kHeaderSize};
    for (uint32_t c = 0; c < kColumns && good.load(); c++) {
        uint64_t postings = 0;
        for (unsigned r = 0; r < nr; r++) {
            const Merger::Sizes &s = sizes[c * nr + r];
            Merger::Slot &slot = slots[c * nr + r];
            slot.entry = sh[c].n;
            slot.area = sh[c].area;
            sh[c].n += s.n;
            sh[c].area += s.area[sh[c].area % 4];
            postings += s.postings;
        }
        sh[c].bits = dir_bits(sh[c].n);
        const uint64_t most = std::max<uint64_t>(logs > 0 ? logs - 1 : 0, sh[c].area > 0 ? sh[c].area - 1 : 0);
        sh[c].payload = std::max(1u, bit_len(most));
        if (postings != logs || sh[c].payload > 40) good.store(false);
        for (unsigned r = 0; r < nr; r++) {
            Merger::Slot &slot = slots[c * nr + r];
            slot.last = r + 1 == nr;
            slot.entry_end = slot.last ? sh[c].n : slots[c * nr + r + 1].entry;
            slot.area_end = slot.last ? sh[c].area : slots[c * nr + r + 1].area;
            slot.top = first_word(lo(r), sh[c].bits);
            slot.top_end = slot.last ? (uint64_t{1} << sh[c].bits) + 1 : first_word(lo(r + 1), sh[c].bits);
        }
        uint8_t *d = head + kColumnAt + c * kColumnSize;
        put64(d, sh[c].n);
        put32(d + 8, sh[c].bits);
        put32(d + 12, sh[c].payload);
        put64(d + 16, at[c]);
        put64(d + 24, at[c] + sh[c].dir_bytes());
        put64(d + 32, at[c] + sh[c].dir_bytes() + sh[c].entry_bytes());
        put64(d + 40, sh[c].area);
        at[c + 1] = at[c] + sh[c].total();
    }
    if (good.load()) {
        // The ranges of most postings first, so that no long one is left to
        // the end.
        std::stable_sort(order.begin(), order.end(),
                         [&](unsigned a, unsigned b) { return sizes[a].postings > sizes[b].postings; });
        run(Merger::room_bytes(), [&](unsigned j, uint8_t *room) {
            const uint32_t c = j / nr;
            const unsigned r = j % nr;
            bool failed_io = false;
            const bool ok = Merger(parts, n, first, end, c, lo(r), lo(r + 1), stop)
                                .write(fd, sh[c], at[c], slots[j], sizes[j], room, &tails[j], &failed_io);
            if (failed_io) err.store(errno, std::memory_order_relaxed), io.store(true, std::memory_order_relaxed);
            return ok;
        });
    }
    // The byte each range shares with the next one's first entry gets the
    // bits of both.
    for (unsigned j = 0; j < tasks && good.load() && !io.load(); j++) {
        if (tails[j] == 0) continue;
        const uint32_t c = j / nr;
        const uint64_t pos = at[c] + sh[c].dir_bytes() + slots[j].entry_end * sh[c].record_bits() / 8;
        uint8_t byte = 0;
        const ssize_t got = pread(fd, &byte, 1, static_cast<off_t>(pos));
        byte |= tails[j];
        if (got < 0 || !pwrite_all(fd, &byte, 1, pos)) err.store(errno), io.store(true);
    }
    // The file ends with the columns' zero slack: the chunk table follows.
    const uint64_t table = at[kColumns];
    bool failed_io = io.load();
    if (failed_io) errno = err.load();
    if (good.load() && !failed_io && ftruncate(fd, static_cast<off_t>(table)) != 0) failed_io = true;
    const bool ok = good.load() && !failed_io && seal_fd(fd, head, page, first, end, table, binding, &failed_io);
    if (!ok) {
        if (failed_io) QEV_ERR("write postings file %s: %s\n", tmp, std::strerror(errno));
        close(fd);
        unlink(tmp);
        return failed_io ? -1 : -2;
    }
    return finish_tmp(fd, tmp, path, dir) ? 0 : -1;
}

namespace {

// What load checks: the header against what the caller knows and the file's
// size, the header's checksum over itself and the chunk table, and the
// layout of the columns' parts.  Nothing of the parts is read.
bool layout_ok(const uint8_t *m, uint64_t len, uint64_t page, uint64_t first, uint64_t end, bool whole,
               const char **why) noexcept {
    if (len < 16 || std::memcmp(m, kMagic, 8) != 0) return *why = "not a postings file", false;
    const uint32_t version = get32(m + 8);
    if (version < kVersion) return *why = "an older format (built again in the current one)", false;
    if (version != kVersion) return *why = "unknown format version", false;
    if (len < kHeaderSize) return *why = "wrong size", false;
    if (get64(m + 16) != QEV_HASH_SEED) return *why = "wrong hash seed", false;
    if (get64(m + 24) != page) return *why = "wrong page number", false;
    if (get64(m + 32) != first || get64(m + 40) != end) return *why = "wrong log range", false;
    if (get64(m + 48) != len || len % 8 != 0) return *why = "wrong size", false;
    const uint64_t table = get64(m + kTableAt);
    const uint32_t shift = get32(m + kShiftAt);
    if (shift < kMinChunkBits || shift > 30 || table < kHeaderSize || table % 8 != 0 || table > len ||
        (len - table) / 8 != chunks_of(table, shift) || (len - table) % 8 != 0)
        return *why = "wrong size", false;
    // The header alone where the file has its checksum (a cost that does
    // not grow with the file; a damaged chunk table makes the chunks it
    // describes fail their checks, and verify_chunks checks it whole);
    // else, and for the whole check, the header with the chunk table.
    const uint64_t own = get64(m + kHeadSumAt);
    if (own != 0 && head_sum(m) != own) return *why = "checksum mismatch", false;
    if ((own == 0 || whole) && header_sum(m, table, len) != get64(m + kChecksumAt))
        return *why = "checksum mismatch", false;
    if (end < first || end - first > UINT32_MAX) return *why = "log range too large", false;
    const uint64_t logs = end - first;
    uint64_t at = kHeaderSize;  // the columns' parts follow each other in order
    for (uint32_t c = 0; c < kColumns; c++) {
        const uint8_t *d = m + kColumnAt + c * kColumnSize;
        const Shape sh = shape_at(d);
        if (sh.bits > kMaxBits || sh.payload < 1 || sh.payload > 40 || sh.n > logs || sh.area > table)
            return *why = "column sizes out of range", false;
        if (get64(d + 16) != at || get64(d + 24) != at + sh.dir_bytes() ||
            get64(d + 32) != at + sh.dir_bytes() + sh.entry_bytes() || sh.total() > table - at)
            return *why = "section offsets out of bounds", false;
        at += sh.total();
    }
    if (at != table) return *why = "wrong size", false;
    return true;
}

}  // namespace

bool Segment::valid(const uint8_t *m, uint64_t len, uint64_t page, uint64_t first, uint64_t end,
                    const char **why) noexcept {
    if (!layout_ok(m, len, page, first, end, true, why)) return false;
    const uint64_t table = get64(m + kTableAt);
    const uint32_t shift = get32(m + kShiftAt);
    for (uint64_t k = 0, n = chunks_of(table, shift); k < n; k++)
        if (chunk_sum(m, table, shift, k) != get64(m + table + 8 * k)) return *why = "checksum mismatch", false;
    const uint64_t logs = end - first;
    uint64_t at = kHeaderSize;
    for (uint32_t c = 0; c < kColumns; c++) {
        const uint8_t *d = m + kColumnAt + c * kColumnSize;
        const Shape sh = shape_at(d);
        const uint32_t *dir = reinterpret_cast<const uint32_t *>(m + at);
        const uint8_t *ent = m + at + sh.dir_bytes();
        const uint8_t *area = ent + sh.entry_bytes();
        at += sh.total();
        const uint64_t nb = uint64_t{1} << sh.bits;
        if (dir[0] != 0 || dir[nb] != sh.n) return *why = "bad directory", false;
        const unsigned rem = 64 - sh.bits, width = static_cast<unsigned>(sh.record_bits());
        uint64_t total = 0, used = 0;  // postings, and bytes of the area the lists reach
        for (uint64_t top = 0; top < nb; top++) {
            if (dir[top + 1] < dir[top]) return *why = "bad directory", false;
            for (uint64_t i = dir[top]; i < dir[top + 1]; i++) {
                const uint64_t pos = i * width;
                if (i > dir[top] && bits_wide(ent, pos - width, rem) >= bits_wide(ent, pos, rem))
                    return *why = "dictionary not sorted", false;
                const uint64_t ref = bits_at(ent, pos + rem + 1, sh.payload);
                if (bits_at(ent, pos + rem, 1) == 0) {
                    if (ref >= logs) return *why = "posting out of range", false;
                    total++;
                    continue;
                }
                uint64_t count = 0, stop = 0;
                if (ref >= sh.area || !valid_list(area, sh.area, ref, logs, &count, &stop))
                    return *why = "bad posting list", false;
                total += count;
                used = std::max(used, stop);
            }
            if (total > logs) return *why = "counts differ from the log range", false;
        }
        if (total != logs) return *why = "counts differ from the log range", false;
        if (used != sh.area) return *why = "area length differs from its lists", false;
    }
    return true;
}

std::unique_ptr<Segment> Segment::load(const char *path, uint64_t page, uint64_t first, uint64_t end,
                                       std::string *why) noexcept {
    try {
        why->clear();
    } catch (...) {}
    auto fail = [&](const char *reason) {
        try {
            *why = reason;
        } catch (...) {}
        return std::unique_ptr<Segment>();
    };
    const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return nullptr;
        return fail(errno == ELOOP ? "a symbolic link: refused" : std::strerror(errno));
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        const int e = errno;
        close(fd);
        return fail(std::strerror(e));
    }
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        return fail("not a regular file");
    }
    const uint64_t len = static_cast<uint64_t>(st.st_size);
    if (len < 16) {
        close(fd);
        return fail("too short");
    }
    void *m = mmap(nullptr, len, PROT_READ, MAP_SHARED, fd, 0);
    const int e = errno;
    close(fd);
    if (m == MAP_FAILED) return fail(std::strerror(e));
    const uint8_t *bytes = static_cast<const uint8_t *>(m);
    const char *reason = "";
    if (!layout_ok(bytes, len, page, first, end, false, &reason)) {
        munmap(m, len);
        return fail(reason);
    }
    std::unique_ptr<Segment> s(new (std::nothrow) Segment);
    if (s == nullptr) {
        munmap(m, len);
        return fail("no memory");
    }
    s->mapped_ = true;
    s->attach(bytes, len);
    if (!s->lazy()) return fail("no memory");
    return s;
}

std::unique_ptr<Segment> Segment::view(const uint8_t *bytes, uint64_t len, uint64_t page, uint64_t first, uint64_t end,
                                       const char **why) noexcept {
    if (!layout_ok(bytes, len, page, first, end, false, why)) return nullptr;
    std::unique_ptr<Segment> s(new (std::nothrow) Segment);
    if (s == nullptr) return *why = "no memory", nullptr;
    s->borrowed_ = true;
    s->attach(bytes, len);
    if (!s->lazy()) return *why = "no memory", nullptr;
    return s;
}

void Segment::reseal(uint8_t *m, uint64_t len) noexcept {
    if (len < kHeaderSize || len % 8 != 0) return;
    put64(m + 48, len);
    const uint64_t table = get64(m + kTableAt);
    const uint32_t shift = get32(m + kShiftAt);
    if (shift < kMinChunkBits || shift > 30 || table < kHeaderSize || table % 8 != 0 || table > len ||
        (len - table) / 8 != chunks_of(table, shift))
        return;
    for (uint64_t k = 0, n = chunks_of(table, shift); k < n; k++)
        put64(m + table + 8 * k, chunk_sum(m, table, shift, k));
    if (get64(m + kHeadSumAt) != 0) put64(m + kHeadSumAt, head_sum(m));
    put64(m + kChecksumAt, header_sum(m, table, len));
}

bool Segment::write(const char *path, const char *dir) const noexcept {
    char tmp[PATH_MAX + 1];
    const int fd = open_tmp(path, tmp);
    if (fd < 0) return false;
    if (!write_all(fd, base_, len_)) {
        QEV_ERR("write postings file %s: %s\n", tmp, std::strerror(errno));
        close(fd);
        unlink(tmp);
        return false;
    }
    return finish_tmp(fd, tmp, path, dir);
}

// The list or the single posting of record i of the column (i below its
// n); an empty list when the record is damaged.
void Segment::list_at(const Column &c, uint64_t i, PostingList *out) const noexcept {
    *out = PostingList{};
    const uint64_t pos = i * c.width;
    const uint64_t ref = bits_at(c.entries, pos + c.rem + 1, c.payload);
    if (bits_at(c.entries, pos + c.rem, 1) == 0) {
        if (ref >= logs_) return fail("a posting out of range");
        out->n = 1;
        out->one = static_cast<uint32_t>(ref);
        return;
    }
    if (ref >= c.area_len) return fail("a list out of its area");
    touch(c.area_off + ref, 8);
    uint64_t n = 0;
    const unsigned vl = read_count(c.area, ref, c.area_len, &n);
    if (vl == 0 || n < 2 || n > logs_) return fail("a bad list count");
    // A long list's tables start at a 4-byte boundary of the area, which
    // itself starts 8-byte aligned.
    const uint64_t at = n <= kPostingBlock ? ref + vl : align4(ref + vl);
    if (at >= c.area_len) return fail("a list out of its area");
    const uint64_t lim = c.area_len - at;
    const uint8_t *p = c.area + at;
    if (n <= kPostingBlock) {
        touch(c.area_off + at, 8);
        const unsigned w = static_cast<unsigned>(bits_at(p, 0, 6));
        const uint64_t bits = 6 + q_ + (n - 1) * w;
        if (w > 32 || (bits + 7) / 8 > lim) return fail("a list out of its area");
        touch(c.area_off + at, (bits + 7) / 8 + 8);
    } else if (tables_bytes(blocks_of(n)) > lim) {
        return fail("a list out of its area");
    }
    out->p = p;
    out->n = n;
    out->lim = lim;
}

bool Segment::find(uint32_t column, uint64_t fp, PostingList *out) const noexcept {
    if (column >= kColumns) return false;
    const Column &c = col_[column];
    const uint64_t top = bucket(fp, c.bits);
    touch(c.dir_off + 4 * top, 8);
    const uint64_t want = fp & mask(c.rem);
    const uint64_t i0 = c.dir[top], e = std::min<uint64_t>(c.dir[top + 1], c.n);
    if (i0 >= e) return false;
    touch(c.ent_off + i0 * c.width / 8, ((e - i0) * c.width + 7) / 8 + 16);
    for (uint64_t i = i0; i < e; i++) {
        const uint64_t f = bits_wide(c.entries, i * c.width, c.rem);
        if (f < want) continue;
        if (f > want) return false;
        list_at(c, i, out);
        return out->n > 0;
    }
    return false;
}

bool Segment::value(uint32_t column, uint64_t i, uint64_t *fp, PostingList *out) const noexcept {
    if (column >= kColumns || i >= col_[column].n) return false;
    const Column &c = col_[column];
    const uint64_t words = (uint64_t{1} << c.bits) + 1;
    touch(c.dir_off, 4 * words);
    touch(c.ent_off + i * c.width / 8, 24);
    // The bucket of record i: the last directory word not above i.
    const uint64_t top = static_cast<uint64_t>(std::upper_bound(c.dir, c.dir + words, i) - c.dir);
    *fp = (c.bits == 0 || top == 0 ? 0 : (top - 1) << c.rem) | bits_wide(c.entries, i * c.width, c.rem);
    list_at(c, i, out);
    return true;
}

std::unique_ptr<Segment> Segment::copy(const uint8_t *bytes, uint64_t len, uint64_t page, uint64_t first, uint64_t end,
                                       const char **why) noexcept {
    if (!valid(bytes, len, page, first, end, why)) return nullptr;
    std::unique_ptr<Segment> s(new (std::nothrow) Segment);
    uint8_t *b = static_cast<uint8_t *>(std::malloc(len));
    if (s == nullptr || b == nullptr) {
        std::free(b);
        *why = "no memory";
        return nullptr;
    }
    std::memcpy(b, bytes, len);
    s->attach(b, len);
    return s;
}

uint64_t Segment::decode(const PostingList &l, uint64_t b, uint32_t *out) const noexcept {
    const uint64_t n = l.n;
    const uint64_t p_off = static_cast<uint64_t>(l.p - base_);
    // The sum is kept in 64 bits: a list whose postings would pass the range
    // (or wrap) is damaged, and nothing of it is handed out.
    auto gaps = [&](const uint8_t *s, uint64_t pos, unsigned w, uint64_t v0, uint64_t k) -> bool {
        uint64_t v = v0;
        out[0] = static_cast<uint32_t>(v0);
        for (uint64_t i = 0; i < k; i++, pos += w) out[i + 1] = static_cast<uint32_t>(v += bits_at(s, pos, w) + 1);
        return v < logs_;
    };
    if (n <= kPostingBlock) {
        if (b > 0 || n < 2) return 0;
        const unsigned w = static_cast<unsigned>(bits_at(l.p, 0, 6));
        if (w > 32 || (6 + q_ + (n - 1) * w + 7) / 8 > l.lim) return fail("a list out of its area"), 0;
        if (!gaps(l.p, 6 + q_, w, bits_at(l.p, 6, q_), n - 1)) return fail("a posting out of range"), 0;
        return n;
    }
    const uint64_t nb = blocks_of(n);
    if (b >= nb) return 0;
    const uint64_t bc = std::min<uint64_t>(kPostingBlock, n - b * kPostingBlock);
    touch(p_off + 4 * b, 4);
    touch(p_off + 4 * (nb + b), 4);
    touch(p_off + 8 * nb + b, 1);
    const uint64_t at = tables_bytes(nb) + 4 * static_cast<uint64_t>(get32(l.p + 4 * (nb + b)));
    const unsigned w = l.p[8 * nb + b];
    const uint64_t bytes = ((bc - 1) * w + 31) / 32 * 4;
    if (w > 32 || at > l.lim || bytes > l.lim - at) return fail("a list out of its area"), 0;
    touch(p_off + at, bytes + 8);
    if (!gaps(l.p + at, 0, w, get32(l.p + 4 * b), bc - 1)) return fail("a posting out of range"), 0;
    return bc;
}

uint64_t Segment::rank(const PostingList &l, uint64_t rel) const noexcept {
    // Every posting is below the segment's log count: a count over the
    // whole segment (a one-shot count over a whole store) reads nothing of
    // the list but its count, which list_at read.
    if (l.n == 0 || rel == 0) return 0;
    if (rel >= logs_) return l.n;
    if (l.n == 1) return l.one < rel ? 1 : 0;
    if (rel > UINT32_MAX) return l.n;
    uint64_t b = 0;
    if (l.n > kPostingBlock) {
        // The blocks whose first posting is below rel; rel's rank falls in
        // the last of them.
        const uint64_t p_off = static_cast<uint64_t>(l.p - base_);
        uint64_t lo = 0, hi = blocks_of(l.n);
        while (lo < hi) {
            const uint64_t mid = lo + (hi - lo) / 2;
            touch(p_off + 4 * mid, 4);
            if (get32(l.p + 4 * mid) < rel)
                lo = mid + 1;
            else
                hi = mid;
        }
        if (lo == 0) return 0;
        b = lo - 1;
    }
    uint32_t buf[kPostingBlock];
    const uint64_t got = decode(l, b, buf);
    return b * kPostingBlock +
           static_cast<uint64_t>(std::lower_bound(buf, buf + got, static_cast<uint32_t>(rel)) - buf);
}

}  // namespace qev
