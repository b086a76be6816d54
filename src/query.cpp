// Query records and count queries.
//
// A query loads blocks_count once and walks its range page by page.  Without
// filters its count comes from the block offsets, which are prefix sums.  A
// filtered count asks the value index for the logs of the filter's values
// (see "Counting from the value index" below) and scans what the index does
// not cover or cannot count faster: the scan tests each block's bloom filter
// and gathers consecutive candidate blocks into runs, whose logs are
// consecutive in the data pages; each run's fingerprint columns are compared
// in one pass (match.hpp).
//
// Every way of counting hands its spans of blocks to one rule of the limit
// (walk_add): the result is the one the block-by-block scan gives, which
// checks the total at the top of each block and stops with it once it is
// over the limit.  A series cuts the spans at its bucket boundaries and
// takes the walk's sum after each bucket; a count is a series of one bucket.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "common.hpp"
#include "err.hpp"
#include "match.hpp"
#include "postings.hpp"
#include "query_record.hpp"
#include "store.hpp"
#include "value_index.hpp"

using qev::load_count;

// ---------------------------------------------------------------------------
// Counting

namespace {

constexpr uint32_t kRunBlocks = 64;  // candidate blocks gathered into one pass

// The record that stands in for a block whose page is missing from the
// table (only possible in a damaged store): no logs.
const qev_block_t kEmptyBlock = {};

// A read-only view of a store for one query, fixed at its start.
struct StoreView {
    const qev::Store *store;
    uint64_t blocks;                       // blocks_count as loaded at the start
    const qev::ValueIndex::Reader *index;  // the value index as published at the start

    const qev_block_t *record(uint64_t b) const noexcept {
        const qev_block_t *page = store->blocks_table.get(b / QEV_BLOCKS_PER_PAGE);
        return page == nullptr ? &kEmptyBlock : page + b % QEV_BLOCKS_PER_PAGE;
    }
};

// The limit, as the block-by-block scan applies it: at the top of each
// block, a total over the limit stops the scan with that total.  So the
// count stops after the first block that takes the total over the limit,
// with QEV_ERR_LIMIT when that block is not the range's last.
struct Walk {
    int64_t limit;  // > 0: in force
    uint64_t last;  // the range's last block
    int64_t sum = 0;
};

// What adding a span did: go on, or the query's final status.
struct Step {
    qev_status_t status;
    bool stop;
};

constexpr Step kGoOn = {QEV_OK, false};

// Adds a span of n items in block order (blocks, or the candidate blocks of
// a run): `whole` is their matches, through(i) those of items 0..i (never
// decreasing in i), block(i) the block number of item i.  The one place the
// limit is applied.
template <class Through, class Block>
Step walk_add(Walk &w, uint64_t n, uint64_t whole, Through &&through, Block &&block) noexcept {
    if (n == 0) return kGoOn;
    if (w.limit <= 0 || w.sum + static_cast<int64_t>(whole) <= w.limit) {
        w.sum += static_cast<int64_t>(whole);
        return kGoOn;
    }
    // The first item whose running total exceeds the room left; the last
    // one does, as `whole` does.
    const uint64_t room = static_cast<uint64_t>(w.limit - w.sum);
    uint64_t lo = 0, hi = n - 1;
    while (lo < hi) {
        const uint64_t mid = lo + (hi - lo) / 2;
        if (through(mid) > room)
            hi = mid;
        else
            lo = mid + 1;
    }
    w.sum += static_cast<int64_t>(through(lo));
    return {block(lo) < w.last ? QEV_ERR_LIMIT : QEV_OK, true};
}

// Counts without filters over blocks [from, last] from the block offsets,
// which are prefix sums.
Step count_all(const StoreView &v, uint64_t from, uint64_t last, Walk &w) noexcept {
    const uint64_t base = v.record(from)->offset;
    auto through = [&](uint64_t i) {
        const qev_block_t *rec = v.record(from + i);
        return rec->offset + load_count(rec) - base;
    };
    const uint64_t n = last - from + 1;
    return walk_add(w, n, through(n - 1), through, [from](uint64_t i) { return from + i; });
}

// One filter's lists, as the bloom test and the exact test use them: the
// record's prepared filter.
struct Filter {
    const qev::PreparedFilter *p;

    const qev::Matcher &matcher() const noexcept { return p->matcher; }

