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
#include <memory>
#include <new>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common.hpp"
#include "err.hpp"
#include "heavy.hpp"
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
    uint64_t ram_limit;  // budget for locking blocks pages in RAM
    char datadir[PATH_MAX + 1];
    qev_upstream_t *upstream;
    FILE *manifest;  // toc.txt, open and flock()ed for the handle's life
    // Published by the inserting thread after the data they cover; loaded by
    // queries with acquire (seq_cst here) so that data is visible.
    std::atomic<uint64_t> blocks_count;
    std::atomic<uint64_t> logs_count;
    vector_t blocks_pages;  // file_t per blocks page; the inserting thread's own
    vector_t data_pages;    // qev_page_t per data page; the inserting thread's own
    // What queries use instead of the two arrays above, whose storage moves
    // when they grow.
    PageTable<qev_block_t> blocks_table;
    PageTable<uint64_t> addresses_table;
    PageTable<uint64_t> topics_table;
    // Heavy-value count files of sealed blocks pages (see heavy.hpp).
    qev::HeavyIndex heavy;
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

// On reload, a page file must already hold the `need` bytes the counters
// cover: creating it, or extending it with zeros, would answer queries from
// zeros in place of the lost data.  need 0: the file may be created.
bool page_present(const char *path, uint64_t need, const char *func) noexcept {
    if (need == 0) return true;
    struct stat st;
    if (stat(path, &st) != 0) {
        QEV_ERR_AT(func, "missing page file %s\n", path);
        return false;
    }
    if (static_cast<uint64_t>(st.st_size) < need) {
        QEV_ERR_AT(func, "page file %s is shorter than the data it must hold\n", path);
        return false;
    }
    return true;
}

