// The store and what the store's modules share of it: the page geometry,
// the lock-free page tables, the manifest and page opening, and the entry
// points one module offers another and the owner of the store: opening and
// closing, insertion, rollback and counting.
//
// Threads.  One thread inserts (the host, or the fetcher once it runs) and
// any number of host threads query, without a lock.  The inserting thread
// writes records, bloom bits and fingerprints into the mapped pages, then
// publishes them: the newest block's `count` with a release store, then
// `logs_count` and `blocks_count` with sequentially consistent operations.  A
// query loads `blocks_count` once and reads only what it covers.
#pragma once

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <mutex>

#include "lazy_pages.hpp"
#include "logsvandrel.h"
#include "page_table.hpp"
#include "shared_state.hpp"
#include "timestamps.hpp"
#include "value_index.hpp"

namespace qev {

class ReaderIndex;  // a reader's value index (reader_index.hpp)

constexpr uint64_t kBlockSize = sizeof(qev_block_t);
constexpr uint64_t kBlocksPageSize = QEV_BLOCKS_PER_PAGE * kBlockSize;  // 27200000
constexpr uint64_t kAddressPageSize = QEV_LOGS_PER_PAGE * 8ull;         // 8000000
constexpr uint64_t kTopicPageSize = QEV_LOGS_PER_PAGE * 32ull;          // 32000000
static_assert(kBlockSize == 272, "block record layout");

// The newest blocks a rollback may take back: at most this many below the
// newest block.  Blocks pages are sealed (their value index files made) only
// this far past their end, so a rollback never reaches a sealed page.  The
// chain guard is given as many hashes to keep: a deeper reorganisation is
// not followed.
constexpr uint64_t kRecentWindow = 256;

// A record's log count, as queries read it.  The acquire pairs with the
// release store of the inserting thread: the fingerprints of every log this
// count covers are in place.
inline uint64_t load_count(const qev_block_t *rec) noexcept {
    return std::atomic_ref<uint64_t>(const_cast<uint64_t &>(rec->count)).load(std::memory_order_acquire);
}

// A store over its data directory; the handle a host holds extends it.
struct Store {
    uint64_t ram_limit = 0;  // budget for locking blocks pages in RAM
    char datadir[PATH_MAX + 1] = {};
    FILE *manifest = nullptr;   // toc.txt, open and flock()ed for the store's life
    uint64_t manifest_len = 0;  // its length as last written or read; the writer's own
    // Published by the inserting thread after the data they cover, lowered
    // by a rollback; loaded by queries with seq_cst (at least acquire, so
    // that data is visible; seq_cst for a rollback's grace period).
    std::atomic<uint64_t> blocks_count{0};
    std::atomic<uint64_t> logs_count{0};
    vector_t blocks_pages{};  // file_t per blocks page; the inserting thread's own
    // Blocks pages [empty_first, empty_end) lie wholly below the store's
    // first log: files of holes mapped read-only, never written (see
    // open_empty_blocks_page).  The inserting thread's own.
    uint64_t empty_first = 0;
    uint64_t empty_end = 0;
    vector_t data_pages{};  // qev_page_t per data page; the inserting thread's own
    // Blocks pages sealed since the store was opened (sealed_pages of the
    // highest blocks_count so far; a rollback lowers the count, never this),
    // which a rollback may not reach.  The inserting thread's own.
    uint64_t sealed = 0;
    // What queries use instead of the two arrays above, whose storage moves
    // when they grow.
    PageTable<qev_block_t> blocks_table;
    PageTable<uint64_t> addresses_table;
    PageTable<uint64_t> topics_table;
    // The older data pages of a reopened store, mapped into the two tables
    // above at their first use (data_addresses, data_topics); their entries
    // in data_pages hold no mapping.
    LazyPages lazy;
    // The value index and its thread (see value_index.hpp); stopped before
    // the pages it reads are unmapped.
    ValueIndex vindex;
    // The counters for other processes (state.qev): the writer's to publish,
    // a reader's to load.
    SharedState state;
    // The blocks' timestamps (timestamps.hpp): the writer's to write, any
    // thread's to read.
    BlockTimes times;
    bool cut_pending = false;  // the next publication raises cuts (a rollback); the writer's own
    // A store opened for reading only (reader.cpp): nothing in the directory
    // is written; the page arrays stay empty and the tables hold read-only
    // mappings of the pages below mapped_blocks and mapped_data (raised,
    // release, under map_mu, as queries need more; loaded acquire).
    bool reader = false;
    int manifest_fd = -1;  // a reader's toc.txt, opened O_RDONLY, never locked
    std::atomic<uint64_t> mapped_blocks{0};
    std::atomic<uint64_t> mapped_data{0};
    std::mutex map_mu;
    // A reader's value index: the writer's files and runs of its own,
    // published through vindex's View (its indexer never runs).
    ReaderIndex *rindex = nullptr;
};

// The fingerprint columns of data page d, for any thread: a page of the
// store's older ones is mapped at its first use.  Null when the store has no
// such page, or when its files cannot be mapped (after an ERR line, the
// calling thread's lazy_failed() set: its query fails with QEV_ERR_IO).
inline uint64_t *data_addresses(const Store *store, uint64_t d) noexcept {
    uint64_t *a = store->addresses_table.get(d);
    if (a != nullptr || d >= store->lazy.size() || !store->lazy.map(d, false)) return a;
    return store->addresses_table.get(d);
}
inline uint64_t *data_topics(const Store *store, uint64_t d) noexcept {
    uint64_t *t = store->topics_table.get(d);
    if (t != nullptr || d >= store->lazy.size() || !store->lazy.map(d, true)) return t;
    return store->topics_table.get(d);
}

// Opens (or creates) the store of directory `datadir` into `store`, a
// Store as constructed, and takes the directory's writer lock.  QEV_OK; or,
// after its ERR lines (they name qev_open), QEV_ERR_DATADIR (no such
// directory, or another store has it), QEV_ERR_IO, QEV_ERR_ALLOC or
// QEV_ERR_UNKNOWN, the store then holding what store_release gives back.
qev_status_t store_open(Store *store, const char *datadir, uint64_t ram_limit) noexcept;
// Starts the value index's thread on the store's tables, as the opening's
// last step.  A store whose thread cannot start is only scanned.
void store_start_index(Store *store) noexcept;
// Stops the index's thread, rewrites the manifest and gives back every page
// and the manifest (its lines name qev_free).  No insert may run meanwhile.
void store_close(Store *store) noexcept;
// Gives back every page and the manifest (and so the writer lock) without
// writing anything: a failed opening's undo.
void store_release(Store *store) noexcept;

// Counts the logs of the store matching `query` (query.cpp): qev_query.
// With `fixed`, the counters are those two (a reader's snapshot, whose pages
// are mapped) instead of the store's own.
struct Counts {
    uint64_t blocks, logs;
};
qev_status_t query_count(Store *store, qev_query_t *query, int64_t *total, const Counts *fixed = nullptr) noexcept;
// The same in buckets of `every` blocks: qev_query_series.
qev_status_t query_series(Store *store, qev_query_t *query, uint64_t every, int64_t *counts, uint64_t n,
                          uint64_t *buckets, const Counts *fixed = nullptr) noexcept;
// Where the buckets of a series lie, asked by the query once it has loaded
// the counters.
class Buckets {
public:
    // The query's range [from, last] (last cut at the newest block) holds *n
    // buckets; any other status than QEV_OK ends the query with it, nothing
    // counted.
    virtual qev_status_t plan(uint64_t from, uint64_t last, uint64_t *n) noexcept = 0;
    // One past bucket i's last block (bucket i begins where bucket i - 1
    // ended; a bucket whose end is not past its beginning holds no block).
    // The last bucket's end is last + 1.
    virtual uint64_t end(uint64_t i) noexcept = 0;
    // Bucket i's count; the buckets after the one a limit stopped in get none.
    virtual void put(uint64_t i, int64_t count) noexcept = 0;

protected:
    ~Buckets() = default;
};
qev_status_t query_buckets(Store *store, qev_query_t *query, Buckets &buckets, const Counts *fixed = nullptr) noexcept;
// The same in buckets of `seconds` of the blocks' timestamps
// (time_series.cpp): qev_query_time_series.
qev_status_t query_time_series(Store *store, qev_query_t *query, uint64_t seconds, qev_time_bucket_t *buckets,
                               uint64_t n, uint64_t *filled, const Counts *fixed = nullptr) noexcept;

// A store opened for reading only (reader.cpp).  reader_open: QEV_OK, or
// after its ERR lines (they name qev_open_reader) QEV_ERR_DATADIR (no such
// directory, or no store in it), QEV_ERR_IO or QEV_ERR_ALLOC; the store then
// holds what reader_close gives back.
qev_status_t reader_open(Store *store, const char *datadir) noexcept;
// The counters the writer published last, with every page they cover
// mapped.  QEV_ERR_BUSY when the writer's publication did not settle,
// QEV_ERR_IO when a page cannot be mapped or the state file is torn (a copy
// written over the one opened), QEV_ERR_ALLOC; no line (queries
// write none).  reader_snapshot, for a query, also makes the value index's
// View valid for the snapshot's cuts (ReaderIndex::follow).
qev_status_t reader_load(Store *store, StateSnapshot *out) noexcept;
qev_status_t reader_snapshot(Store *store, StateSnapshot *out) noexcept;
// Whether a rollback has happened since snapshot `s` was loaded: what was
// read under it may be a mix, and the reader counts again.
bool reader_cut_since(const Store *store, const StateSnapshot &s) noexcept;
void reader_close(Store *store) noexcept;

// Formats the name of a page file of kind `kind` ('b', 'a', 't') into
// buf (PATH_MAX + 1 characters).  False when the name would have PATH_MAX
// characters or more.
bool page_name(char *buf, const Store *store, uint64_t page, char kind) noexcept;

// A filter on several positions enumerates the logs of its least popular
// one when they are at most one in this many of the span's logs, and scans
// otherwise (query.cpp); query_set_enumerate_cost changes it for benchmarks.
// Measured on a 52M-log store by bench/enumerate_bench (Transfer events of
// one address): enumeration is 1.4x faster than the scan at one log in
// 17.6, 1.8x at one in 30, 690x at one in 12,500.
constexpr uint64_t kEnumerateCost = 16;
void query_set_enumerate_cost(uint64_t logs) noexcept;

// Inserts logs sorted by block on the store's writer (insert.cpp); the
// public qev_insert adds the guard against a second writer.
qev_status_t store_insert(Store *store, uint64_t len, const qev_log_t *logs) noexcept;

// Cuts the store back to `block` on the store's writer (rollback.cpp): no
// block above it remains, and the counters are what they were when the
// newest block at or below it that holds logs was the newest (but no lower
// than the store's first usual blocks page above its pages of holes needs).
// QEV_OK (also when nothing is above `block`); QEV_ERR_REFUSED with one ERR
// line, the store unchanged, when the cut would reach more than
// kRecentWindow blocks below the newest, into a sealed page, or below the
// store's first block; QEV_ERR_IO when the manifest cannot be rewritten (the
// cut stands in memory).  Blocks until the queries that may still read what
// it took back have ended.  The public qev_rollback adds the guard against
// a second writer and the chain guard's kept hashes.
qev_status_t store_rollback(Store *store, uint64_t block) noexcept;

// What the value index (and the whole check) reads of the store: its
// counters, records and columns, its directory.
IndexSource store_index_source(Store *store) noexcept;

// The whole check of the store (verify.cpp): qev_verify.
qev_status_t store_verify(Store *store, uint64_t *problems) noexcept;

// The page and manifest steps.  qev_open_blocks_page, qev_open_data_page
// and qev_state_write keep the names their diagnostic lines carry.

// Appends the next blocks page; on reload `need` is the byte count its
// records below blocks_count take.  0; after an ERR line, -1 when the page
// file cannot be had (name too long, missing, short, cannot be opened,
// sized or mapped), -2 when memory for the page arrays cannot be allocated.
int qev_open_blocks_page(Store *store, uint64_t need = 0) noexcept;

// Appends the next blocks page as one wholly below the store's first log:
// its records all read as zero (no logs, offset 0), which is what a file of
// holes reads as, so the file is sized without reserving or writing anything
// and mapped read-only.  On reload (`need` > 0) the page must exist, and is
// taken as such only when its last record says no log lies at or below it;
// 1 then tells the caller to open it as a usual page.  0, -1 or -2 as above.
int open_empty_blocks_page(Store *store, uint64_t need = 0) noexcept;
// Makes empty blocks page `page` a usual, reserved and writable one, before
// the inserting thread writes a record into it (an insert that failed after
// opening it leaves blocks in it to come).  0, -1 or -2 as above.
int fill_empty_blocks_page(Store *store, uint64_t page) noexcept;

// Appends the next data page (address page and topic page); on reload
// `need` is the number of its logs below logs_count.  0, -1 or -2 as above.
int qev_open_data_page(Store *store, uint64_t need = 0) noexcept;

// What a failed insert takes back.  A page file the insert made for blocks
// or logs that end up past the published counters holds nothing anyone may
// read: queries and the value index read only below the counters they
// loaded (query.cpp, value_index.cpp), so such a page is cleared from the
// tables, unmapped and its file removed without a lock.

// Whether page file `page` of kind `kind` is absent from the directory
// (so that an opening about to be made would create it).
bool page_file_absent(const Store *store, uint64_t page, char kind) noexcept;
// Removes page file `page` of kind `kind`; an ERR line when it cannot be.
void remove_page_file(const Store *store, uint64_t page, char kind) noexcept;
// Takes back the newest blocks page: its table entry cleared first, then
// closed (unmapped); its file removed when `remove`.
void drop_blocks_page(Store *store, bool remove) noexcept;
// Takes back the newest data page the same way; `remove_addresses` and
// `remove_topics` tell which of its two files go.
void drop_data_page(Store *store, bool remove_addresses, bool remove_topics) noexcept;

// Rewrites the manifest from the counters.
qev_status_t qev_state_write(Store *store) noexcept;

}  // namespace qev