    // Whether some value of every list has all its bits in the block's
    // filter.
    bool candidate(const qev_block_t *rec) const noexcept {
        for (uint32_t i = 0; i < p->nlists; i++) {
            const qev::PreparedList &l = p->list[i];
            bool any = false;
            for (uint64_t k = 0; k < l.n && !any; k++)
                any = qev::bloom_check_shared(rec->bloom, l.values + k * l.width);
            if (!any) return false;
        }
        return true;
    }
};

// Matching logs with global indices [n, stop).  False when a data page is
// missing (a damaged store); *count then holds the logs counted before it.
bool count_logs(const qev::Store *store, const qev::Matcher &m, uint64_t n, uint64_t stop, uint64_t *count) noexcept {
    *count = 0;
    while (n < stop) {
        const uint64_t dpage = n / QEV_LOGS_PER_PAGE;
        const uint64_t seg_end = std::min(stop, (dpage + 1) * QEV_LOGS_PER_PAGE);
        const uint64_t *apage = qev::data_addresses(store, dpage);
        const uint64_t *tpage = qev::data_topics(store, dpage);
        if (apage == nullptr || tpage == nullptr) return false;
        *count += qev::count_segment(m, apage, tpage, n % QEV_LOGS_PER_PAGE, seg_end - n);
        n = seg_end;
    }
    return true;
}

// Asks for the first fingerprints of a new run while the records after it
// are still being tested: a run starts where the last one did not end, so
// the processor's own prefetcher has no stream to follow there yet.
inline void prefetch_run(const qev::Store *store, const qev::Matcher &m, uint64_t n, uint64_t count) noexcept {
    const uint64_t dpage = n / QEV_LOGS_PER_PAGE;
    const uint64_t s = n % QEV_LOGS_PER_PAGE;
    const uint64_t logs = std::min<uint64_t>({count, 64, QEV_LOGS_PER_PAGE - s});
    bool address = false, topics = false;
    for (uint32_t i = 0; i < m.nlists; i++) (m.lists[i].column == 0 ? address : topics) = true;
    if (address)
        if (const uint64_t *a = qev::data_addresses(store, dpage))
            for (uint64_t i = 0; i < logs; i += 8) __builtin_prefetch(a + s + i);
    if (topics)
        if (const uint64_t *t = qev::data_topics(store, dpage))
            for (uint64_t i = 0; i < logs; i += 2) __builtin_prefetch(t + 4 * (s + i));
}

// Consecutive candidate blocks whose logs follow each other.
struct Run {
    uint32_t len = 0;             // blocks held
    uint64_t begin = 0, end = 0;  // global log indices covered
    uint64_t block[kRunBlocks];   // block numbers
    uint64_t offset[kRunBlocks];
    uint64_t count[kRunBlocks];  // as loaded once: the newest block may grow
};

// Counts a run into the walk and empties it.  When a data page is missing
// (a damaged store), the blocks are counted one by one, as the scan itself
// goes: a missing data page ends the block it is met in.
Step flush(const qev::Store *store, const qev::Matcher &m, Run &run, Walk &w) noexcept {
    const uint32_t len = run.len;
    run.len = 0;
    if (len == 0) return kGoOn;
    auto block = [&run](uint64_t i) { return run.block[i]; };
    uint64_t whole = 0;
    if (count_logs(store, m, run.begin, run.end, &whole)) {
        auto through = [&](uint64_t i) {
            uint64_t c = 0;
            count_logs(store, m, run.begin, run.offset[i] + run.count[i], &c);
            return c;
        };
        return walk_add(w, len, whole, through, block);
    }
    uint64_t prefix[kRunBlocks];
    uint64_t sum = 0;
    for (uint32_t i = 0; i < len; i++) {
        uint64_t c = 0;
        count_logs(store, m, run.offset[i], run.offset[i] + run.count[i], &c);
        prefix[i] = sum += c;
    }
    return walk_add(
        w, len, sum, [&prefix](uint64_t i) { return prefix[i]; }, block);
}

// Scans blocks [b0, b1] of one blocks page (present in the table).
Step scan(const StoreView &v, const qev_block_t *page, const Filter &f, uint64_t b0, uint64_t b1, Walk &w) noexcept {
    Run run;
    for (uint64_t b = b0; b <= b1; b++) {
        const qev_block_t *rec = page + b % QEV_BLOCKS_PER_PAGE;
        const uint64_t count = load_count(rec);
        if (count == 0 || !f.candidate(rec)) continue;
        const uint64_t offset = rec->offset;
        if (run.len == kRunBlocks || (run.len > 0 && offset != run.end)) {
            const Step s = flush(v.store, f.matcher(), run, w);
            if (s.stop) return s;
        }
        if (run.len == 0) {
            run.begin = run.end = offset;
            prefetch_run(v.store, f.matcher(), offset, count);
        }
        run.block[run.len] = b;
        run.offset[run.len] = offset;
        run.count[run.len] = count;
        run.len++;
        run.end = offset + count;
    }
    return flush(v.store, f.matcher(), run, w);
}

// ---------------------------------------------------------------------------
// Counting from the value index
//
// For the logs of a span, the index tells, per filtered position, how many
// logs hold one of the position's values (two ranks per value and segment).
// A filter on one position is that count.  Otherwise the position with the
// fewest logs is enumerated in log order and every other position is checked
// against the fingerprint columns, one read per candidate and position; when
// even the fewest are too many for that to beat the scan, the span is
// scanned.  Logs the index does not cover yet (the newest ones) are scanned.

// One enumerated candidate costs about as much as this many scanned logs
// (set by benchmarks that weigh the two; relaxed: it stands alone).
std::atomic<uint64_t> g_enumerate_cost{qev::kEnumerateCost};
constexpr uint32_t kMaxPieces = 64;

// A stretch of global logs [a, b) that one segment covers.
struct Piece {
    const qev::Segment *seg;
    uint64_t a, b;
};

// The distinct fingerprints of each filtered position, in the order of the
// filter's matcher lists (address first, then topic positions), so that
// position i is checked with the matcher's list i.
struct IndexPlan {
    const qev::PreparedFilter *filter = nullptr;
    uint32_t npos = 0;

