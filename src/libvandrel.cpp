// The log store: handle, data directory and manifest, page files, insertion,
// query records, count queries, and the hooks that tie a store to its fetcher.
//
// Order of this file: the handle and its lock-free page tables; page files
// and the RAM-locking policy; the manifest; opening and closing; insertion;
// query records; counting; the upstream hooks.
//
// Threads.  One thread inserts (the host, or the fetcher once it runs) and
// any number of host threads query, without a lock.  The inserting thread
// writes records, bloom bits and fingerprints into the mapped pages, then
// publishes them: the newest block's `count` with a release store, then
// `logs_count` and `blocks_count` with sequentially consistent operations.  A
// query loads `blocks_count` once and reads only what it covers.
#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/file.h>
#include <unistd.h>

#include "common.hpp"
#include "err.hpp"
#include "logsvandrel.h"
#include "upstream.hpp"

namespace {

constexpr uint64_t kBlockSize = sizeof(qev_block_t);
constexpr uint64_t kBlocksPageSize = QEV_BLOCKS_PER_PAGE * kBlockSize;  // 27200000
constexpr uint64_t kAddressPageSize = QEV_LOGS_PER_PAGE * 8ull;         // 8000000
constexpr uint64_t kTopicPageSize = QEV_LOGS_PER_PAGE * 32ull;          // 32000000
constexpr int64_t kQueryBudget = 4194304;
static_assert(kBlockSize == 272, "block record layout");
static_assert(sizeof(qev_query_t) == 112, "query record layout");
static_assert(sizeof(qev_query_address_t) == 40 && sizeof(qev_query_topic_t) == 48, "entry layout");

// Page base addresses by page number, readable without a lock while the
// inserting thread appends.  A fixed directory of chunks: a chunk is
// allocated once and neither moves nor is freed before the store closes, so a
// reader never touches freed storage, whatever the writer appends meanwhile.
// 4096 chunks of 4096 pages cover 1.6e12 blocks and 1.6e13 logs.
template <class T>
class PageTable {
public:
    static constexpr uint64_t kChunkBits = 12;
    static constexpr uint64_t kChunk = 1ull << kChunkBits;
    static constexpr uint64_t kChunks = 4096;

    PageTable() = default;
    PageTable(const PageTable &) = delete;
    PageTable &operator=(const PageTable &) = delete;
    ~PageTable() {
        for (auto &c : dir_) delete[] c.load(std::memory_order_relaxed);
    }

    // Reader side.  The acquire loads pair with the release stores in set():
    // a page seen here is mapped.  Null for a page number not (yet) present.
    T *get(uint64_t page) const noexcept {
        uint64_t c = page >> kChunkBits;
        if (c >= kChunks) return nullptr;
        std::atomic<T *> *chunk = dir_[c].load(std::memory_order_acquire);
        if (chunk == nullptr) return nullptr;
        return chunk[page & (kChunk - 1)].load(std::memory_order_acquire);
    }

    // Writer side only.  False when the page number is out of range or a
    // chunk cannot be allocated.
    bool set(uint64_t page, T *addr) noexcept {
        uint64_t c = page >> kChunkBits;
        if (c >= kChunks) return false;
        std::atomic<T *> *chunk = dir_[c].load(std::memory_order_relaxed);
        if (chunk == nullptr) {
            chunk = new (std::nothrow) std::atomic<T *>[kChunk];
            if (chunk == nullptr) return false;
            for (uint64_t i = 0; i < kChunk; i++) chunk[i].store(nullptr, std::memory_order_relaxed);
            dir_[c].store(chunk, std::memory_order_release);
        }
        chunk[page & (kChunk - 1)].store(addr, std::memory_order_release);
        return true;
    }

private:
    std::atomic<std::atomic<T *> *> dir_[kChunks] = {};
};

}  // namespace