// Appends the next blocks page; on reload `need` is the byte count its
// records below blocks_count take.  0; -1 name too long; -2 array cannot
// grow; -3 file missing, short, or cannot be opened, sized or mapped.
int qev_open_blocks_page(qev_t *store, uint64_t need = 0) noexcept {
    char path[PATH_MAX + 1];
    uint64_t page = store->blocks_pages.len;
    if (!page_name(path, store, page, 'b')) return -1;
    if (!page_present(path, need, __func__)) return -3;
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

// Appends the next data page (address page and topic page); on reload
// `need` is the number of its logs below logs_count.  0, or -1.
int qev_open_data_page(qev_t *store, uint64_t need = 0) noexcept {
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
    if (!page_present(apath, need * 8, __func__) || !page_present(tpath, need * 32, __func__)) {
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
    if (std::fprintf(store->manifest, "%" PRIu64 " %" PRIu64, store->blocks_count.load(), store->logs_count.load()) <=
        0)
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

qev_status_t open_new_steps(qev_t *store) noexcept {
    store->blocks_count.store(0);
    store->logs_count.store(0);
    // The counters go into the manifest before the first pages are made: a
    // process killed while making them leaves a store that reloads (with its
    // pages made or extended then), not an empty manifest that never would.
    qev_status_t rc = qev_state_write(store);
    if (rc != QEV_OK) return rc;
    if (!vector_init(&store->blocks_pages, 1, sizeof(file_t))) return QEV_ERR_UNKNOWN;
    if (qev_open_blocks_page(store) != 0) return QEV_ERR_IO;
    if (!vector_init(&store->data_pages, 1, sizeof(qev_page_t))) return QEV_ERR_UNKNOWN;
    if (qev_open_data_page(store) != 0) return QEV_ERR_UNKNOWN;
    return QEV_OK;
}

qev_status_t open_new(qev_t *store, const char *manifest) noexcept {
    qev_status_t rc = manifest_open(store, manifest, true);
    if (rc != QEV_OK) return rc;
    rc = open_new_steps(store);
    // A manifest left behind by a creation that failed (a full disk, say)
    // would be empty, and every later opening would refuse it; remove it
    // while the lock is still held, so the next opening starts afresh.
    if (rc != QEV_OK) unlink(manifest);
    return rc;
}

// Heavy-value files.  Page p is sealed once blocks_count > (p + 1) * 100000.
inline uint64_t sealed_pages(uint64_t nblocks) noexcept {
    return nblocks == 0 ? 0 : (nblocks - 1) / QEV_BLOCKS_PER_PAGE;
}

// The global log indices [first, end) of a page's blocks, from its records.
void page_logs(const qev_t *store, uint64_t page, uint64_t *first, uint64_t *end) noexcept {
    const qev_block_t *rec = store->blocks_table.get(page);
    *first = rec[0].offset;
    *end = rec[QEV_BLOCKS_PER_PAGE - 1].offset + rec[QEV_BLOCKS_PER_PAGE - 1].count;
}

// Loads the files of the sealed pages; a missing or invalid one is built
// later by an insert.
void heavy_open(qev_t *store) noexcept {
    const uint64_t sealed = sealed_pages(store->blocks_count.load());
    for (uint64_t p = 0; p < sealed; p++) {
        char path[PATH_MAX + 1];
        if (store->blocks_table.get(p) == nullptr || !page_name(path, store, p, 'h')) continue;
        uint64_t first = 0, end = 0;
        page_logs(store, p, &first, &end);
        store->heavy.load(path, p, first, end);
    }
}

// Builds the file of a sealed page, on the writer's thread.
void heavy_build_page(qev_t *store, uint64_t page) noexcept {
    char path[PATH_MAX + 1];
    const qev_block_t *records = store->blocks_table.get(page);
    if (records == nullptr || !page_name(path, store, page, 'h')) {
        store->heavy.mark_tried(page);
        return;
    }
    const qev::HeavySource src{records, store,
                               [](const void *ctx, uint64_t d) -> const uint64_t * {
                                   return static_cast<const qev_t *>(ctx)->addresses_table.get(d);
                               },
                               [](const void *ctx, uint64_t d) -> const uint64_t * {
                                   return static_cast<const qev_t *>(ctx)->topics_table.get(d);
                               }};
    store->heavy.build(path, store->datadir, page, src);
}

// At the start of an insert: at most one sealed page that lacks a file (a
// store from before the files, or a crash between sealing and writing).
void heavy_catch_up(qev_t *store) noexcept {
    const uint64_t sealed = sealed_pages(store->blocks_count.load(std::memory_order_relaxed));
    qev::HeavyIndex &h = store->heavy;
    while (h.cursor < sealed && (h.tried(h.cursor) || h.get(h.cursor) != nullptr)) h.cursor++;
    if (h.cursor < sealed) heavy_build_page(store, h.cursor++);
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
    const uint64_t ub = static_cast<uint64_t>(blocks), ul = static_cast<uint64_t>(logs);
    for (uint64_t i = 0; i < nb; i++) {
        uint64_t records = std::min<uint64_t>(ub - i * QEV_BLOCKS_PER_PAGE, QEV_BLOCKS_PER_PAGE);
        if (qev_open_blocks_page(store, records * kBlockSize) != 0) return QEV_ERR_IO;
    }
    if (nb == 0 && qev_open_blocks_page(store) != 0) return QEV_ERR_IO;
    if (!vector_init(&store->data_pages, std::min<uint64_t>(nd, 4096), sizeof(qev_page_t))) return QEV_ERR_UNKNOWN;
    for (uint64_t i = 0; i < std::max<uint64_t>(nd, 1); i++) {
        uint64_t held = i < nd ? std::min<uint64_t>(ul - i * QEV_LOGS_PER_PAGE, QEV_LOGS_PER_PAGE) : 0;
        if (qev_open_data_page(store, held) != 0) return QEV_ERR_IO;
    }

    // A process that died between publishing an append to the newest block
    // and rewriting the manifest leaves that block's count ahead of the
    // manifest; cut it back so the block and the counters agree again.
    if (blocks > 0) {
        qev_block_t *rec =
            store->blocks_table.get((blocks - 1) / QEV_BLOCKS_PER_PAGE) + (blocks - 1) % QEV_BLOCKS_PER_PAGE;
        uint64_t l = static_cast<uint64_t>(logs);
        if (rec->offset <= l && rec->count > l - rec->offset) rec->count = l - rec->offset;
    }
    heavy_open(store);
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
    } else if ((n = std::snprintf(manifest, PATH_MAX, "%s/%s", store->datadir, "toc.txt")) < 0 || n >= PATH_MAX) {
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

// Sets a value's three bits in a private filter (the bit numbering of
// bloom_add).
inline void bloom_gather(uint8_t *bloom, const uint8_t *value) noexcept {
    for (int k = 0; k < 3; k++) {
        const unsigned x = qev::bloom_bit(value, k);
        bloom[255 - x / 8] |= static_cast<uint8_t>(1u << (x % 8));
    }
}

// ORs a private filter into a record's, byte by byte as relaxed atomics
// (queries test the same bytes meanwhile), skipping the bytes that add
// nothing.
inline void bloom_merge(uint8_t *shared, const uint8_t *bits) noexcept {
    for (int w = 0; w < 256; w += 8) {
        uint64_t word;
        std::memcpy(&word, bits + w, 8);
        if (word == 0) continue;
        for (int i = w; i < w + 8; i++) {
            if (bits[i] == 0) continue;
            std::atomic_ref<uint8_t> byte(shared[i]);
            const uint8_t old = byte.load(std::memory_order_relaxed);
            if ((old | bits[i]) != old) byte.store(static_cast<uint8_t>(old | bits[i]), std::memory_order_relaxed);
        }
    }
}

qev_status_t insert_failed(qev_t *store) noexcept {
    qev_status_t rc = qev_state_write(store);
    return rc != QEV_OK ? rc : QEV_ERR_UNKNOWN;
}

qev_status_t store_insert_groups(qev_t *store, uint64_t len, const qev_log_t *logs) noexcept;

// The pages an insert seals get their heavy-value files right after it has
// published its counts; queries never wait for them.
qev_status_t store_insert(qev_t *store, uint64_t len, const qev_log_t *logs) noexcept {
    if (len == 0) return QEV_OK;
    heavy_catch_up(store);
    const uint64_t before = sealed_pages(store->blocks_count.load(std::memory_order_relaxed));  // own counter
    const qev_status_t rc = store_insert_groups(store, len, logs);
    const uint64_t after = sealed_pages(store->blocks_count.load(std::memory_order_relaxed));
    for (uint64_t p = before; p < after; p++)
        if (!store->heavy.tried(p) && store->heavy.get(p) == nullptr) heavy_build_page(store, p);
    return rc;
}

qev_status_t store_insert_groups(qev_t *store, uint64_t len, const qev_log_t *logs) noexcept {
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
        const uint64_t count = end - i;
        // The group's bloom bits are gathered here and merged into the
        // record once, before the count that publishes them.
        uint8_t bloom[256] = {};
        for (uint64_t k = 0; k < count;) {
            const uint64_t n = first + k;
            const uint64_t page = n / QEV_LOGS_PER_PAGE;
            if (page >= store->data_pages.len && qev_open_data_page(store) != 0) return insert_failed(store);
            const qev_page_t *dp = static_cast<const qev_page_t *>(store->data_pages.data) + page;
            uint64_t *apage = static_cast<uint64_t *>(dp->addresses.addr);
            uint64_t *tpage = static_cast<uint64_t *>(dp->topics.addr);
            const uint64_t s0 = n % QEV_LOGS_PER_PAGE;
            const uint64_t seg = std::min(count - k, QEV_LOGS_PER_PAGE - s0);
            const qev_log_t *in = logs + i + k;
            for (uint64_t j = 0; j < seg; j++) {
                const qev_log_t &log = in[j];
                const uint64_t s = s0 + j;
                bloom_gather(bloom, log.address);
                apage[s] = qev::fingerprint20(log.address);
                for (int t = 0; t < 4; t++) {
                    bloom_gather(bloom, log.topics[t]);
                    tpage[4 * s + t] = qev::fingerprint32(log.topics[t]);
                }
            }
            k += seg;
        }
        bloom_merge(rec->bloom, bloom);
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
//
// A count without filters comes from the block offsets, which are prefix
// sums.  A filtered count walks the records of its range, tests each block's
// bloom filter, and gathers consecutive candidate blocks into runs, whose
// logs are consecutive in the data pages; each run's fingerprint columns are
// then compared in one pass, with loops chosen for the shape of each filter
// list (one value, a few, or a set).  The result is the one the block-by-block
// scan gives: the same blocks are candidates, the same logs are compared, and
// the limit is applied at the top of each block (a run that takes the total
// over the limit is counted again block by block to find where).

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>

#include <utility>
#define QEV_COUNT_AVX2 1
#else
#define QEV_COUNT_AVX2 0
#endif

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

constexpr uint32_t kSetSlots = 4096;  // table room per query, on the stack (32 KiB)
constexpr uint32_t kRunBlocks = 64;   // candidate blocks gathered into one pass
constexpr uint32_t kChunk = 512;      // logs per pass of the multi-list loop

// One filter list, prepared for the exact test: its fingerprints copied out
// of the record into the form its size calls for.  The entries of a list are
// alternatives, so only membership matters, not order or repetition.
//
// kOne: a single value, compared directly.
// kTable: a direct-mapped table indexed by a window of `bits` bits of the
//   fingerprint, chosen so that every value of the list has a slot of its
//   own; a slot without a value holds a word whose own window points to
//   another slot, which no fingerprint looked up there can equal.  Then
//   membership is one load and one comparison, whatever the list's length.
// kSet: open addressing with linear probing, when no window separates the
//   values within the room.
// kScan: the record's entries, one by one, when even that does not fit.
struct HashList {
    enum Kind : uint8_t { kOne, kTable, kSet, kScan };
    Kind kind;
    uint32_t column;        // 0: address column; 1 + k: topic position k
    uint32_t n;             // entries of the list
    uint32_t shift;         // kTable: the window starts at this bit
    uint64_t one;           // kOne
    uint32_t width;         // lists of up to 8 values: padded count, 1, 2, 4 or 8 (0: longer)
    uint64_t few[8];        // those values, padded by repeating the first
    const uint64_t *table;  // kTable, kSet
    uint64_t mask;          // kTable, kSet: slots - 1
    uint64_t empty;         // kSet: marks free slots
    const void *entries;    // kScan: the record's own entries
};

template <HashList::Kind K>
inline uint64_t hit(const HashList &l, uint64_t x) noexcept {
    if constexpr (K == HashList::kOne) {
        return x == l.one;
    } else if constexpr (K == HashList::kTable) {
        return l.table[(x >> l.shift) & l.mask] == x;
    } else if constexpr (K == HashList::kSet) {
        uint64_t i = x & l.mask;
        uint64_t y;
        while ((y = l.table[i]) != x && y != l.empty) i = (i + 1) & l.mask;
        return y == x && x != l.empty;  // the marker itself is no member
    } else {
        return l.column > 0 ? hash_any(x, static_cast<const qev_query_topic_t *>(l.entries), l.n)
                            : hash_any(x, static_cast<const qev_query_address_t *>(l.entries), l.n);
    }
}

// The lists of one query, built once per call.  `slots` is the query's
// table room; a list that does not fit is compared entry by entry.
struct Matcher {
    HashList lists[5];
    uint32_t nlists = 0;
    uint32_t used = 0;
    uint64_t slots[kSetSlots];

    void reset() noexcept { nlists = used = 0; }

    template <class Entry>
    void add(uint32_t column, const Entry *entries, uint64_t n) noexcept {
        HashList &l = lists[nlists++];
        l.column = column;
        l.entries = entries;
        l.n = static_cast<uint32_t>(n);
        l.table = nullptr;
        l.mask = l.empty = l.one = 0;
        l.shift = 0;
        l.width = 0;
        if (n <= 8) {
            l.width = n == 1 ? 1 : n <= 2 ? 2 : n <= 4 ? 4 : 8;
            for (uint32_t i = 0; i < l.width; i++) l.few[i] = entries[i < n ? i : 0].hash;
        }
        // A list whose entries all carry one value is a single value.
        uint64_t e = 1;
        while (e < n && entries[e].hash == entries[0].hash) e++;
        if (e == n) {
            l.kind = HashList::kOne;
            l.one = entries[0].hash;
            return;
        }
        if (n <= kSetSlots / 4 && try_table(l, entries, n)) return;
        if (try_set(l, entries, n)) return;
        l.kind = HashList::kScan;
    }

private:
    // Looks for a window of the fingerprints that gives every distinct value
    // a slot of its own, in tables of 4n slots and up, within the room.
    template <class Entry>
    bool try_table(HashList &l, const Entry *entries, uint64_t n) noexcept {
        const uint64_t room = kSetSlots - used;
        uint64_t *table = slots + used;
        uint64_t taken[kSetSlots / 64];
        // n values fall into distinct slots of a random window with a
        // chance near exp(-n^2 / 2 size): sizes far below n^2 / 4 are not
        // worth trying.
        for (uint32_t bits = 4; (1ull << bits) <= room; bits++) {
            const uint64_t size = 1ull << bits;
            const uint64_t mask = size - 1;
            if (size < 4 * n || 4 * size < n * n) continue;
            for (uint32_t shift = 0; shift + bits <= 64; shift++) {
                std::memset(taken, 0, (size + 63) / 64 * 8);
                bool separated = true;
                for (uint64_t k = 0; k < n && separated; k++) {
                    const uint64_t h = entries[k].hash;
                    const uint64_t i = (h >> shift) & mask;
                    if (taken[i / 64] >> (i % 64) & 1)
                        separated = table[i] == h;  // the same value twice is no conflict
                    taken[i / 64] |= 1ull << (i % 64);
                    table[i] = h;
                }
                if (!separated) continue;
                // Each free slot holds a word whose window is the next slot,
                // never equal to a fingerprint that maps here.
                for (uint64_t i = 0; i < size; i++)
                    if (!(taken[i / 64] >> (i % 64) & 1)) table[i] = ((i + 1) & mask) << shift;
                used += static_cast<uint32_t>(size);
                l.kind = HashList::kTable;
                l.table = table;
                l.mask = mask;
                l.shift = shift;
                return true;
            }
        }
        return false;
    }

    template <class Entry>
    bool try_set(HashList &l, const Entry *entries, uint64_t n) noexcept {
        uint64_t size = 16;
        while (size < 2 * n) size *= 2;  // at most half full
        if (size > kSetSlots - used) return false;
        // A free-slot marker that is no fingerprint of the list.
        uint64_t empty = 0;
        while (hash_any(empty, entries, n)) empty++;
        uint64_t *set = slots + used;
        used += static_cast<uint32_t>(size);
        for (uint64_t i = 0; i < size; i++) set[i] = empty;
        const uint64_t mask = size - 1;
        for (uint64_t e = 0; e < n; e++) {
            const uint64_t h = entries[e].hash;
            uint64_t i = h & mask;
            while (set[i] != empty && set[i] != h) i = (i + 1) & mask;
            set[i] = h;
        }
        l.kind = HashList::kSet;
        l.table = set;
        l.mask = mask;
        l.empty = empty;
        return true;
    }
};

// The fingerprints of a list's column for the logs from slot s of a page:
// every word of the address page, every fourth of the topic page.
inline const uint64_t *column_at(const HashList &l, const uint64_t *apage, const uint64_t *tpage, uint64_t s) noexcept {
    return l.column == 0 ? apage + s : tpage + 4 * s + (l.column - 1);
}

// Logs among n whose fingerprint (every S words from col) passes one list.
// Branch-free for the one-value and table kinds, and unrolled: these run at
// the speed the column streams in.
template <uint32_t S, HashList::Kind K>
uint64_t count_one(const HashList &l, const uint64_t *col, uint64_t n) noexcept {
    uint64_t c0 = 0, c1 = 0, c2 = 0, c3 = 0, i = 0;
    for (; i + 4 <= n; i += 4) {
        c0 += hit<K>(l, col[(i + 0) * S]);
        c1 += hit<K>(l, col[(i + 1) * S]);
        c2 += hit<K>(l, col[(i + 2) * S]);
        c3 += hit<K>(l, col[(i + 3) * S]);
    }
    for (; i < n; i++) c0 += hit<K>(l, col[i * S]);
    return c0 + c1 + c2 + c3;
}

template <uint32_t S>
uint64_t count_one_any(const HashList &l, const uint64_t *col, uint64_t n) noexcept {
    switch (l.kind) {
    case HashList::kOne: return count_one<S, HashList::kOne>(l, col, n);
    case HashList::kTable: return count_one<S, HashList::kTable>(l, col, n);
    case HashList::kSet: return count_one<S, HashList::kSet>(l, col, n);
    default: return count_one<S, HashList::kScan>(l, col, n);
    }
}

// Logs among n that pass two branch-free lists, in one pass.
template <uint32_t S1, HashList::Kind K1, uint32_t S2, HashList::Kind K2>
uint64_t count_two(const HashList &x, const HashList &y, const uint64_t *a, const uint64_t *b, uint64_t n) noexcept {
    uint64_t c0 = 0, c1 = 0, i = 0;
    for (; i + 2 <= n; i += 2) {
        c0 += hit<K1>(x, a[i * S1]) & hit<K2>(y, b[i * S2]);
        c1 += hit<K1>(x, a[(i + 1) * S1]) & hit<K2>(y, b[(i + 1) * S2]);
    }
    for (; i < n; i++) c0 += hit<K1>(x, a[i * S1]) & hit<K2>(y, b[i * S2]);
    return c0 + c1;
}

template <uint32_t S1, uint32_t S2>
uint64_t count_two_any(const HashList &x, const HashList &y, const uint64_t *a, const uint64_t *b,
                       uint64_t n) noexcept {
    using K = HashList;
    if (x.kind == K::kOne)
        return y.kind == K::kOne ? count_two<S1, K::kOne, S2, K::kOne>(x, y, a, b, n)
                                 : count_two<S1, K::kOne, S2, K::kTable>(x, y, a, b, n);
    return y.kind == K::kOne ? count_two<S1, K::kTable, S2, K::kOne>(x, y, a, b, n)
                             : count_two<S1, K::kTable, S2, K::kTable>(x, y, a, b, n);
}

// ok[i] = (or &=) whether log i passes the list; returns the logs still
// passing.
template <uint32_t S, HashList::Kind K, bool First>
uint32_t mark(const HashList &l, const uint64_t *col, uint32_t n, uint8_t *ok) noexcept {
    uint32_t pass = 0;
    for (uint32_t i = 0; i < n; i++) {
        if constexpr (K == HashList::kOne || K == HashList::kTable) {
            const uint8_t h = static_cast<uint8_t>(hit<K>(l, col[i * S]));
            ok[i] = First ? h : static_cast<uint8_t>(ok[i] & h);
        } else {
            if (!First && !ok[i]) continue;
            ok[i] = static_cast<uint8_t>(hit<K>(l, col[i * S]));
        }
        pass += ok[i];
    }
    return pass;
}

template <uint32_t S, bool First>
uint32_t mark_any(const HashList &l, const uint64_t *col, uint32_t n, uint8_t *ok) noexcept {
    switch (l.kind) {
    case HashList::kOne: return mark<S, HashList::kOne, First>(l, col, n, ok);
    case HashList::kTable: return mark<S, HashList::kTable, First>(l, col, n, ok);
    case HashList::kSet: return mark<S, HashList::kSet, First>(l, col, n, ok);
    default: return mark<S, HashList::kScan, First>(l, col, n, ok);
    }
}

inline bool branch_free(const HashList &l) noexcept { return l.kind == HashList::kOne || l.kind == HashList::kTable; }

#if QEV_COUNT_AVX2
// The address column against up to 8 values, 8 logs per step: on x86-64
// processors with AVX2 (chosen at run time), where the scalar loops spend
// more time comparing than the column takes to stream in.
template <size_t... K>
__attribute__((target("avx2"))) inline __m256i any_avx2(__m256i x, const __m256i *v,
                                                        std::index_sequence<K...>) noexcept {
    return (_mm256_cmpeq_epi64(x, v[K]) | ...);
}

template <uint32_t P>
__attribute__((target("avx2"))) uint64_t count_avx2(const uint64_t *col, uint64_t n, const uint64_t *values) noexcept {
    __m256i v[P];
    for (uint32_t k = 0; k < P; k++) v[k] = _mm256_set1_epi64x(static_cast<long long>(values[k]));
    __m256i acc0 = _mm256_setzero_si256(), acc1 = _mm256_setzero_si256();
    uint64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(col + i));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(col + i + 4));
        acc0 = _mm256_sub_epi64(acc0, any_avx2(a, v, std::make_index_sequence<P>{}));  // a hit is -1
        acc1 = _mm256_sub_epi64(acc1, any_avx2(b, v, std::make_index_sequence<P>{}));
    }
    alignas(32) uint64_t lanes[4];
    _mm256_store_si256(reinterpret_cast<__m256i *>(lanes), _mm256_add_epi64(acc0, acc1));
    uint64_t c = lanes[0] + lanes[1] + lanes[2] + lanes[3];
    for (; i < n; i++) {
        uint64_t hit = 0;
        for (uint32_t k = 0; k < P; k++) hit |= col[i] == values[k];
        c += hit;
    }
    return c;
}

// The address column against a direct-mapped table: four lookups per
// gather.
__attribute__((target("avx2"))) uint64_t count_table_avx2(const HashList &l, const uint64_t *col, uint64_t n) noexcept {
    const __m256i mask = _mm256_set1_epi64x(static_cast<long long>(l.mask));
    const __m128i shift = _mm_cvtsi32_si128(static_cast<int>(l.shift));
    const long long *table = reinterpret_cast<const long long *>(l.table);
    __m256i acc0 = _mm256_setzero_si256(), acc1 = _mm256_setzero_si256();
    uint64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(col + i));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(col + i + 4));
        const __m256i ia = _mm256_and_si256(_mm256_srl_epi64(a, shift), mask);
        const __m256i ib = _mm256_and_si256(_mm256_srl_epi64(b, shift), mask);
        acc0 = _mm256_sub_epi64(acc0, _mm256_cmpeq_epi64(a, _mm256_i64gather_epi64(table, ia, 8)));
        acc1 = _mm256_sub_epi64(acc1, _mm256_cmpeq_epi64(b, _mm256_i64gather_epi64(table, ib, 8)));
    }
    alignas(32) uint64_t lanes[4];
    _mm256_store_si256(reinterpret_cast<__m256i *>(lanes), _mm256_add_epi64(acc0, acc1));
    uint64_t c = lanes[0] + lanes[1] + lanes[2] + lanes[3];
    for (; i < n; i++) c += hit<HashList::kTable>(l, col[i]);
    return c;
}

