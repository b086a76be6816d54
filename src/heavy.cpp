// Heavy-value count files: building, writing, loading and lookup (the layout
// is described in heavy.hpp).
//
// A build finds, per column, the values with at least 0.25% of the page's
// logs and at least kHeavyMinLogs of them.  Candidates come from a Misra-Gries summary (every 16th log of a
// large page, every log of a small one), which keeps every value above a
// known share of what it saw; their exact per-block counts then come from one
// pass over the whole column, and only values whose exact total reaches the
// threshold are written.  A value the summary misses is merely scanned.
#include "heavy.hpp"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common.hpp"
#include "err.hpp"
#include "store.hpp"

namespace qev {

namespace {

constexpr char kMagic[8] = {'Q', 'E', 'V', 'H', 'E', 'A', 'V', 'Y'};
constexpr uint32_t kVersion = 1;
constexpr uint64_t kHeaderSize = 64;
constexpr uint64_t kEntrySize = 16;
constexpr uint64_t kArrayBytes = kHeavyStride * 4;
constexpr uint64_t kChecksumAt = 48;
constexpr uint32_t kMaxValues = kHeavyPerColumn * kHeavyColumns;
// Read once per build; relaxed: it stands alone.
std::atomic<uint64_t> g_min_logs{kHeavyMinLogs};

constexpr uint32_t kCandidates = 64;       // exact counts are taken for this many per column
constexpr uint32_t kSummary = 1023;        // Misra-Gries counters
constexpr uint32_t kSummarySlots = 2048;   // their table
constexpr uint64_t kSampleFrom = 4000000;  // pages with this many logs are sampled
constexpr uint64_t kSampleStride = 16;
static_assert(kArrayBytes % 8 == 0, "prefix arrays keep 8-byte alignment");

inline uint64_t file_size(uint64_t n) noexcept { return kHeaderSize + n * (kEntrySize + kArrayBytes); }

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

inline bool entry_less(uint32_t ca, uint64_t fa, uint32_t cb, uint64_t fb) noexcept {
    return ca != cb ? ca < cb : fa < fb;
}

// Everything a valid file must satisfy beyond its size.
bool valid(const uint8_t *m, uint64_t len, uint64_t page, uint64_t first, uint64_t end, const char **why) noexcept {
    if (len < kHeaderSize || std::memcmp(m, kMagic, 8) != 0) return *why = "no heavy-value file", false;
    if (get32(m + 8) != kVersion) return *why = "unknown format version", false;
    const uint32_t n = get32(m + 12);
    if (n > kMaxValues || len != file_size(n)) return *why = "wrong size", false;
    if (get64(m + 16) != QEV_HASH_SEED) return *why = "wrong hash seed", false;
    if (get64(m + 24) != page) return *why = "wrong page number", false;
    if (get64(m + 32) != first || get64(m + 40) != end) return *why = "offsets differ from the block records", false;
    if (checksum(m, len) != get64(m + kChecksumAt)) return *why = "checksum mismatch", false;
    const uint8_t *dir = m + kHeaderSize;
    uint32_t per_column = 0;
    for (uint32_t i = 0; i < n; i++) {
        const uint32_t c = get32(dir + i * kEntrySize);
        const uint64_t f = get64(dir + i * kEntrySize + 8);
        if (c >= kHeavyColumns) return *why = "bad column", false;
        if (i > 0) {
            const uint32_t pc = get32(dir + (i - 1) * kEntrySize);
            if (!entry_less(pc, get64(dir + (i - 1) * kEntrySize + 8), c, f))
                return *why = "directory not sorted", false;
            per_column = pc == c ? per_column + 1 : 1;
        } else {
            per_column = 1;
        }
        if (per_column > kHeavyPerColumn) return *why = "too many values", false;
    }
    const uint32_t *prefix = reinterpret_cast<const uint32_t *>(dir + n * kEntrySize);
    for (uint32_t i = 0; i < n; i++) {
        const uint32_t *p = prefix + i * kHeavyStride;
        if (p[0] != 0 || p[kHeavyBlocks] > end - first) return *why = "prefix counts out of range", false;
        for (uint64_t b = 0; b < kHeavyBlocks; b++)
            if (p[b + 1] < p[b]) return *why = "prefix counts decrease", false;
    }
    return true;
}

// Calls fn(col, stride, count) for the column's fingerprints of the logs
// [n, stop), one data page at a time.  False when a data page is missing.
template <class Fn>
bool for_each_segment(const HeavySource &src, uint32_t column, uint64_t n, uint64_t stop, Fn &&fn) {
    while (n < stop) {
        const uint64_t dpage = n / QEV_LOGS_PER_PAGE;
        const uint64_t s = n % QEV_LOGS_PER_PAGE;
        const uint64_t seg_end = std::min<uint64_t>(stop, (dpage + 1) * QEV_LOGS_PER_PAGE);
        if (column == 0) {
            const uint64_t *a = src.addresses(src.ctx, dpage);
            if (a == nullptr) return false;
            fn(a + s, 1, seg_end - n);
        } else {
            const uint64_t *t = src.topics(src.ctx, dpage);
            if (t == nullptr) return false;
            fn(t + 4 * s + (column - 1), 4, seg_end - n);
        }
        n = seg_end;
    }
    return true;
}

// A Misra-Gries summary of at most kSummary values in an open-addressed
// table; a count of 0 marks a free slot.
struct Summary {
    uint64_t key[kSummarySlots];
    uint64_t count[kSummarySlots];
    uint32_t used = 0;

