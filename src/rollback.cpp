// Rollback: the store's writer cuts the store back to a block, for a chain
// whose newest blocks were replaced.  In order:
//   1. the cut is checked (within the recent window, above every sealed
//      page, not below the store's first block) and its counters found;
//   2. the value index drops what covers the cut logs and publishes a View
//      without them, then the counters drop (the index's cut does both under
//      its mutex, so the indexer sees the counters all old or all new);
//   3. the writer waits for a grace period over the queries, which may have
//      loaded the old counters and still read the cut records and
//      fingerprints: only then may the next insert overwrite them;
//   4. the manifest is rewritten.
// Records and fingerprints above the new counters stay in the page files
// until the next inserts overwrite them (an insert clears every record at or
// above blocks_count before writing it); no page file is removed or unmapped.
#include <algorithm>
#include <cerrno>
#include <cinttypes>

#include "err.hpp"
#include "store.hpp"

namespace {

// The record of block b, for the writer (its pages are open).
inline const qev_block_t *writer_record(const qev::Store *store, uint64_t b) noexcept {
    const file_t *pages = static_cast<const file_t *>(store->blocks_pages.data);
    return static_cast<const qev_block_t *>(pages[b / QEV_BLOCKS_PER_PAGE].addr) + b % QEV_BLOCKS_PER_PAGE;
}

// One past the last log of blocks up to b.
inline uint64_t logs_through(const qev::Store *store, uint64_t b) noexcept {
    const qev_block_t *rec = writer_record(store, b);
    return rec->offset + rec->count;
}

// The lowest blocks_count the store may be cut to.  Pages of holes (wholly
// below the store's first log, mapped read-only) must stay below the newest
// block, as they were made: the newest block then lies in the usual page
// above them, which an append may write, and later inserts find them below
// their blocks, as when they were made.  0 for a store without them.
inline uint64_t floor_of(const qev::Store *store) noexcept {
    if (store->empty_first >= store->empty_end) return 0;
    return store->empty_end * QEV_BLOCKS_PER_PAGE + 1;
}

struct Counters {
    qev::Store *store;
    uint64_t blocks, logs;
};

}  // namespace

namespace qev {

qev_status_t store_rollback(qev::Store *store, uint64_t block) noexcept {
    const uint64_t nblocks = store->blocks_count.load(std::memory_order_relaxed);  // own counter
    // The timestamps held for blocks above the cut are those of blocks the
    // chain may no longer have, stored or not (empty blocks above the newest
    // stored one are held too).
    store->times.cut(block);
    if (nblocks == 0 || block >= nblocks - 1) return QEV_OK;
    const uint64_t newest = nblocks - 1;
    if (newest - block > kRecentWindow) {
        QEV_ERR("rollback to block %" PRIu64 " refused: it would cut %" PRIu64 " blocks, more than the %" PRIu64
                " kept below the newest block %" PRIu64 "\n",
                block, newest - block, kRecentWindow, newest);
        return QEV_ERR_REFUSED;
    }
    // Every page the indexer may have sealed: sealed_pages of some count
    // published since the store was opened, none above the current one but
    // those of before an earlier rollback, which `sealed` keeps.
    store->sealed = std::max(store->sealed, sealed_pages(nblocks, kRecentWindow));
    if (block + 1 < store->sealed * QEV_BLOCKS_PER_PAGE) {
        QEV_ERR("rollback to block %" PRIu64 " refused: blocks page %02" PRIx64 " is sealed, up to block %" PRIu64 "\n",
                block, store->sealed - 1, store->sealed * QEV_BLOCKS_PER_PAGE - 1);
        return QEV_ERR_REFUSED;
    }
    const uint64_t floor = floor_of(store);
    if (block + 1 < floor) {
        QEV_ERR("rollback to block %" PRIu64 " refused: the store holds no block below %" PRIu64 "\n", block,
                floor - 1);
        return QEV_ERR_REFUSED;
    }

    // The logs kept, and the first block from the floor's whose logs end
    // there: the newest block kept that holds logs, by binary search over
    // the ends, which never decrease.
    const uint64_t logs = logs_through(store, block);
    uint64_t lo = floor > 0 ? floor - 1 : 0, hi = block;
    while (lo < hi) {
        const uint64_t mid = lo + (hi - lo) / 2;
        if (logs_through(store, mid) >= logs)
            hi = mid;
        else
            lo = mid + 1;
    }
    const uint64_t blocks = logs == 0 ? floor : std::max(lo + 1, floor);

    store->times.keep(blocks, block, nblocks);

    // The index first, then the counters (blocks first: a query loads them
    // in that order), both inside the index's cut.  seq_cst stores: they lie
    // in the single order with the queries' loads and the grace period's
    // counter loads that follow.
    Counters c{store, blocks, logs};
    store->vindex.cut(
        logs,
        [](void *ctx) {
            const Counters *k = static_cast<const Counters *>(ctx);
            k->store->blocks_count.store(k->blocks, std::memory_order_seq_cst);
            k->store->logs_count.store(k->logs, std::memory_order_seq_cst);
        },
        &c);
    // Queries that loaded the old counters may still read the records and
    // fingerprints above the new ones; the next insert overwrites them.
    store->vindex.wait_readers();
    // Readers in other processes learn of the cut with the counters it
    // publishes, before any later insert overwrites what they may be
    // reading (shared_state.hpp).
    store->cut_pending = true;
    const qev_status_t rc = qev_state_write(store);
    store->vindex.notify();
    return rc;
}

}  // namespace qev
