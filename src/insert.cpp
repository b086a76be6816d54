// Insertion: the store's writer appends logs sorted by block.  For each
// group of logs of one block it makes the records of any blocks skipped
// before it, writes the group's fingerprints into the data pages (opening
// new pages as the store grows), merges the group's bloom bits into the
// record, and only then publishes the block's count and the counters; the
// manifest is rewritten once per call.  A group that fails takes back the
// pages it opened, none of which any counter covers yet.
#include <sys/statvfs.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstring>

#include "common.hpp"
#include "err.hpp"
#include "store.hpp"

namespace {

// The record of block b, for the inserting thread (its pages are open).
inline qev_block_t *writer_record(qev::Store *store, uint64_t b) noexcept {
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

// Which of the page files a group opens its openings made, page by page
// from the group's first new page, kept without allocating as runs of pages
// alike.  Openings alternate between files that were there and files they
// made only when files were left behind by an insert that died; should
// they alternate more often than the runs can hold, the pages past the last
// run count as made by no one, so that a file is at worst left, never
// removed when it was there before.
class MadeFiles {
public:
    void begin(uint64_t first) noexcept {
        first_ = next_ = first;
        runs_ = 0;
        limit_ = UINT64_MAX;
    }
    // Page `page` (the next one) was opened; `made` tells its files made.
    void note(uint64_t page, uint8_t made) noexcept {
        next_ = page + 1;
        if (page >= limit_ || (runs_ > 0 && made_[runs_ - 1] == made)) return;
        if (runs_ == kRuns) {
            limit_ = page;
            return;
        }
        start_[runs_] = page;
        made_[runs_++] = made;
    }
    uint8_t made(uint64_t page) const noexcept {
        if (page < first_ || page >= next_ || page >= limit_) return 0;
        int r = runs_ - 1;
        while (r > 0 && start_[r] > page) r--;
        return runs_ > 0 ? made_[r] : 0;
    }

private:
    static constexpr int kRuns = 8;
    uint64_t first_ = 0, next_ = 0, limit_ = UINT64_MAX;
    int runs_ = 0;
    uint64_t start_[kRuns] = {};
    uint8_t made_[kRuns] = {};
};

// The pages the group being inserted opens.  Until the group is published
// they lie wholly past the counters (a page that holds published blocks or
// logs is open already), so a failure takes them all back, and removes the
// files the openings made; a file that was there before the call (left by an
// insert that died) stays, as does every page of an earlier group.
class GroupPages {
public:
    // A new group: nothing opened yet.
    void begin(const qev::Store *store) noexcept {
        blocks_from_ = store->blocks_pages.len;
        data_from_ = store->data_pages.len;
        blocks_.begin(blocks_from_);
        data_.begin(data_from_);
    }

    // Opens the next blocks page (a file of holes when `empty`), noting
    // whether its file is new; a failed opening removes a file it made.
    int open_blocks(qev::Store *store, bool empty) noexcept {
        const uint64_t page = store->blocks_pages.len;
        const bool made = page_file_absent(store, page, 'b');
        const int r = empty ? open_empty_blocks_page(store) : qev_open_blocks_page(store);
        if (r != 0) {
            if (made) remove_page_file(store, page, 'b');
            return r;
        }
        blocks_.note(page, made ? kBlocks : 0);
        return 0;
    }

    // Opens the next data page the same way.
    int open_data(qev::Store *store) noexcept {
        const uint64_t page = store->data_pages.len;
        const auto made = static_cast<uint8_t>((page_file_absent(store, page, 'a') ? kAddresses : 0) |
                                               (page_file_absent(store, page, 't') ? kTopics : 0));
        const int r = qev_open_data_page(store);
        if (r != 0) {
            if ((made & kAddresses) != 0) remove_page_file(store, page, 'a');
            if ((made & kTopics) != 0) remove_page_file(store, page, 't');
            return r;
        }
        data_.note(page, made);
        return 0;
    }

    // Takes back every page the group opened, newest first.
    void take_back(qev::Store *store) noexcept {
        while (store->data_pages.len > data_from_) {
            const uint8_t made = data_.made(store->data_pages.len - 1);
            drop_data_page(store, (made & kAddresses) != 0, (made & kTopics) != 0);
        }
        while (store->blocks_pages.len > blocks_from_)
            drop_blocks_page(store, blocks_.made(store->blocks_pages.len - 1) != 0);
    }

private:
    static constexpr uint8_t kBlocks = 1, kAddresses = 1, kTopics = 2;

    uint64_t blocks_from_ = 0, data_from_ = 0;
    MadeFiles blocks_, data_;
};

// Stops an insert: the pages of the group that failed are taken back, and
// the manifest is rewritten with the counters as they stand; its failure
// takes precedence over `why`.
qev_status_t insert_failed(qev::Store *store, GroupPages *pages, qev_status_t why) noexcept {
    pages->take_back(store);
    qev_status_t rc = qev_state_write(store);
    return rc != QEV_OK ? rc : why;
}

// The status of a page that could not be opened (the opening wrote its line).
inline qev_status_t page_failure(int rc) noexcept { return rc == -2 ? QEV_ERR_ALLOC : QEV_ERR_UNKNOWN; }

// Whether the page files a group at block `top` (with `new_logs` logs at
// most to come) would make fit on the disk, checked before any is made: a
// far-off block must not fill the disk with pages and then fail with them
// left behind.  False after an ERR line.  Pages of holes (below the first
// log) count as files only.
bool room_for(qev::Store *store, uint64_t top, uint64_t new_logs) noexcept {
    const uint64_t page = top / QEV_BLOCKS_PER_PAGE;
    if (page >= qev::PageTable<qev_block_t>::kCapacity) {
        QEV_ERR_AT("qev_insert", "page %" PRIu64 " is beyond the store's page tables\n", page);
        return false;
    }
    const uint64_t have = store->blocks_pages.len;
    if (page < have) return true;
    const bool before_first_log = store->logs_count.load(std::memory_order_relaxed) == 0;
    const uint64_t blocks_pages = page + 1 - have;
    const uint64_t full_blocks_pages = before_first_log ? 1 : blocks_pages;
    const uint64_t logs = store->logs_count.load(std::memory_order_relaxed) + new_logs;
    const uint64_t data_need = (logs + QEV_LOGS_PER_PAGE - 1) / QEV_LOGS_PER_PAGE;
    const uint64_t data_pages = data_need > store->data_pages.len ? data_need - store->data_pages.len : 0;
    const uint64_t bytes =
        full_blocks_pages * qev::kBlocksPageSize + data_pages * (qev::kAddressPageSize + qev::kTopicPageSize);
    const uint64_t files = blocks_pages + 2 * data_pages;
    // One page's reservation fails cleanly on its own (the opening names
    // the disk's error, and the group takes back what it made): only more
    // are checked.
    if (full_blocks_pages + data_pages <= 1 && files <= 2) return true;
    struct statvfs fs;
    if (statvfs(store->datadir, &fs) != 0) return true;  // nothing known: the page openings will tell
    const uint64_t free_bytes = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
    // A file system that counts no files (f_files 0) has no limit on them.
    if (bytes <= free_bytes && (fs.f_files == 0 || files <= static_cast<uint64_t>(fs.f_favail))) return true;
    QEV_ERR_AT("qev_insert",
               "blocks up to %" PRIu64 " need %" PRIu64 " bytes in %" PRIu64 " new page files, more than the %" PRIu64
               " bytes and %" PRIu64 " files free in %s\n",
               top, bytes, files, free_bytes, static_cast<uint64_t>(fs.f_favail), store->datadir);
    return false;
}

qev_status_t store_insert_groups(qev::Store *store, uint64_t len, const qev_log_t *logs) noexcept {
    GroupPages pages;
    uint64_t i = 0;
    while (i < len) {
        pages.begin(store);
        const uint64_t b = logs[i].block_number;
        uint64_t end = i + 1;
        while (end < len && logs[end].block_number == b) end++;
        const uint64_t nblocks = store->blocks_count.load(std::memory_order_relaxed);  // own counter
        if (b + 1 < nblocks || b == UINT64_MAX) return insert_failed(store, &pages, QEV_ERR_UNKNOWN);
        if (b >= nblocks) {
            if (!room_for(store, b, len - i)) return insert_failed(store, &pages, QEV_ERR_UNKNOWN);
            for (uint64_t k = nblocks; k <= b; k++) {
                const uint64_t p = k / QEV_BLOCKS_PER_PAGE;
                // Before the store's first log, a page wholly below the
                // block keeps the zero records a file of holes reads as:
                // it is never written, and takes no disk space.
                const bool empty = store->logs_count.load(std::memory_order_relaxed) == 0 && p > 0 &&
                                   (p + 1) * QEV_BLOCKS_PER_PAGE <= b;
                if (p >= store->blocks_pages.len) {
                    const int r = pages.open_blocks(store, empty);
                    if (r != 0) return insert_failed(store, &pages, page_failure(r));
                }
                if (p >= store->empty_first && p < store->empty_end) {
                    if (empty) {
                        store->times.made_range(k, (p + 1) * QEV_BLOCKS_PER_PAGE);
                        k = (p + 1) * QEV_BLOCKS_PER_PAGE - 1;
                        continue;
                    }
                    if (int r = fill_empty_blocks_page(store, p); r != 0)
                        return insert_failed(store, &pages, page_failure(r));
                }
                qev_block_t *rec = writer_record(store, k);
                std::memset(rec, 0, sizeof *rec);  // not yet visible: k >= blocks_count
                if (k > 0) {
                    const qev_block_t *prev = writer_record(store, k - 1);
                    rec->offset = prev->offset + prev->count;
                }
                // Its timestamp, as the record: written before the block is
                // published, whatever was left there.
                (void)store->times.made(k);
                if (k % QEV_BLOCKS_PER_PAGE == QEV_BLOCKS_PER_PAGE - 1) (void)store->times.mark(p, b + 1);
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
            if (page >= store->data_pages.len) {
                if (int r = pages.open_data(store); r != 0) return insert_failed(store, &pages, page_failure(r));
            }
            // An older page (after a rollback into it) is mapped at its
            // first use, as for queries.
            uint64_t *apage = qev::data_addresses(store, page);
            uint64_t *tpage = qev::data_topics(store, page);
            if (apage == nullptr || tpage == nullptr) return insert_failed(store, &pages, page_failure(-1));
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

namespace qev {

// The value index builds behind the insert, on its own thread: the insert
// only wakes it, whatever it published.
qev_status_t store_insert(qev::Store *store, uint64_t len, const qev_log_t *logs) noexcept {
    if (len == 0) return QEV_OK;
    const qev_status_t rc = store_insert_groups(store, len, logs);
    store->vindex.notify();
    return rc;
}

}  // namespace qev
