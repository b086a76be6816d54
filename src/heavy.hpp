// Heavy-value count files: per sealed blocks page, the per-block prefix
// counts of the values that make up a large share of the page's logs, so
// that a filter on popular values is counted from two reads per page instead
// of a scan of its fingerprint columns.
//
// A blocks page p is sealed once blocks_count > (p + 1) * 100000: only the
// newest block can still grow, so every block of p is final and so are its
// counts.  The files are additive: a page without a valid file is scanned.
//
// File NN.h.qev (NN as for the other page files), little-endian, every part
// 8-byte aligned:
//
//   header, 64 bytes:
//     0  char[8]  magic "QEVHEAVY"
//     8  uint32   format version (1)
//     12 uint32   number of values n (at most 32 per column)
//     16 uint64   hash seed of the fingerprints (QEV_HASH_SEED)
//     24 uint64   page number
//     32 uint64   global index of the page's first log
//     40 uint64   global index one past the page's last log
//     48 uint64   checksum of the whole file, computed with this field 0
//     56 uint64   zero
//   directory, n entries of 16 bytes, sorted by column, then fingerprint:
//     uint32 column (0 address, 1..4 topic position 0..3), uint32 zero,
//     uint64 fingerprint
//   n prefix arrays, in directory order, kHeavyStride uint32 each:
//     prefix[i] = logs of that value in the page's blocks 0..i-1, for i in
//     0..100000; the last word is padding (zero).
//
// Threads.  Only the store's writer builds and loads files; query threads
// read them through HeavyIndex::get, whose acquire load pairs with the
// release store that publishes a page's mapping.
#pragma once

#include <atomic>
#include <cstdint>

#include "logsvandrel.h"

namespace qev {

constexpr uint64_t kHeavyBlocks = QEV_BLOCKS_PER_PAGE;
constexpr uint64_t kHeavyStride = kHeavyBlocks + 2;  // 100001 prefix counts and a padding word
constexpr uint32_t kHeavyPerColumn = 32;
constexpr uint32_t kHeavyColumns = 5;
// A value's prefix array takes 400 KB, so a value is kept only when it has
// at least this many logs in the page: its array is then never larger than
// the fingerprints of its own logs, which a scan would read.  Sparse pages
// (early chain history) keep few values or none, and their files stay small.
constexpr uint64_t kHeavyMinLogs = 50000;

// One mapped and validated file.
struct HeavyPage {
    void *map;
    uint64_t len;
    uint64_t first, end;  // global log indices the page's blocks cover
    uint32_t n;
    const uint8_t *dir;      // n directory entries
    const uint32_t *prefix;  // n arrays of kHeavyStride words
};

// What a build reads: the page's block records and the columns of the data
// pages (null for a data page that is not present).
struct HeavySource {
    const qev_block_t *records;  // the page's 100000 records
    const void *ctx;
    const uint64_t *(*addresses)(const void *ctx, uint64_t dpage);
    const uint64_t *(*topics)(const void *ctx, uint64_t dpage);
};

// The prefix arrays of a filter list's distinct values in one page.
struct HeavyLists {
    const uint32_t *prefix[kHeavyPerColumn];
    uint32_t n = 0;

    // Logs of the list in the page's blocks [s, e).
    uint64_t sum(uint64_t s, uint64_t e) const noexcept {
        uint64_t c = 0;
        for (uint32_t i = 0; i < n; i++) c += prefix[i][e] - prefix[i][s];
        return c;
    }
};

class HeavyIndex {
public:
    static constexpr uint64_t kChunkBits = 12;
    static constexpr uint64_t kChunk = 1ull << kChunkBits;
    static constexpr uint64_t kChunks = 4096;

    HeavyIndex() noexcept = default;
    HeavyIndex(const HeavyIndex &) = delete;
    HeavyIndex &operator=(const HeavyIndex &) = delete;
    ~HeavyIndex();  // unmaps every file

    // Reader side: the page's file, or null.
    const HeavyPage *get(uint64_t page) const noexcept;

    // Writer side.  Maps and validates `path` as page `page`, whose logs are
    // [first, end); publishes it.  False (with a diagnostic line, unless the
    // file does not exist) when it is absent or invalid.
    bool load(const char *path, uint64_t page, uint64_t first, uint64_t end) noexcept;
    // Builds the file of a sealed page from its records and columns, writes
    // it durably under `path` (in directory `dir`) and publishes it.  False,
    // with a diagnostic line, when it could not be made.
    bool build(const char *path, const char *dir, uint64_t page, const HeavySource &src) noexcept;
    // Whether the writer has dealt with the page (loaded, built, or failed
    // since the store opened), and the mark itself.
    bool tried(uint64_t page) const noexcept;
    void mark_tried(uint64_t page) noexcept;

    // The lowest page number that may still lack a file (the writer's own).
    uint64_t cursor = 0;

    // Whether queries use the files (on unless a test or a benchmark turns
    // them off).  Relaxed: it pairs with nothing; the files themselves are
    // published through get().
    std::atomic<bool> enabled{true};

private:
    struct Slot {
        std::atomic<const HeavyPage *> page;  // release in publish, acquire in get
        bool tried;                           // the writer's own
    };
    Slot *slot(uint64_t page, bool create) noexcept;
    bool publish(uint64_t page, const HeavyPage *p) noexcept;

    std::atomic<Slot *> dir_[kChunks] = {};  // release when a chunk is made, acquire in get
};

// The prefix array of a value of the column in the page's file, or null
// when it is not one of the page's heavy values.
const uint32_t *heavy_prefix(const HeavyPage *page, uint32_t column, uint64_t fp) noexcept;

// Internal switches and entry points for tests and benchmarks (not exported
// from the shared library).
void heavy_set_enabled(qev_t *store, bool on) noexcept;
// Builds the file of every sealed page that lacks a valid one; the number of
// pages that have a file afterwards.
uint64_t heavy_build_missing(qev_t *store) noexcept;
// The number of sealed pages whose file is loaded.
uint64_t heavy_pages(qev_t *store) noexcept;
// The fewest logs a value needs in a page to be kept (kHeavyMinLogs unless a
// test lowers it to exercise the files on small stores); process-wide.
void heavy_set_min_logs(uint64_t logs) noexcept;

}  // namespace qev
