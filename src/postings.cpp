// Value index segments: building from the fingerprint columns, writing,
// loading with validation, and lookup (the layout is described in
// postings.hpp).
//
// A build takes one column at a time: the (fingerprint, log) pairs of the
// range are distributed by the fingerprint's top bits (fingerprints are
// uniform, so the buckets are even), each bucket is sorted, and the runs of
// equal fingerprints become the entries and lists.  The pairs of one column
// are the only large temporary; the columns' parts are then copied into one
// buffer laid out as the file.
#include "postings.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common.hpp"
#include "err.hpp"
#include "logsvandrel.h"

namespace qev {

namespace {

constexpr char kMagic[8] = {'Q', 'E', 'V', 'P', 'O', 'S', 'T', 'S'};
constexpr uint32_t kVersion = 1;
constexpr uint64_t kColumnAt = 64;
constexpr uint64_t kColumnSize = 48;
constexpr uint64_t kHeaderSize = kColumnAt + kColumns * kColumnSize;
constexpr uint64_t kChecksumAt = 56;
constexpr uint64_t kEntrySize = 16;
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

// Four independent MurmurHash64A lanes over the 8-byte words, the checksum
// field read as zero: fast enough to check every file at opening.
uint64_t checksum(const uint8_t *p, uint64_t len) noexcept {
    uint64_t h[4] = {0x9e3779b97f4a7c15ull ^ len, 0xbf58476d1ce4e5b9ull, 0x94d049bb133111ebull, 0x2545f4914f6cdd1dull};
    const uint8_t zero[8] = {};
    uint64_t i = 0;
    for (; i + 32 <= len; i += 32)
        for (int k = 0; k < 4; k++) {
            const uint64_t at = i + 8 * k;
            h[k] = murmur_block(h[k], at == kChecksumAt ? zero : p + at);
        }
    for (; i + 8 <= len; i += 8) h[0] = murmur_block(h[0], i == kChecksumAt ? zero : p + i);
    uint64_t out = 0;
    for (int k = 0; k < 4; k++) out = murmur_final(out ^ murmur_final(h[k] + static_cast<uint64_t>(k)));
    return out;
}

// Words of a list of count postings (count >= 2).
inline uint64_t list_words(uint64_t count) noexcept { return count; }

// Directory bits for n entries: about four entries per bucket.
inline uint32_t dir_bits(uint64_t n) noexcept {
    uint32_t b = 0;
    while (b < kMaxBits && (uint64_t{4} << b) < n) b++;
    return b;
}
inline uint64_t bucket(uint64_t fp, uint32_t bits) noexcept { return bits == 0 ? 0 : fp >> (64 - bits); }

struct Pair {
    uint64_t fp;
    uint32_t rel;
    uint32_t pad;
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

// One column's parts before they are laid out.
struct Part {
    uint64_t n = 0;
    uint32_t bits = 0;
    std::unique_ptr<uint32_t[]> dir;
    std::unique_ptr<uint8_t[]> entries;
    std::unique_ptr<uint32_t[]> area;
    uint64_t area_words = 0;
};

// The pairs of the column, sorted by fingerprint, then log.  False when a
// data page is missing.
bool sorted_pairs(const ColumnSource &src, uint32_t column, uint64_t first, uint64_t end, Pair *out) noexcept {
    const uint64_t logs = end - first;
    uint32_t bits = 0;  // about a hundred pairs per bucket
    while (bits < 20 && (uint64_t{128} << bits) < logs) bits++;
    const uint64_t nb = uint64_t{1} << bits;
    std::unique_ptr<uint64_t[]> at(new (std::nothrow) uint64_t[nb + 1]);
    if (at == nullptr) return false;
    std::memset(at.get(), 0, (nb + 1) * sizeof(uint64_t));
    if (!for_each_run(src, column, first, end, [&](const uint64_t *c, uint64_t step, uint64_t n, uint64_t) {
            for (uint64_t i = 0; i < n; i++) at[bucket(c[i * step], bits) + 1]++;
        }))
        return false;
    for (uint64_t b = 0; b < nb; b++) at[b + 1] += at[b];
    // Distributed in log order, so each bucket holds its logs ascending.
    if (!for_each_run(src, column, first, end, [&](const uint64_t *c, uint64_t step, uint64_t n, uint64_t rel) {
            for (uint64_t i = 0; i < n; i++) {
                const uint64_t fp = c[i * step];
                out[at[bucket(fp, bits)]++] = Pair{fp, static_cast<uint32_t>(rel + i), 0};
            }
        }))
        return false;
    uint64_t s = 0;
    for (uint64_t b = 0; b < nb; b++) {
        const uint64_t e = at[b];
        auto less = [](const Pair &x, const Pair &y) { return x.fp != y.fp ? x.fp < y.fp : x.rel < y.rel; };
        if (!std::is_sorted(out + s, out + e, less)) std::sort(out + s, out + e, less);
        s = e;
    }
    return true;
}

// Entries, directory and lists of one column from its sorted pairs.
bool make_part(const Pair *p, uint64_t logs, Part *part) noexcept {
    uint64_t n = 0, words = 0;
    for (uint64_t i = 0; i < logs;) {
        uint64_t j = i + 1;
        while (j < logs && p[j].fp == p[i].fp) j++;
        n++;
        if (j - i > 1) words += list_words(j - i);
        i = j;
    }
    part->n = n;
    part->bits = dir_bits(n);
    const uint64_t nb = uint64_t{1} << part->bits;
    part->dir.reset(new (std::nothrow) uint32_t[nb + 1]);
    part->entries.reset(new (std::nothrow) uint8_t[n * kEntrySize + 1]);
    part->area.reset(new (std::nothrow) uint32_t[words + 1]);
    if (part->dir == nullptr || part->entries == nullptr || part->area == nullptr) return false;
    part->area_words = words;
    uint64_t e = 0, w = 0, b = 0;
    for (uint64_t i = 0; i < logs;) {
        uint64_t j = i + 1;
        while (j < logs && p[j].fp == p[i].fp) j++;
        const uint64_t top = bucket(p[i].fp, part->bits);
        while (b <= top) part->dir[b++] = static_cast<uint32_t>(e);
        uint8_t *ent = part->entries.get() + e * kEntrySize;
        put64(ent, p[i].fp);
        put32(ent + 8, static_cast<uint32_t>(j - i));
        if (j - i == 1) {
            put32(ent + 12, p[i].rel);
        } else {
            put32(ent + 12, static_cast<uint32_t>(w));
            for (uint64_t k = i; k < j; k++) part->area[w++] = p[k].rel;
        }
        e++;
        i = j;
    }
    while (b <= nb) part->dir[b++] = static_cast<uint32_t>(e);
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
    if (base_ == nullptr) return;
    if (mapped_)
        munmap(const_cast<uint8_t *>(base_), len_);
    else
        delete[] reinterpret_cast<const uint64_t *>(base_);
}

void Segment::attach(const uint8_t *b, uint64_t len) noexcept {
    base_ = b;
    len_ = len;
    page_ = get64(b + 24);
    first_ = get64(b + 32);
    end_ = get64(b + 40);
    for (uint32_t c = 0; c < kColumns; c++) {
        const uint8_t *d = b + kColumnAt + c * kColumnSize;
        Column &col = col_[c];
        col.n = get64(d);
        col.bits = get32(d + 8);
        col.dir = reinterpret_cast<const uint32_t *>(b + get64(d + 16));
        col.entries = b + get64(d + 24);
        col.area = reinterpret_cast<const uint32_t *>(b + get64(d + 32));
    }
}

std::unique_ptr<Segment> Segment::build(const ColumnSource &src, uint64_t first, uint64_t end,
                                        uint64_t page) noexcept {
    if (end < first || end - first > UINT32_MAX) return nullptr;
    const uint64_t logs = end - first;
    Part parts[kColumns];
    {
        std::unique_ptr<Pair[]> pairs(new (std::nothrow) Pair[logs + 1]);
        if (pairs == nullptr) return nullptr;
        for (uint32_t c = 0; c < kColumns; c++)
            if (!sorted_pairs(src, c, first, end, pairs.get()) || !make_part(pairs.get(), logs, &parts[c]))
                return nullptr;
    }
    uint64_t off[kColumns][3];
    uint64_t len = kHeaderSize;
    for (uint32_t c = 0; c < kColumns; c++) {
        off[c][0] = len;
        len += pad8(((uint64_t{1} << parts[c].bits) + 1) * 4);
        off[c][1] = len;
        len += parts[c].n * kEntrySize;
        off[c][2] = len;
        len += pad8(parts[c].area_words * 4);
    }
    uint64_t *words = new (std::nothrow) uint64_t[len / 8];
    if (words == nullptr) return nullptr;
    std::unique_ptr<Segment> s(new (std::nothrow) Segment);
    if (s == nullptr) {
        delete[] words;
        return nullptr;
    }
    uint8_t *b = reinterpret_cast<uint8_t *>(words);
    s->base_ = b;  // owned from here on
    s->len_ = len;
    std::memset(b, 0, len);
    std::memcpy(b, kMagic, 8);
    put32(b + 8, kVersion);
    put64(b + 16, QEV_HASH_SEED);
    put64(b + 24, page);
    put64(b + 32, first);
    put64(b + 40, end);
    put64(b + 48, len);
    for (uint32_t c = 0; c < kColumns; c++) {
        const Part &p = parts[c];
        uint8_t *d = b + kColumnAt + c * kColumnSize;
        put64(d, p.n);
        put32(d + 8, p.bits);
        put64(d + 16, off[c][0]);
        put64(d + 24, off[c][1]);
        put64(d + 32, off[c][2]);
        put64(d + 40, p.area_words);
        std::memcpy(b + off[c][0], p.dir.get(), ((uint64_t{1} << p.bits) + 1) * 4);
        std::memcpy(b + off[c][1], p.entries.get(), p.n * kEntrySize);
        std::memcpy(b + off[c][2], p.area.get(), p.area_words * 4);
    }
    put64(b + kChecksumAt, checksum(b, len));
    s->attach(b, len);
    return s;
}

bool Segment::valid(const uint8_t *m, uint64_t len, uint64_t page, uint64_t first, uint64_t end,
                    const char **why) noexcept {
    if (len < kHeaderSize || std::memcmp(m, kMagic, 8) != 0) return *why = "not a postings file", false;
    if (get32(m + 8) != kVersion) return *why = "unknown format version", false;
    if (get64(m + 16) != QEV_HASH_SEED) return *why = "wrong hash seed", false;
    if (get64(m + 24) != page) return *why = "wrong page number", false;
    if (get64(m + 32) != first || get64(m + 40) != end) return *why = "wrong log range", false;
    if (get64(m + 48) != len || len % 8 != 0) return *why = "wrong size", false;
    if (checksum(m, len) != get64(m + kChecksumAt)) return *why = "checksum mismatch", false;
    if (end < first || end - first > UINT32_MAX) return *why = "log range too large", false;
    const uint64_t logs = end - first;
    uint64_t at = kHeaderSize;  // parts follow each other in order
    for (uint32_t c = 0; c < kColumns; c++) {
        const uint8_t *d = m + kColumnAt + c * kColumnSize;
        const uint64_t n = get64(d), area_words = get64(d + 40);
        const uint32_t bits = get32(d + 8);
        if (bits > kMaxBits || n > logs || area_words > 5 * logs) return *why = "column sizes out of range", false;
        const uint64_t nb = uint64_t{1} << bits;
        const uint64_t dir_off = get64(d + 16), ent_off = get64(d + 24), area_off = get64(d + 32);
        if (dir_off != at || ent_off != dir_off + pad8((nb + 1) * 4) || area_off != ent_off + n * kEntrySize ||
            area_off + pad8(area_words * 4) > len)
            return *why = "section offsets out of bounds", false;
        at = area_off + pad8(area_words * 4);
        const uint32_t *dir = reinterpret_cast<const uint32_t *>(m + dir_off);
        const uint8_t *ent = m + ent_off;
        const uint32_t *area = reinterpret_cast<const uint32_t *>(m + area_off);
        if (dir[0] != 0 || dir[nb] != n) return *why = "bad directory", false;
        for (uint64_t i = 0; i < nb; i++)
            if (dir[i + 1] < dir[i]) return *why = "bad directory", false;
        uint64_t total = 0;
        for (uint64_t i = 0; i < n; i++) {
            const uint8_t *e = ent + i * kEntrySize;
            const uint64_t fp = get64(e);
            if (i > 0 && get64(e - kEntrySize) >= fp) return *why = "dictionary not sorted", false;
            const uint64_t top = bucket(fp, bits);
            if (i < dir[top] || i >= dir[top + 1]) return *why = "bad directory", false;
            const uint32_t count = get32(e + 8), ref = get32(e + 12);
            if (count == 0) return *why = "empty posting list", false;
            total += count;
            if (count == 1) {
                if (ref >= logs) return *why = "posting out of range", false;
                continue;
            }
            if (ref > area_words || list_words(count) > area_words - ref) return *why = "list out of bounds", false;
            const uint32_t *l = area + ref;
            for (uint64_t k = 1; k < count; k++)
                if (l[k] <= l[k - 1]) return *why = "list not ascending", false;
            if (l[count - 1] >= logs) return *why = "posting out of range", false;
        }
        if (total != logs) return *why = "counts differ from the log range", false;
    }
    if (at != len) return *why = "wrong size", false;
    return true;
}

std::unique_ptr<Segment> Segment::load(const char *path, uint64_t page, uint64_t first, uint64_t end,
                                       std::string *why) noexcept {
    try {
        why->clear();
    } catch (...) {
    }
    auto fail = [&](const char *reason) {
        try {
            *why = reason;
        } catch (...) {
        }
        return std::unique_ptr<Segment>();
    };
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return nullptr;
        return fail(std::strerror(errno));
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        const int e = errno;
        close(fd);
        return fail(std::strerror(e));
    }
    const uint64_t len = static_cast<uint64_t>(st.st_size);
    if (len < kHeaderSize) {
        close(fd);
        return fail("too short");
    }
    void *m = mmap(nullptr, len, PROT_READ, MAP_SHARED, fd, 0);
    const int e = errno;
    close(fd);
    if (m == MAP_FAILED) return fail(std::strerror(e));
    const uint8_t *bytes = static_cast<const uint8_t *>(m);
    const char *reason = "";
    if (!valid(bytes, len, page, first, end, &reason)) {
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
    return s;
}

bool Segment::write(const char *path, const char *dir) const noexcept {
    char tmp[PATH_MAX + 1];
    const int rc = std::snprintf(tmp, sizeof tmp, "%s.tmp", path);
    if (rc < 0 || rc >= PATH_MAX) {
        QEV_ERR("file name too long: %s\n", path);
        return false;
    }
    const int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        QEV_PERROR("open postings file");
        return false;
    }
    if (!write_all(fd, base_, len_) || fsync(fd) != 0) {
        QEV_PERROR("write postings file");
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

bool Segment::find(uint32_t column, uint64_t fp, PostingList *out) const noexcept {
    if (column >= kColumns) return false;
    const Column &c = col_[column];
    const uint64_t top = bucket(fp, c.bits);
    for (uint64_t i = c.dir[top], e = c.dir[top + 1]; i < e; i++) {
        const uint8_t *ent = c.entries + i * kEntrySize;
        const uint64_t f = get64(ent);
        if (f < fp) continue;
        if (f > fp) return false;
        out->n = get32(ent + 8);
        const uint32_t ref = get32(ent + 12);
        if (out->n == 1) {
            out->words = nullptr;
            out->one = ref;
        } else {
            out->words = c.area + ref;
            out->one = 0;
        }
        return true;
    }
    return false;
}

uint64_t Segment::rank(const PostingList &l, uint64_t rel) const noexcept {
    if (l.n == 0) return 0;
    if (l.n == 1) return l.one < rel ? 1 : 0;
    if (rel > UINT32_MAX) return l.n;
    return static_cast<uint64_t>(std::lower_bound(l.words, l.words + l.n, static_cast<uint32_t>(rel)) - l.words);
}

}  // namespace qev