    uint32_t column(uint32_t i) const noexcept { return filter->list[i].column; }
    const uint64_t *fps(uint32_t i) const noexcept { return filter->list[i].distinct; }
    uint64_t nfps(uint32_t i) const noexcept { return filter->list[i].ndistinct; }

    // Logs in [x, y) holding one of position i's values.
    uint64_t count(const Piece *pieces, uint32_t np, uint32_t i, uint64_t x, uint64_t y) const noexcept {
        uint64_t c = 0;
        for (uint32_t k = 0; k < np; k++) {
            const Piece &p = pieces[k];
            const uint64_t lo = std::max(x, p.a), hi = std::min(y, p.b);
            if (lo >= hi) continue;
            const uint64_t first = p.seg->first();
            for (uint64_t j = 0; j < nfps(i); j++) {
                qev::PostingList l;
                if (p.seg->find(column(i), fps(i)[j], &l)) c += p.seg->rank(l, hi - first) - p.seg->rank(l, lo - first);
            }
        }
        return c;
    }
};

// Whether a lookup found one of the pieces' segments damaged: what they
// answered is then not used (the span is scanned), and the indexer builds
// the file again.
bool any_damaged(const Piece *pieces, uint32_t np) noexcept {
    for (uint32_t k = 0; k < np; k++)
        if (pieces[k].seg->damaged()) return true;
    return false;
}

// Whether the data pages of logs [lo, e) are all present (a damaged store
// is scanned, as the scan counts nothing where a page is missing).  A page
// mapped at its first use counts as present unmapped: a count the index
// answers maps none, and one that cannot be mapped when read fails the
// query (LazyQuery).
bool data_present(const qev::Store *store, uint64_t lo, uint64_t e) noexcept {
    if (lo >= e) return true;
    for (uint64_t d = lo / QEV_LOGS_PER_PAGE; d <= (e - 1) / QEV_LOGS_PER_PAGE; d++)
        if (d >= store->lazy.size() &&
            (qev::data_addresses(store, d) == nullptr || qev::data_topics(store, d) == nullptr))
            return false;
    return true;
}

// The fingerprint of column c for global log g; 0 when its data page cannot
// be mapped (the query then fails).
inline const uint64_t &fingerprint_at(const qev::Store *store, uint32_t c, uint64_t g) noexcept {
    static const uint64_t kNone = 0;
    const uint64_t d = g / QEV_LOGS_PER_PAGE, s = g % QEV_LOGS_PER_PAGE;
    const uint64_t *p = c == 0 ? qev::data_addresses(store, d) : qev::data_topics(store, d);
    return p == nullptr ? kNone : c == 0 ? p[s] : p[4 * s + (c - 1)];
}

// Enumerated logs waiting for their check against the other positions,
// gathered so that the column words of a batch are asked for before the
// first is compared: the candidates of a rare value lie far apart, and one
// by one every read would wait for memory.
struct Candidates {
    static constexpr uint32_t kSize = 32;
    uint64_t log[kSize];
    uint32_t n = 0;

    void add(uint64_t g) noexcept { log[n++] = g; }

