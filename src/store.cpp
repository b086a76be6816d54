// The store over its data directory: the manifest, the page files and their
// RAM locking, opening (new or reloaded) and closing.  Insertion, queries
// and rollback have files of their own; they share the store through
// store.hpp.
#include "store.hpp"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "err.hpp"
#include "read_section.hpp"

using qev::kAddressPageSize;
using qev::kBlockSize;
using qev::kBlocksPageSize;
using qev::kTopicPageSize;

namespace qev {

bool page_name(char *buf, const Store *store, uint64_t page, char kind) noexcept {
    std::memset(buf, 0, PATH_MAX + 1);
    int rc = std::snprintf(buf, PATH_MAX, "%s/%02" PRIx64 ".%c.qev", store->datadir, page, kind);
    return rc >= 0 && rc < PATH_MAX;
}

}  // namespace qev

namespace {

// Keeps the newest floor(ram_limit / page size) blocks pages locked, the
// older ones unlocked.
void apply_locking_policy(qev::Store *store) noexcept {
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

// A page number past what the page tables hold (a block number far beyond
// any chain), or a table chunk that cannot be allocated: false after an ERR
// line; *alloc tells the two apart.
template <class T>
bool table_set(qev::PageTable<T> &table, uint64_t page, T *addr, const char *func, bool *alloc) noexcept {
    *alloc = false;
    if (page >= qev::PageTable<T>::kCapacity) {
        QEV_ERR_AT(func, "page %" PRIu64 " is beyond the store's page tables\n", page);
        return false;
    }
    if (table.set(page, addr)) return true;
    *alloc = true;
    QEV_ALLOC_FAILED_AT(func, "alloc page table");
    return false;
}

// The page file name, or false after an ERR line.
bool page_path(char *buf, const qev::Store *store, uint64_t page, char kind, const char *func) noexcept {
    if (qev::page_name(buf, store, page, kind)) return true;
    QEV_ERR_AT(func, "page file name too long in %s\n", store->datadir);
    return false;
}

}  // namespace

namespace qev {

int qev_open_blocks_page(qev::Store *store, uint64_t need) noexcept {
    char path[PATH_MAX + 1];
    uint64_t page = store->blocks_pages.len;
    if (!page_path(path, store, page, 'b', __func__)) return -1;
    if (!page_present(path, need, __func__)) return -1;
    file_t *file = static_cast<file_t *>(vector_add(&store->blocks_pages));
    if (file == nullptr) {
        QEV_ALLOC_FAILED("grow blocks pages");
        return -2;
    }
    if (file_open(file, path, kBlocksPageSize) != 0) {
        vector_remove(&store->blocks_pages, file);
        return -1;
    }
    bool alloc = false;
    if (!table_set(store->blocks_table, page, static_cast<qev_block_t *>(file->addr), __func__, &alloc)) {
        file_close(file);
        vector_remove(&store->blocks_pages, file);
        return alloc ? -2 : -1;
    }
    apply_locking_policy(store);
    return 0;
}

int qev_open_data_page(qev::Store *store, uint64_t need) noexcept {
    char apath[PATH_MAX + 1];
    char tpath[PATH_MAX + 1];
    uint64_t page = store->data_pages.len;
    qev_page_t *entry = static_cast<qev_page_t *>(vector_add(&store->data_pages));
    if (entry == nullptr) {
        QEV_ALLOC_FAILED("grow data pages");
        return -2;
    }
    entry->index = page;
    if (!page_path(apath, store, page, 'a', __func__) || !page_path(tpath, store, page, 't', __func__)) {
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
    bool alloc = false;
    if (!table_set(store->addresses_table, page, static_cast<uint64_t *>(entry->addresses.addr), __func__, &alloc) ||
        !table_set(store->topics_table, page, static_cast<uint64_t *>(entry->topics.addr), __func__, &alloc)) {
        qev_page_destroy(entry);
        vector_remove(&store->data_pages, entry);
        return alloc ? -2 : -1;
    }
    return 0;
}

namespace {

qev_status_t manifest_write(qev::Store *store) noexcept {
    // One write at the start of the file, then the file cut to the text's
    // length, so that no byte of a longer earlier text survives after it
    // (counters shrink after a rollback; a damaged manifest with padding).
    // A shorter text is padded with spaces to the earlier length in that one
    // write (text after the two numbers is not read), so a process killed
    // between the two calls leaves the new counters, never the new digits
    // over the old ones' tail ("990 5000" over "1000 50000" would read
    // "990 500000").  In place rather than a new file renamed over the old
    // one: the directory's writer lock is held on this file's descriptor,
    // and a renamed file would carry no lock.  No fsync (see docs/design.md).
    char text[64];
    int n =
        std::snprintf(text, sizeof text, "%" PRIu64 " %" PRIu64, store->blocks_count.load(), store->logs_count.load());
    const int len = n;
    const uint64_t pad = std::min<uint64_t>(store->manifest_len, sizeof text - 1);
    if (static_cast<uint64_t>(n) < pad) {
        std::memset(text + n, ' ', pad - static_cast<uint64_t>(n));
        n = static_cast<int>(pad);
    }
    const int fd = fileno(store->manifest);
    for (int done = 0; done < n;) {
        const ssize_t w = pwrite(fd, text + done, static_cast<size_t>(n - done), done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            if (w == 0) errno = EIO;
            QEV_PERROR_AT("qev_state_write", "state fflush");  // where a buffered stream's write would fail
            return QEV_ERR_IO;
        }
        done += static_cast<int>(w);
    }
    store->manifest_len = static_cast<uint64_t>(n);
    if (ftruncate(fd, len) != 0) {
        QEV_PERROR_AT("qev_state_write", "state ftruncate");
        return QEV_ERR_IO;
    }
    store->manifest_len = static_cast<uint64_t>(len);
    return QEV_OK;
}

}  // namespace

qev_status_t qev_state_write(qev::Store *store) noexcept {
    const qev_status_t rc = manifest_write(store);
    // After the manifest, so that the state file holds no counters ahead of
    // it; even when its write failed, since the counters stand in memory and
    // a cut must reach the readers before any later insert overwrites what
    // it took back.
    qev::state_publish(&store->state, store->blocks_count.load(), store->logs_count.load(), store->cut_pending);
    store->cut_pending = false;
    return rc;
}

int open_empty_blocks_page(qev::Store *store, uint64_t need) noexcept {
    char path[PATH_MAX + 1];
    const uint64_t page = store->blocks_pages.len;
    if (!page_path(path, store, page, 'b', __func__)) return -1;
    if (!page_present(path, need, __func__)) return -1;
    const int fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        QEV_PERROR("open empty blocks page");
        return -1;
    }
    // A new page (need 0) lies past every counted block, but its file may
    // be left from an insert that failed or died after writing into it:
    // emptied and sized again, it holds nothing but holes.
    struct stat st;
    if (fstat(fd, &st) != 0 || (need == 0 && ftruncate(fd, 0) != 0) ||
        ((need == 0 || static_cast<uint64_t>(st.st_size) < kBlocksPageSize) && ftruncate(fd, kBlocksPageSize) != 0)) {
        QEV_PERROR("size empty blocks page");
        close(fd);
        return -1;
    }
    void *addr = mmap(nullptr, kBlocksPageSize, PROT_READ, MAP_SHARED, fd, 0);
    if (addr == MAP_FAILED) {
        QEV_PERROR("mmap empty blocks page");
        close(fd);
        return -1;
    }
    if (need > 0) {
        const auto *last = static_cast<const qev_block_t *>(addr) + (QEV_BLOCKS_PER_PAGE - 1);
        if (last->offset != 0 || last->count != 0) {
            munmap(addr, kBlocksPageSize);
            close(fd);
            return 1;
        }
    }
    auto *file = static_cast<file_t *>(vector_add(&store->blocks_pages));
    if (file == nullptr) {
        munmap(addr, kBlocksPageSize);
        close(fd);
        QEV_ALLOC_FAILED("grow blocks pages");
        return -2;
    }
    // Locked in RAM like any other page when the budget reaches it: that
    // holds zeros in the page cache, never blocks on the disk.
    *file = file_t{fd, 0, kBlocksPageSize, addr};
    bool alloc = false;
    if (!table_set(store->blocks_table, page, static_cast<qev_block_t *>(addr), __func__, &alloc)) {
        file_close(file);
        vector_remove(&store->blocks_pages, file);
        return alloc ? -2 : -1;
    }
    if (store->empty_end != page) store->empty_first = page;
    store->empty_end = page + 1;
    apply_locking_policy(store);
    return 0;
}

int fill_empty_blocks_page(qev::Store *store, uint64_t page) noexcept {
    // Records are written upwards from blocks_count, and empty pages lie
    // above it: the first one written is always the lowest.
    if (page != store->empty_first) {
        QEV_ERR("blocks page %" PRIu64 " written out of order\n", page);
        return -1;
    }
    char path[PATH_MAX + 1];
    if (!page_path(path, store, page, 'b', __func__)) return -1;
    file_t writable;
    if (file_open(&writable, path, kBlocksPageSize) != 0) return -1;
    // No query reads the page (every block in it is at or above
    // blocks_count), nor does the indexer (it is not sealed): the mapping
    // can change under the table.
    bool alloc = false;
    if (!table_set(store->blocks_table, page, static_cast<qev_block_t *>(writable.addr), __func__, &alloc)) {
        file_close(&writable);
        return alloc ? -2 : -1;
    }
    file_t *pages = static_cast<file_t *>(store->blocks_pages.data);
    file_close(&pages[page]);
    pages[page] = writable;
    store->empty_first++;
    apply_locking_policy(store);
    return 0;
}

bool page_file_absent(const qev::Store *store, uint64_t page, char kind) noexcept {
    char path[PATH_MAX + 1];
    struct stat st;
    return qev::page_name(path, store, page, kind) && lstat(path, &st) != 0 && errno == ENOENT;
}

void remove_page_file(const qev::Store *store, uint64_t page, char kind) noexcept {
    char path[PATH_MAX + 1];
    if (!qev::page_name(path, store, page, kind)) return;  // never made: its name could not be formed
    if (unlink(path) != 0 && errno != ENOENT) QEV_PERROR("unlink page file");
}

void drop_blocks_page(qev::Store *store, bool remove) noexcept {
    const uint64_t page = store->blocks_pages.len - 1;
    store->blocks_table.set(page, nullptr);  // the page's chunk exists: the opening set its entry
    file_t *file = static_cast<file_t *>(store->blocks_pages.data) + page;
    file_close(file);
    vector_remove(&store->blocks_pages, file);
    if (remove) remove_page_file(store, page, 'b');
    // The empty pages end at the page taken back, if they reached it.
    if (store->empty_end > page) store->empty_end = page;
    if (store->empty_first > store->empty_end) store->empty_first = store->empty_end;
    apply_locking_policy(store);
}

void drop_data_page(qev::Store *store, bool remove_addresses, bool remove_topics) noexcept {
    const uint64_t page = store->data_pages.len - 1;
    store->addresses_table.set(page, nullptr);
    store->topics_table.set(page, nullptr);
    qev_page_t *entry = static_cast<qev_page_t *>(store->data_pages.data) + page;
    qev_page_destroy(entry);
    vector_remove(&store->data_pages, entry);
    if (remove_addresses) remove_page_file(store, page, 'a');
    if (remove_topics) remove_page_file(store, page, 't');
}

}  // namespace qev

void qev::store_release(Store *store) noexcept {
    file_t *bp = static_cast<file_t *>(store->blocks_pages.data);
    for (uint64_t i = store->blocks_pages.len; i-- > 0;) file_close(&bp[i]);
    store->blocks_pages.len = 0;
    qev_page_t *dp = static_cast<qev_page_t *>(store->data_pages.data);
    for (uint64_t i = store->data_pages.len; i-- > 0;)
        if (dp[i].addresses.fd >= 0 || dp[i].topics.fd >= 0) qev_page_destroy(&dp[i]);  // else mapped lazily
    store->lazy.release();
    store->data_pages.len = 0;
    vector_destroy(&store->blocks_pages);
    vector_destroy(&store->data_pages);
    store->times.close();
    if (store->manifest != nullptr) std::fclose(store->manifest);  // also drops the flock
    store->manifest = nullptr;
    qev::state_close(&store->state);
}

namespace {

// Opens the manifest without truncating it and takes the directory's writer
// lock.  A second store on the same directory, in this process or another,
// finds the lock taken.
//
// Failures: a manifest that cannot be created is QEV_ERR_UNKNOWN (the path
// is no directory one can write into), one that exists but cannot be opened
// QEV_ERR_IO; the stream's own allocation QEV_ERR_ALLOC.  The store needs
// the manifest read-write even to count: a read-only directory or a manifest
// without write permission cannot be opened at all.
qev_status_t manifest_open(qev::Store *store, const char *path, bool create) noexcept {
    int fd = open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC | (create ? O_CREAT : 0), 0666);
    if (fd < 0) {
        QEV_OPEN_FAILED_AT("qev_open", path, create ? "create manifest" : "open manifest");
        return create ? QEV_ERR_UNKNOWN : QEV_ERR_IO;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Held by another store's writer: a refusal of its own, so that a
        // caller tells it from a directory that cannot be used at all.
        const bool errno_was_busy = errno == EWOULDBLOCK;
        if (errno_was_busy) {
            QEV_ERR_AT("qev_open", "data dir %s is in use by another store\n", store->datadir);
        } else {
            QEV_PERROR_AT("qev_open", "flock manifest");
        }
        close(fd);
        return errno_was_busy ? QEV_ERR_BUSY : QEV_ERR_DATADIR;
    }
    store->manifest = fdopen(fd, "r+");
    if (store->manifest == nullptr) {
        const int e = errno;
        QEV_PERROR_AT("qev_open", "fdopen manifest");
        // An empty manifest just created would make every later opening
        // refuse the directory; it goes while the lock is still held.
        if (create) unlink(path);
        close(fd);
        return e == ENOMEM ? QEV_ERR_ALLOC : create ? QEV_ERR_UNKNOWN : QEV_ERR_IO;
    }
    return QEV_OK;
}

// Prepares a page array, or false after an ERR line.
bool pages_init(vector_t *pages, uint64_t cap, uint64_t item_size, const char *label) noexcept {
    if (vector_init(pages, cap, item_size)) return true;
    QEV_ALLOC_FAILED_AT("qev_open", label);
    return false;
}

qev_status_t open_new_steps(qev::Store *store) noexcept {
    store->blocks_count.store(0);
    store->logs_count.store(0);
    // The counters go into the manifest before the first pages are made: a
    // process killed while making them leaves a store that reloads (with its
    // pages made or extended then), not an empty manifest that never would.
    qev_status_t rc = qev_state_write(store);
    if (rc != QEV_OK) return rc;
    if (!pages_init(&store->blocks_pages, 1, sizeof(file_t), "alloc blocks pages")) return QEV_ERR_ALLOC;
    if (int r = qev_open_blocks_page(store); r != 0) return r == -2 ? QEV_ERR_ALLOC : QEV_ERR_IO;
    if (!pages_init(&store->data_pages, 1, sizeof(qev_page_t), "alloc data pages")) return QEV_ERR_ALLOC;
    if (int r = qev_open_data_page(store); r != 0) return r == -2 ? QEV_ERR_ALLOC : QEV_ERR_UNKNOWN;
    return QEV_OK;
}

qev_status_t open_new(qev::Store *store, const char *manifest) noexcept {
    qev_status_t rc = manifest_open(store, manifest, true);
    if (rc != QEV_OK) return rc;
    rc = open_new_steps(store);
    // A manifest left behind by a creation that failed (a full disk, say)
    // would be empty, and every later opening would refuse it; remove it
    // while the lock is still held, so the next opening starts afresh.
    if (rc != QEV_OK) unlink(manifest);
    return rc;
}

qev_status_t open_existing(qev::Store *store, const char *manifest) noexcept {
    qev_status_t rc = manifest_open(store, manifest, false);
    if (rc != QEV_OK) return rc;
    if (std::fseek(store->manifest, 0, SEEK_SET) != 0) {
        QEV_PERROR_AT("qev_open", "fseek manifest");
        return QEV_ERR_IO;
    }
    struct stat st;
    if (fstat(fileno(store->manifest), &st) == 0) store->manifest_len = static_cast<uint64_t>(st.st_size);
    long long blocks = -1, logs = -1;
    if (std::fscanf(store->manifest, "%lld %lld", &blocks, &logs) != 2 || blocks < 0 || logs < 0) {
        QEV_ERR_AT("qev_open", "manifest does not hold two counters\n");
        return QEV_ERR_IO;
    }
    store->blocks_count.store(static_cast<uint64_t>(blocks));
    store->logs_count.store(static_cast<uint64_t>(logs));
    uint64_t nb = (static_cast<uint64_t>(blocks) + QEV_BLOCKS_PER_PAGE - 1) / QEV_BLOCKS_PER_PAGE;
    uint64_t nd = (static_cast<uint64_t>(logs) + QEV_LOGS_PER_PAGE - 1) / QEV_LOGS_PER_PAGE;
    if (nb > qev::PageTable<qev_block_t>::kCapacity || nd > qev::PageTable<uint64_t>::kCapacity) {
        QEV_ERR_AT("qev_open", "manifest counters out of range\n");
        return QEV_ERR_IO;
    }
    // The arrays start at the size the counters need (bounded, in case the
    // counters are damaged: they grow as pages are added).
    if (!pages_init(&store->blocks_pages, std::min<uint64_t>(nb, 4096), sizeof(file_t), "alloc blocks pages"))
        return QEV_ERR_ALLOC;
    // Pages that hold counted data must exist: creating them empty would
    // answer queries from zeros.
    const uint64_t ub = static_cast<uint64_t>(blocks), ul = static_cast<uint64_t>(logs);
    for (uint64_t i = 0; i < nb; i++) {
        uint64_t records = std::min<uint64_t>(ub - i * QEV_BLOCKS_PER_PAGE, QEV_BLOCKS_PER_PAGE);
        // A sealed page below the first log stays a file of holes; page 0
        // is always made a usual one, at creation.
        int r = 1;
        if (i > 0 && (i + 1) * QEV_BLOCKS_PER_PAGE < ub) r = open_empty_blocks_page(store, records * kBlockSize);
        if (r == 1) r = qev_open_blocks_page(store, records * kBlockSize);
        if (r != 0) return r == -2 ? QEV_ERR_ALLOC : QEV_ERR_IO;
    }
    if (nb == 0) {
        if (int r = qev_open_blocks_page(store); r != 0) return r == -2 ? QEV_ERR_ALLOC : QEV_ERR_IO;
    }
    if (!pages_init(&store->data_pages, std::min<uint64_t>(nd, 4096), sizeof(qev_page_t), "alloc data pages"))
        return QEV_ERR_ALLOC;
    // Every data page but the newest is mapped at its first use (their
    // files are checked then): the opening's cost does not grow with the
    // store.  Their entries hold no mapping.
    const uint64_t lazy = nd > 1 ? nd - 1 : 0;
    for (uint64_t i = 0; i < lazy; i++) {
        qev_page_t *entry = static_cast<qev_page_t *>(vector_add(&store->data_pages));
        if (entry == nullptr) {
            QEV_ALLOC_FAILED_AT("qev_open", "grow data pages");
            return QEV_ERR_ALLOC;
        }
        *entry = qev_page_t{i, file_t{-1, 0, 0, nullptr}, file_t{-1, 0, 0, nullptr}};
    }
    if (!store->lazy.init(store->datadir, lazy, ul, &store->addresses_table, &store->topics_table))
        return QEV_ERR_ALLOC;
    const uint64_t newest = lazy;
    const uint64_t held = newest < nd ? std::min<uint64_t>(ul - newest * QEV_LOGS_PER_PAGE, QEV_LOGS_PER_PAGE) : 0;
    if (int r = qev_open_data_page(store, held); r != 0) return r == -2 ? QEV_ERR_ALLOC : QEV_ERR_IO;

    // A process that died between publishing an append to the newest block
    // and rewriting the manifest leaves that block's count ahead of the
    // manifest; cut it back so the block and the counters agree again.
    if (blocks > 0) {
        qev_block_t *rec =
            store->blocks_table.get((blocks - 1) / QEV_BLOCKS_PER_PAGE) + (blocks - 1) % QEV_BLOCKS_PER_PAGE;
        uint64_t l = static_cast<uint64_t>(logs);
        if (rec->offset <= l && rec->count > l - rec->offset) rec->count = l - rec->offset;
        // Then the newest block must end exactly at the log counter: a
        // manifest that claims more logs than the records hold, or fewer
        // than the newest block's first, would have queries count zeros or
        // miss logs with a success status.
        if (rec->offset > l || rec->offset + rec->count != l) {
            QEV_ERR_AT("qev_open", "manifest counters %" PRIu64 " %" PRIu64 " disagree with the block records\n",
                       static_cast<uint64_t>(blocks), l);
            return QEV_ERR_IO;
        }
    } else if (logs != 0) {
        QEV_ERR_AT("qev_open", "manifest counters 0 %" PRIu64 " disagree with the block records\n",
                   static_cast<uint64_t>(logs));
        return QEV_ERR_IO;
    }
    return QEV_OK;
}

}  // namespace

