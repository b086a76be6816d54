// The handle's calls, in the order a host makes them: opening and freeing
// (the store first, then the fetcher and the guard over it; freed the other
// way round), the writer guard of the host's own changes (insert, rollback),
// the calls that give the fetcher its node and height, the chain's calls,
// the counts and queries, which go straight to the store, and the value
// index's setting, coverage and wait.
#include "handle.hpp"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <new>
#include <vector>

#include "chain.hpp"
#include "err.hpp"
#include "fetcher.hpp"

namespace {

// The fetcher's delivery callback, run on the fetcher thread for every
// delivered range (or block of the guard's window), in block order.
//
// A range whose insert failed part way (a page that could not be opened on a
// full disk, say) is requested again in full, but the groups before the
// failure are already stored.  Every block below blocks_count is complete
// (a block is published only with all its logs, and one answer holds whole
// blocks), so the logs of those blocks are skipped: no block reaches the
// store twice, and the retry does not stall on a block older than the
// newest.
qev_status_t deliver_to_store(vector_t *logs, void *data) noexcept {
    auto *store = static_cast<qev::Store *>(data);
    const qev_log_t *first = static_cast<const qev_log_t *>(logs->data);
    const qev_log_t *end = first + logs->len;
    const uint64_t stored = store->blocks_count.load(std::memory_order_relaxed);  // own counter
    if (logs->len > 0 && first->block_number < stored)
        first = std::partition_point(first, end, [stored](const qev_log_t &l) { return l.block_number < stored; });
    return qev::store_insert(store, static_cast<uint64_t>(end - first), first);
}

// What the chain guard may do to the store: count its blocks and cut it
// back, within the window a rollback may reach.
qev::ChainStore chain_store(qev::Store *store) noexcept {
    qev::ChainStore s;
    s.ctx = store;
    s.window = qev::kRecentWindow;
    s.blocks = [](void *ctx) { return static_cast<qev::Store *>(ctx)->blocks_count.load(); };
    s.rollback = [](void *ctx, uint64_t block) { return qev::store_rollback(static_cast<qev::Store *>(ctx), block); };
    return s;
}

// The fetcher and the guard over an opened store.
qev_status_t follow_parts(qev_t *store) noexcept {
    qev_status_t rc = qev::upstream_create(&store->upstream, store->blocks_count.load(), deliver_to_store, store);
    if (rc != QEV_OK) return rc;
    store->chain = new (std::nothrow) qev::ChainGuard(chain_store(store), store->datadir, &store->upstream->stop);
    if (store->chain == nullptr) return QEV_ALLOC_FAILED_AT("qev_open", "malloc chain guard");
    store->chain->load();
    store->upstream->chain = store->chain;
    return QEV_OK;
}

// Stops and joins the fetcher, then frees it and the guard: no insert runs
// after this.
void free_follow_parts(qev_t *store) noexcept {
    if (store->upstream != nullptr) qev_upstream_free(store->upstream);
    store->upstream = nullptr;
    delete store->chain;
    store->chain = nullptr;
}

// The fetcher is the store's writer once its thread runs; a second one
// would race it.
bool fetcher_writes(const qev_t *store) noexcept {
    return store->upstream != nullptr && qev::upstream_thread_started(store->upstream);
}

}  // namespace

extern "C" QEV_API qev_status_t qev_open(const char *datadir, uint64_t ram_limit, qev_t **out) noexcept {
    assert(datadir != nullptr && out != nullptr);
    qev_t *store = new (std::nothrow) qev_t;
    if (store == nullptr) return QEV_ALLOC_FAILED("malloc qev_t");
    *out = nullptr;
    qev_status_t rc = qev::store_open(store, datadir, ram_limit);
    if (rc == QEV_OK) rc = follow_parts(store);
    if (rc != QEV_OK) {
        free_follow_parts(store);
        qev::store_release(store);
        delete store;
        return rc;
    }
    qev::store_start_index(store);
    *out = store;
    return QEV_OK;
}

extern "C" QEV_API void qev_free(qev_t *store) noexcept {
    if (store == nullptr) return;
    free_follow_parts(store);
    qev::store_close(store);
    delete store;
}