    // Calls hit(g) for the candidates that pass every other position, in
    // the order they were added, and empties the batch.
    template <class Hit>
    void check(const qev::Store *store, const IndexPlan &plan, uint32_t best, Hit &&hit) noexcept {
        const qev::Matcher &m = plan.filter->matcher;
        for (uint32_t k = 0; k < n; k++)
            for (uint32_t i = 0; i < plan.npos; i++)
                if (i != best) __builtin_prefetch(&fingerprint_at(store, plan.column(i), log[k]));
        for (uint32_t k = 0; k < n; k++) {
            bool pass = true;
            for (uint32_t i = 0; i < plan.npos && pass; i++)
                pass = i == best || qev::list_has(m.lists[i], fingerprint_at(store, plan.column(i), log[k]));
            if (pass) hit(log[k]);
        }
        n = 0;
    }
};

// Calls hit(g) for every log g in [x, y) that holds one of position best's
// values and passes every other position: ascending for each value of that
// position and piece, not across them.
template <class Hit>
void each_match(const StoreView &v, const IndexPlan &plan, const Piece *pieces, uint32_t np, uint32_t best, uint64_t x,
                uint64_t y, Hit &&hit) noexcept {
    Candidates batch;
    for (uint32_t k = 0; k < np; k++) {
        const Piece &p = pieces[k];
        const uint64_t a = std::max(x, p.a), b = std::min(y, p.b);
        if (a >= b) continue;
        const uint64_t first = p.seg->first();
        for (uint64_t j = 0; j < plan.nfps(best); j++) {
            qev::PostingList l;
            if (!p.seg->find(plan.column(best), plan.fps(best)[j], &l)) continue;
            p.seg->each(l, p.seg->rank(l, a - first), p.seg->rank(l, b - first), [&](uint64_t rel) {
                batch.add(first + rel);
                if (batch.n == Candidates::kSize) batch.check(v.store, plan, best, hit);
            });
            batch.check(v.store, plan, best, hit);
        }
    }
}

// The filtered position with the fewest logs in [lo, e), and their number.
uint32_t fewest_position(const IndexPlan &plan, const Piece *pieces, uint32_t np, uint64_t lo, uint64_t e,
                         uint64_t *fewest) noexcept {
    uint32_t best = 0;
    *fewest = UINT64_MAX;
    for (uint32_t i = 0; i < plan.npos; i++) {
        const uint64_t c = plan.count(pieces, np, i, lo, e);
        if (c < *fewest) *fewest = c, best = i;
    }
    return best;
}

// The filtered position whose logs in [lo, e) the lists' sizes say are
// fewest, without a rank: a piece counts the share of its segment's
// postings that the piece's share of the segment's logs is.  Only a guess
// where a value's logs cluster inside a segment; the count is exact either
// way.
uint32_t likely_fewest(const IndexPlan &plan, const Piece *pieces, uint32_t np, uint64_t lo, uint64_t e) noexcept {
    uint32_t best = 0;
    double fewest = 0;
    for (uint32_t i = 0; i < plan.npos; i++) {
        double guess = 0;
        for (uint32_t k = 0; k < np; k++) {
            const Piece &p = pieces[k];
            const uint64_t a = std::max(lo, p.a), b = std::min(e, p.b);
            if (a >= b) continue;
            const double share = static_cast<double>(b - a) / static_cast<double>(p.seg->end() - p.seg->first());
            for (uint64_t j = 0; j < plan.nfps(i); j++) {
                qev::PostingList l;
                if (p.seg->find(plan.column(i), plan.fps(i)[j], &l)) guess += static_cast<double>(l.size()) * share;
            }
        }
        if (i == 0 || guess < fewest) fewest = guess, best = i;
    }
    return best;
}

// Whether enumerating `fewest` logs of a span of `logs` beats scanning it.
inline bool worth_enumerating(uint64_t fewest, uint64_t logs) noexcept {
    return fewest <= logs / g_enumerate_cost.load(std::memory_order_relaxed);
}

// Counts blocks [b0, bk], whose logs [lo, e) the pieces cover, from the
// index.  False when the scan is the better way (or the only one); the
// caller then scans.
bool count_indexed(const StoreView &v, const IndexPlan &plan, const Piece *pieces, uint32_t np, uint64_t b0,
                   uint64_t bk, uint64_t lo, uint64_t e, Walk &w, Step *out) noexcept {
    if (!data_present(v.store, lo, e)) return false;
    // The end of block b's logs, as far as this span goes (the newest block
    // may have grown since e was taken).
    auto end_of = [&](uint64_t b) {
        const qev_block_t *rec = v.record(b);
        return std::min(rec->offset + load_count(rec), e);
    };
    auto block = [b0](uint64_t i) { return b0 + i; };
    const uint64_t n = bk - b0 + 1;
    const Walk before = w;
    if (plan.npos == 1) {
        auto through = [&](uint64_t i) { return plan.count(pieces, np, 0, lo, end_of(b0 + i)); };
        *out = walk_add(w, n, plan.count(pieces, np, 0, lo, e), through, block);
        if (!any_damaged(pieces, np)) return true;
        w = before;
        return false;
    }
    // The likely rarest position is counted first: a popular position's
    // ranks are the dearest lookups, and are needed only when the guess
    // proves too many to enumerate.  No log of one position: no match.
    uint32_t best = likely_fewest(plan, pieces, np, lo, e);
    uint64_t fewest = plan.count(pieces, np, best, lo, e);
    if (fewest != 0 && !worth_enumerating(fewest, e - lo)) best = fewest_position(plan, pieces, np, lo, e, &fewest);
    if (any_damaged(pieces, np)) return false;
    if (fewest == 0) {
        *out = kGoOn;
        return true;
    }
    if (!worth_enumerating(fewest, e - lo)) return false;
    // The matches are only counted; where the limit falls inside the span,
    // the blocks' running counts are counted again up to each block the
    // search asks about.
    auto matches = [&](uint64_t y) {
        uint64_t c = 0;
        each_match(v, plan, pieces, np, best, lo, y, [&c](uint64_t) { c++; });
        return c;
    };
    auto through = [&](uint64_t i) { return matches(end_of(b0 + i)); };
    *out = walk_add(w, n, matches(e), through, block);
    if (!any_damaged(pieces, np)) return true;
    w = before;
    return false;
}

// The index's pieces over the logs of blocks [b0, b1] of one page, and the
// blocks whose logs they cover whole: [b0, next - 1], logs [lo, e).
struct PageCover {
    Piece pieces[kMaxPieces];
    uint32_t np = 0;
    uint64_t lo = 0, e = 0;
    uint64_t next = 0;  // the first block not covered whole, b1 + 1 when none
};

void cover_page(const StoreView &v, uint64_t b0, uint64_t b1, PageCover *c) noexcept {
    const uint64_t lo = v.record(b0)->offset;
    const qev_block_t *tail = v.record(b1);
    const uint64_t hi = tail->offset + load_count(tail);
    uint64_t covered = lo;
    bool gap = false;
    c->np = 0;
    c->lo = lo;
    v.index->cover(lo, hi, [&](const qev::Segment *s, uint64_t a, uint64_t b) {
        if (gap || s == nullptr || s->damaged() || c->np == kMaxPieces) {
            gap = true;
            return;
        }
        c->pieces[c->np++] = {s, a, b};
        covered = b;
    });
    // The first block ending past `covered`; none when the index covers
    // every log the span had at its start.
    uint64_t lo_b = b0, hi_b = b1 + 1;
    if (covered >= hi) lo_b = hi_b;
    while (lo_b < hi_b) {
        const uint64_t mid = lo_b + (hi_b - lo_b) / 2;
        const qev_block_t *rec = v.record(mid);
        if (rec->offset + load_count(rec) > covered)
            hi_b = mid;
        else
            lo_b = mid + 1;
    }
    c->next = lo_b;
    c->e = lo;
    if (lo_b > b0) {
        const qev_block_t *rec = v.record(lo_b - 1);
        c->e = std::min(rec->offset + load_count(rec), covered);
    }
}

// Counts blocks [b0, b1] of one page from the index as far as it covers
// them, and scans the rest.
Step count_with_index(const StoreView &v, const qev_block_t *page, const Filter &f, const IndexPlan &plan, uint64_t b0,
                      uint64_t b1, Walk &w) noexcept {
    PageCover c;
    cover_page(v, b0, b1, &c);
    if (c.next > b0) {
        const uint64_t bk = c.next - 1;
        Step s;
        if (!count_indexed(v, plan, c.pieces, c.np, b0, bk, c.lo, c.e, w, &s)) s = scan(v, page, f, b0, bk, w);
        if (s.stop || bk == b1) return s;
    }
    return scan(v, page, f, c.next, b1, w);
}

// Counts blocks [b0, b1] of one page: from the value index as far as it
// covers them (plan not null), else by the scan.
Step count_page(const StoreView &v, const Filter &f, const IndexPlan *plan, uint64_t b0, uint64_t b1,
                Walk &w) noexcept {
    const qev_block_t *page = v.store->blocks_table.get(b0 / QEV_BLOCKS_PER_PAGE);
    if (page == nullptr) return kGoOn;  // damaged store: no such page
    if (plan != nullptr) return count_with_index(v, page, f, *plan, b0, b1, w);
    return scan(v, page, f, b0, b1, w);
}

// ---------------------------------------------------------------------------
// Series
//
// A series walks the range page by page.  Where a page holds several
// buckets and the index covers its blocks, the buckets' counts come from
// one lookup of each value per piece and chunk of buckets: the matches
// enumerated once and binned by the logs' bucket boundaries, or, for a
// value with many logs per bucket, one rank per boundary.  Each bucket is
// then added to the walk whole while the limit allows, and the bucket in
// which the limit falls is counted again by the count's own rule.  What the
// index does not cover, and a page with a single bucket, go the count's
// way, bucket by bucket.

// The buckets of a series as the walk asks for them: bucket i holds blocks
// first(i) to last_of(i), none when the second is below the first.
struct Bounds {
    qev::Buckets &b;
    uint64_t from, last, n;
    uint64_t first(uint64_t i) const noexcept { return i == 0 ? from : b.end(i - 1); }
    uint64_t last_of(uint64_t i) const noexcept { return b.end(i) - 1; }
    bool empty(uint64_t i) const noexcept { return b.end(i) <= first(i); }
    // The bucket that holds block x (from <= x <= last).
    uint64_t of(uint64_t x) const noexcept {
        uint64_t lo = 0, hi = n - 1;
        while (lo < hi) {
            const uint64_t mid = lo + (hi - lo) / 2;
            if (b.end(mid) > x)
                hi = mid;
            else
                lo = mid + 1;
        }
        return lo;
    }
};

// The buckets' counts as the walk makes them, in bucket order: each bucket
// is handed over once the walk has gone past it.
struct Sums {
    qev::Buckets &b;
    uint64_t cur = 0;
    int64_t sum = 0;
    void add(uint64_t i, int64_t d) noexcept {
        for (; cur < i; cur++, sum = 0) b.put(cur, sum);
        sum += d;
    }
    // The bucket the walk stopped in.
    void flush() noexcept { b.put(cur, sum); }
    // Every bucket up to n - 1.
    void finish(uint64_t n) noexcept {
        for (; cur < n; cur++, sum = 0) b.put(cur, sum);
    }
};

// Buckets whose counts are made together: their log boundaries fit on the
// stack.
constexpr uint64_t kChunkBuckets = 512;
// A rank costs about as much as enumerating and binning this many logs.
constexpr uint64_t kRankLogs = 64;

// Counts blocks [b0, b1] (inside one page and one bucket) into the walk, as
// a count does.
Step count_piece_of_bucket(const StoreView &v, const Filter *f, const IndexPlan *plan, uint64_t b0, uint64_t b1,
                           Walk &w) noexcept {
    if (f == nullptr) return count_all(v, b0, b1, w);
    return count_page(v, *f, plan, b0, b1, w);
}

// The buckets i0..i1's parts inside blocks [b0, b1], counted the count's
// way one after the other, each added to its bucket's sum.
Step count_buckets(const StoreView &v, const Filter *f, const IndexPlan *plan, const Bounds &bs, uint64_t i0,
                   uint64_t i1, uint64_t b0, uint64_t b1, Walk &w, Sums &sums) noexcept {
    for (uint64_t i = i0; i <= i1; i++) {
        const uint64_t x0 = std::max(b0, bs.first(i)), x1 = std::min(b1, bs.last_of(i));
        if (bs.empty(i) || x0 > x1) continue;
        const int64_t before = w.sum;
        const Step s = count_piece_of_bucket(v, f, plan, x0, x1, w);
        sums.add(i, w.sum - before);
        if (s.stop) return s;
    }
    return kGoOn;
}

// The matches of each of m consecutive stretches of logs [L[j], L[j + 1])
// into c[j], from the index's pieces.  False when the scan is the better way
// for them (or a piece turned out damaged).
bool bin_matches(const StoreView &v, const IndexPlan &plan, const Piece *pieces, uint32_t np, const uint64_t *L,
                 uint64_t m, uint64_t *c) noexcept {
    for (uint64_t j = 0; j < m; j++) c[j] = 0;
    const uint64_t x = L[0], y = L[m];
    // The stretch of log g (x <= g < y).
    auto bin = [&](uint64_t g) { c[static_cast<uint64_t>(std::upper_bound(L + 1, L + m, g) - (L + 1))]++; };
    if (plan.npos == 1) {
        for (uint32_t k = 0; k < np; k++) {
            const Piece &p = pieces[k];
            const uint64_t a = std::max(x, p.a), b = std::min(y, p.b);
            if (a >= b) continue;
            const uint64_t first = p.seg->first();
            // The stretches that meet [a, b): ja to jb.
            const uint64_t ja = static_cast<uint64_t>(std::upper_bound(L + 1, L + m, a) - (L + 1));
            const uint64_t jb = static_cast<uint64_t>(std::upper_bound(L + 1, L + m, b - 1) - (L + 1));
            for (uint64_t i = 0; i < plan.nfps(0); i++) {
                qev::PostingList l;
                if (!p.seg->find(plan.column(0), plan.fps(0)[i], &l)) continue;
                const uint64_t r0 = p.seg->rank(l, a - first), r1 = p.seg->rank(l, b - first);
                if (r0 == r1) continue;
                if (r1 - r0 <= kRankLogs * (jb - ja + 1)) {
                    p.seg->each(l, r0, r1, [&](uint64_t rel) { bin(first + rel); });
                    continue;
                }
                uint64_t r = r0;
                for (uint64_t j = ja; j < jb; j++) {
                    const uint64_t next = p.seg->rank(l, L[j + 1] - first);
                    c[j] += next - r;
                    r = next;
                }
                c[jb] += r1 - r;
            }
        }
        return !any_damaged(pieces, np);
    }
    uint64_t fewest = 0;
    const uint32_t best = fewest_position(plan, pieces, np, x, y, &fewest);
    if (any_damaged(pieces, np)) return false;
    if (fewest == 0) return true;
    if (!worth_enumerating(fewest, y - x)) return false;
    each_match(v, plan, pieces, np, best, x, y, bin);
    return !any_damaged(pieces, np);
}

// Counts blocks [b0, b1] of one page, which meet buckets i0..i1 (i0 < i1),
// into the walk and the buckets' counts.
Step series_page(const StoreView &v, const Filter *f, const IndexPlan *plan, const Bounds &bs, uint64_t b0, uint64_t b1,
                 Walk &w, Sums &sums) noexcept {
    const uint64_t i0 = bs.of(b0), i1 = bs.of(b1);
    if (f == nullptr || plan == nullptr || v.store->blocks_table.get(b0 / QEV_BLOCKS_PER_PAGE) == nullptr)
        return count_buckets(v, f, plan, bs, i0, i1, b0, b1, w, sums);
    PageCover cv;
    cover_page(v, b0, b1, &cv);
    if (cv.next == b0 || !data_present(v.store, cv.lo, cv.e))
        return count_buckets(v, f, plan, bs, i0, i1, b0, b1, w, sums);
    const uint64_t bk = cv.next - 1;  // blocks [b0, bk] are covered whole
    const uint64_t ik = bs.of(bk);
    uint64_t L[kChunkBuckets + 1];
    uint64_t c[kChunkBuckets];
    for (uint64_t i = i0; i <= ik;) {
        const uint64_t m = std::min(kChunkBuckets, ik - i + 1);
        // The logs of bucket i + j's part of [b0, bk]: [L[j], L[j + 1]).
        L[0] = i == i0 ? cv.lo : v.record(bs.first(i))->offset;
        for (uint64_t j = 1; j < m; j++) L[j] = v.record(bs.first(i + j))->offset;
        L[m] = i + m - 1 == ik ? cv.e : v.record(bs.first(i + m))->offset;
        if (!bin_matches(v, *plan, cv.pieces, cv.np, L, m, c)) {
            const Step s = count_buckets(v, f, plan, bs, i, i + m - 1, b0, bk, w, sums);
            if (s.stop) return s;
        } else {
            for (uint64_t j = 0; j < m; j++) {
                const int64_t add = static_cast<int64_t>(c[j]);
                if (w.limit <= 0 || w.sum + add <= w.limit) {
                    w.sum += add;
                    sums.add(i + j, add);
                    continue;
                }
                // The limit falls inside this bucket: its blocks one by one.
                const Step s = count_buckets(v, f, plan, bs, i + j, i + j, b0, bk, w, sums);
                if (s.stop) return s;
            }
        }
        i += m;
    }
    if (bk == b1) return kGoOn;
    return count_buckets(v, f, plan, bs, bs.of(bk + 1), i1, bk + 1, b1, w, sums);
}

}  // namespace

