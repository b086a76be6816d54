// TEMPORARY (not committed): a plain cut of the counters for testing the chain guard.
#include "store.hpp"
namespace qev {
qev_status_t store_rollback(qev_t *store, uint64_t block) noexcept {
    uint64_t blocks = store->blocks_count.load();
    if (blocks == 0 || block + 1 >= blocks) return QEV_OK;
    const qev_block_t *rec;
    uint64_t b = block;
    for (;;) {
        rec = store->blocks_table.get(b / QEV_BLOCKS_PER_PAGE) + b % QEV_BLOCKS_PER_PAGE;
        if (rec->count > 0 || b == 0) break;
        b--;
    }
    store->logs_count.store(rec->offset + rec->count);
    store->blocks_count.store(rec->count > 0 ? b + 1 : 0);
    return qev_state_write(store);
}
}
#include "chain.hpp"
#include "err.hpp"
#include "fetcher.hpp"
extern "C" QEV_API qev_status_t qev_rollback(qev_t *store, uint64_t block) noexcept {
    if (qev::upstream_thread_started(store->upstream)) {
        QEV_ERR("rollback refused: the store's fetcher inserts\n");
        return QEV_ERR_UNKNOWN;
    }
    if (qev_status_t s = store->chain->cut(block); s != QEV_OK) return s;
    return qev::store_rollback(store, block);
}
