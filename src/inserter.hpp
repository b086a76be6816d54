// The thread that inserts the fetcher's parsed answers into the store.
//
// The fetcher thread queues the ring slots whose answers are accepted, in
// ring order; this thread runs the delivery of each in that order, one at a
// time, and counts them done.  The fetcher thread takes the count back (and
// the slots with it) in the same order.  A delivery that fails stops the
// thread at that slot: the slots queued behind it are dropped, undelivered,
// and the failure, its status and its ERR message, is handed back to the
// fetcher thread with the count of those done before it.  The stop flag
// raised drops the queue the same way, without a failure.
//
// The fetcher thread alone calls the member functions; the queue, the counts
// and the failure are under the thread's lock, and each slot queued is the
// thread's from push() until the count that includes it is taken.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "err.hpp"
#include "logsvandrel.h"

namespace qev {

class Inserter {
public:
    // Delivers slot `slot`; run on the inserting thread.
    using Job = qev_status_t (*)(void *ctx, int slot) noexcept;
    // Run on the inserting thread, without its lock, after each delivery
    // or failure: the fetcher thread has slots to take back.
    using Wake = void (*)(void *ctx) noexcept;

    // A thread over a ring of `slots` slots, or null when memory runs out
    // or the thread does not start.
    static Inserter *create(int slots, Job job, Wake wake, void *ctx, const std::atomic<bool> *stop) noexcept;
    // Waits for the delivery running, drops the queue and joins the thread.
    ~Inserter();
    Inserter(const Inserter &) = delete;
    Inserter &operator=(const Inserter &) = delete;

    // Queues `slot` after those queued.  Dropped when a failure waits to be
    // taken back.
    void push(int slot) noexcept;
    // Slots delivered, in queue order, since the last call; `*failure` the
    // status of the delivery that failed after them (its ERR message made
    // the calling thread's last, see err_last), or QEV_OK.  A failure taken
    // back clears: the thread takes slots again.
    int take_done(qev_status_t *failure) noexcept;
    // Until nothing is queued and no delivery runs.
    void wait_idle() noexcept;
    // Drops the queue and waits for the delivery running: every slot is the
    // fetcher thread's again, and the counts and any failure are cleared.
    void halt() noexcept;

private:
    Inserter(int slots, Job job, Wake wake, void *ctx, const std::atomic<bool> *stop) noexcept;
    void run() noexcept;
    bool idle() const noexcept { return queued_ == 0 && !busy_; }

    std::mutex mu_;
    std::condition_variable work_;  // a slot is queued, or quit_
    std::condition_variable done_;  // a delivery ended
    int *queue_ = nullptr;          // a ring of queued slots
    int slots_;
    int head_ = 0, queued_ = 0;
    int done_count_ = 0;  // delivered since the last take_done
    bool busy_ = false;   // a delivery runs
    bool quit_ = false;
    qev_status_t failure_ = QEV_OK;
    char message_[kErrLastMax] = {};
    Job job_;
    Wake wake_;
    void *ctx_;
    const std::atomic<bool> *stop_;
    std::thread thread_;
};

}  // namespace qev