// A load and a bit test of what the run-time support library found at
// start-up (its constructor runs before any of the host's code can call in):
// no lock, no system call.
inline bool have_avx2() noexcept { return __builtin_cpu_supports("avx2") != 0; }

uint64_t count_few_avx2(const HashList &l, const uint64_t *col, uint64_t n) noexcept {
    switch (l.width) {
    case 1: return count_avx2<1>(col, n, l.few);
    case 2: return count_avx2<2>(col, n, l.few);
    case 4: return count_avx2<4>(col, n, l.few);
    default: return count_avx2<8>(col, n, l.few);
    }
}
#endif

// Matching logs among the n logs from slot s of one data page.
uint64_t count_segment(const Matcher &m, const uint64_t *apage, const uint64_t *tpage, uint64_t s,
                       uint64_t n) noexcept {
    const HashList &x = m.lists[0];
    const uint64_t *a = column_at(x, apage, tpage, s);
#if QEV_COUNT_AVX2
    if (m.nlists == 1 && x.column == 0 && x.width > 0 && have_avx2()) return count_few_avx2(x, a, n);
    if (m.nlists == 1 && x.column == 0 && x.kind == HashList::kTable && have_avx2()) return count_table_avx2(x, a, n);
#endif
    if (m.nlists == 1) return x.column == 0 ? count_one_any<1>(x, a, n) : count_one_any<4>(x, a, n);
    if (m.nlists == 2 && branch_free(x) && branch_free(m.lists[1])) {
        const HashList &y = m.lists[1];
        const uint64_t *b = column_at(y, apage, tpage, s);
        return x.column == 0 ? count_two_any<1, 4>(x, y, a, b, n) : count_two_any<4, 4>(x, y, a, b, n);
    }
    uint64_t total = 0;
    uint8_t ok[kChunk];
    for (uint64_t at = 0; at < n; at += kChunk) {
        const uint32_t c = static_cast<uint32_t>(std::min<uint64_t>(kChunk, n - at));
        uint32_t pass = c;
        for (uint32_t li = 0; li < m.nlists && pass > 0; li++) {
            const HashList &l = m.lists[li];
            const uint64_t *col = column_at(l, apage, tpage, s + at);
            if (l.column == 0)
                pass = li == 0 ? mark_any<1, true>(l, col, c, ok) : mark_any<1, false>(l, col, c, ok);
            else
                pass = li == 0 ? mark_any<4, true>(l, col, c, ok) : mark_any<4, false>(l, col, c, ok);
        }
        total += pass;
    }
    return total;
}