qev::IndexSource qev::store_index_source(Store *store) noexcept {
    qev::IndexSource src{};
    src.ctx = store;
    src.logs = [](const void *ctx) {
        return static_cast<const Store *>(ctx)->logs_count.load(std::memory_order_acquire);
    };
    src.blocks = [](const void *ctx) {
        return static_cast<const Store *>(ctx)->blocks_count.load(std::memory_order_acquire);
    };
    src.record = [](const void *ctx, uint64_t b) -> const qev_block_t * {
        const qev_block_t *page = static_cast<const Store *>(ctx)->blocks_table.get(b / QEV_BLOCKS_PER_PAGE);
        return page == nullptr ? nullptr : page + b % QEV_BLOCKS_PER_PAGE;
    };
    src.columns.ctx = store;
    src.columns.addresses = [](const void *ctx, uint64_t d) -> const uint64_t * {
        return data_addresses(static_cast<const Store *>(ctx), d);
    };
    src.columns.topics = [](const void *ctx, uint64_t d) -> const uint64_t * {
        return data_topics(static_cast<const Store *>(ctx), d);
    };
    src.datadir = store->datadir;
    src.seal_delay = qev::kRecentWindow;
    return src;
}

void qev::store_start_index(Store *store) noexcept {
    qev::prepare_read_sections();  // before the index's thread exists
    store->vindex.start(store_index_source(store));
}