struct qev_t {
    uint64_t ram_limit;      // budget for locking blocks pages in RAM
    char datadir[PATH_MAX + 1];
    qev_upstream_t *upstream;
    FILE *manifest;          // toc.txt, open and flock()ed for the handle's life
    // Published by the inserting thread after the data they cover; loaded by
    // queries with acquire (seq_cst here) so that data is visible.
    std::atomic<uint64_t> blocks_count;
    std::atomic<uint64_t> logs_count;
    vector_t blocks_pages;   // file_t per blocks page; the inserting thread's own
    vector_t data_pages;     // qev_page_t per data page; the inserting thread's own
    // What queries use instead of the two arrays above, whose storage moves
    // when they grow.
    PageTable<qev_block_t> blocks_table;
    PageTable<uint64_t> addresses_table;
    PageTable<uint64_t> topics_table;
};

namespace {

qev_status_t qev_state_write(qev_t *store) noexcept;

// The record that stands in for a block whose page is missing from the
// table (only possible in a damaged store): no logs.
const qev_block_t kEmptyBlock = {};

inline uint64_t load_count(const qev_block_t *rec) noexcept {
    // Pairs with the release store of the inserting thread: the fingerprints
    // of every log this count covers are in place.
    return std::atomic_ref<uint64_t>(const_cast<uint64_t &>(rec->count)).load(std::memory_order_acquire);
}

// Formats a page file name into buf (PATH_MAX + 1 characters).  False when
// the name would have PATH_MAX characters or more.
bool page_name(char *buf, const qev_t *store, uint64_t page, char kind) noexcept {
    std::memset(buf, 0, PATH_MAX + 1);
    int rc = std::snprintf(buf, PATH_MAX, "%s/%02" PRIx64 ".%c.qev", store->datadir, page, kind);
    return rc >= 0 && rc < PATH_MAX;
}

// Keeps the newest floor(ram_limit / page size) blocks pages locked, the
// older ones unlocked.
void apply_locking_policy(qev_t *store) noexcept {
    uint64_t n = store->ram_limit / kBlocksPageSize;
    file_t *pages = static_cast<file_t *>(store->blocks_pages.data);
    for (uint64_t i = store->blocks_pages.len; i-- > 0;) {
        if (n > 0) {
            n--;
            if (file_lock(&pages[i]) != 0) QEV_ERR_AT("qev_open_blocks_page", "failed to lock the file with index\n");
        } else if (file_unlock(&pages[i]) != 0) {
            QEV_ERR_AT("qev_open_blocks_page", "failed to unlock the file with index\n");
        }
    }
}

// Appends the next blocks page.  With must_exist, a missing file is refused
// instead of created (a reload whose counters need it).  0; -1 name too long;
// -2 array cannot grow; -3 file cannot be opened, sized or mapped.
int qev_open_blocks_page(qev_t *store, bool must_exist = false) noexcept {
    char path[PATH_MAX + 1];
    uint64_t page = store->blocks_pages.len;
    if (!page_name(path, store, page, 'b')) return -1;
    if (must_exist && access(path, F_OK) != 0) {
        QEV_ERR("missing page file %s\n", path);
        return -3;
    }
    file_t *file = static_cast<file_t *>(vector_add(&store->blocks_pages));
    if (file == nullptr) return -2;
    if (file_open(file, path, kBlocksPageSize) != 0) {
        vector_remove(&store->blocks_pages, file);
        return -3;
    }
    if (!store->blocks_table.set(page, static_cast<qev_block_t *>(file->addr))) {
        file_close(file);
        vector_remove(&store->blocks_pages, file);
        return -2;
    }
    apply_locking_policy(store);
    return 0;
}

// Appends the next data page (address page and topic page).  0, or -1.
int qev_open_data_page(qev_t *store, bool must_exist = false) noexcept {
    char apath[PATH_MAX + 1];
    char tpath[PATH_MAX + 1];
    uint64_t page = store->data_pages.len;
    qev_page_t *entry = static_cast<qev_page_t *>(vector_add(&store->data_pages));
    if (entry == nullptr) return -1;
    entry->index = page;
    if (!page_name(apath, store, page, 'a') || !page_name(tpath, store, page, 't')) {
        vector_remove(&store->data_pages, entry);
        return -1;
    }
    if (must_exist && (access(apath, F_OK) != 0 || access(tpath, F_OK) != 0)) {
        QEV_ERR("missing page file %s\n", access(apath, F_OK) != 0 ? apath : tpath);
        vector_remove(&store->data_pages, entry);
        return -1;
    }
    int a = file_open(&entry->addresses, apath, kAddressPageSize);
    int t = file_open(&entry->topics, tpath, kTopicPageSize);
    if (a != 0 || t != 0) {
        if (a == 0) file_close(&entry->addresses);
        if (t == 0) file_close(&entry->topics);
        vector_remove(&store->data_pages, entry);
        return -1;
    }
    if (!store->addresses_table.set(page, static_cast<uint64_t *>(entry->addresses.addr)) ||
        !store->topics_table.set(page, static_cast<uint64_t *>(entry->topics.addr))) {
        qev_page_destroy(entry);
        vector_remove(&store->data_pages, entry);
        return -1;
    }
    return 0;
}

qev_status_t qev_state_write(qev_t *store) noexcept {
    if (std::fseek(store->manifest, 0, SEEK_SET) != 0) {
        QEV_PERROR("state fseek");
        return QEV_ERR_IO;
    }
    if (std::fprintf(store->manifest, "%" PRIu64 " %" PRIu64, store->blocks_count.load(),
                     store->logs_count.load()) <= 0)
        return QEV_ERR_IO;
    if (std::fflush(store->manifest) != 0) {
        QEV_PERROR("state fflush");
        return QEV_ERR_IO;
    }
    return QEV_OK;
}

// Closes every page and releases everything the handle holds but the
// upstream; used by qev_free and by a failed qev_open.
void store_release(qev_t *store) noexcept {
    file_t *bp = static_cast<file_t *>(store->blocks_pages.data);
    for (uint64_t i = store->blocks_pages.len; i-- > 0;) file_close(&bp[i]);
    store->blocks_pages.len = 0;
    qev_page_t *dp = static_cast<qev_page_t *>(store->data_pages.data);
    for (uint64_t i = store->data_pages.len; i-- > 0;) qev_page_destroy(&dp[i]);
    store->data_pages.len = 0;
    vector_destroy(&store->blocks_pages);
    vector_destroy(&store->data_pages);
    if (store->manifest != nullptr) std::fclose(store->manifest);  // also drops the flock
    delete store;
}

qev_status_t qev_upstream_callback(vector_t *logs, void *data) noexcept;
qev_status_t store_insert(qev_t *store, uint64_t len, const qev_log_t *logs) noexcept;

// Opens the manifest without truncating it and takes the directory's writer
// lock.  A second store on the same directory, in this process or another,
// finds the lock taken.
qev_status_t manifest_open(qev_t *store, const char *path, bool create) noexcept {
    int fd = open(path, O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0666);
    if (fd < 0) return create ? QEV_ERR_UNKNOWN : QEV_ERR_IO;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
            QEV_ERR_AT("qev_open", "data dir %s is in use by another store\n", store->datadir);
        } else {
            QEV_PERROR_AT("qev_open", "flock manifest");
        }
        close(fd);
        return QEV_ERR_DATADIR;
    }
    store->manifest = fdopen(fd, "r+");
    if (store->manifest == nullptr) {
        close(fd);
        return create ? QEV_ERR_UNKNOWN : QEV_ERR_IO;
    }
    return QEV_OK;
}

