// The background fill of the blocks' timestamps (time_fill.hpp).
#include "time_fill.hpp"

#include <algorithm>

namespace qev {

// Inside a pass only the pause counts. Between passes, a block count that differs from the last
// pass's, higher or lower, overrides the wait in next_.
bool TimeFill::due() noexcept {
    if (in_pass_) return Clock::now() >= next_;
    const uint64_t blocks = store_.blocks(store_.ctx);
    return blocks > 0 && (blocks != pass_blocks_ || Clock::now() >= next_);
}

qev_status_t TimeFill::step(const NodeUrl &node, const ChainGuard *guard, uint64_t window) noexcept {
    const uint64_t blocks = store_.blocks(store_.ctx);
    if (!in_pass_) {
        in_pass_ = true;
        pass_blocks_ = blocks;
        cursor_ = blocks;
    }
    // A rollback between steps can leave cursor_ above the count. At 0 the pass has reached the
    // bottom, and hi_end - 1 would wrap.
    const uint64_t hi_end = std::min(cursor_, blocks);
    uint64_t numbers[NodeCall::kBatchMax];
    const uint64_t n = hi_end > 0 ? store_.missing(store_.ctx, 0, hi_end - 1, numbers, NodeCall::kBatchMax) : 0;
    const auto rest = std::chrono::milliseconds(rest_ms.load(std::memory_order_relaxed));
    if (n == 0) {
        in_pass_ = false;
        next_ = Clock::now() + rest;
        return QEV_OK;
    }
    BlockHeader headers[NodeCall::kBatchMax];
    const qev_status_t s = call_.headers(node.url, numbers, n, headers);
    if (s != QEV_OK) {
        // Ending the pass drops the cursor's place: the next one starts again from the newest
        // block.
        in_pass_ = false;
        next_ = Clock::now() + rest;
        return s;
    }
    qev_block_time_t times[NodeCall::kBatchMax];
    uint64_t k = 0;
    for (uint64_t i = 0; i < n; i++) {
        const BlockHeader &h = headers[i];
        // Skipped blocks stay unknown, yet the cursor still moves below them, so one unanswered
        // block cannot stall the pass.
        if (!h.found || !h.has_time) continue;
        if (guard != nullptr && numbers[i] >= window && !guard->keeps(numbers[i], h.hash)) continue;
        times[k++] = {numbers[i], h.time};
    }
    // Blocks below the store's count only: a rollback meanwhile (on this
    // thread, so never during the call) may have lowered it.
    const uint64_t now = store_.blocks(store_.ctx);
    // Compacts in place: kept never passes i.
    uint64_t kept = 0;
    for (uint64_t i = 0; i < k; i++)
        if (times[i].block < now) times[kept++] = times[i];
    if (kept > 0) store_.put(store_.ctx, times, kept);
    // Exclusive bound: after asking 9, 7 and 4, cursor_ is 4 and the next step searches 0 to 3.
    cursor_ = numbers[n - 1];  // the lowest asked: missing() goes downwards
    next_ = Clock::now() + std::chrono::milliseconds(pause_ms.load(std::memory_order_relaxed));
    return QEV_OK;
}

}  // namespace qev