    void reset() noexcept {
        std::memset(count, 0, sizeof count);
        used = 0;
    }

    void add(uint64_t x) noexcept {
        uint32_t i = static_cast<uint32_t>(x >> 53);  // fingerprints are uniform already
        while (count[i] != 0) {
            if (key[i] == x) {
                count[i]++;
                return;
            }
            i = (i + 1) & (kSummarySlots - 1);
        }
        if (used < kSummary) {
            key[i] = x;
            count[i] = 1;
            used++;
            return;
        }
        // Full: every counter loses one (the new value's as well), and the
        // survivors are placed again so that probing stays valid.
        uint64_t k2[kSummary], c2[kSummary];
        uint32_t m = 0;
        for (uint32_t s = 0; s < kSummarySlots; s++)
            if (count[s] > 1) {
                k2[m] = key[s];
                c2[m++] = count[s] - 1;
            }
        std::memset(count, 0, sizeof count);
        used = 0;
        for (uint32_t j = 0; j < m; j++) {
            uint32_t s = static_cast<uint32_t>(k2[j] >> 53);
            while (count[s] != 0) s = (s + 1) & (kSummarySlots - 1);
            key[s] = k2[j];
            count[s] = c2[j];
            used++;
        }
    }
};

struct Value {
    uint32_t column;
    uint64_t fp;
    uint64_t total;
    std::unique_ptr<uint32_t[]> prefix;  // kHeavyStride words
};

// The heavy values of one column, appended to out (*nout of them so far).
// False when a data page is missing or memory runs out.
bool column_values(const HeavySource &src, uint32_t column, uint64_t first, uint64_t end, Summary *summary,
                   uint32_t *counts, Value *out, uint32_t *nout) noexcept {
    const uint64_t logs = end - first;
    if (logs == 0) return true;
    // Candidates.
    summary->reset();
    const uint64_t stride = logs >= kSampleFrom ? kSampleStride : 1;
    uint64_t seen = 0;
    uint64_t phase = 0;  // position in the stride, carried across segments
    const bool whole = for_each_segment(src, column, first, end, [&](const uint64_t *col, uint64_t step, uint64_t n) {
        uint64_t i = phase;
        for (; i < n; i += stride) summary->add(col[i * step]);
        seen += (n > phase) ? (n - phase + stride - 1) / stride : 0;
        phase = i - n;
    });
    if (!whole) return false;
    // A value with at least 0.25% of the page has at least that share of
    // the sample (give or take the sampling) and loses at most seen / 1024
    // in the summary; 80% of the share, less that loss, keeps it.
    const double floor_count = static_cast<double>(seen) * (0.0025 * 0.8) - static_cast<double>(seen) / 1024.0;
    uint64_t ck[kSummarySlots], cc[kSummarySlots];
    uint32_t nc = 0;
    for (uint32_t s = 0; s < kSummarySlots; s++)
        if (summary->count[s] != 0 && static_cast<double>(summary->count[s]) >= floor_count) {
            ck[nc] = summary->key[s];
            cc[nc++] = summary->count[s];
        }
    if (nc == 0) return true;
    uint32_t order[kSummarySlots];
    for (uint32_t i = 0; i < nc; i++) order[i] = i;
    std::sort(order, order + nc,
              [&](uint32_t a, uint32_t b) { return cc[a] != cc[b] ? cc[a] > cc[b] : ck[a] < ck[b]; });
    nc = std::min(nc, kCandidates);

    // Exact per-block counts of the candidates, in one pass.
    constexpr uint32_t kSlots = 256;
    uint64_t tkey[kSlots];
    int16_t tidx[kSlots];
    for (uint32_t s = 0; s < kSlots; s++) tidx[s] = -1;
    for (uint32_t j = 0; j < nc; j++) {
        const uint64_t x = ck[order[j]];
        uint32_t s = static_cast<uint32_t>(x >> 56);
        while (tidx[s] >= 0) s = (s + 1) & (kSlots - 1);
        tkey[s] = x;
        tidx[s] = static_cast<int16_t>(j);
    }
    std::memset(counts, 0, sizeof(uint32_t) * kHeavyStride * nc);
    for (uint64_t b = 0; b < kHeavyBlocks; b++) {
        const uint64_t off = src.records[b].offset, c = src.records[b].count;
        if (c == 0) continue;
        uint32_t *slot_b = counts + b + 1;
        if (!for_each_segment(src, column, off, off + c, [&](const uint64_t *col, uint64_t step, uint64_t n) {
                for (uint64_t i = 0; i < n; i++) {
                    const uint64_t x = col[i * step];
                    uint32_t s = static_cast<uint32_t>(x >> 56);
                    while (tidx[s] >= 0) {
                        if (tkey[s] == x) {
                            slot_b[static_cast<uint64_t>(tidx[s]) * kHeavyStride]++;
                            break;
                        }
                        s = (s + 1) & (kSlots - 1);
                    }
                }
            }))
            return false;
    }

    // Exact totals decide; the largest kHeavyPerColumn stay.
    uint64_t total[kCandidates];
    for (uint32_t j = 0; j < nc; j++) {
        uint32_t *p = counts + static_cast<uint64_t>(j) * kHeavyStride;
        p[0] = 0;
        for (uint64_t b = 1; b <= kHeavyBlocks; b++) p[b] += p[b - 1];
        p[kHeavyBlocks + 1] = 0;
        total[j] = p[kHeavyBlocks];
    }
    uint32_t pick[kCandidates];
    uint32_t np = 0;
    const uint64_t min_logs = g_min_logs.load(std::memory_order_relaxed);
    for (uint32_t j = 0; j < nc; j++)
        if (total[j] > 0 && total[j] * 400 >= logs && total[j] >= min_logs) pick[np++] = j;
    std::sort(pick, pick + np, [&](uint32_t a, uint32_t b) { return total[a] > total[b]; });
    np = std::min(np, kHeavyPerColumn);
    for (uint32_t i = 0; i < np; i++) {
        Value &v = out[(*nout)++];
        v.column = column;
        v.fp = ck[order[pick[i]]];
        v.total = total[pick[i]];
        v.prefix.reset(new (std::nothrow) uint32_t[kHeavyStride]);
        if (v.prefix == nullptr) return false;
        std::memcpy(v.prefix.get(), counts + static_cast<uint64_t>(pick[i]) * kHeavyStride, kArrayBytes);
    }
    return true;
}

bool write_all(int fd, const uint8_t *p, uint64_t len) noexcept {
    while (len > 0) {
        const ssize_t w = write(fd, p, std::min<uint64_t>(len, 1u << 30));
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        len -= static_cast<uint64_t>(w);
    }
    return true;
}

// Writes the bytes to path + ".tmp", syncs, renames and syncs the directory.
bool write_durably(const char *path, const char *dir, const uint8_t *bytes, uint64_t len) noexcept {
    char tmp[PATH_MAX + 1];
    const int rc = std::snprintf(tmp, sizeof tmp, "%s.tmp", path);
    if (rc < 0 || rc >= PATH_MAX) {
        QEV_ERR_AT("heavy_build", "file name too long: %s\n", path);
        return false;
    }
    const int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        QEV_PERROR_AT("heavy_build", "open heavy-value file");
        return false;
    }
    if (!write_all(fd, bytes, len) || fsync(fd) != 0) {
        QEV_PERROR_AT("heavy_build", "write heavy-value file");
        close(fd);
        unlink(tmp);
        return false;
    }
    if (close(fd) != 0 || rename(tmp, path) != 0) {
        QEV_PERROR_AT("heavy_build", "rename heavy-value file");
        unlink(tmp);
        return false;
    }
    const int dfd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0 || fsync(dfd) != 0) {
        QEV_PERROR_AT("heavy_build", "fsync data dir");
        if (dfd >= 0) close(dfd);
        return false;
    }
    close(dfd);
    return true;
}