qev_status_t open_new(qev_t *store, const char *manifest) noexcept {
    qev_status_t rc = manifest_open(store, manifest, true);
    if (rc != QEV_OK) return rc;
    store->blocks_count.store(0);
    store->logs_count.store(0);
    if (!vector_init(&store->blocks_pages, 1, sizeof(file_t))) return QEV_ERR_UNKNOWN;
    if (qev_open_blocks_page(store) != 0) return QEV_ERR_IO;
    if (!vector_init(&store->data_pages, 1, sizeof(qev_page_t))) return QEV_ERR_UNKNOWN;
    if (qev_open_data_page(store) != 0) return QEV_ERR_UNKNOWN;
    return qev_state_write(store);
}

qev_status_t open_existing(qev_t *store, const char *manifest) noexcept {
    qev_status_t rc = manifest_open(store, manifest, false);
    if (rc != QEV_OK) return rc;
    if (std::fseek(store->manifest, 0, SEEK_SET) != 0) return QEV_ERR_IO;
    long long blocks = -1, logs = -1;
    if (std::fscanf(store->manifest, "%lld %lld", &blocks, &logs) != 2 || blocks < 0 || logs < 0) {
        QEV_ERR_AT("qev_open", "manifest does not hold two counters\n");
        return QEV_ERR_IO;
    }
    store->blocks_count.store(static_cast<uint64_t>(blocks));
    store->logs_count.store(static_cast<uint64_t>(logs));
    uint64_t nb = (static_cast<uint64_t>(blocks) + QEV_BLOCKS_PER_PAGE - 1) / QEV_BLOCKS_PER_PAGE;
    uint64_t nd = (static_cast<uint64_t>(logs) + QEV_LOGS_PER_PAGE - 1) / QEV_LOGS_PER_PAGE;
    if (nb > PageTable<qev_block_t>::kChunk * PageTable<qev_block_t>::kChunks ||
        nd > PageTable<uint64_t>::kChunk * PageTable<uint64_t>::kChunks) {
        QEV_ERR_AT("qev_open", "manifest counters out of range\n");
        return QEV_ERR_IO;
    }
    // The arrays start at the size the counters need (bounded, in case the
    // counters are damaged: they grow as pages are added).
    if (!vector_init(&store->blocks_pages, std::min<uint64_t>(nb, 4096), sizeof(file_t))) return QEV_ERR_UNKNOWN;
    // Pages that hold counted data must exist: creating them empty would
    // answer queries from zeros.
    for (uint64_t i = 0; i < nb; i++)
        if (qev_open_blocks_page(store, true) != 0) return QEV_ERR_IO;
    if (nb == 0 && qev_open_blocks_page(store) != 0) return QEV_ERR_IO;
    if (!vector_init(&store->data_pages, std::min<uint64_t>(nd, 4096), sizeof(qev_page_t))) return QEV_ERR_UNKNOWN;
    for (uint64_t i = 0; i < std::max<uint64_t>(nd, 1); i++)
        if (qev_open_data_page(store, i < nd) != 0) return QEV_ERR_IO;

    // A process that died between publishing an append to the newest block
    // and rewriting the manifest leaves that block's count ahead of the
    // manifest; cut it back so the block and the counters agree again.
    if (blocks > 0) {
        qev_block_t *rec = store->blocks_table.get((blocks - 1) / QEV_BLOCKS_PER_PAGE) +
                           (blocks - 1) % QEV_BLOCKS_PER_PAGE;
        uint64_t l = static_cast<uint64_t>(logs);
        if (rec->offset <= l && rec->count > l - rec->offset) rec->count = l - rec->offset;
    }
    return QEV_OK;
}

}  // namespace

