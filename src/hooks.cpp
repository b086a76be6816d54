// The hooks that tie a store to its fetcher: the delivery callback, which
// inserts each delivered range on the fetcher thread, the host's calls that
// give the fetcher its URL and the height to reach, and the one that reads
// what the fetcher is doing.
#include <algorithm>

#include "err.hpp"
#include "fetcher.hpp"
#include "store.hpp"

// Runs on the fetcher thread for every delivered range, in block order.
//
// A range whose insert failed part way (a page that could not be opened on a
// full disk, say) is requested again in full, but the groups before the
// failure are already stored.  Every block below blocks_count is complete
// (a block is published only with all its logs, and one answer holds whole
// blocks), so the logs of those blocks are skipped: no block reaches the
// store twice, and the retry does not stall on a block older than the
// newest.
qev_status_t qev_upstream_callback(vector_t *logs, void *data) noexcept {
    qev_t *store = static_cast<qev_t *>(data);
    const qev_log_t *first = static_cast<const qev_log_t *>(logs->data);
    const qev_log_t *end = first + logs->len;
    const uint64_t stored = store->blocks_count.load(std::memory_order_relaxed);  // own counter
    if (logs->len > 0 && first->block_number < stored)
        first = std::partition_point(first, end, [stored](const qev_log_t &l) { return l.block_number < stored; });
    return qev::store_insert(store, static_cast<uint64_t>(end - first), first);
}

extern "C" QEV_API qev_status_t qev_set_upstream(qev_t *store, const char *url) noexcept {
    // Blocks the host inserted since opening are not fetched again.
    qev::upstream_resume_at(store->upstream, store->blocks_count.load());
    return qev_upstream_set_url(store->upstream, url);
}

extern "C" QEV_API qev_status_t qev_set_start(qev_t *store, uint64_t block) noexcept {
    if (qev::upstream_thread_started(store->upstream)) {
        QEV_ERR("start refused: the fetcher runs\n");
        return QEV_ERR_BUSY;
    }
    if (store->blocks_count.load() != 0) {
        QEV_ERR("start refused: the store holds blocks\n");
        return QEV_ERR_REFUSED;
    }
    qev::upstream_resume_at(store->upstream, block);
    return QEV_OK;
}

extern "C" QEV_API qev_status_t qev_update_height(qev_t *store, uint64_t height) noexcept {
    return qev_upstream_set_height(store->upstream, height);
}

extern "C" QEV_API qev_status_t qev_fetcher_state(qev_t *store, qev_fetcher_state_t *state) noexcept {
    return qev_upstream_state(store->upstream, state);
}