void page_free(const HeavyPage *p) noexcept {
    if (p == nullptr) return;
    munmap(p->map, p->len);
    delete p;
}

}  // namespace

HeavyIndex::~HeavyIndex() {
    for (auto &c : dir_) {
        Slot *chunk = c.load(std::memory_order_relaxed);
        if (chunk == nullptr) continue;
        for (uint64_t i = 0; i < kChunk; i++) page_free(chunk[i].page.load(std::memory_order_relaxed));
        delete[] chunk;
    }
}

HeavyIndex::Slot *HeavyIndex::slot(uint64_t page, bool create) noexcept {
    const uint64_t c = page >> kChunkBits;
    if (c >= kChunks) return nullptr;
    Slot *chunk = dir_[c].load(std::memory_order_relaxed);  // the writer's own stores
    if (chunk == nullptr && create) {
        chunk = new (std::nothrow) Slot[kChunk];
        if (chunk == nullptr) return nullptr;
        for (uint64_t i = 0; i < kChunk; i++) {
            chunk[i].page.store(nullptr, std::memory_order_relaxed);
            chunk[i].tried = false;
        }
        dir_[c].store(chunk, std::memory_order_release);  // pairs with the acquire in get()
    }
    return chunk == nullptr ? nullptr : chunk + (page & (kChunk - 1));
}