namespace {

// Buckets of `every` blocks from the range's first.
class BlockBuckets final : public qev::Buckets {
public:
    BlockBuckets(uint64_t every, int64_t *counts, uint64_t n, uint64_t *buckets) noexcept
        : every_(every), counts_(counts), n_(n), buckets_(buckets) {}
    qev_status_t plan(uint64_t from, uint64_t last, uint64_t *n) noexcept override {
        from_ = from;
        last_ = last;
        *n = *buckets_ = (last - from) / every_ + 1;
        return *n > n_ ? QEV_ERR_ARGUMENT : QEV_OK;
    }
    uint64_t end(uint64_t i) noexcept override {
        return i == (last_ - from_) / every_ ? last_ + 1 : from_ + (i + 1) * every_;
    }
    void put(uint64_t i, int64_t count) noexcept override { counts_[i] = count; }

private:
    uint64_t every_;
    int64_t *counts_;
    uint64_t n_;
    uint64_t *buckets_;
    uint64_t from_ = 0, last_ = 0;
};

}  // namespace

qev_status_t qev::query_count(Store *store, qev_query_t *query, int64_t *total, const Counts *fixed) noexcept {
    uint64_t buckets = 0;
    return query_series(store, query, UINT64_MAX, total, 1, &buckets, fixed);
}

