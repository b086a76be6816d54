// The threads that read the fetcher's answers while their bytes arrive.
//
// The fetcher thread receives every transfer's bytes, as before, and hands
// each slot's bytes to the slot's lane here, in the order they came.  A lane
// is read by one thread at a time, which feeds its bytes to the lane's
// Answer, so every answer is read in order whatever thread reads it, and
// its records and verdict are those of an answer read in one piece.  The
// fetcher thread alone begins, ends and cancels lanes, and it takes an
// answer back (its verdict, its records) only once its lane is drained.
//
// A lane gathers its unread bytes in a buffer of kLaneBytes taken from the
// pool's buffers, which are allocated once when the pool is made and shared
// by all lanes: a reading thread takes the lane's buffer whole, and gives
// it back once read.  A lane whose buffer is full, or that finds no free
// buffer, refuses more, and the transfer pauses until it has room; lanes
// holding a few bytes are read at once when the buffers run out.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

#include "answer.hpp"

namespace qev {

class AnswerPool {
public:
    // Unread bytes a lane may hold, at least a transfer's largest piece
    // (see kPieceBytes of transfer.hpp): a burst of one connection fills a
    // lane before a reader takes it, and each refusal costs a pause.
    static constexpr size_t kLaneBytes = 512u << 10;
    // Bytes a lane gathers before a reader is woken for them (or fewer at
    // the answer's end): one wakeup per piece would cost the fetcher thread
    // more than the copy.
    static constexpr size_t kHandOff = 128u << 10;
    // Buffers of a pool of `threads` threads: one each being read, one per
    // lane gathering, a few over.  Untouched ones take no memory.
    static unsigned buffers_for(unsigned threads) noexcept { return 2 * threads + 8; }
    // Run on a reading thread after it fed a piece of a lane's answer, with
    // the lane's context (see begin): the answer's records are that
    // thread's until the call returns.
    using Fed = void (*)(void *lane_ctx) noexcept;
    // Run on a reading thread, without the pool's lock, when the fetcher
    // thread has something to do: a lane it ended is drained, or a lane that
    // refused bytes has room again.
    using Wake = void (*)(void *ctx) noexcept;

    // `threads` reading threads over `lanes` lanes.  Null when memory runs
    // out or no thread starts; fewer threads when only some start.
    static AnswerPool *create(unsigned threads, int lanes, Fed fed, Wake wake, void *wake_ctx) noexcept;
    // Stops and joins the threads.  Every lane must be drained or cancelled.
    ~AnswerPool();
    AnswerPool(const AnswerPool &) = delete;
    AnswerPool &operator=(const AnswerPool &) = delete;

    unsigned threads() const noexcept { return count_; }
    unsigned asked() const noexcept { return asked_; }  // the threads create() was asked for

    // The calls below are the fetcher thread's.
    // A new answer on an idle lane, read into `answer`; `lane_ctx` goes to
    // `fed`.
    void begin(int lane, Answer *answer, void *lane_ctx) noexcept;
    // The next bytes of the lane's answer.  False when the lane is full:
    // nothing is taken, and `wake` runs once it has room.
    bool feed(int lane, const char *data, size_t len) noexcept;
    // Whether the lane would take bytes now.
    bool room(int lane) noexcept;
    // Every byte of the answer is handed over.  True when the lane is
    // drained already; otherwise `wake` runs once it is.
    bool end(int lane) noexcept;
    // No unread byte and no thread reading: the answer is the fetcher's.
    bool drained(int lane) noexcept;
    void wait_drained(int lane) noexcept;
    // Drops the lane's unread bytes and waits for a thread reading it: the
    // answer and its records are the fetcher's again.  An idle lane stays
    // idle.
    void cancel(int lane) noexcept;

private:
    struct Lane {
        char *in = nullptr;  // bytes handed over, not yet taken by a reader; null when none
        size_t in_len = 0;
        Answer *answer = nullptr;
        void *ctx = nullptr;
        bool queued = false;     // in ready_
        bool busy = false;       // a thread feeds `work`
        bool ended = false;      // end() found it not drained: wake when it is
        bool want_room = false;  // feed() refused bytes: wake when it has room
    };

    AnswerPool(int lanes, Fed fed, Wake wake, void *wake_ctx) noexcept;
    void run() noexcept;
    void enqueue(int lane) noexcept;  // under mu_
    // A free buffer, or null; and one given back (under mu_).
    char *take_buffer() noexcept;
    void give_back(char *buffer) noexcept;
    // Out of buffers: every lane holding bytes no reader has is queued, so
    // that their buffers come back (under mu_).
    void flush() noexcept;
    bool wants_reader(const Lane &l) const noexcept { return !l.queued && !l.busy && l.in_len > 0; }
    bool idle(const Lane &l) const noexcept { return !l.busy && l.in_len == 0; }

    std::mutex mu_;
    std::condition_variable work_;  // a lane is queued, or stop_
    std::condition_variable done_;  // a reader left a lane
    bool stop_ = false;
    Lane *lanes_ = nullptr;
    int lane_count_ = 0;
    int *ready_ = nullptr;  // a ring of queued lanes, each at most once
    int ready_head_ = 0, ready_len_ = 0;
    char **free_ = nullptr;  // a stack of free buffers: the last given back is the next taken
    unsigned free_len_ = 0;
    unsigned buffer_count_ = 0;
    char *buffers_ = nullptr;   // all of them, one allocation
    bool want_buffer_ = false;  // a lane refused bytes for want of a buffer: wake when one is free
    std::thread *threads_ = nullptr;
    unsigned count_ = 0;
    unsigned asked_ = 0;
    Fed fed_;
    Wake wake_;
    void *wake_ctx_;
};

}  // namespace qev
