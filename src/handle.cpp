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
#include <cinttypes>
#include <new>
#include <vector>

#include "chain.hpp"
#include "err.hpp"
#include "fetcher.hpp"
#include "reader_index.hpp"
#include "time_fill.hpp"

namespace {

// How often a reader's query counts again after rollbacks before it gives
// up with QEV_ERR_BUSY.
constexpr int kReaderTries = 64;

// The fetcher's delivery callback, run for every delivered range (on the
// fetcher's inserting thread) or block of the guard's window (on the fetcher
// thread), one at a time, in block order.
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

// The timestamps of a delivery's blocks, before its logs (the delivery's thread).
void deliver_times(const qev_block_time_t *times, uint64_t len, void *data) noexcept;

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

// What the timestamps' fill may do to the store: read its timestamps and
// give it those of blocks it holds, on the fetcher thread.
qev::FillStore fill_store(qev::Store *store) noexcept {
    qev::FillStore s;
    s.ctx = store;
    s.blocks = [](void *ctx) { return static_cast<qev::Store *>(ctx)->blocks_count.load(std::memory_order_relaxed); };
    // Every block but those of the pages of holes below the first log (a
    // store started at a later block: they were never fetched).
    s.missing = [](void *ctx, uint64_t lo, uint64_t hi, uint64_t *out, uint64_t max) {
        auto *st = static_cast<qev::Store *>(ctx);
        const uint64_t blocks = st->blocks_count.load(std::memory_order_relaxed);
        const uint64_t h0 = st->empty_first * QEV_BLOCKS_PER_PAGE, h1 = st->empty_end * QEV_BLOCKS_PER_PAGE;
        if (h0 >= h1 || hi < h0 || lo >= h1) return st->times.missing(lo, hi, blocks, out, max);
        uint64_t n = hi >= h1 ? st->times.missing(h1, hi, blocks, out, max) : 0;
        if (n < max && lo < h0) n += st->times.missing(lo, h0 - 1, blocks, out + n, max - n);
        return n;
    };
    s.put = [](void *ctx, const qev_block_time_t *times, uint64_t n) { deliver_times(times, n, ctx); };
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
    store->upstream->times_callback = deliver_times;
    store->fill = new (std::nothrow) qev::TimeFill(fill_store(store), &store->upstream->stop);
    if (store->fill == nullptr) return QEV_ALLOC_FAILED_AT("qev_open", "malloc timestamps fill");
    store->upstream->fill = store->fill;
    return QEV_OK;
}

// Stops and joins the fetcher, then frees it and the guard: no insert runs
// after this.
void free_follow_parts(qev_t *store) noexcept {
    if (store->upstream != nullptr) qev_upstream_free(store->upstream);
    store->upstream = nullptr;
    delete store->chain;
    store->chain = nullptr;
    delete store->fill;
    store->fill = nullptr;
}

// A store opened for reading only refuses every change and the fetcher:
// one ERR line naming the call.
qev_status_t read_only(const char *what) noexcept {
    QEV_ERR("%s refused: the store is open for reading only\n", what);
    return QEV_ERR_READ_ONLY;
}

// The fetcher is the store's writer once its thread runs; a second one
// would race it.
bool fetcher_writes(const qev_t *store) noexcept {
    return store->upstream != nullptr && qev::upstream_thread_started(store->upstream);
}

// A reader's counters: what the writer published last.  When that cannot
// be loaded (or without a state file), those of the opening.
qev::StateSnapshot reader_counters(const qev_t *store) noexcept {
    qev::StateSnapshot s;
    if (store->state.words == nullptr || qev::state_snapshot(&store->state, &s) != qev::Snapshot::kOk) {
        s.blocks = store->blocks_count.load();
        s.logs = store->logs_count.load();
    }
    return s;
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

extern "C" QEV_API qev_status_t qev_open_reader(const char *datadir, uint64_t ram_limit, qev_t **out) noexcept {
    assert(datadir != nullptr && out != nullptr);
    (void)ram_limit;  // a reader locks no page in RAM
    qev_t *store = new (std::nothrow) qev_t;
    if (store == nullptr) return QEV_ALLOC_FAILED("malloc qev_t");
    *out = nullptr;
    qev_status_t rc = qev::reader_open(store, datadir);
    if (rc == QEV_OK) {
        // The guard only for qev_chain_state: it reads chain.txt and
        // hashes.qev and is never given a step or a cut.
        store->chain = new (std::nothrow) qev::ChainGuard(chain_store(store), store->datadir, &store->reader_stop);
        if (store->chain == nullptr)
            rc = QEV_ALLOC_FAILED_AT("qev_open_reader", "malloc chain guard");
        else
            store->chain->load();
    }
    if (rc != QEV_OK) {
        delete store->chain;
        qev::reader_close(store);
        delete store;
        return rc;
    }
    *out = store;
    return QEV_OK;
}

extern "C" QEV_API void qev_free(qev_t *store) noexcept {
    if (store == nullptr) return;
    if (store->reader) {
        delete store->chain;
        qev::reader_close(store);
        delete store;
        return;
    }
    free_follow_parts(store);
    qev::store_close(store);
    delete store;
}

extern "C" QEV_API qev_status_t qev_insert(qev_t *store, uint64_t len, const qev_log_t *logs) noexcept {
    if (store->reader) return read_only("insert");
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
    if (store->reader) return read_only("rollback");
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
    if (store->reader) return read_only("upstream");
    // Blocks the host inserted since opening are not fetched again.
    qev::upstream_resume_at(store->upstream, store->blocks_count.load());
    return qev_upstream_set_url(store->upstream, url);
}

extern "C" QEV_API qev_status_t qev_set_start(qev_t *store, uint64_t block) noexcept {
    if (store->reader) return read_only("start");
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
    if (store->reader) return read_only("height");
    return qev_upstream_set_height(store->upstream, height);
}

extern "C" QEV_API qev_status_t qev_set_parse_threads(qev_t *store, uint64_t threads) noexcept {
    if (store->reader) return QEV_OK;
    qev::fetcher_set_parse_threads(store->upstream,
                                   static_cast<unsigned>(std::min<uint64_t>(threads, qev::kMaxParseThreads)));
    return QEV_OK;
}

extern "C" QEV_API qev_status_t qev_fetcher_state(qev_t *store, qev_fetcher_state_t *state) noexcept {
    if (store->reader) {
        *state = qev_fetcher_state_t{};  // a reader has no fetcher: not running, nothing delivered
        return QEV_OK;
    }
    return qev_upstream_state(store->upstream, state);
}

extern "C" QEV_API qev_status_t qev_check_chain(qev_t *store, const char *url) noexcept {
    if (store->reader) return read_only("chain check");
    return store->chain->check(url);
}

extern "C" QEV_API qev_status_t qev_chain_state(qev_t *store, qev_chain_state_t *state) noexcept {
    store->chain->state(state);
    return QEV_OK;
}

extern "C" QEV_API qev_status_t qev_blocks_count(qev_t *store, uint64_t *count) noexcept {
    *count = store->reader ? reader_counters(store).blocks : store->blocks_count.load();
    return QEV_OK;
}

extern "C" QEV_API qev_status_t qev_logs_count(qev_t *store, uint64_t *count) noexcept {
    *count = store->reader ? reader_counters(store).logs : store->logs_count.load();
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
    out->logs = std::max(c.logs, store->reader ? reader_counters(store).logs : store->logs_count.load());
    const uint64_t covered = c.files_logs + c.run_logs;
    out->unindexed_logs = out->logs > covered ? out->logs - covered : 0;
    out->building = c.building;
    out->lagging = c.lagging ? 1 : 0;
    out->complete = c.complete ? 1 : 0;
}

}  // namespace

extern "C" QEV_API qev_status_t qev_set_index_threads(qev_t *store, uint64_t threads) noexcept {
    if (store->reader) return QEV_OK;  // a reader builds its runs on one thread
    store->vindex.set_threads(static_cast<unsigned>(std::min<uint64_t>(threads, qev::kMaxIndexThreads)));
    return QEV_OK;
}

extern "C" QEV_API qev_status_t qev_index_state(qev_t *store, qev_index_state_t *state) noexcept {
    copy_out(store, store->rindex != nullptr ? store->rindex->coverage() : store->vindex.coverage(), state);
    return QEV_OK;
}

extern "C" QEV_API qev_status_t qev_index_wait(qev_t *store, int64_t timeout_ms, qev_index_state_t *state) noexcept {
    const qev::ValueIndexCoverage c =
        store->rindex != nullptr ? store->rindex->wait_complete(timeout_ms) : store->vindex.wait_complete(timeout_ms);
    if (state != nullptr) copy_out(store, c, state);
    return QEV_OK;
}

namespace {

// A reader counts under one snapshot of the writer's counters, and again
// when a rollback was published meanwhile: what it read may then mix
// records from before the cut and after it.  Each try follows a new cut, so
// the tries end unless the writer cuts without end.  count(fixed) counts;
// clear() leaves the results of a failure.
template <class Count, class Clear>
qev_status_t reader_count(qev_t *store, Count &&count, Clear &&clear) noexcept {
    for (int tries = 0; tries < kReaderTries; tries++) {
        qev::StateSnapshot s;
        if (const qev_status_t rc = qev::reader_snapshot(store, &s); rc != QEV_OK) {
            clear();
            return rc;
        }
        const qev::Counts fixed{s.blocks, s.logs};
        const qev_status_t rc = count(&fixed);
        if (!qev::reader_cut_since(store, s)) return rc;
    }
    clear();
    return QEV_ERR_BUSY;
}

}  // namespace

extern "C" QEV_API qev_status_t qev_query(qev_t *store, qev_query_t *query, int64_t *total) noexcept {
    if (!store->reader) return qev::query_count(store, query, total);
    return reader_count(
        store, [&](const qev::Counts *fixed) { return qev::query_count(store, query, total, fixed); },
        [&] { *total = 0; });
}

extern "C" QEV_API qev_status_t qev_query_series(qev_t *store, qev_query_t *query, uint64_t every, int64_t *counts,
                                                 uint64_t n, uint64_t *buckets) noexcept {
    if (!store->reader) return qev::query_series(store, query, every, counts, n, buckets);
    return reader_count(
        store,
        [&](const qev::Counts *fixed) { return qev::query_series(store, query, every, counts, n, buckets, fixed); },
        [&] {
            *buckets = 0;
            for (uint64_t i = 0; i < n; i++) counts[i] = 0;
        });
}

extern "C" QEV_API qev_status_t qev_query_time_series(qev_t *store, qev_query_t *query, uint64_t seconds,
                                                      qev_time_bucket_t *buckets, uint64_t n,
                                                      uint64_t *filled) noexcept {
    if (!store->reader) return qev::query_time_series(store, query, seconds, buckets, n, filled);
    return reader_count(
        store,
        [&](const qev::Counts *fixed) {
            return qev::query_time_series(store, query, seconds, buckets, n, filled, fixed);
        },
        [&] {
            *filled = 0;
            for (uint64_t i = 0; i < n; i++) buckets[i] = qev_time_bucket_t{};
        });
}

namespace {

// The newest block as the caller's store has it: a reader's is what the
// writer published last.
uint64_t stored_blocks(const qev_t *store) noexcept {
    return store->reader ? reader_counters(store).blocks : store->blocks_count.load();
}

}  // namespace

extern "C" QEV_API qev_status_t qev_block_time(qev_t *store, uint64_t block, uint64_t *time) noexcept {
    if (block >= stored_blocks(store) || !store->times.get(block, time)) return QEV_ERR_NO_TIME;
    return QEV_OK;
}

extern "C" QEV_API qev_status_t qev_timestamps_missing(qev_t *store, uint64_t from, uint64_t to, uint64_t *first,
                                                       uint64_t *last, uint64_t *missing) noexcept {
    *first = *last = UINT64_MAX;
    *missing = 0;
    const uint64_t blocks = stored_blocks(store);
    if (blocks == 0 || from >= blocks) return QEV_OK;
    const uint64_t hi = std::min(to, blocks - 1);
    if (from > hi) return QEV_OK;
    const uint64_t f = store->times.first_unknown(from, hi, missing);
    if (f > hi) return QEV_OK;
    *first = f;
    *last = store->times.last_unknown(from, hi);
    return QEV_OK;
}

namespace {

// Keeps timestamps on the store's writer; the first one refused is named in
// one ERR line, from `func`.
// A node's block whose logs disagree on its timestamp comes as UINT64_MAX
// (`from_node`): left to its header, without a line.
qev_status_t keep_times(qev::Store *store, const qev_block_time_t *times, uint64_t len, const char *func,
                        bool from_node) noexcept {
    qev_status_t rc = QEV_OK;
    const uint64_t blocks = store->blocks_count.load(std::memory_order_relaxed);  // the writer's own
    for (uint64_t i = 0; i < len; i++) {
        if (from_node && times[i].time == UINT64_MAX) continue;
        const char *why = nullptr;
        if (store->times.put(times[i].block, times[i].time, blocks, &why) || rc != QEV_OK) continue;
        QEV_ERR_AT(func, "timestamp %" PRIu64 " of block %" PRIu64 " refused: %s\n", times[i].time, times[i].block,
                   why);
        rc = QEV_ERR_ARGUMENT;
    }
    // Pages the timestamps may have completed.
    if (len > 0) {
        uint64_t lo = UINT64_MAX, hi = 0;
        for (uint64_t i = 0; i < len; i++) {
            lo = std::min(lo, times[i].block);
            hi = std::max(hi, times[i].block);
        }
        for (uint64_t p = lo / QEV_BLOCKS_PER_PAGE; p <= hi / QEV_BLOCKS_PER_PAGE && p * QEV_BLOCKS_PER_PAGE < blocks;
             p++)
            (void)store->times.mark(p, blocks);
    }
    return rc;
}

void deliver_times(const qev_block_time_t *times, uint64_t len, void *data) noexcept {
    (void)keep_times(static_cast<qev::Store *>(data), times, len, "qev_upstream_poll", true);
}

}  // namespace

extern "C" QEV_API qev_status_t qev_set_timestamps(qev_t *store, uint64_t len, const qev_block_time_t *times) noexcept {
    if (store->reader) return read_only("timestamps");
    if (fetcher_writes(store)) {
        QEV_ERR("timestamps refused: the store's fetcher inserts\n");
        return QEV_ERR_BUSY;
    }
    return keep_times(store, times, len, __func__, false);
}