qev_status_t qev::query_series(Store *store, qev_query_t *query, uint64_t every, int64_t *counts, uint64_t n,
                               uint64_t *buckets, const Counts *fixed) noexcept {
    *buckets = 0;
    for (uint64_t i = 0; i < n; i++) counts[i] = 0;
    if (every == 0) return QEV_ERR_ARGUMENT;
    BlockBuckets b(every, counts, n, buckets);
    return query_buckets(store, query, b, fixed);
}

// A count is a series of one bucket: the walk is one, and only the spans it
// is handed are cut at the bucket boundaries.
qev_status_t qev::query_buckets(Store *store, qev_query_t *query, Buckets &buckets, const Counts *fixed) noexcept {
    // The read section begins before the counters are loaded: everything the
    // index hands out, and the records and fingerprints below the counters,
    // stay as they are until the query ends (a rollback waits for it before
    // overwriting what it took back).
    qev::ValueIndex::Reader index(store->vindex, qev::ValueIndex::later);
    // A data page mapped at its first use that cannot be: QEV_ERR_IO, every
    // bucket 0, no line (a query writes none).
    const qev::LazyQuery lazy;
    // Pairs with the inserting thread's publication: every block below N is
    // complete, and its fingerprints are in place.  seq_cst, not only
    // acquire: a rollback's grace period relies on these loads lying in the
    // single order with its own stores and counter loads (value_index.cpp).
    const uint64_t nblocks = fixed != nullptr ? fixed->blocks : store->blocks_count.load(std::memory_order_seq_cst);
    const uint64_t nlogs = fixed != nullptr ? fixed->logs : store->logs_count.load(std::memory_order_seq_cst);
    if (nblocks == 0 || nlogs == 0) return QEV_OK;
    const qev::PreparedFilter *prepared = nullptr;
    if (const qev_status_t rc = qev::prepare_filter(query, &prepared); rc != QEV_OK) return rc;
    const uint64_t from = query->from_block;
    const uint64_t last = query->to_block < nblocks ? query->to_block : nblocks - 1;
    if (from > last) return QEV_OK;
    uint64_t nbuckets = 0;
    if (const qev_status_t s = buckets.plan(from, last, &nbuckets); s != QEV_OK) return s;

    // After the counters: a View at least as new as the counters.
    index.open();
    const StoreView view{store, nblocks, &index};
    Walk walk{query->limit, last};
    const Filter filter{prepared};
    const IndexPlan plan{prepared, prepared->nlists};
    const Filter *use_filter = prepared->nlists > 0 ? &filter : nullptr;
    const IndexPlan *use_plan = use_filter != nullptr ? &plan : nullptr;
    const Bounds bs{buckets, from, last, nbuckets};
    Sums sums{buckets};
    for (uint64_t b0 = from; b0 <= last;) {
        const uint64_t b1 = std::min(last, (b0 / QEV_BLOCKS_PER_PAGE + 1) * QEV_BLOCKS_PER_PAGE - 1);
        const uint64_t i0 = bs.of(b0), i1 = bs.of(b1);
        const Step s = i0 == i1 ? count_buckets(view, use_filter, use_plan, bs, i0, i0, b0, b1, walk, sums)
                                : series_page(view, use_filter, use_plan, bs, b0, b1, walk, sums);
        if (s.stop && !lazy.failed()) {
            sums.flush();
            return s.status;
        }
        if (lazy.failed()) {
            for (uint64_t i = 0; i < nbuckets; i++) buckets.put(i, 0);
            return QEV_ERR_IO;
        }
        b0 = b1 + 1;
    }
    sums.finish(nbuckets);
    return QEV_OK;
}

void qev::query_set_enumerate_cost(uint64_t logs) noexcept {
    g_enumerate_cost.store(logs == 0 ? 1 : logs, std::memory_order_relaxed);
}
