// The threads that read the fetcher's answers: lanes of bytes handed over in
// order, the buffers they gather them in, a ring of lanes waiting for a
// reader, and the hand-back of an answer to the fetcher thread once its lane
// is drained.
#include "answer_pool.hpp"

#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace qev {

AnswerPool::AnswerPool(int lanes, Fed fed, Wake wake, void *wake_ctx) noexcept
    : lane_count_(lanes), fed_(fed), wake_(wake), wake_ctx_(wake_ctx) {}

AnswerPool *AnswerPool::create(unsigned threads, int lanes, Fed fed, Wake wake, void *wake_ctx) noexcept {
    if (threads == 0 || lanes <= 0) return nullptr;
    auto *p = new (std::nothrow) AnswerPool(lanes, fed, wake, wake_ctx);
    if (p == nullptr) return nullptr;
    p->asked_ = threads;
    p->buffer_count_ = buffers_for(threads);
    p->lanes_ = new (std::nothrow) Lane[static_cast<size_t>(lanes)];
    p->ready_ = new (std::nothrow) int[static_cast<size_t>(lanes)];
    p->threads_ = new (std::nothrow) std::thread[threads];
    p->free_ = new (std::nothrow) char *[p->buffer_count_];
    // The buffers are reserved, not touched: a buffer takes memory once a
    // lane first fills it, and the stack hands out the warm ones first.
    p->buffers_ = static_cast<char *>(std::malloc(size_t{p->buffer_count_} * kLaneBytes));
    bool ok = p->lanes_ != nullptr && p->ready_ != nullptr && p->threads_ != nullptr && p->free_ != nullptr &&
              p->buffers_ != nullptr;
    for (unsigned i = 0; ok && i < p->buffer_count_; i++)
        p->free_[p->free_len_++] = p->buffers_ + size_t{p->buffer_count_ - 1 - i} * kLaneBytes;
    for (unsigned t = 0; ok && t < threads; t++) {
        try {
            p->threads_[t] = std::thread([p] { p->run(); });
        } catch (...) {
            break;  // the threads that started read every lane
        }
        p->count_ = t + 1;
    }
    if (!ok || p->count_ == 0) {
        delete p;
        return nullptr;
    }
    return p;
}

AnswerPool::~AnswerPool() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        stop_ = true;
    }
    work_.notify_all();
    for (unsigned t = 0; t < count_; t++) threads_[t].join();
    delete[] threads_;
    delete[] lanes_;
    delete[] ready_;
    delete[] free_;
    std::free(buffers_);
}

void AnswerPool::enqueue(int lane) noexcept {
    Lane &l = lanes_[lane];
    l.queued = true;
    ready_[(ready_head_ + ready_len_) % lane_count_] = lane;
    ready_len_++;
}

char *AnswerPool::take_buffer() noexcept { return free_len_ > 0 ? free_[--free_len_] : nullptr; }

void AnswerPool::give_back(char *buffer) noexcept { free_[free_len_++] = buffer; }

void AnswerPool::flush() noexcept {
    for (int i = 0; i < lane_count_; i++)
        if (wants_reader(lanes_[i])) enqueue(i);
}

void AnswerPool::run() noexcept {
#ifdef __linux__
    pthread_setname_np(pthread_self(), "qev-answers");
#endif
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
        work_.wait(lock, [this] { return stop_ || ready_len_ > 0; });
        if (stop_) return;
        const int i = ready_[ready_head_];
        ready_head_ = (ready_head_ + 1) % lane_count_;
        ready_len_--;
        Lane &l = lanes_[i];
        l.queued = false;
        l.busy = true;
        // The lane's buffer is this thread's now; the lane gathers its next
        // bytes in another.
        char *work = l.in;
        const size_t n = l.in_len;
        l.in = nullptr;
        l.in_len = 0;
        const bool room_again = l.want_room;
        l.want_room = false;
        Answer *answer = l.answer;
        void *ctx = l.ctx;
        lock.unlock();
        if (room_again) wake_(wake_ctx_);
        answer_feed(answer, work, n);
        fed_(ctx);
        lock.lock();
        give_back(work);
        const bool buffer_again = want_buffer_;
        want_buffer_ = false;
        l.busy = false;
        bool drained_now = false;
        if (l.in_len > 0) {
            enqueue(i);  // this thread or another takes it next
        } else if (l.ended) {
            l.ended = false;
            drained_now = true;
        }
        done_.notify_all();
        if (drained_now || buffer_again) {
            lock.unlock();
            wake_(wake_ctx_);
            lock.lock();
        }
    }
}

