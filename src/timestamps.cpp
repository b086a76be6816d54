// The blocks' timestamps (timestamps.hpp): the files and their mapping, the
// writer's words and held timestamps, then the queries' reads.
#include "timestamps.hpp"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "err.hpp"

namespace qev {
namespace {

// What a page without a file reads as: no block known, no mark.  Never
// written.
uint32_t kAbsent[kTimeWords];

inline uint32_t load_word(const uint32_t *w) noexcept {
    return std::atomic_ref<uint32_t>(const_cast<uint32_t &>(*w)).load(std::memory_order_relaxed);
}

bool time_path(char *buf, const char *datadir, uint64_t page) noexcept {
    const int n = std::snprintf(buf, PATH_MAX + 1, "%s/%02" PRIx64 ".s.qev", datadir, page);
    return n > 0 && n < PATH_MAX;
}

}  // namespace

void BlockTimes::open(const char *datadir, bool read_only) noexcept {
    datadir_ = datadir;
    read_only_ = read_only;
}

void BlockTimes::close() noexcept {
    std::lock_guard<std::mutex> lock(map_mu_);
    for (uint32_t *m : maps_) munmap(m, kTimeFileSize);
    maps_.clear();
    held_.clear();
    taken_ = 0;
    datadir_ = nullptr;
}

// Under map_mu_.  A writer maps its files read-write (made when `create`), a
// reader read-only; a short file is made whole by the writer and not read by
// a reader.  Null when there is no file (or it cannot be had, after an ERR
// line when `create`).
uint32_t *BlockTimes::map_page(uint64_t page, bool create) noexcept {
    if (datadir_ == nullptr || page >= PageTable<uint32_t>::kCapacity) return nullptr;
    char path[PATH_MAX + 1];
    if (!time_path(path, datadir_, page)) return nullptr;
    const int flags = (read_only_ ? O_RDONLY : O_RDWR) | O_NOFOLLOW | O_CLOEXEC | (create ? O_CREAT : 0);
    const int fd = ::open(path, flags, 0600);
    if (fd < 0) {
        if (create) QEV_OPEN_FAILED_AT("qev_insert", path, "open timestamps file");
        return nullptr;
    }
    struct stat st;
    bool ok = fstat(fd, &st) == 0;
    if (ok && static_cast<uint64_t>(st.st_size) < kTimeFileSize) {
        // Reserved whole, as page files are: a store into a hole of a full
        // disk would raise SIGBUS.
        ok = !read_only_ && posix_fallocate(fd, 0, static_cast<off_t>(kTimeFileSize)) == 0;
        if (!ok && !read_only_) QEV_PERROR_AT("qev_insert", "size timestamps file");
    }
    void *addr = MAP_FAILED;
    if (ok) addr = mmap(nullptr, kTimeFileSize, read_only_ ? PROT_READ : PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (ok && addr == MAP_FAILED && !read_only_) QEV_PERROR_AT("qev_insert", "mmap timestamps file");
    ::close(fd);
    if (addr == MAP_FAILED) return nullptr;
    try {
        maps_.push_back(static_cast<uint32_t *>(addr));
    } catch (...) {
        munmap(addr, kTimeFileSize);
        return nullptr;
    }
    auto *words = static_cast<uint32_t *>(addr);
    if (!table_.set(page, words)) {
        maps_.pop_back();
        munmap(addr, kTimeFileSize);
        return nullptr;
    }
    return words;
}

const uint32_t *BlockTimes::words(uint64_t page) noexcept {
    if (const uint32_t *w = table_.get(page); w != nullptr) return w;
    std::lock_guard<std::mutex> lock(map_mu_);
    if (const uint32_t *w = table_.get(page); w != nullptr) return w;
    if (uint32_t *w = map_page(page, false); w != nullptr) return w;
    // The writer makes every file itself: one it did not find stays absent
    // until it makes it.  A reader looks again next time.
    if (!read_only_) (void)table_.set(page, kAbsent);
    return kAbsent;
}

uint32_t *BlockTimes::writable(uint64_t page) noexcept {
    uint32_t *w = table_.get(page);
    if (w != nullptr && w != kAbsent) return w;
    std::lock_guard<std::mutex> lock(map_mu_);
    return map_page(page, true);
}

uint32_t BlockTimes::word(uint64_t block) noexcept {
    return load_word(words(block / QEV_BLOCKS_PER_PAGE) + block % QEV_BLOCKS_PER_PAGE);
}

void BlockTimes::store_word(uint64_t block, uint32_t w) noexcept {
    const uint64_t page = block / QEV_BLOCKS_PER_PAGE;
    uint32_t *words = w == 0 ? table_.get(page) : writable(page);
    if (words == nullptr || words == kAbsent) return;  // a 0 where there is no file is what it reads as
    uint32_t *slot = words + block % QEV_BLOCKS_PER_PAGE;
    if (w == 0 && load_word(slot) != 0) {
        // The mark goes first: a page marked never reads a 0 below
        // blocks_count.
        std::atomic_ref<uint32_t>(words[QEV_BLOCKS_PER_PAGE]).store(0, std::memory_order_relaxed);
    }
    std::atomic_ref<uint32_t>(*slot).store(w, std::memory_order_relaxed);
}

bool BlockTimes::put(uint64_t block, uint64_t time, uint64_t blocks, const char **why) noexcept {
    *why = nullptr;
    if (time > kTimeMax) {
        *why = "is past what the store keeps (2^32 - 2)";
        return false;
    }
    const auto w = static_cast<uint32_t>(time + 1);
    // The neighbours known: the stored words, and the held timestamps.
    uint32_t before = 0, after = 0;
    if (block > 0) before = block - 1 < blocks ? word(block - 1) : 0;
    if (block + 1 < blocks) after = word(block + 1);
    auto it =
        std::lower_bound(held_begin(), held_.end(), block, [](const BlockTime &h, uint64_t b) { return h.block < b; });
    if (it != held_begin() && std::prev(it)->block + 1 == block)
        before = static_cast<uint32_t>(std::prev(it)->time + 1);
    auto next = it != held_.end() && it->block == block ? std::next(it) : it;
    if (next != held_.end() && next->block == block + 1) after = static_cast<uint32_t>(next->time + 1);
    if ((before != 0 && w < before) || (after != 0 && w > after)) {
        *why = "disagrees with its neighbours' (timestamps never decrease from block to block)";
        return false;
    }
    if (block < blocks) {
        store_word(block, w);
        return true;
    }
    try {
        if (it != held_.end() && it->block == block)
            it->time = time;
        else
            held_.insert(it, BlockTime{block, time});
    } catch (...) {
        return true;  // not held: the block is made without it, and fetched again
    }
    return true;
}

bool BlockTimes::made(uint64_t block) noexcept {
    uint32_t w = 0;
    // The insert makes blocks in rising order: what is held below is never
    // made (a block given a time and then skipped).
    while (taken_ < held_.size() && held_[taken_].block < block) taken_++;
    if (taken_ < held_.size() && held_[taken_].block == block) w = static_cast<uint32_t>(held_[taken_++].time + 1);
    if (taken_ == held_.size() || (taken_ >= 4096 && taken_ >= held_.size() / 2)) {
        held_.erase(held_.begin(), held_begin());
        taken_ = 0;
    }
    if (w != 0 && writable(block / QEV_BLOCKS_PER_PAGE) == nullptr) return false;
    store_word(block, w);
    return true;
}

void BlockTimes::made_range(uint64_t first, uint64_t end) noexcept {
    // A page of holes keeps no timestamps: none is held for it any longer,
    // and a file left from before reads 0 again.
    held_.erase(held_.begin(), std::lower_bound(held_begin(), held_.end(), end,
                                                [](const BlockTime &h, uint64_t b) { return h.block < b; }));
    taken_ = 0;
    for (uint64_t b = first; b < end;) {
        const uint64_t page = b / QEV_BLOCKS_PER_PAGE;
        const uint64_t page_end = std::min(end, (page + 1) * QEV_BLOCKS_PER_PAGE);
        if (words(page) != kAbsent)
            for (uint64_t k = b; k < page_end; k++) store_word(k, 0);
        b = page_end;
    }
}

void BlockTimes::cut(uint64_t block) noexcept {
    auto it =
        std::upper_bound(held_begin(), held_.end(), block, [](uint64_t b, const BlockTime &h) { return b < h.block; });
    held_.erase(it, held_.end());
}

void BlockTimes::keep(uint64_t blocks, uint64_t block, uint64_t before) noexcept {
    const uint64_t end = std::min(block + 1, before);
    if (blocks >= end) return;
    std::vector<BlockTime> kept;
    try {
        for (uint64_t b = blocks; b < end; b++) {
            uint64_t t = 0;
            if (get(b, &t)) kept.push_back({b, t});
        }
        // Below every timestamp held: those lie above the blocks stored.
        held_.insert(held_begin(), kept.begin(), kept.end());
    } catch (...) {
        // Not held: those blocks are made again without them.
    }
}

bool BlockTimes::mark(uint64_t page, uint64_t blocks) noexcept {
    if ((page + 1) * QEV_BLOCKS_PER_PAGE > blocks) return false;
    uint32_t *w = table_.get(page);
    if (w == nullptr) w = const_cast<uint32_t *>(words(page));
    if (w == kAbsent || w == nullptr) return false;
    std::atomic_ref<uint32_t> flag(w[QEV_BLOCKS_PER_PAGE]);
    if (flag.load(std::memory_order_acquire) == kTimeComplete) return true;
    for (uint64_t i = 0; i < QEV_BLOCKS_PER_PAGE; i++)
        if (load_word(w + i) == 0) return false;
    flag.store(kTimeComplete, std::memory_order_release);
    return true;
}

bool BlockTimes::get(uint64_t block, uint64_t *time) noexcept {
    const uint32_t w = word(block);
    if (w == 0) return false;
    *time = w - 1ull;
    return true;
}

uint64_t BlockTimes::first_unknown(uint64_t lo, uint64_t hi, uint64_t *missing) noexcept {
    uint64_t first = hi + 1, n = 0;
    for (uint64_t b = lo; b <= hi;) {
        const uint64_t page = b / QEV_BLOCKS_PER_PAGE;
        const uint64_t e = std::min(hi, (page + 1) * QEV_BLOCKS_PER_PAGE - 1);
        const uint32_t *w = words(page);
        if (std::atomic_ref<uint32_t>(const_cast<uint32_t &>(w[QEV_BLOCKS_PER_PAGE])).load(std::memory_order_acquire) !=
            kTimeComplete) {
            for (uint64_t k = b; k <= e; k++) {
                if (load_word(w + k % QEV_BLOCKS_PER_PAGE) != 0) continue;
                if (first > hi) first = k;
                if (missing == nullptr) return first;
                n++;
            }
        }
        if (e == UINT64_MAX) break;
        b = e + 1;
    }
    if (missing != nullptr) *missing = n;
    return first;
}

uint64_t BlockTimes::last_unknown(uint64_t lo, uint64_t hi) noexcept {
    for (uint64_t b = hi + 1; b > lo;) {
        const uint64_t top = b - 1;
        const uint64_t page = top / QEV_BLOCKS_PER_PAGE;
        const uint64_t s = std::max(lo, page * QEV_BLOCKS_PER_PAGE);
        const uint32_t *w = words(page);
        if (std::atomic_ref<uint32_t>(const_cast<uint32_t &>(w[QEV_BLOCKS_PER_PAGE])).load(std::memory_order_acquire) !=
            kTimeComplete) {
            for (uint64_t k = top + 1; k > s; k--)
                if (load_word(w + (k - 1) % QEV_BLOCKS_PER_PAGE) == 0) return k - 1;
        }
        b = s;
    }
    return UINT64_MAX;
}

uint64_t BlockTimes::missing(uint64_t lo, uint64_t hi, uint64_t blocks, uint64_t *out, uint64_t max) noexcept {
    uint64_t n = 0;
    for (uint64_t b = hi + 1; b > lo && n < max;) {
        const uint64_t page = (b - 1) / QEV_BLOCKS_PER_PAGE;
        const uint64_t s = std::max(lo, page * QEV_BLOCKS_PER_PAGE);
        const uint32_t *w = words(page);
        if (std::atomic_ref<uint32_t>(const_cast<uint32_t &>(w[QEV_BLOCKS_PER_PAGE])).load(std::memory_order_acquire) !=
            kTimeComplete) {
            const uint64_t before = n;
            for (uint64_t k = b; k > s && n < max; k--)
                if (load_word(w + (k - 1) % QEV_BLOCKS_PER_PAGE) == 0) out[n++] = k - 1;
            if (n == before && s == page * QEV_BLOCKS_PER_PAGE && b == (page + 1) * QEV_BLOCKS_PER_PAGE)
                (void)mark(page, blocks);
        }
        b = s;
    }
    return n;
}

uint64_t BlockTimes::first_at(uint64_t lo, uint64_t hi, uint64_t t) noexcept {
    // The words never decrease over a range whose blocks are all known.
    const uint64_t want = t + 1;
    uint64_t a = lo, b = hi + 1;
    while (a < b) {
        const uint64_t mid = a + (b - a) / 2;
        if (word(mid) >= want)
            b = mid;
        else
            a = mid + 1;
    }
    return a;
}

}  // namespace qev
