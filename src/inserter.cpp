// The inserting thread: a ring of queued slots, one delivery at a time in
// queue order, and the count (or the failure) handed back.
#include "inserter.hpp"

#include <pthread.h>

#include <cstdio>
#include <new>

namespace qev {

// Runs a caller's job on a background thread, one slot at a time. push() fills a ring that run()
// empties in order; results gather under mu_ until take_done() collects them, while the job and
// the wake call run unlocked. A failure empties the ring and blocks push() until take_done() or
// halt() clears it.
Inserter::Inserter(int slots, Job job, Wake wake, void *ctx, const std::atomic<bool> *stop) noexcept
    : slots_(slots), job_(job), wake_(wake), ctx_(ctx), stop_(stop) {}

Inserter *Inserter::create(int slots, Job job, Wake wake, void *ctx, const std::atomic<bool> *stop) noexcept {
    if (slots <= 0) return nullptr;
    auto *t = new (std::nothrow) Inserter(slots, job, wake, ctx, stop);
    if (t == nullptr) return nullptr;
    t->queue_ = new (std::nothrow) int[static_cast<size_t>(slots)];
    if (t->queue_ == nullptr) {
        delete t;
        return nullptr;
    }
    try {
        // Started last, because run() reads queue_ at once. If this throws, thread_ is not
        // joinable and the destructor only frees the ring.
        t->thread_ = std::thread([t] { t->run(); });
    } catch (...) {
        delete t;
        return nullptr;
    }
    return t;
}

Inserter::~Inserter() {
    if (thread_.joinable()) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            quit_ = true;
            queued_ = 0;
        }
        work_.notify_all();
        thread_.join();
    }
    delete[] queue_;
}

void Inserter::run() noexcept {
#ifdef __linux__
    pthread_setname_np(pthread_self(), "qev-inserter");
#endif
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
        work_.wait(lock, [this] { return quit_ || queued_ > 0; });
        if (quit_) return;
        if (stop_->load()) {
            // Freed while slots wait: none of them is delivered.
            queued_ = 0;
            done_.notify_all();
            continue;
        }
        const int slot = queue_[head_];
        head_ = (head_ + 1) % slots_;
        queued_--;
        // Set under the same lock hold that lowers queued_, so idle() cannot see an empty queue
        // between taking a slot and delivering it.
        busy_ = true;
        lock.unlock();
        err_forget();
        const qev_status_t status = job_(ctx_, slot);
        lock.lock();
        busy_ = false;
        if (status == QEV_OK) {
            done_count_++;
        } else {
            // Nothing passes the slot that failed.
            failure_ = status;
            std::snprintf(message_, sizeof message_, "%s", err_last());
            queued_ = 0;
        }
        done_.notify_all();
        lock.unlock();
        // Called after the result is recorded, so a woken thread can collect it. wait_idle() or
        // halt() may return before this call ends, so ctx_ must outlive the join.
        wake_(ctx_);
        lock.lock();
    }
}

void Inserter::push(int slot) noexcept {
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (failure_ != QEV_OK) return;
        // With 4 slots, head_ 3 and queued_ 2, the slot lands at index 1. Callers must keep at
        // most slots_ queued.
        queue_[(head_ + queued_) % slots_] = slot;
        queued_++;
    }
    work_.notify_one();
}

int Inserter::take_done(qev_status_t *failure) noexcept {
    std::lock_guard<std::mutex> lock(mu_);
    const int n = done_count_;
    done_count_ = 0;
    *failure = failure_;
    if (failure_ != QEV_OK) err_adopt(message_);
    failure_ = QEV_OK;
    return n;
}

void Inserter::wait_idle() noexcept {
    std::unique_lock<std::mutex> lock(mu_);
    done_.wait(lock, [this] { return idle(); });
}

void Inserter::halt() noexcept {
    std::unique_lock<std::mutex> lock(mu_);
    // Emptied before waiting, so no further slot starts; the running delivery's result is then
    // discarded below.
    queued_ = 0;
    done_.wait(lock, [this] { return !busy_; });
    done_count_ = 0;
    failure_ = QEV_OK;
}

}  // namespace qev