extern "C" QEV_API qev_status_t qev_open(const char *datadir, uint64_t ram_limit, qev_t **out) noexcept {
    assert(datadir != nullptr && out != nullptr);
    qev_t *store = new (std::nothrow) qev_t;
    if (store == nullptr) {
        errno = ENOMEM;
        QEV_PERROR("malloc qev_t");
        return QEV_ERR_ALLOC;
    }
    *out = nullptr;
    store->ram_limit = ram_limit;
    store->upstream = nullptr;
    store->manifest = nullptr;
    store->blocks_count.store(0);
    store->logs_count.store(0);
    vector_init(&store->blocks_pages, 0, sizeof(file_t));
    vector_init(&store->data_pages, 0, sizeof(qev_page_t));
    std::memset(store->datadir, 0, sizeof store->datadir);

    qev_status_t rc = QEV_OK;
    char manifest[PATH_MAX + 1] = {};
    int n = 0;
    if (realpath(datadir, store->datadir) == nullptr) {
        QEV_PERROR("datadir's realpath");
        rc = QEV_ERR_DATADIR;
    } else if ((n = std::snprintf(manifest, PATH_MAX, "%s/%s", store->datadir, "toc.txt")) < 0 ||
               n >= PATH_MAX) {
        rc = QEV_ERR_UNKNOWN;
    } else if (access(manifest, F_OK) != 0) {
        rc = open_new(store, manifest);
    } else {
        rc = open_existing(store, manifest);
    }
    if (rc == QEV_OK)
        rc = qev::upstream_create(&store->upstream, store->blocks_count.load(), qev_upstream_callback, store);
    if (rc != QEV_OK) {
        if (store->upstream != nullptr) qev_upstream_free(store->upstream);
        store_release(store);
        return rc;
    }
    *out = store;
    return QEV_OK;
}

