// The digests that bind a value index file to its data (see binding.hpp).
#include "binding.hpp"

#include <algorithm>

#include "common.hpp"

namespace qev {

namespace {

// Spread samples per range or page. The count is part of the result: another value here changes
// every sample and records digest, so files that hold the old ones would no longer match.
constexpr uint64_t kSamples = 16;
constexpr uint64_t kTailBlocks = 256;

inline uint64_t mix(uint64_t h, uint64_t v) noexcept {
    uint8_t b[8];
    std::memcpy(b, &v, 8);
    return murmur_block(h, b);
}

// 0 is kept to mean that data was missing, so a hash that happens to be 0 becomes 1.
inline uint64_t nonzero(uint64_t h) noexcept { return h == 0 ? 1 : h; }

// Folds the five fingerprints of log g into h; false when its data page is
// missing.
bool fold_log(const IndexSource &src, uint64_t g, uint64_t *h) noexcept {
    // Each log has one address word and four topic words in its data page: slot 3 uses address
    // word 3 and topic words 12 to 15.
    const uint64_t d = g / QEV_LOGS_PER_PAGE, s = g % QEV_LOGS_PER_PAGE;
    const uint64_t *a = src.columns.addresses(src.columns.ctx, d);
    const uint64_t *t = src.columns.topics(src.columns.ctx, d);
    if (a == nullptr || t == nullptr) return false;
    *h = mix(*h, a[s]);
    *h = words_sum(t + 4 * s, 32, *h);
    return true;
}

// Folds the record of block b into h; false when it is missing.
bool fold_record(const IndexSource &src, uint64_t b, uint64_t *h) noexcept {
    const qev_block_t *r = src.record(src.ctx, b);
    if (r == nullptr) return false;
    *h = words_sum(r, sizeof *r, *h);
    return true;
}

// Folds the sampled records of sealed page `page` into h; false when one
// is missing.
bool fold_page_records(const IndexSource &src, uint64_t page, uint64_t *h) noexcept {
    const uint64_t b0 = page * QEV_BLOCKS_PER_PAGE, n = QEV_BLOCKS_PER_PAGE;
    for (uint64_t i = 0; i < kSamples; i++)
        if (!fold_record(src, b0 + n * i / kSamples, h)) return false;
    // Needs pages of at least kTailBlocks blocks, or the start would fall before b0.
    for (uint64_t b = b0 + n - kTailBlocks; b < b0 + n; b++)
        if (!fold_record(src, b, h)) return false;
    return true;
}

}  // namespace

uint64_t binding_records(const IndexSource &src, uint64_t page, uint64_t first, uint64_t end) noexcept {
    uint64_t h = mix(mix(0x7ec0ad5ull, first), end);
    return fold_page_records(src, page, &h) ? nonzero(h) : 0;
}

// A stored records digest of 0 means the file has none, and the sample decides.
bool binding_holds(const IndexSource &src, uint64_t page, uint64_t first, uint64_t end, const Binding &b) noexcept {
    if (page != kRunPage && b.records != 0) {
        const uint64_t r = binding_records(src, page, first, end);
        return r != 0 && r == b.records;
    }
    const uint64_t s = binding_sample(src, page, first, end);
    // Without the test for 0, missing data would match a stored sample of 0.
    return s != 0 && s == b.sample;
}

uint64_t binding_sample(const IndexSource &src, uint64_t page, uint64_t first, uint64_t end) noexcept {
    uint64_t h = mix(mix(0x51a3c0ffee5eedull, first), end);
    if (end > first) {
        const uint64_t logs = end - first;
        // With 160 logs this takes offsets 0, 10, up to 150; with fewer than 16 some logs are
        // folded more than once, which is harmless as the repeats are the same each time.
        for (uint64_t i = 0; i < kSamples; i++)
            if (!fold_log(src, first + logs * i / kSamples, &h)) return 0;
        // The spread stops short of the end (150 of 0 to 159 above), so the last log is folded by
        // itself.
        if (!fold_log(src, end - 1, &h)) return 0;
    }
    if (page != kRunPage && !fold_page_records(src, page, &h)) return 0;
    return nonzero(h);
}

uint64_t binding_digest(const IndexSource &src, uint64_t page, uint64_t first, uint64_t end) noexcept {
    uint64_t h = mix(mix(0xd16e57ull, first), end);
    for (uint64_t n = first; n < end;) {
        const uint64_t d = n / QEV_LOGS_PER_PAGE, s = n % QEV_LOGS_PER_PAGE;
        // One pass stays within one data page: a range from two logs before a page's end to three
        // logs into the next takes 2 logs, then 3 from slot 0.
        const uint64_t stop = std::min(end, (d + 1) * QEV_LOGS_PER_PAGE);
        const uint64_t *a = src.columns.addresses(src.columns.ctx, d);
        const uint64_t *t = src.columns.topics(src.columns.ctx, d);
        if (a == nullptr || t == nullptr) return 0;
        h = words_sum(a + s, 8 * (stop - n), h);
        h = words_sum(t + 4 * s, 32 * (stop - n), h);
        n = stop;
    }
    if (page != kRunPage) {
        const qev_block_t *r = src.record(src.ctx, page * QEV_BLOCKS_PER_PAGE);
        if (r == nullptr) return 0;
        h = words_sum(r, QEV_BLOCKS_PER_PAGE * sizeof *r, h);  // a page's records are one mapping
    }
    return nonzero(h);
}

}  // namespace qev
