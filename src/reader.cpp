// A store opened for reading only, beside the writer of another process (or
// a copy no process writes): toc.txt, the state file and the page files are
// opened O_RDONLY and mapped PROT_READ; nothing in the directory is created,
// written, locked or removed, so it works on a read-only file system and for
// a user who may only read.
//
// The reader counts what the writer published last (state.qev, see
// shared_state.hpp), or what toc.txt says when there is no state file.  The
// pages those counters cover are mapped when a query first needs them: the
// page tables are lock-free for queries, and map_mu is taken only by a query
// that finds the mapped pages short of its counters, for the mmap calls of
// the new pages.  Mappings are kept until reader_close.  The value index
// files the writer made are used through the reader's own index
// (reader_index.hpp), which the opening starts and a query's snapshot
// keeps valid across the writer's cuts.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "err.hpp"
#include "read_section.hpp"
#include "reader_index.hpp"
#include "store.hpp"

namespace qev {
namespace {

// Maps page file `page` of kind `kind` (length `len`) read-only into
// *addr, after checking that it holds the `need` bytes the counters cover.
// 0; -1 when it is missing, short, a link or cannot be mapped (after an ERR
// line naming `func` when `func` is not null).
int map_page(const Store *store, uint64_t page, char kind, uint64_t len, uint64_t need, const char *func,
             void **addr) noexcept {
    char path[PATH_MAX + 1];
    if (!page_name(path, store, page, kind)) {
        if (func != nullptr) QEV_ERR_AT(func, "page file name too long in %s\n", store->datadir);
        return -1;
    }
    const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (func != nullptr) {
            if (errno == ENOENT)
                QEV_ERR_AT(func, "missing page file %s\n", path);
            else
                QEV_OPEN_FAILED_AT(func, path, "open page file");
        }
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_size) < need) {
        if (func != nullptr) QEV_ERR_AT(func, "page file %s is shorter than the data it must hold\n", path);
        close(fd);
        return -1;
    }
    // The whole page's length, as the writer maps it: the writer extends a
    // page file to its length before it publishes anything in it, so what
    // later counters cover lies inside the file.
    void *a = mmap(nullptr, len, PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    if (a == MAP_FAILED) {
        if (func != nullptr) QEV_PERROR_AT(func, "mmap page file");
        return -1;
    }
    *addr = a;
    return 0;
}

uint64_t pages_of(uint64_t n, uint64_t per) noexcept { return (n + per - 1) / per; }

// Maps the pages counters `c` cover that are not mapped yet.  The caller
// holds map_mu.  QEV_OK, QEV_ERR_IO or QEV_ERR_ALLOC (a table chunk).
qev_status_t map_pages(Store *store, const StateSnapshot &c, const char *func) noexcept {
    const uint64_t nb = pages_of(c.blocks, QEV_BLOCKS_PER_PAGE);
    const uint64_t nd = pages_of(c.logs, QEV_LOGS_PER_PAGE);
    if (nb > PageTable<qev_block_t>::kCapacity || nd > PageTable<uint64_t>::kCapacity) {
        if (func != nullptr) QEV_ERR_AT(func, "counters %" PRIu64 " %" PRIu64 " out of range\n", c.blocks, c.logs);
        return QEV_ERR_IO;
    }
    for (uint64_t p = store->mapped_blocks.load(std::memory_order_relaxed); p < nb; p++) {
        const uint64_t records = std::min<uint64_t>(c.blocks - p * QEV_BLOCKS_PER_PAGE, QEV_BLOCKS_PER_PAGE);
        void *a = nullptr;
        if (map_page(store, p, 'b', kBlocksPageSize, records * kBlockSize, func, &a) != 0) return QEV_ERR_IO;
        if (!store->blocks_table.set(p, static_cast<qev_block_t *>(a))) {
            munmap(a, kBlocksPageSize);
            if (func != nullptr) QEV_ALLOC_FAILED_AT(func, "alloc page table");
            return QEV_ERR_ALLOC;
        }
        store->mapped_blocks.store(p + 1, std::memory_order_release);
    }
    for (uint64_t d = store->mapped_data.load(std::memory_order_relaxed); d < nd; d++) {
        const uint64_t held = std::min<uint64_t>(c.logs - d * QEV_LOGS_PER_PAGE, QEV_LOGS_PER_PAGE);
        void *a = nullptr, *t = nullptr;
        if (map_page(store, d, 'a', kAddressPageSize, held * 8, func, &a) != 0) return QEV_ERR_IO;
        if (map_page(store, d, 't', kTopicPageSize, held * 32, func, &t) != 0) {
            munmap(a, kAddressPageSize);
            return QEV_ERR_IO;
        }
        if (!store->addresses_table.set(d, static_cast<uint64_t *>(a)) ||
            !store->topics_table.set(d, static_cast<uint64_t *>(t))) {
            store->addresses_table.set(d, nullptr);
            munmap(a, kAddressPageSize);
            munmap(t, kTopicPageSize);
            if (func != nullptr) QEV_ALLOC_FAILED_AT(func, "alloc page table");
            return QEV_ERR_ALLOC;
        }
        store->mapped_data.store(d + 1, std::memory_order_release);
    }
    return QEV_OK;
}

// The counters of toc.txt, or false after an ERR line.
bool read_manifest(int fd, StateSnapshot *out) noexcept {
    char text[128];
    ssize_t n;
    do {
        n = pread(fd, text, sizeof text - 1, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        QEV_PERROR_AT("qev_open_reader", "read manifest");
        return false;
    }
    text[n] = '\0';
    long long blocks = -1, logs = -1;
    if (std::sscanf(text, "%lld %lld", &blocks, &logs) != 2 || blocks < 0 || logs < 0) {
        QEV_ERR_AT("qev_open_reader", "manifest does not hold two counters\n");
        return false;
    }
    out->blocks = static_cast<uint64_t>(blocks);
    out->logs = static_cast<uint64_t>(logs);
    return true;
}

// The newest block's record must reach the log counter, and the newest
// log's address fingerprint be written (no address hashes to zero but by a
// chance of 2^-64): counters ahead of the records or of the fingerprints (a
// copy whose manifest or state file is newer than its pages) would have
// queries count zeros.  The block's count may have grown since (the writer
// appends to its newest block before it publishes the counters).
bool records_agree(const Store *store, const StateSnapshot &c) noexcept {
    if (c.blocks == 0) return c.logs == 0;
    const qev_block_t *rec =
        store->blocks_table.get((c.blocks - 1) / QEV_BLOCKS_PER_PAGE) + (c.blocks - 1) % QEV_BLOCKS_PER_PAGE;
    const uint64_t count = load_count(rec);
    if (rec->offset > c.logs || rec->offset + count < c.logs) return false;
    if (c.logs == 0) return true;
    const uint64_t last = c.logs - 1;
    const uint64_t *fp = store->addresses_table.get(last / QEV_LOGS_PER_PAGE) + last % QEV_LOGS_PER_PAGE;
    return std::atomic_ref<uint64_t>(const_cast<uint64_t &>(*fp)).load(std::memory_order_relaxed) != 0;
}

}  // namespace

qev_status_t reader_open(Store *store, const char *datadir) noexcept {
    prepare_read_sections();  // before the reader's index starts a thread
    store->reader = true;
    vector_init(&store->blocks_pages, 0, sizeof(file_t));
    vector_init(&store->data_pages, 0, sizeof(qev_page_t));
    char manifest[PATH_MAX + 1] = {};
    int n = 0;
    if (realpath(datadir, store->datadir) == nullptr) {
        QEV_PERROR_AT("qev_open_reader", "datadir's realpath");
        return QEV_ERR_DATADIR;
    }
    store->times.open(store->datadir, true);
    if ((n = std::snprintf(manifest, PATH_MAX, "%s/%s", store->datadir, "toc.txt")) < 0 || n >= PATH_MAX) {
        QEV_ERR_AT("qev_open_reader", "manifest path too long in %s\n", store->datadir);
        return QEV_ERR_DATADIR;
    }
    store->manifest_fd = open(manifest, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (store->manifest_fd < 0) {
        if (errno == ENOENT) {
            QEV_ERR_AT("qev_open_reader", "no store in %s (no toc.txt)\n", store->datadir);
            return QEV_ERR_DATADIR;
        }
        QEV_OPEN_FAILED_AT("qev_open_reader", manifest, "open manifest");
        return QEV_ERR_IO;
    }
    StateSnapshot c;
    const int st = state_open_reader(&store->state, store->datadir);
    if (st < 0) return QEV_ERR_IO;
    if (st == 0 && !read_manifest(store->manifest_fd, &c)) return QEV_ERR_IO;
    // The writer publishes the state file right after each manifest
    // rewrite, so toc.txt read between two loads of it with no cut between
    // them is ahead of the second only while a publication is due: when it
    // stays ahead over many tries (about 50 ms), the copy is torn (its
    // manifest newer than its state file).
    for (int tries = 0; st > 0; tries++) {
        StateSnapshot s1, s2, m;
        Snapshot got = state_snapshot(&store->state, &s1);
        if (got == Snapshot::kOk && !read_manifest(store->manifest_fd, &m)) return QEV_ERR_IO;
        if (got == Snapshot::kOk) got = state_snapshot(&store->state, &s2);
        if (got == Snapshot::kTorn) {
            QEV_ERR_AT("qev_open_reader",
                       "torn copy in %s: state.qev holds fields of two publications (its check word does not match)\n",
                       store->datadir);
            return QEV_ERR_IO;
        }
        if (got != Snapshot::kOk) {
            QEV_ERR_AT("qev_open_reader", "the state file of %s does not settle\n", store->datadir);
            return QEV_ERR_IO;
        }
        if (s1.cuts != s2.cuts && tries < 100) continue;
        const bool ahead = m.blocks > s2.blocks || m.logs > s2.logs;
        if (ahead && tries < 100) {
            usleep(500);
            continue;
        }
        if (ahead) {
            QEV_ERR_AT("qev_open_reader",
                       "torn copy in %s: toc.txt (%" PRIu64 " %" PRIu64 ") is ahead of state.qev (%" PRIu64 " %" PRIu64
                       ")\n",
                       store->datadir, m.blocks, m.logs, s2.blocks, s2.logs);
            return QEV_ERR_IO;
        }
        c = s2;
        break;
    }
    // Every data page but the newest is mapped at its first use, as the
    // writer's are: the opening's cost does not grow with the store.
    const uint64_t nd = pages_of(c.logs, QEV_LOGS_PER_PAGE);
    if (nd <= PageTable<uint64_t>::kCapacity) {
        const uint64_t lazy = nd > 1 ? nd - 1 : 0;
        if (!store->lazy.init(store->datadir, lazy, c.logs, &store->addresses_table, &store->topics_table, true))
            return QEV_ERR_ALLOC;
        store->mapped_data.store(lazy, std::memory_order_relaxed);
    }
    {
        std::lock_guard<std::mutex> lock(store->map_mu);
        if (const qev_status_t rc = map_pages(store, c, "qev_open_reader"); rc != QEV_OK) return rc;
    }
    if (!records_agree(store, c)) {
        QEV_ERR_AT("qev_open_reader",
                   "torn copy in %s: counters %" PRIu64 " %" PRIu64
                   " disagree with the block records (its pages are older than its counters)\n",
                   store->datadir, c.blocks, c.logs);
        return QEV_ERR_IO;
    }
    store->blocks_count.store(c.blocks);
    store->logs_count.store(c.logs);
    // The index files the counters reach, loaded before the first query.
    store->rindex = new (std::nothrow) ReaderIndex(store);
    if (store->rindex == nullptr) return QEV_ALLOC_FAILED_AT("qev_open_reader", "malloc value index");
    store->rindex->start(c);
    return QEV_OK;
}

qev_status_t reader_snapshot(Store *store, StateSnapshot *out) noexcept {
    const qev_status_t rc = reader_load(store, out);
    if (rc == QEV_OK && store->rindex != nullptr) store->rindex->follow(*out);
    return rc;
}

qev_status_t reader_load(Store *store, StateSnapshot *out) noexcept {
    StateSnapshot c;
    if (store->state.words == nullptr) {
        c.blocks = store->blocks_count.load(std::memory_order_relaxed);  // fixed at the opening
        c.logs = store->logs_count.load(std::memory_order_relaxed);
    } else if (const Snapshot got = state_snapshot(&store->state, &c); got != Snapshot::kOk) {
        return got == Snapshot::kTorn ? QEV_ERR_IO : QEV_ERR_BUSY;
    }
    if (pages_of(c.blocks, QEV_BLOCKS_PER_PAGE) > store->mapped_blocks.load(std::memory_order_acquire) ||
        pages_of(c.logs, QEV_LOGS_PER_PAGE) > store->mapped_data.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> lock(store->map_mu);
        if (const qev_status_t rc = map_pages(store, c, nullptr); rc != QEV_OK) return rc;
    }
    *out = c;
    return QEV_OK;
}

bool reader_cut_since(const Store *store, const StateSnapshot &s) noexcept {
    return store->state.words != nullptr && state_cuts_now(&store->state) != s.cuts;
}

void reader_close(Store *store) noexcept {
    // The index first: its thread reads the pages.
    delete store->rindex;
    store->rindex = nullptr;
    const uint64_t nb = store->mapped_blocks.load(std::memory_order_relaxed);
    for (uint64_t p = 0; p < nb; p++)
        if (qev_block_t *a = store->blocks_table.get(p)) munmap(a, kBlocksPageSize);
    const uint64_t nd = store->mapped_data.load(std::memory_order_relaxed);
    for (uint64_t d = store->lazy.size(); d < nd; d++) {
        if (uint64_t *a = store->addresses_table.get(d)) munmap(a, kAddressPageSize);
        if (uint64_t *t = store->topics_table.get(d)) munmap(t, kTopicPageSize);
    }
    store->lazy.release();
    store->mapped_blocks.store(0);
    store->mapped_data.store(0);
    state_close(&store->state);
    store->times.close();
    if (store->manifest_fd >= 0) close(store->manifest_fd);
    store->manifest_fd = -1;
    vector_destroy(&store->blocks_pages);
    vector_destroy(&store->data_pages);
}

}  // namespace qev
