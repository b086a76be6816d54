/*
 * Keeps the store's target height in step with the node from a background thread. start applies a
 * height the caller already has and reads the tags before it launches loop, so those writes come
 * before the thread exists. loop then waits, asks the node, and either applies the answer or
 * counts and reports the failure. Results are shared through atomics, the last error through mu_,
 * and stop wakes the wait, lets a running transfer be cancelled, and joins.
 */
#include "poller.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

namespace qevcli {

HeightPoller::HeightPoller(PollerOptions o, qev_t *store, Failed failed)
    : o_(std::move(o)), store_(store), failed_(std::move(failed)), rpc_(o_.rpc) {
    rpc_.set_cancel(&stop_);
}

void HeightPoller::start(uint64_t node_height) {
    apply(node_height);
    read_tags();
    thread_ = std::thread([this] { loop(); });
}

void HeightPoller::stop() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        stop_.store(true);
    }
    wake_.notify_all();
    // The destructor calls stop as well, so a second call, or one without start, must find nothing
    // to join.
    if (thread_.joinable()) thread_.join();
}

std::string HeightPoller::last_error() {
    std::lock_guard<std::mutex> lock(mu_);
    return last_error_;
}

void HeightPoller::apply(uint64_t h) {
    const uint64_t usable = usable_height(o_.finalized, o_.confirmations, h);
    // With a usable height of 120 and a cap of 100, node_height reports 120 while the fetcher is
    // sent 100.
    const uint64_t height = o_.cap ? std::min(usable, *o_.cap) : usable;
    node_height_.store(usable);
    fetcher_height_.store(height);
    qev_update_height(store_, height);
}

// A node without these tags is no failing node: requests that name them
// are refused instead.
void HeightPoller::read_tags() {
    if (!o_.read_tags) return;
    std::string ignored;
    finalized_.store(rpc_.tagged_block("finalized", &ignored).value_or(UINT64_MAX));
    safe_.store(rpc_.tagged_block("safe", &ignored).value_or(UINT64_MAX));
}

void HeightPoller::loop() {
    using Clock = std::chrono::steady_clock;
    const auto interval = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o_.interval));
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mu_);
            // The wait returns true only when stop_ is raised; a timeout returns false and leads
            // to the next poll.
            if (wake_.wait_for(lock, interval, [this] { return stop_.load(); })) return;
        }
        std::string why;
        std::optional<uint64_t> h = rpc_.height(o_.finalized, &why);
        // Checked before the result, so that a request cut short by stop is not counted or
        // reported as a failed poll.
        if (stop_.load()) return;
        if (h) {
            failures_.store(0);
            apply(*h);
            read_tags();
            continue;
        }
        const uint64_t n = failures_.fetch_add(1) + 1;
        {
            std::lock_guard<std::mutex> lock(mu_);
            last_error_ = why;
        }
        // Called with mu_ released, so a handler may call last_error without deadlocking.
        if (failed_) failed_(n, why);
    }
}

}  // namespace qevcli