qev_status_t qev::store_open(Store *store, const char *datadir, uint64_t ram_limit) noexcept {
    store->ram_limit = ram_limit;
    vector_init(&store->blocks_pages, 0, sizeof(file_t));
    vector_init(&store->data_pages, 0, sizeof(qev_page_t));

    qev_status_t rc = QEV_OK;
    char manifest[PATH_MAX + 1] = {};
    int n = 0;
    if (realpath(datadir, store->datadir) == nullptr) {
        QEV_PERROR_AT("qev_open", "datadir's realpath");
        rc = QEV_ERR_DATADIR;
    } else if (store->times.open(store->datadir, false);
               (n = std::snprintf(manifest, PATH_MAX, "%s/%s", store->datadir, "toc.txt")) < 0 || n >= PATH_MAX) {
        QEV_ERR_AT("qev_open", "manifest path too long in %s\n", store->datadir);
        rc = QEV_ERR_UNKNOWN;
    } else if (struct stat st; lstat(manifest, &st) != 0) {
        // Absent: a new store.  A link (even a dangling one) is opened as an
        // existing manifest and refused there, never created through.
        rc = open_new(store, manifest);
    } else {
        rc = open_existing(store, manifest);
    }
    store->sealed = qev::sealed_pages(store->blocks_count.load(), qev::kRecentWindow);
    // Readers in other processes see the counters through the state file,
    // which an opening publishes as a cut: the newest block's count may
    // have been cut back to the manifest above.
    if (rc == QEV_OK &&
        !qev::state_open_writer(&store->state, store->datadir, store->blocks_count.load(), store->logs_count.load()))
        rc = QEV_ERR_IO;
    return rc;
}

void qev::store_close(Store *store) noexcept {
    // The index's thread first: nothing reads the pages after this.
    store->vindex.stop();
    qev_state_write(store);
    if (std::fflush(store->manifest) != 0) QEV_PERROR_AT("qev_free", "state fflush");
    if (std::fclose(store->manifest) != 0) QEV_PERROR_AT("qev_free", "fclose manifest");
    store->manifest = nullptr;
    store_release(store);
}

extern "C" QEV_API int qev_page_destroy(qev_page_t *page) noexcept {
    file_close(&page->addresses);
    return file_close(&page->topics);
}