const HeavyPage *HeavyIndex::get(uint64_t page) const noexcept {
    const uint64_t c = page >> kChunkBits;
    if (c >= kChunks) return nullptr;
    const Slot *chunk = dir_[c].load(std::memory_order_acquire);  // pairs with the release in slot()
    if (chunk == nullptr) return nullptr;
    return chunk[page & (kChunk - 1)].page.load(std::memory_order_acquire);  // pairs with publish()
}

bool HeavyIndex::tried(uint64_t page) const noexcept {
    const uint64_t c = page >> kChunkBits;
    if (c >= kChunks) return true;
    const Slot *chunk = dir_[c].load(std::memory_order_relaxed);
    return chunk != nullptr && chunk[page & (kChunk - 1)].tried;
}

void HeavyIndex::mark_tried(uint64_t page) noexcept {
    if (Slot *s = slot(page, true)) s->tried = true;
}

bool HeavyIndex::publish(uint64_t page, const HeavyPage *p) noexcept {
    Slot *s = slot(page, true);
    if (s == nullptr) return false;
    // A page is published once per opening; a file built again replaces an
    // invalid one that was never published, so nothing a reader holds is
    // freed here.
    if (s->page.load(std::memory_order_relaxed) != nullptr) return false;
    s->page.store(p, std::memory_order_release);  // pairs with the acquire in get()
    s->tried = true;
    return true;
}

