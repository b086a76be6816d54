// The chain guard: what keeps a store to one chain and follows that chain's
// head through reorganisations.
//
// Identity.  A store that follows a chain records it in `chain.txt` beside
// the page files: the chain id and the hash of block 0.  qev_check_chain
// records it at the first sync and refuses a node of another chain; once a
// store has one, its fetcher checks the chain behind every URL it is given
// before it asks for any log, and halts on another chain.
//
// Recent blocks.  For the newest kRecentWindow blocks of the node (below the
// height the fetcher is to reach), the fetcher does not ask for ranges: block by block, it reads the header
// (hash and parent hash), checks the parent against the hash it keeps of the
// block before, and asks for the logs of that block by its hash, so that the
// logs stored are exactly those of the header checked.  The hashes of the
// newest blocks (empty ones too) are kept in `hashes.qev`.  While caught up,
// it checks that the newest kept block still has its hash.  When a hash does
// not match, it walks back the kept hashes to the newest block the node
// still has, rolls the store back to it, and goes on from there; a fork below
// every kept hash halts the fetcher.
//
// Files and order.  hashes.qev is replaced whole (a new file renamed over
// it), after the inserts it covers and before a rollback: so the store never
// holds a block above the newest kept hash that was not checked, and a store
// found above it at the start (a crash between an insert and the file, or
// inside a rollback) is rolled back to it.
//
// Threads.  The fetcher thread runs every step of the guard; host threads
// call qev_check_chain and qev_chain_state, and qev_rollback when no fetcher
// runs.  `mu` guards the identity and the figures qev_chain_state copies.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "logsvandrel.h"
#include "node_call.hpp"
#include "store.hpp"

namespace qev {

struct Hash32 {
    uint8_t b[32];
    bool operator==(const Hash32 &) const = default;
};

class ChainGuard {
public:
    static constexpr uint64_t kWindow = kRecentWindow;  // blocks fetched one by one, and hashes kept

    // `store` has its upstream already; `datadir` outlives the guard.
    ChainGuard(qev_t *store, const char *datadir) noexcept;
    ~ChainGuard();
    ChainGuard(const ChainGuard &) = delete;
    ChainGuard &operator=(const ChainGuard &) = delete;

    // Reads chain.txt and hashes.qev at the store's opening.  A damaged
    // identity makes every later check fail (QEV_ERR_IO) rather than let any
    // chain in; damaged hashes are dropped (INFO line) and fetched again.
    void load() noexcept;

    // qev_check_chain: on a host thread.
    qev_status_t check(const char *url) noexcept;
    void state(qev_chain_state_t *out) noexcept;
    // Cuts the kept hashes to blocks <= `block` (a host's qev_rollback);
    // save and restore give them back when the store refuses the cut.
    qev_status_t cut(uint64_t block) noexcept;
    void save(std::vector<Hash32> *hashes, uint64_t *first) const;
    void restore(std::vector<Hash32> hashes, uint64_t first) noexcept;

    // The first block the guard fetches one by one: kWindow blocks below the
    // node's newest block as last read (the fetcher's height while it is not
    // known).  The ring asks for the blocks below it.
    uint64_t window_first(uint64_t height) const noexcept {
        const uint64_t top = node_head_ != UINT64_MAX ? node_head_ : height;
        return top >= kWindow ? top - kWindow + 1 : 0;
    }
    // The fetcher thread's steps (see fetcher.cpp's loop).  Whether the guard
    // is on; halted; whether the chain behind the URL in force must be checked.
    bool active() const noexcept { return active_.load(); }
    bool halted() const noexcept { return halted_.load(); }
    bool must_prepare(const qev_upstream_t *u) const noexcept;
    // Checks the chain behind the URL in force and brings the store and the
    // fetcher's position in line with the kept hashes.
    qev_status_t prepare(qev_upstream_t *u) noexcept;
    // Fetches the blocks of the window from the fetcher's position, one by
    // one, up to 64 a call; at a block the node does not have, checks the
    // newest kept one instead.
    qev_status_t follow(qev_upstream_t *u) noexcept;
    // Caught up: checks the newest kept block's hash.
    qev_status_t check_head(qev_upstream_t *u) noexcept;

private:
    qev_status_t identity_of(NodeCall &call, CURLU *url, uint64_t *id, Hash32 *genesis) noexcept;
    qev_status_t compare_or_record(uint64_t id, const Hash32 &genesis) noexcept;
    qev_status_t write_hashes() noexcept;
    qev_status_t check_newest(qev_upstream_t *u) noexcept;
    qev_status_t reorganised(qev_upstream_t *u, uint64_t suspect) noexcept;
    void halt(qev_upstream_t *u) noexcept;
    uint64_t newest() const noexcept { return first_ + hashes_.size() - 1; }
    void publish_figures() noexcept;

    qev_t *store_;
    const char *datadir_;
    std::atomic<bool> active_{false};
    std::atomic<bool> halted_{false};

    std::mutex mu_;
    bool has_identity_ = false;
    bool identity_damaged_ = false;
    uint64_t chain_id_ = 0;
    Hash32 genesis_{};
    uint64_t rollbacks_ = 0, last_fork_ = 0, last_depth_ = 0;
    uint64_t shown_hashes_ = 0, shown_newest_ = 0;

    // The fetcher thread's own (a host's cut runs when no fetcher does).
    uint64_t first_ = 0;          // block of hashes_[0]
    std::vector<Hash32> hashes_;  // consecutive blocks' hashes, oldest first
    uint64_t checked_generation_ = 0;
    bool reconciled_ = false;
    uint64_t halted_generation_ = 0;   // the URL in force when the fetcher halted
    uint64_t node_head_ = UINT64_MAX;  // the node's newest block when last asked; unknown: none
    NodeCall call_;
    vector_t logs_{};  // qev_log_t of the block being fetched
};

}  // namespace qev
