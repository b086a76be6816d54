// The blocks' timestamps: one 32-bit word per block in a file per blocks
// page, `NN.s.qev` beside `NN.b.qev`, and the writer's timestamps of blocks
// not stored yet.
//
// A word holds the block's timestamp plus one (seconds since 1970, UTC), so
// that 0, what a new file's holes read as, means "not known"; timestamps up
// to 2^32 - 2 (the year 2106) are kept.  The word after the page's 100,000
// is the page's mark: kComplete when every block of the page below the
// store's blocks_count has a timestamp, so that a query over it reads no
// word to know that.
//
// Who writes what.  The store's writer alone writes, in two ways: a block
// the store holds already (below blocks_count) gets its word at once (a
// header fetched later, a host's call); a block not stored yet is held in
// memory until the insert makes the block's record, which writes the word
// of every record it makes, the held timestamp or 0, before it publishes the
// block.  So a word at or above blocks_count is never read as a block's
// (queries stop at the newest block), and whatever a killed process or a
// rollback left there is overwritten before the block is stored again: a
// reopened store never has a timestamp for a block it does not have, nor
// one of a block it no longer holds.  A word below blocks_count only ever
// goes from 0 to a timestamp, except when an insert after a rollback makes
// the record again; the insert clears the page's mark before it writes a 0.
//
// Timestamps never decrease from block to block on a chain; a timestamp
// below its known predecessor's or above its known successor's is refused,
// so the known words of a store never decrease and a binary search over a
// range whose blocks are all known finds where a time begins.
//
// Threads.  One writer (the store's inserting thread) and any number of
// queries, without a lock: words and marks are 32-bit atomics.  A word
// written before the insert publishes its block is seen by a query that
// loads the new blocks_count (that store is sequentially consistent); a word
// written later (a header fetched for an old block) is relaxed: a query sees
// it or a 0.  The mark is stored with release after the words it covers and
// loaded with acquire.  The files are mapped on first use, under `map_mu_`,
// and published through a page table; a store open for reading only maps
// them read-only and looks again for a file it did not find.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "logsvandrel.h"
#include "page_table.hpp"

namespace qev {

inline constexpr uint64_t kTimeWords = QEV_BLOCKS_PER_PAGE + 1;  // the blocks' words, then the mark
inline constexpr uint64_t kTimeFileSize = kTimeWords * 4;        // 400004 bytes
inline constexpr uint32_t kTimeComplete = 0x54494d45u;           // "TIME"
// The highest timestamp a word keeps.
inline constexpr uint64_t kTimeMax = 0xfffffffeull;

// A block and its timestamp, as the fetcher and hosts hand them on.
using BlockTime = qev_block_time_t;

class BlockTimes {
public:
    BlockTimes() = default;
    BlockTimes(const BlockTimes &) = delete;
    BlockTimes &operator=(const BlockTimes &) = delete;
    ~BlockTimes() { close(); }

    // Where the files are (the store's resolved directory, which outlives
    // this), and whether they are only read.  Maps nothing yet.
    void open(const char *datadir, bool read_only) noexcept;
    // Unmaps every file.  No query or write may run meanwhile.
    void close() noexcept;

    // The writer's calls.  `blocks` is the store's blocks_count as the
    // writer has it.
    //
    // Block `block`'s timestamp: written at once below `blocks`, held until
    // the insert makes the block otherwise.  False (nothing kept) when it is
    // over kTimeMax or disagrees with a known neighbour; `why` then says so
    // in a line's words.
    bool put(uint64_t block, uint64_t time, uint64_t blocks, const char **why) noexcept;
    // The insert makes the record of block `block` (at or above blocks_count):
    // its word becomes the held timestamp, or 0.  False when its file cannot
    // be made (an ERR line; the block then has no timestamp).
    bool made(uint64_t block) noexcept;
    // Blocks [first, end) are made at once and hold no logs (a page of holes,
    // whose words are written only where the file exists or a time is held).
    void made_range(uint64_t first, uint64_t end) noexcept;
    // A rollback cut the store back to `block`: held timestamps above it go.
    void cut(uint64_t block) noexcept;
    // ... and the store now holds the blocks below `blocks`, which it cut
    // down from `before`: the timestamps of the blocks it keeps in between
    // (up to `block`, empty blocks above the newest with logs) are held, so
    // that the insert that makes them again gives them back.
    void keep(uint64_t blocks, uint64_t block, uint64_t before) noexcept;
    // Marks page `page` complete when every block of it is below `blocks`
    // and known.  True when it is (or was) marked.
    bool mark(uint64_t page, uint64_t blocks) noexcept;

    // Any thread.  The timestamp of block `block`, when known.
    bool get(uint64_t block, uint64_t *time) noexcept;
    // The lowest block of [lo, hi] without a timestamp, or hi + 1; with
    // `missing`, how many there are.
    uint64_t first_unknown(uint64_t lo, uint64_t hi, uint64_t *missing = nullptr) noexcept;
    // The highest block of [lo, hi] without a timestamp, or UINT64_MAX.
    uint64_t last_unknown(uint64_t lo, uint64_t hi) noexcept;
    // The writer: up to `max` blocks of [lo, hi] without a timestamp, from
    // hi down, into out; how many.  Pages found wholly known below `blocks`
    // on the way are marked.
    uint64_t missing(uint64_t lo, uint64_t hi, uint64_t blocks, uint64_t *out, uint64_t max) noexcept;
    // Every block of [lo, hi] known: the first block whose timestamp is at
    // least `t`, or hi + 1.
    uint64_t first_at(uint64_t lo, uint64_t hi, uint64_t t) noexcept;

    // The timestamps held for blocks not stored yet (tests and the state).
    uint64_t held() const noexcept { return held_.size() - taken_; }

private:
    // The words of page `page` for reading: its mapping, or the zeros of a
    // page without a file.
    const uint32_t *words(uint64_t page) noexcept;
    // The words for writing, the file made if need be; null after an ERR line.
    uint32_t *writable(uint64_t page) noexcept;
    uint32_t *map_page(uint64_t page, bool create) noexcept;
    uint32_t word(uint64_t block) noexcept;
    void store_word(uint64_t block, uint32_t w) noexcept;

    const char *datadir_ = nullptr;
    bool read_only_ = false;
    PageTable<uint32_t> table_;  // mapped files; the zeros of kAbsent for a page known to have none
    std::mutex map_mu_;          // mapping and the list below
    std::vector<uint32_t *> maps_;
    // Timestamps of blocks not stored yet, ascending by block, from
    // held_[taken_]; the writer's.  The blocks the insert makes take theirs
    // from the front by moving taken_, and the taken ones are dropped in
    // bulk: dropping each at once would move all the others held.
    std::vector<BlockTime> held_;
    size_t taken_ = 0;
    // The first held timestamp.
    std::vector<BlockTime>::iterator held_begin() noexcept { return held_.begin() + static_cast<ptrdiff_t>(taken_); }
};

}  // namespace qev