bool HeavyIndex::load(const char *path, uint64_t page, uint64_t first, uint64_t end) noexcept {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT) QEV_PERROR_AT("heavy_load", "open heavy-value file");
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(kHeaderSize)) {
        QEV_ERR_AT("heavy_load", "heavy-value file %s ignored: too short\n", path);
        close(fd);
        return false;
    }
    const uint64_t len = static_cast<uint64_t>(st.st_size);
    void *m = mmap(nullptr, len, PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    if (m == MAP_FAILED) {
        QEV_PERROR_AT("heavy_load", "mmap heavy-value file");
        return false;
    }
    const uint8_t *bytes = static_cast<const uint8_t *>(m);
    const char *why = "";
    if (!valid(bytes, len, page, first, end, &why)) {
        QEV_ERR_AT("heavy_load", "heavy-value file %s ignored: %s\n", path, why);
        munmap(m, len);
        return false;
    }
    HeavyPage *p = new (std::nothrow) HeavyPage;
    if (p == nullptr) {
        munmap(m, len);
        return false;
    }
    p->map = m;
    p->len = len;
    p->first = first;
    p->end = end;
    p->n = get32(bytes + 12);
    p->dir = bytes + kHeaderSize;
    p->prefix = reinterpret_cast<const uint32_t *>(bytes + kHeaderSize + p->n * kEntrySize);
    if (!publish(page, p)) {
        page_free(p);
        return false;
    }
    return true;
}

bool HeavyIndex::build(const char *path, const char *dir, uint64_t page, const HeavySource &src) noexcept {
    mark_tried(page);
    if (get(page) != nullptr) return true;
    const uint64_t first = src.records[0].offset;
    const qev_block_t &last = src.records[kHeavyBlocks - 1];
    const uint64_t end = last.offset + last.count;
    if (end < first || end - first > UINT32_MAX) {
        QEV_ERR_AT("heavy_build", "page %" PRIu64 " has too many logs for heavy-value counts\n", page);
        return false;
    }
    std::unique_ptr<Summary> summary(new (std::nothrow) Summary);
    std::unique_ptr<uint32_t[]> counts(new (std::nothrow) uint32_t[kHeavyStride * kCandidates]);
    std::unique_ptr<Value[]> values(new (std::nothrow) Value[kMaxValues]);
    if (summary == nullptr || counts == nullptr || values == nullptr) {
        QEV_ERR_AT("heavy_build", "no memory for the heavy-value counts of page %" PRIu64 "\n", page);
        return false;
    }
    uint32_t n = 0;
    for (uint32_t c = 0; c < kHeavyColumns; c++)
        if (!column_values(src, c, first, end, summary.get(), counts.get(), values.get(), &n)) {
            // A missing data page or memory: the page stays scanned.
            QEV_ERR_AT("heavy_build", "heavy-value counts of page %" PRIu64 " not built\n", page);
            return false;
        }
    summary.reset();
    counts.reset();
    std::sort(values.get(), values.get() + n,
              [](const Value &a, const Value &b) { return entry_less(a.column, a.fp, b.column, b.fp); });

    const uint64_t len = file_size(n);
    std::unique_ptr<uint8_t[]> bytes(new (std::nothrow) uint8_t[len]);
    if (bytes == nullptr) {
        QEV_ERR_AT("heavy_build", "no memory for the heavy-value file of page %" PRIu64 "\n", page);
        return false;
    }
    uint8_t *b = bytes.get();
    std::memset(b, 0, kHeaderSize + n * kEntrySize);
    std::memcpy(b, kMagic, 8);
    put32(b + 8, kVersion);
    put32(b + 12, n);
    put64(b + 16, QEV_HASH_SEED);
    put64(b + 24, page);
    put64(b + 32, first);
    put64(b + 40, end);
    for (uint32_t i = 0; i < n; i++) {
        put32(b + kHeaderSize + i * kEntrySize, values[i].column);
        put64(b + kHeaderSize + i * kEntrySize + 8, values[i].fp);
        std::memcpy(b + kHeaderSize + n * kEntrySize + i * kArrayBytes, values[i].prefix.get(), kArrayBytes);
    }
    values.reset();
    put64(b + kChecksumAt, checksum(b, len));
    if (!write_durably(path, dir, b, len)) return false;
    bytes.reset();
    return load(path, page, first, end);
}