extern "C" QEV_API qev_status_t qev_insert(qev_t *store, uint64_t len, const qev_log_t *logs) noexcept {
    if (fetcher_writes(store)) {
        QEV_ERR("insert refused: the store's fetcher inserts\n");
        return QEV_ERR_BUSY;
    }
    return qev::store_insert(store, len, logs);
}

extern "C" QEV_API qev_status_t qev_verify(qev_t *store, uint64_t *problems) noexcept {
    return qev::store_verify(store, problems);
}

extern "C" QEV_API qev_status_t qev_rollback(qev_t *store, uint64_t block) noexcept {
    if (fetcher_writes(store)) {
        QEV_ERR("rollback refused: the store's fetcher inserts\n");
        return QEV_ERR_BUSY;
    }
    // The kept hashes first, as the fetcher does: a kill between the two
    // leaves the store above its hashes, which the next fetcher cuts back.
    // A refused cut gives them back.
    std::vector<qev::Hash32> kept;
    uint64_t first = 0;
    try {
        store->chain->save(&kept, &first);
    } catch (...) {
        return QEV_ALLOC_FAILED("copy kept hashes");
    }
    if (const qev_status_t s = store->chain->cut(block); s != QEV_OK) return s;
    const qev_status_t s = qev::store_rollback(store, block);
    if (s == QEV_ERR_REFUSED) store->chain->restore(std::move(kept), first);
    return s;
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

extern "C" QEV_API qev_status_t qev_check_chain(qev_t *store, const char *url) noexcept {
    return store->chain->check(url);
}

extern "C" QEV_API qev_status_t qev_chain_state(qev_t *store, qev_chain_state_t *state) noexcept {
    store->chain->state(state);
    return QEV_OK;
}

extern "C" QEV_API qev_status_t qev_blocks_count(qev_t *store, uint64_t *count) noexcept {
    *count = store->blocks_count.load();
    return QEV_OK;
}

extern "C" QEV_API qev_status_t qev_logs_count(qev_t *store, uint64_t *count) noexcept {
    *count = store->logs_count.load();
    return QEV_OK;
}

namespace {

// The index's coverage as the public record gives it.
void copy_out(const qev_t *store, const qev::ValueIndexCoverage &c, qev_index_state_t *out) noexcept {
    out->threads = c.threads;
    out->sealed_pages = c.sealed_pages;
    out->pages_done = c.pages_done;
    out->pages_with_files = c.pages_with_files;
    out->file_logs = c.files_logs;
    out->run_logs = c.run_logs;
    // What is published now and not covered is scanned, whether or not the
    // indexer has seen it yet.
    out->logs = std::max(c.logs, store->logs_count.load());
    const uint64_t covered = c.files_logs + c.run_logs;
    out->unindexed_logs = out->logs > covered ? out->logs - covered : 0;
    out->building = c.building;
    out->lagging = c.lagging ? 1 : 0;
    out->complete = c.complete ? 1 : 0;
}

}  // namespace

extern "C" QEV_API qev_status_t qev_set_index_threads(qev_t *store, uint64_t threads) noexcept {
    store->vindex.set_threads(static_cast<unsigned>(std::min<uint64_t>(threads, qev::kMaxIndexThreads)));
    return QEV_OK;
}

extern "C" QEV_API qev_status_t qev_index_state(qev_t *store, qev_index_state_t *state) noexcept {
    copy_out(store, store->vindex.coverage(), state);
    return QEV_OK;
}

extern "C" QEV_API qev_status_t qev_index_wait(qev_t *store, int64_t timeout_ms, qev_index_state_t *state) noexcept {
    const qev::ValueIndexCoverage c = store->vindex.wait_complete(timeout_ms);
    if (state != nullptr) copy_out(store, c, state);
    return QEV_OK;
}

extern "C" QEV_API qev_status_t qev_query(qev_t *store, qev_query_t *query, int64_t *total) noexcept {
    return qev::query_count(store, query, total);
}

extern "C" QEV_API qev_status_t qev_query_series(qev_t *store, qev_query_t *query, uint64_t every, int64_t *counts,
                                                 uint64_t n, uint64_t *buckets) noexcept {
    return qev::query_series(store, query, every, counts, n, buckets);
}