// Matching logs with global indices [n, stop).  False when a data page is
// missing (a damaged store); *count then holds the logs counted before it.
bool count_logs(const qev_t *store, const Matcher &m, uint64_t n, uint64_t stop, uint64_t *count) noexcept {
    *count = 0;
    while (n < stop) {
        const uint64_t dpage = n / QEV_LOGS_PER_PAGE;
        const uint64_t seg_end = std::min(stop, (dpage + 1) * QEV_LOGS_PER_PAGE);
        const uint64_t *apage = store->addresses_table.get(dpage);
        const uint64_t *tpage = store->topics_table.get(dpage);
        if (apage == nullptr || tpage == nullptr) return false;
        *count += count_segment(m, apage, tpage, n % QEV_LOGS_PER_PAGE, seg_end - n);
        n = seg_end;
    }
    return true;
}

// Asks for the first fingerprints of a new run while the records after it
// are still being tested: a run starts where the last one did not end, so
// the processor's own prefetcher has no stream to follow there yet.
inline void prefetch_run(const qev_t *store, const Matcher &m, uint64_t n, uint64_t count) noexcept {
    const uint64_t dpage = n / QEV_LOGS_PER_PAGE;
    const uint64_t s = n % QEV_LOGS_PER_PAGE;
    const uint64_t logs = std::min<uint64_t>({count, 64, QEV_LOGS_PER_PAGE - s});
    bool address = false, topics = false;
    for (uint32_t i = 0; i < m.nlists; i++) (m.lists[i].column == 0 ? address : topics) = true;
    if (address)
        if (const uint64_t *a = store->addresses_table.get(dpage))
            for (uint64_t i = 0; i < logs; i += 8) __builtin_prefetch(a + s + i);
    if (topics)
        if (const uint64_t *t = store->topics_table.get(dpage))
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

// Counts a run into *sum.  Returns QEV_OK to go on, or the query's final
// status when the limit decides the result inside the run: the per-block rule
// stops at the top of the first block after the one that took the total over
// the limit, and a total first exceeded in the range's last block is final.
qev_status_t flush(const qev_t *store, const Matcher &m, Run &run, int64_t limit, uint64_t last, int64_t *sum,
                   bool *done) noexcept {
    *done = false;
    if (run.len == 0) return QEV_OK;
    uint64_t n = 0;
    const bool whole = count_logs(store, m, run.begin, run.end, &n);
    if (whole && (limit <= 0 || *sum + static_cast<int64_t>(n) <= limit)) {
        *sum += static_cast<int64_t>(n);
        run.len = 0;
        return QEV_OK;
    }
    // Block by block, as the scan itself goes: a missing data page ends the
    // block it is met in, and the limit is looked at after every block.
    for (uint32_t i = 0; i < run.len; i++) {
        uint64_t c = 0;
        count_logs(store, m, run.offset[i], run.offset[i] + run.count[i], &c);
        *sum += static_cast<int64_t>(c);
        if (limit > 0 && *sum > limit) {
            *done = true;
            run.len = 0;
            return run.block[i] < last ? QEV_ERR_LIMIT : QEV_OK;
        }
    }
    run.len = 0;
    return QEV_OK;
}

// A filter on one position only, for the heavy-value counts.  Per sealed
// page its list splits into the values the page's file holds, counted from
// their prefix counts (each distinct value once: a log counts once), and the
// rest.  len == 0: the filter does not qualify.
struct HeavyFilter {
    uint32_t column = 0;
    const void *entries = nullptr;  // the list: qev_query_address_t for column 0, else qev_query_topic_t
    uint64_t len = 0;

    void prepare(const qev_query_t *q) noexcept {
        int positions = q->addresses_len > 0;
        for (int k = 0; k < 4; k++) positions += q->topics_len[k] > 0;
        if (positions != 1) return;
        if (q->addresses_len > 0) {
            entries = q->addresses;
            len = q->addresses_len;
            return;
        }
        for (int k = 0; k < 4; k++)
            if (q->topics_len[k] > 0) {
                column = 1 + k;
                entries = q->topics[k];
                len = q->topics_len[k];
            }
    }

    // The file of page p when p is sealed for this query and the data pages
    // it covers are present (a damaged store is scanned); else null.
    const qev::HeavyPage *file(const qev_t *store, uint64_t p, uint64_t nblocks) const noexcept {
        if (nblocks <= (p + 1) * QEV_BLOCKS_PER_PAGE) return nullptr;
        const qev::HeavyPage *h = store->heavy.get(p);
        if (h == nullptr) return nullptr;
        if (h->end > h->first)
            for (uint64_t d = h->first / QEV_LOGS_PER_PAGE; d <= (h->end - 1) / QEV_LOGS_PER_PAGE; d++)
                if (store->addresses_table.get(d) == nullptr || store->topics_table.get(d) == nullptr) return nullptr;
        return h;
    }

    // Fills *lists with the distinct heavy values of the list and copies the
    // other entries to rest (when not null); *nrest counts them.
    template <class Entry>
    void split(const qev::HeavyPage *h, Entry *rest, uint64_t *nrest, qev::HeavyLists *lists) const noexcept {
        const Entry *e = static_cast<const Entry *>(entries);
        lists->n = 0;
        *nrest = 0;
        for (uint64_t i = 0; i < len; i++) {
            const uint32_t *p = qev::heavy_prefix(h, column, e[i].hash);
            if (p == nullptr) {
                if (rest != nullptr) rest[*nrest] = e[i];
                ++*nrest;
            } else if (std::find(lists->prefix, lists->prefix + lists->n, p) == lists->prefix + lists->n) {
                lists->prefix[lists->n++] = p;  // at most kHeavyPerColumn: a file holds no more per column
            }
        }
    }
};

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
    uint64_t naddrs = query->addresses_len;
    const qev_query_topic_t *tops[4];
    uint64_t ntops[4];
    Matcher m;
    if (naddrs > 0) m.add(0, addrs, naddrs);
    for (int k = 0; k < 4; k++) {
        tops[k] = query->topics[k];
        ntops[k] = query->topics_len[k];
        if (ntops[k] > 0) m.add(1 + k, tops[k], ntops[k]);
    }

    HeavyFilter heavy;
    if (store->heavy.enabled.load(std::memory_order_relaxed)) heavy.prepare(query);
    // Without a limit, a page where only part of the list is heavy counts
    // that part from its file and scans for the rest: the two add, as a log
    // has one value per position.  `active` is the matcher of the blocks
    // being gathered, `rest` the list it was built from.
    Matcher rest_m;
    const Matcher *active = &m;
    // Made when a page first has a file to split the list against, so
    // queries over pages without files allocate nothing.
    std::unique_ptr<qev_query_address_t[]> rest_a;
    std::unique_ptr<qev_query_topic_t[]> rest_t;

    int64_t sum = 0;
    Run run;
    bool done = false;
    const qev_block_t *page = nullptr;
    uint64_t page_no = UINT64_MAX;
    for (uint64_t b = from; b <= last; b++) {
        if (b / QEV_BLOCKS_PER_PAGE != page_no) {
            page_no = b / QEV_BLOCKS_PER_PAGE;
            page = store->blocks_table.get(page_no);
            if (active != &m) {
                // The previous page scanned for the rest of its list.
                flush(store, *active, run, limit, last, &sum, &done);  // no limit: never done
                active = &m;
                addrs = query->addresses;
                naddrs = query->addresses_len;
                for (int k = 0; k < 4; k++) {
                    tops[k] = query->topics[k];
                    ntops[k] = query->topics_len[k];
                }
            }
            const qev::HeavyPage *h = heavy.len > 0 && page != nullptr ? heavy.file(store, page_no, nblocks) : nullptr;
            qev::HeavyLists lists;
            uint64_t nrest = 0;
            if (h != nullptr) {
                if (limit <= 0 && rest_a == nullptr && rest_t == nullptr) {
                    if (heavy.column == 0)
                        rest_a.reset(new (std::nothrow) qev_query_address_t[heavy.len]);
                    else
                        rest_t.reset(new (std::nothrow) qev_query_topic_t[heavy.len]);
                }
                if (heavy.column == 0)
                    heavy.split(h, rest_a.get(), &nrest, &lists);
                else
                    heavy.split(h, rest_t.get(), &nrest, &lists);
            }
            const uint64_t base = page_no * QEV_BLOCKS_PER_PAGE;
            const uint64_t s = b - base;
            const uint64_t e = std::min<uint64_t>(last - base, QEV_BLOCKS_PER_PAGE - 1);
            if (lists.n > 0 && nrest > 0 && limit <= 0 && (rest_a != nullptr || rest_t != nullptr)) {
                flush(store, m, run, limit, last, &sum, &done);  // no limit: never done
                sum += static_cast<int64_t>(lists.sum(s, e + 1));
                rest_m.reset();
                if (heavy.column == 0) {
                    addrs = rest_a.get();
                    naddrs = nrest;
                    rest_m.add(0, addrs, naddrs);
                } else {
                    tops[heavy.column - 1] = rest_t.get();
                    ntops[heavy.column - 1] = nrest;
                    rest_m.add(heavy.column, tops[heavy.column - 1], nrest);
                }
                active = &rest_m;
            }
            // A sealed page whose heavy-value counts hold every value of the
            // filter: its part of the range comes from the prefix counts.
            if (h != nullptr && lists.n > 0 && nrest == 0) {
                qev_status_t rc = flush(store, m, run, limit, last, &sum, &done);
                if (done) {
                    *total = sum;
                    return rc;
                }
                const uint64_t c = lists.sum(s, e + 1);
                // The limit as the scan applies it: at the top of each block,
                // so the total stops at the first block that takes it over
                // the limit, and that is final in the range's last block.
                if (limit > 0 && sum + static_cast<int64_t>(c) > limit) {
                    const uint64_t j = lists.first_over(s, e, static_cast<uint64_t>(limit - sum));
                    *total = sum + static_cast<int64_t>(lists.sum(s, j + 1));
                    return base + j < last ? QEV_ERR_LIMIT : QEV_OK;
                }
                sum += static_cast<int64_t>(c);
                b = base + e;
                continue;
            }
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

        // A candidate: it joins the run if its logs follow the run's.  The
        // limit test at the top of this block needs the total of the run, so
        // a run is only ever extended while no limit is in force or the
        // total before it is known to be within the limit (flush decides).
        const uint64_t offset = rec->offset;
        if (run.len == kRunBlocks || (run.len > 0 && offset != run.end)) {
            qev_status_t rc = flush(store, *active, run, limit, last, &sum, &done);
            if (done) {
                *total = sum;
                return rc;
            }
        }
        if (run.len == 0) {
            run.begin = run.end = offset;
            prefetch_run(store, *active, offset, count);
        }
        run.block[run.len] = b;
        run.offset[run.len] = offset;
        run.count[run.len] = count;
        run.len++;
        run.end = offset + count;
    }
    qev_status_t rc = flush(store, *active, run, limit, last, &sum, &done);
    *total = sum;
    return done ? rc : QEV_OK;
}

// ---------------------------------------------------------------------------
// Upstream hooks

namespace {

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
    return store_insert(store, static_cast<uint64_t>(end - first), first);
}

}  // namespace