extern "C" QEV_API void qev_free(qev_t *store) noexcept {
    if (store == nullptr) return;
    // Stops and joins the fetcher first: no insert runs after this.
    qev_upstream_free(store->upstream);
    store->upstream = nullptr;
    qev_state_write(store);
    if (std::fflush(store->manifest) != 0) QEV_PERROR("state fflush");
    if (std::fclose(store->manifest) != 0) QEV_PERROR("fclose manifest");
    store->manifest = nullptr;
    store_release(store);
}

extern "C" QEV_API qev_status_t qev_blocks_count(qev_t *store, uint64_t *count) noexcept {
    *count = store->blocks_count.load();
    return QEV_OK;
}

extern "C" QEV_API qev_status_t qev_logs_count(qev_t *store, uint64_t *count) noexcept {
    *count = store->logs_count.load();
    return QEV_OK;
}

extern "C" QEV_API int qev_page_destroy(qev_page_t *page) noexcept {
    file_close(&page->addresses);
    return file_close(&page->topics);
}

// ---------------------------------------------------------------------------
// Insertion

namespace {

// The record of block b, for the inserting thread (its pages are open).
inline qev_block_t *writer_record(qev_t *store, uint64_t b) noexcept {
    const file_t *pages = static_cast<const file_t *>(store->blocks_pages.data);
    return static_cast<qev_block_t *>(pages[b / QEV_BLOCKS_PER_PAGE].addr) + b % QEV_BLOCKS_PER_PAGE;
}

qev_status_t insert_failed(qev_t *store) noexcept {
    qev_status_t rc = qev_state_write(store);
    return rc != QEV_OK ? rc : QEV_ERR_UNKNOWN;
}

qev_status_t store_insert(qev_t *store, uint64_t len, const qev_log_t *logs) noexcept {
    if (len == 0) return QEV_OK;
    uint64_t i = 0;
    while (i < len) {
        const uint64_t b = logs[i].block_number;
        uint64_t end = i + 1;
        while (end < len && logs[end].block_number == b) end++;
        const uint64_t nblocks = store->blocks_count.load(std::memory_order_relaxed);  // own counter
        if (b + 1 < nblocks || b == UINT64_MAX) return insert_failed(store);
        if (b >= nblocks) {
            for (uint64_t k = nblocks; k <= b; k++) {
                if (k / QEV_BLOCKS_PER_PAGE >= store->blocks_pages.len && qev_open_blocks_page(store) != 0)
                    return insert_failed(store);
                qev_block_t *rec = writer_record(store, k);
                std::memset(rec, 0, sizeof *rec);  // not yet visible: k >= blocks_count
                if (k > 0) {
                    const qev_block_t *prev = writer_record(store, k - 1);
                    rec->offset = prev->offset + prev->count;
                }
            }
        }
        qev_block_t *rec = writer_record(store, b);
        const uint64_t first = store->logs_count.load(std::memory_order_relaxed);
        uint64_t *apage = nullptr;
        uint64_t *tpage = nullptr;
        uint64_t page = UINT64_MAX;
        for (uint64_t k = 0; k < end - i; k++) {
            const qev_log_t &log = logs[i + k];
            const uint64_t n = first + k;
            if (n / QEV_LOGS_PER_PAGE != page) {
                page = n / QEV_LOGS_PER_PAGE;
                if (page >= store->data_pages.len && qev_open_data_page(store) != 0) return insert_failed(store);
                const qev_page_t *dp = static_cast<const qev_page_t *>(store->data_pages.data) + page;
                apage = static_cast<uint64_t *>(dp->addresses.addr);
                tpage = static_cast<uint64_t *>(dp->topics.addr);
            }
            const uint64_t s = n % QEV_LOGS_PER_PAGE;
            qev::bloom_add_shared(rec->bloom, log.address);
            apage[s] = murmur64A(log.address, 20, QEV_HASH_SEED);
            for (int t = 0; t < 4; t++) {
                qev::bloom_add_shared(rec->bloom, log.topics[t]);
                tpage[4 * s + t] = murmur64A(log.topics[t], 32, QEV_HASH_SEED);
            }
        }
        // Publish: the count (release: pairs with load_count in queries),
        // then the counters (seq_cst: pair with the queries' loads).
        std::atomic_ref<uint64_t>(rec->count).store(rec->count + (end - i), std::memory_order_release);
        store->logs_count.fetch_add(end - i);
        store->blocks_count.store(b + 1);
        i = end;
    }
    return qev_state_write(store);
}

}  // namespace

