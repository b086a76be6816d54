// The chain guard: what keeps a store to one chain and follows that chain's
// head through reorganisations.
//
// Identity.  A store that follows a chain records it in `chain.txt` beside
// the page files: the chain id and the hash of block 0.  qev_check_chain
// records it at the first sync and refuses a node of another chain; once a
// store has one, its fetcher checks the chain behind every URL it is given
// before it asks for any log, and halts on another chain.
//
// Recent blocks.  For the newest blocks of the node (as many as the store
// can take back, below the height the fetcher is to reach), the fetcher
// does not ask for ranges: block by block, the guard reads the header (hash
// and parent hash), checks the parent against the hash it keeps of the block
// before, and asks for the logs of that block by its hash, so that the logs
// stored are exactly those of the header checked.  The hashes of the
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
// Interfaces.  The guard knows neither the store nor the fetcher.  It reads
// and cuts the store through the ChainStore its owner gives it, and the
// fetcher's thread runs its steps, handing it the URL in force and its
// position, and delivers the logs of each block a step has checked: the
// guard never moves the position itself, it says where fetching goes on,
// and learns from the position handed to its next step whether the block
// was delivered, and so whether its hash is kept.
//
// Threads.  The fetcher thread runs every step of the guard; host threads
// call qev_check_chain and qev_chain_state, and qev_rollback when no fetcher
// runs.  `mu` guards the identity and the figures qev_chain_state copies.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "logsvandrel.h"
#include "node_call.hpp"

namespace qev {

struct Hash32 {
    uint8_t b[32];
    bool operator==(const Hash32 &) const = default;
};

// What the guard asks of the store it keeps to one chain.  Its calls run on
// the store's writer: the fetcher thread, or a host's qev_rollback.
struct ChainStore {
    void *ctx = nullptr;
    // The newest blocks a rollback may take back: the guard keeps as many
    // hashes, and fetches as many blocks one by one.
    uint64_t window = 0;
    uint64_t (*blocks)(void *ctx) = nullptr;                        // the store's count of blocks
    qev_status_t (*rollback)(void *ctx, uint64_t block) = nullptr;  // cuts the store back to `block`
};

// The node a step asks: the fetcher's copy of the URL in force, and which of
// the URLs the host gave it is (a count that rises with each accepted one).
struct NodeUrl {
    CURLU *url;
    uint64_t generation;
};

// One block's step inside the window.
struct BlockStep {
    // The block's logs are read by its hash, and its header matches the kept
    // hash below it: the fetcher delivers them.  The guard keeps the hash
    // once the fetcher's position has passed the block (settle).
    bool ready = false;
    // Not ready: where fetching goes on; the block asked for, or the block
    // above a fork the store was cut back to.
    uint64_t next = 0;
    // Ready: the header's timestamp, when it has one.
    bool has_time = false;
    uint64_t time = 0;
};

class ChainGuard {
public:
    // `datadir` outlives the guard; `stop`, when not null, ends the node
    // calls of the fetcher's steps once it reads true.
    ChainGuard(const ChainStore &store, const char *datadir, const std::atomic<bool> *stop) noexcept;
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

    // The fetcher thread's steps (see fetcher.cpp's loop).
    //
    // The first block the guard fetches one by one: `window` blocks below
    // the node's newest block as last read (the fetcher's height while it is
    // not known).  The ring asks for the blocks below it.
    uint64_t window_first(uint64_t height) const noexcept {
        const uint64_t top = node_head_ != UINT64_MAX ? node_head_ : height;
        return top >= store_.window ? top - store_.window + 1 : 0;
    }
    // Whether the guard is on; halted; whether the chain behind the URL of
    // `generation` (the latest the host gave) must be checked.
    bool active() const noexcept { return active_.load(); }
    bool halted() const noexcept { return halted_.load(); }
    bool must_prepare(uint64_t generation) const noexcept;
    // Checks the chain behind `node` and brings the store in line with the
    // kept hashes; `next` (the fetcher's position) is where fetching goes on.
    qev_status_t prepare(const NodeUrl &node, uint64_t *next) noexcept;
    // Reads the node's newest block, which places the window.
    qev_status_t look(const NodeUrl &node) noexcept;
    // Block `block`, the fetcher's position: its header and logs, checked
    // against the kept hashes.  At a block the node does not have, checks the
    // newest kept one instead; at a fork, cuts the store back.
    qev_status_t step(const NodeUrl &node, uint64_t block, vector_t *logs, BlockStep *out) noexcept;
    // At the end of a run of steps, the fetcher at `next`: writes the kept
    // hashes when they changed since they were last written, after the
    // inserts they cover.
    qev_status_t save_kept(uint64_t next) noexcept;
    // Caught up at `next`: checks the newest kept block's hash (cutting the
    // store back at a fork, `next` then lowered).
    qev_status_t check_head(const NodeUrl &node, uint64_t *next) noexcept;
    // Whether the guard keeps block `block`'s hash and it is `hash`: what a
    // header read by number now says of a block of the window is the
    // store's block only then.
    bool keeps(uint64_t block, const uint8_t hash[32]) const noexcept {
        return !hashes_.empty() && block >= first_ && block <= newest() &&
               std::memcmp(hashes_[block - first_].b, hash, 32) == 0;
    }

private:
    qev_status_t identity_of(NodeCall &call, CURLU *url, uint64_t *id, Hash32 *genesis) noexcept;
    qev_status_t compare_or_record(uint64_t id, const Hash32 &genesis) noexcept;
    qev_status_t write_hashes() noexcept;
    qev_status_t check_newest(const NodeUrl &node, uint64_t *next) noexcept;
    qev_status_t reorganised(const NodeUrl &node, uint64_t suspect, uint64_t *next) noexcept;
    void halt(const NodeUrl &node) noexcept;
    void settle(uint64_t next) noexcept;
    uint64_t newest() const noexcept { return first_ + hashes_.size() - 1; }
    void publish_figures() noexcept;

    ChainStore store_;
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
    bool unsaved_ = false;        // hashes_ holds blocks kept since hashes.qev was written
    bool pending_ = false;        // a ready step's block, kept once delivered:
    uint64_t pending_block_ = 0;  // its number
    Hash32 pending_hash_{};       // and hash
    uint64_t checked_generation_ = 0;
    bool reconciled_ = false;
    uint64_t halted_generation_ = 0;   // the URL in force when the fetcher halted
    uint64_t node_head_ = UINT64_MAX;  // the node's newest block when last asked; unknown: none
    NodeCall call_;
};

}  // namespace qev