extern "C" QEV_API qev_status_t qev_set_upstream(qev_t *store, const char *url) noexcept {
    // Blocks the host inserted since opening are not fetched again.
    qev::upstream_resume_at(store->upstream, store->blocks_count.load());
    return qev_upstream_set_url(store->upstream, url);
}

extern "C" QEV_API qev_status_t qev_update_height(qev_t *store, uint64_t height) noexcept {
    return qev_upstream_set_height(store->upstream, height);
}

// ---------------------------------------------------------------------------
// Internal entry points of the heavy-value counts, for tests and benchmarks.

namespace qev {

void heavy_set_enabled(qev_t *store, bool on) noexcept { store->heavy.enabled.store(on, std::memory_order_relaxed); }

// Only while no other thread inserts (the store's writer calls it).
uint64_t heavy_build_missing(qev_t *store) noexcept {
    const uint64_t sealed = sealed_pages(store->blocks_count.load());
    uint64_t have = 0;
    for (uint64_t p = 0; p < sealed; p++) {
        if (store->heavy.get(p) == nullptr) heavy_build_page(store, p);
        have += store->heavy.get(p) != nullptr;
    }
    return have;
}

uint64_t heavy_pages(qev_t *store) noexcept {
    const uint64_t sealed = sealed_pages(store->blocks_count.load());
    uint64_t have = 0;
    for (uint64_t p = 0; p < sealed; p++) have += store->heavy.get(p) != nullptr;
    return have;
}

}  // namespace qev