extern "C" QEV_API qev_status_t qev_insert(qev_t *store, uint64_t len, const qev_log_t *logs) noexcept {
    if (store->upstream != nullptr && qev::upstream_thread_started(store->upstream)) {
        // The fetcher is the store's writer now; a second one would race it.
        QEV_ERR("insert refused: the store's fetcher inserts\n");
        return QEV_ERR_UNKNOWN;
    }
    return store_insert(store, len, logs);
}

// ---------------------------------------------------------------------------
// Query records

extern "C" QEV_API qev_status_t qev_query_alloc(qev_query_t **query, uint64_t addresses_len,
                                                const uint64_t topics_len[4]) noexcept {
    // Every term is bounded before it is added, so nothing wraps around.
    const uint64_t budget = static_cast<uint64_t>(kQueryBudget);
    uint64_t size = sizeof(qev_query_t);
    if (addresses_len > budget / 40) return QEV_ERR_QUERY_TOO_LARGE;
    size += 40 * addresses_len;
    for (int k = 0; k < 4; k++) {
        if (topics_len[k] > budget / 192) return QEV_ERR_QUERY_TOO_LARGE;
        size += 192 * topics_len[k];
        if (size > budget) return QEV_ERR_QUERY_TOO_LARGE;
    }
    if (size > budget) return QEV_ERR_QUERY_TOO_LARGE;
    char *block = static_cast<char *>(std::malloc(size));
    if (block == nullptr) {
        QEV_PERROR("malloc qev_query_t");
        return QEV_ERR_ALLOC;
    }
    qev_query_t *q = reinterpret_cast<qev_query_t *>(block);
    *query = q;
    char *at = block + sizeof(qev_query_t);
    q->addresses = reinterpret_cast<qev_query_address_t *>(at);
    at += 40 * addresses_len;
    for (int k = 0; k < 4; k++) {
        q->topics[k] = topics_len[k] == 0 ? nullptr : reinterpret_cast<qev_query_topic_t *>(at);
        at += 192 * topics_len[k];
    }
    q->addresses_len = addresses_len;
    for (int k = 0; k < 4; k++) q->topics_len[k] = topics_len[k];
    return QEV_OK;
}