const uint32_t *heavy_prefix(const HeavyPage *page, uint32_t column, uint64_t fp) noexcept {
    uint32_t lo = 0, hi = page->n;  // the first entry not below (column, fp)
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        const uint8_t *e = page->dir + mid * kEntrySize;
        if (entry_less(get32(e), get64(e + 8), column, fp))
            lo = mid + 1;
        else
            hi = mid;
    }
    if (lo == page->n) return nullptr;
    const uint8_t *e = page->dir + lo * kEntrySize;
    if (get32(e) != column || get64(e + 8) != fp) return nullptr;
    return page->prefix + static_cast<uint64_t>(lo) * kHeavyStride;
}

void heavy_set_min_logs(uint64_t logs) noexcept { g_min_logs.store(logs, std::memory_order_relaxed); }

}  // namespace qev

// ---------------------------------------------------------------------------
// The store's heavy-value files: which pages have them, and when the writer
// builds them.

namespace {

// The global log indices [first, end) of a page's blocks, from its records.
void page_logs(const qev_t *store, uint64_t page, uint64_t *first, uint64_t *end) noexcept {
    const qev_block_t *rec = store->blocks_table.get(page);
    *first = rec[0].offset;
    *end = rec[QEV_BLOCKS_PER_PAGE - 1].offset + rec[QEV_BLOCKS_PER_PAGE - 1].count;
}

}  // namespace

namespace qev {

// Loads the files of the sealed pages; a missing or invalid one is built
// later by an insert.
void heavy_open(qev_t *store) noexcept {
    const uint64_t sealed = sealed_pages(store->blocks_count.load());
    for (uint64_t p = 0; p < sealed; p++) {
        char path[PATH_MAX + 1];
        if (store->blocks_table.get(p) == nullptr || !page_name(path, store, p, 'h')) continue;
        uint64_t first = 0, end = 0;
        page_logs(store, p, &first, &end);
        store->heavy.load(path, p, first, end);
    }
}

// Builds the file of a sealed page, on the writer's thread.
void heavy_build_page(qev_t *store, uint64_t page) noexcept {
    char path[PATH_MAX + 1];
    const qev_block_t *records = store->blocks_table.get(page);
    if (records == nullptr || !page_name(path, store, page, 'h')) {
        store->heavy.mark_tried(page);
        return;
    }
    const qev::HeavySource src{records, store,
                               [](const void *ctx, uint64_t d) -> const uint64_t * {
                                   return static_cast<const qev_t *>(ctx)->addresses_table.get(d);
                               },
                               [](const void *ctx, uint64_t d) -> const uint64_t * {
                                   return static_cast<const qev_t *>(ctx)->topics_table.get(d);
                               }};
    store->heavy.build(path, store->datadir, page, src);
}

// At the start of an insert: at most one sealed page that lacks a file (a
// store from before the files, or a crash between sealing and writing).
void heavy_catch_up(qev_t *store) noexcept {
    const uint64_t sealed = sealed_pages(store->blocks_count.load(std::memory_order_relaxed));
    qev::HeavyIndex &h = store->heavy;
    while (h.cursor < sealed && (h.tried(h.cursor) || h.get(h.cursor) != nullptr)) h.cursor++;
    if (h.cursor < sealed) heavy_build_page(store, h.cursor++);
}

void heavy_set_enabled(qev_t *store, bool on) noexcept { store->heavy.enabled.store(on, std::memory_order_relaxed); }

// Only while no other thread inserts (the store's writer calls it).
uint64_t heavy_build_missing(qev_t *store) noexcept {
    const uint64_t sealed = sealed_pages(store->blocks_count.load());
    uint64_t have = 0;
    for (uint64_t p = 0; p < sealed; p++) {
        if (store->heavy.get(p) == nullptr) heavy_build_page(store, p);
        have += store->heavy.get(p) != nullptr;
    }
    return have;
}

uint64_t heavy_pages(qev_t *store) noexcept {
    const uint64_t sealed = sealed_pages(store->blocks_count.load());
    uint64_t have = 0;
    for (uint64_t p = 0; p < sealed; p++) have += store->heavy.get(p) != nullptr;
    return have;
}

}  // namespace qev