void AnswerPool::begin(int lane, Answer *answer, void *lane_ctx) noexcept {
    std::lock_guard<std::mutex> lock(mu_);
    Lane &l = lanes_[lane];
    l.answer = answer;
    l.ctx = lane_ctx;
    l.ended = l.want_room = false;
}

bool AnswerPool::feed(int lane, const char *data, size_t len) noexcept {
    if (len == 0) return true;
    std::unique_lock<std::mutex> lock(mu_);
    Lane &l = lanes_[lane];
    if (len > kLaneBytes) {
        // More than a lane holds at once (libcurl hands over 16 KiB at a
        // time, so never in practice): read here, once the lane is drained
        // and the answer is this thread's.
        done_.wait(lock, [&] { return idle(l); });
        lock.unlock();
        answer_feed(l.answer, data, len);
        fed_(l.ctx);
        return true;
    }
    if (l.in_len + len > kLaneBytes) {
        l.want_room = true;
        const bool wake = wants_reader(l);  // what it holds is read, whatever its size
        if (wake) enqueue(lane);
        lock.unlock();
        if (wake) work_.notify_one();
        return false;
    }
    if (l.in == nullptr && (l.in = take_buffer()) == nullptr) {
        // Every buffer is being read or gathers bytes: those that gather
        // are read now, and the first given back wakes the fetcher thread.
        want_buffer_ = true;
        flush();
        const bool wake = ready_len_ > 0;
        lock.unlock();
        if (wake) work_.notify_all();
        return false;
    }
    std::memcpy(l.in + l.in_len, data, len);
    l.in_len += len;
    // Its reader, or the next, takes the bytes; a few are left to gather.
    if (!wants_reader(l) || l.in_len < kHandOff) return true;
    enqueue(lane);
    lock.unlock();
    work_.notify_one();
    return true;
}

bool AnswerPool::room(int lane) noexcept {
    std::lock_guard<std::mutex> lock(mu_);
    const Lane &l = lanes_[lane];
    return l.in != nullptr ? l.in_len < kLaneBytes : free_len_ > 0;
}

bool AnswerPool::end(int lane) noexcept {
    std::unique_lock<std::mutex> lock(mu_);
    Lane &l = lanes_[lane];
    if (idle(l)) return true;
    l.ended = true;
    const bool wake = wants_reader(l);  // the last bytes, fewer than a hand-off
    if (wake) enqueue(lane);
    lock.unlock();
    if (wake) work_.notify_one();
    return false;
}

bool AnswerPool::drained(int lane) noexcept {
    std::lock_guard<std::mutex> lock(mu_);
    return idle(lanes_[lane]);
}

void AnswerPool::wait_drained(int lane) noexcept {
    std::unique_lock<std::mutex> lock(mu_);
    Lane &l = lanes_[lane];
    done_.wait(lock, [&] { return idle(l); });
    l.ended = false;
}

void AnswerPool::cancel(int lane) noexcept {
    std::unique_lock<std::mutex> lock(mu_);
    Lane &l = lanes_[lane];
    if (l.queued) {
        // Out of the ring: the lanes after it move up one place.
        int at = 0;
        while (ready_[(ready_head_ + at) % lane_count_] != lane) at++;
        for (int k = at; k + 1 < ready_len_; k++)
            ready_[(ready_head_ + k) % lane_count_] = ready_[(ready_head_ + k + 1) % lane_count_];
        ready_len_--;
        l.queued = false;
    }
    // No byte is left for a reader that finishes meanwhile to queue again.
    if (l.in != nullptr) give_back(l.in);  // a lane waiting for one finds it at its next resume
    l.in = nullptr;
    l.in_len = 0;
    done_.wait(lock, [&] { return !l.busy; });
    l.ended = l.want_room = false;
}

}  // namespace qev