extern "C" QEV_API void qev_query_free(qev_query_t *query) noexcept { std::free(query); }

// ---------------------------------------------------------------------------
// Counting

namespace {

// A read-only view of a store for one query, fixed at its start.
struct StoreView {
    const qev_t *store;
    uint64_t blocks;  // blocks_count as loaded at the start

    const qev_block_t *record(uint64_t b) const noexcept {
        const qev_block_t *page = store->blocks_table.get(b / QEV_BLOCKS_PER_PAGE);
        return page == nullptr ? &kEmptyBlock : page + b % QEV_BLOCKS_PER_PAGE;
    }
};

// Counts without filters from the block offsets, which are prefix sums: the
// logs of blocks from..b-1 number offset(b) - offset(from).  The limit is
// applied as the per-block scan would: at the top of each block b, a total
// over the limit stops the scan with that total.
qev_status_t count_all(const StoreView &v, uint64_t from, uint64_t last, int64_t limit, int64_t *total) noexcept {
    const uint64_t base = v.record(from)->offset;
    if (limit > 0 && last > from) {
        // The first block b in (from, last] whose preceding total exceeds the
        // limit, by binary search over the non-decreasing offsets.
        const uint64_t lim = static_cast<uint64_t>(limit);
        uint64_t lo = from + 1, hi = last + 1;  // answer in [lo, hi); hi: none
        while (lo < hi) {
            uint64_t mid = lo + (hi - lo) / 2;
            if (v.record(mid)->offset - base > lim)
                hi = mid;
            else
                lo = mid + 1;
        }
        if (lo <= last) {
            *total = static_cast<int64_t>(v.record(lo)->offset - base);
            return QEV_ERR_LIMIT;
        }
    }
    const qev_block_t *end = v.record(last);
    *total = static_cast<int64_t>(end->offset + load_count(end) - base);
    return QEV_OK;
}

// True when some entry of the list has a value whose bits are all in the
// filter.  Entries are laid out with a stride, values at `decoded`.
template <class Entry>
inline bool bloom_any(const uint8_t *bloom, const Entry *entries, uint64_t n) noexcept {
    for (uint64_t i = 0; i < n; i++)
        if (qev::bloom_check_shared(bloom, entries[i].decoded)) return true;
    return false;
}

template <class Entry>
inline bool hash_any(uint64_t h, const Entry *entries, uint64_t n) noexcept {
    for (uint64_t i = 0; i < n; i++)
        if (entries[i].hash == h) return true;
    return false;
}

}  // namespace

