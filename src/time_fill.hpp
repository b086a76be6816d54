// The background fill of the blocks' timestamps: blocks the store holds
// without one (blocks without logs, whose logs gave none, a node that sends
// no `blockTimestamp`, a store made before timestamps were kept) get the
// timestamp of their `eth_getBlockByNumber` header, asked for in JSON-RPC
// batches while the fetcher has nothing else to do.
//
// Bounds.  At most NodeCall::kBatchMax blocks a batch, one batch a step, and
// the fetcher pauses `pause_ms` between steps (100 ms: at most 1,000 headers
// a second).  A pass walks the store from its newest block down to block 0
// (recent days first), skipping pages whose every block is known and the
// pages of holes of a store started at a later block; a block the node does not have, or whose timestamp the store
// refuses, is asked again at the next pass.  A pass begins when the store
// has grown since the last one, or a minute after it; a failed batch (its
// ERR line written) waits a minute too.
//
// Reorganisations.  Near the head the chain guard reads every block's
// header itself (and its timestamp with it), and the blocks of its window
// may still be replaced: a header of a block there is taken only when its
// hash is the one the guard keeps for the block.
//
// Threads.  The fetcher thread alone runs the steps.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "chain.hpp"
#include "logsvandrel.h"
#include "node_call.hpp"

namespace qev {

// What the fill reads of the store and gives it, on the store's writer.
struct FillStore {
    void *ctx = nullptr;
    uint64_t (*blocks)(void *ctx) = nullptr;  // the store's count of blocks
    // Up to `max` blocks of [lo, hi] without a timestamp, from hi down, into
    // out, leaving out the blocks the store never fetched; how many.
    uint64_t (*missing)(void *ctx, uint64_t lo, uint64_t hi, uint64_t *out, uint64_t max) = nullptr;
    void (*put)(void *ctx, const qev_block_time_t *times, uint64_t n) = nullptr;
};

class TimeFill {
public:
    TimeFill(const FillStore &store, const std::atomic<bool> *stop) noexcept
        : store_(store), call_("qev_time_fill", stop) {}
    TimeFill(const TimeFill &) = delete;
    TimeFill &operator=(const TimeFill &) = delete;

    // Whether a step would ask the node now.
    bool due() noexcept;
    // One batch; `guard` (null when off) and `window` (its first block)
    // decide the headers of the window.  QEV_OK, or the failed call's
    // status.
    qev_status_t step(const NodeUrl &node, const ChainGuard *guard, uint64_t window) noexcept;

    // The pause between steps, and the wait after a pass or a failure.
    std::atomic<int64_t> pause_ms{100};
    std::atomic<int64_t> rest_ms{60000};

private:
    using Clock = std::chrono::steady_clock;
    FillStore store_;
    NodeCall call_;
    bool in_pass_ = false;
    uint64_t cursor_ = 0;       // the pass goes on below this block
    uint64_t pass_blocks_ = 0;  // the store's blocks when the last pass began
    Clock::time_point next_ = Clock::time_point::min();
};

}  // namespace qev
