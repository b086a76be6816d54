// A table of pointers by page number that readers use without a lock while
// the store's writer appends: a fixed directory of chunks, each allocated
// once and neither moved nor freed before the table is destroyed, so a reader
// never touches freed storage whatever the writer adds meanwhile.  4096
// chunks of 4096 entries cover 1.6e12 blocks and 1.6e13 logs.
#pragma once

#include <atomic>
#include <cstdint>
#include <new>

namespace qev {

template <class T>
class PageTable {
public:
    static constexpr uint64_t kChunkBits = 12;
    static constexpr uint64_t kChunkEntries = 1ull << kChunkBits;
    static constexpr uint64_t kChunks = 4096;
    static constexpr uint64_t kCapacity = kChunkEntries * kChunks;  // page numbers below this fit

    PageTable() = default;
    PageTable(const PageTable &) = delete;
    PageTable &operator=(const PageTable &) = delete;
    ~PageTable() {
        for (auto &c : dir_) delete[] c.load(std::memory_order_relaxed);
    }

    // Reader side.  The acquire loads pair with the release stores in set():
    // what an entry points to was in place before it was published.  Null
    // for a page number not (yet) present.
    T *get(uint64_t page) const noexcept {
        const uint64_t c = page >> kChunkBits;
        if (c >= kChunks) return nullptr;
        std::atomic<T *> *chunk = dir_[c].load(std::memory_order_acquire);
        if (chunk == nullptr) return nullptr;
        return chunk[page & (kChunkEntries - 1)].load(std::memory_order_acquire);
    }

    // Writer side only.  False when the page number is out of range or a
    // chunk cannot be allocated.
    bool set(uint64_t page, T *addr) noexcept {
        const uint64_t c = page >> kChunkBits;
        if (c >= kChunks) return false;
        std::atomic<T *> *chunk = dir_[c].load(std::memory_order_relaxed);
        if (chunk == nullptr) {
            chunk = new (std::nothrow) std::atomic<T *>[kChunkEntries];
            if (chunk == nullptr) return false;
            for (uint64_t i = 0; i < kChunkEntries; i++) chunk[i].store(nullptr, std::memory_order_relaxed);
            dir_[c].store(chunk, std::memory_order_release);
        }
        chunk[page & (kChunkEntries - 1)].store(addr, std::memory_order_release);
        return true;
    }

private:
    std::atomic<std::atomic<T *> *> dir_[kChunks] = {};
};

}  // namespace qev