extern "C" QEV_API qev_status_t qev_query(qev_t *store, qev_query_t *query, int64_t *total) noexcept {
    *total = 0;
    // Pairs with the inserting thread's publication: every block below N is
    // complete, and its fingerprints are in place.
    const uint64_t nblocks = store->blocks_count.load(std::memory_order_acquire);
    const uint64_t nlogs = store->logs_count.load(std::memory_order_acquire);
    if (nblocks == 0 || nlogs == 0) return QEV_OK;

    query->has_addresses = query->addresses_len > 0;
    query->has_topics = false;
    for (uint64_t i = 0; i < query->addresses_len; i++) {
        qev_query_address_t &e = query->addresses[i];
        if (hex2bin(e.decoded, e.encoded, 20) != 0) return QEV_ERR_UNKNOWN;
        e.hash = murmur64A(e.decoded, 20, QEV_HASH_SEED);
    }
    for (int k = 0; k < 4; k++) {
        if (query->topics_len[k] == 0) continue;
        query->has_topics = true;
        for (uint64_t i = 0; i < query->topics_len[k]; i++) {
            qev_query_topic_t &e = query->topics[k][i];
            if (hex2bin(e.decoded, e.encoded, 32) != 0) return QEV_ERR_UNKNOWN;
            e.hash = murmur64A(e.decoded, 32, QEV_HASH_SEED);
        }
    }

    const uint64_t from = query->from_block;
    const uint64_t last = query->to_block < nblocks ? query->to_block : nblocks - 1;
    if (from > last) return QEV_OK;
    const StoreView view{store, nblocks};
    const int64_t limit = query->limit;
    if (!query->has_addresses && !query->has_topics) return count_all(view, from, last, limit, total);

    const qev_query_address_t *addrs = query->addresses;
    const uint64_t naddrs = query->addresses_len;
    const qev_query_topic_t *tops[4];
    uint64_t ntops[4];
    for (int k = 0; k < 4; k++) {
        tops[k] = query->topics[k];
        ntops[k] = query->topics_len[k];
    }

    int64_t sum = 0;
    const qev_block_t *page = nullptr;
    uint64_t page_no = UINT64_MAX;
    for (uint64_t b = from; b <= last; b++) {
        if (b / QEV_BLOCKS_PER_PAGE != page_no) {
            page_no = b / QEV_BLOCKS_PER_PAGE;
            page = store->blocks_table.get(page_no);
        }
        if (limit > 0 && sum > limit) {
            *total = sum;
            return QEV_ERR_LIMIT;
        }
        if (page == nullptr) continue;  // damaged store: no such page
        const qev_block_t *rec = page + b % QEV_BLOCKS_PER_PAGE;
        const uint64_t count = load_count(rec);
        if (count == 0) continue;
        if (naddrs > 0 && !bloom_any(rec->bloom, addrs, naddrs)) continue;
        bool pass = true;
        for (int k = 0; k < 4 && pass; k++)
            if (ntops[k] > 0 && !bloom_any(rec->bloom, tops[k], ntops[k])) pass = false;
        if (!pass) continue;

        // Exact test, one data page segment at a time.
        uint64_t n = rec->offset;
        const uint64_t stop = rec->offset + count;
        while (n < stop) {
            const uint64_t dpage = n / QEV_LOGS_PER_PAGE;
            const uint64_t seg_end = std::min(stop, (dpage + 1) * QEV_LOGS_PER_PAGE);
            const uint64_t *apage = store->addresses_table.get(dpage);
            const uint64_t *tpage = store->topics_table.get(dpage);
            if (apage == nullptr || tpage == nullptr) break;  // damaged store
            for (uint64_t s = n % QEV_LOGS_PER_PAGE, e = s + (seg_end - n); s < e; s++) {
                if (naddrs > 0 && !hash_any(apage[s], addrs, naddrs)) continue;
                const uint64_t *t = tpage + 4 * s;
                if (ntops[0] > 0 && !hash_any(t[0], tops[0], ntops[0])) continue;
                if (ntops[1] > 0 && !hash_any(t[1], tops[1], ntops[1])) continue;
                if (ntops[2] > 0 && !hash_any(t[2], tops[2], ntops[2])) continue;
                if (ntops[3] > 0 && !hash_any(t[3], tops[3], ntops[3])) continue;
                sum++;
            }
            n = seg_end;
        }
    }
    *total = sum;
    return QEV_OK;
}

// ---------------------------------------------------------------------------
// Upstream hooks

namespace {

// Runs on the fetcher thread for every delivered range, in block order.
qev_status_t qev_upstream_callback(vector_t *logs, void *data) noexcept {
    qev_t *store = static_cast<qev_t *>(data);
    return store_insert(store, logs->len, static_cast<const qev_log_t *>(logs->data));
}

}  // namespace

extern "C" QEV_API qev_status_t qev_set_upstream(qev_t *store, const char *url) noexcept {
    return qev_upstream_set_url(store->upstream, url);
}

extern "C" QEV_API qev_status_t qev_update_height(qev_t *store, uint64_t height) noexcept {
    return qev_upstream_set_height(store->upstream, height);
}
