// What the store's owner needs of the fetcher beyond the exported functions,
// and the fetcher's records and steps, which the test suites and the fuzz
// target drive one at a time.  The fetcher runs the chain guard's steps
// (chain.hpp) when its owner gives it one; transfers are set up through
// transfer.hpp.
#pragma once

#include <curl/curl.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "answer.hpp"
#include "logsvandrel.h"
#include "transfer.hpp"

namespace qev {

class AnswerPool;
class ChainGuard;
class Inserter;
class TimeFill;

// Creates an upstream whose first block to fetch is `next`, the store's
// blocks_count: unlike the `last` of qev_upstream_init, this position is
// unambiguous for a store that holds only block 0.  On QEV_ERR_ALLOC from the
// record's own allocation *out is not written; on any other failure *out
// holds a partly built record that qev_upstream_free releases.
qev_status_t upstream_create(qev_upstream_t **out, uint64_t next, qev_upstream_callback_t callback,
                             void *callback_data) noexcept;

// The header lines and every slot's libcurl handle, made at the first send
// (none of libcurl is loaded before: a store that never fetches never loads
// it); again a no-op once made.  On the thread that sends.
qev_status_t upstream_make_handles(qev_upstream_t *u) noexcept;

// True once a fetcher thread has been started on this upstream; the fetcher
// (that thread or its inserting thread, never both at once) then stays the
// store's only writer until the upstream is freed.
bool upstream_thread_started(const qev_upstream_t *upstream) noexcept;

// Moves the first block to fetch up to `next` while no fetcher thread has
// started (the host may have inserted blocks since the upstream was created);
// does nothing once one has.
void upstream_resume_at(qev_upstream_t *upstream, uint64_t next) noexcept;

// The waits of the fetcher thread and its poll cycles, in milliseconds.
struct FetcherWaits {
    int64_t idle_ms;             // no URL or height yet, or nothing to download
    int64_t back_off_ms;         // after a failed poll cycle
    int64_t poll_ms;             // longest wait for the transfers in one pass of a cycle
    int64_t retry_after_min_ms;  // shortest wait a node's Retry-After is given
    int64_t retry_after_max_ms;  // longest: a daily quota must not stop the fetcher for the day
};
inline constexpr FetcherWaits kFetcherWaits{1000, 5000, 1000, 1000, 60000};
// Sets the waits of one upstream, from any thread at any time: each takes
// effect at its next use.  Tests shorten them; the library keeps the
// defaults.
void fetcher_set_waits(qev_upstream_t *upstream, const FetcherWaits &waits) noexcept;
FetcherWaits fetcher_waits(const qev_upstream_t *upstream) noexcept;

// Threads that read answers (see answer_pool.hpp): 1, the fetcher thread
// reads each answer itself as its bytes arrive; more, that many threads read
// them while the fetcher thread receives and inserts.  0 restores the
// default; larger values than kMaxParseThreads are taken as it.  Any thread,
// any time; takes effect at the next poll cycle.
inline constexpr unsigned kMaxParseThreads = 32;
void fetcher_set_parse_threads(qev_upstream_t *upstream, unsigned threads) noexcept;
// The setting in force, the default resolved.
unsigned fetcher_parse_threads(const qev_upstream_t *upstream) noexcept;
unsigned default_parse_threads() noexcept;

// ---------------------------------------------------------------------------
// Fetcher internals.  Everything below is touched by the fetcher thread only,
// except the members documented otherwise.

// A slot's state; any other value is an internal inconsistency.  kReading:
// the transfer is done and accepted, and reading threads are still reading
// the answer's last bytes.  kInserting: accepted and queued on the inserting
// thread, whose slot it is until the fetcher thread takes it back.
enum class SlotState : int32_t { kIdle = 0, kSent = 1, kParsed = 2, kReading = 3, kInserting = 4 };

// One eth_getLogs request slot, reused for every request of its ring index.
struct Request {
    int32_t id;             // JSON-RPC id of the current request, from the upstream's count
    uint64_t from_block;    // first block of the range, inclusive
    uint64_t to_block;      // last block of the range, inclusive
    SlotState state;        // kIdle, kSent or kParsed
    CURL *curl;             // the slot's own easy handle
    uint64_t response_len;  // body bytes received so far
    char body[256];         // request body; libcurl reads it in place
    Answer *answer;         // reads the body as it arrives; the slot's own
    vector_t logs;          // qev_log_t of the last accepted response, sorted
    // The bytes of `logs` (capacity) added to the upstream's `records`:
    // written by the thread reading the answer, like `logs`.
    uint64_t records_counted;
    vector_t times;         // qev_block_time_t of its blocks whose logs gave a blockTimestamp
    bool in_multi;          // the easy handle is in the running cycle's multi handle
    bool over_bound;        // the body bound ended the current transfer
    bool paused;            // its transfer waits for the ring to deliver (see kRecordsMax)
    qev_upstream_t *owner;  // the upstream whose ring holds the slot, and whose count of held bytes it adds to
};

}  // namespace qev

struct qev_upstream_t {
    // Raised once by qev_upstream_free.  Written under wait_mu so that a
    // fetcher about to sleep on `wake` cannot miss it; every other read is a
    // plain seq_cst load that only decides to end early.
    std::atomic<bool> stop{false};
    // Highest block to fetch, inclusive; 0: wait.  Host threads store it,
    // the fetcher loads it at each use; seq_cst, no other data hangs on it.
    std::atomic<uint64_t> height{0};
    // First block not yet delivered to the callback.  Only the fetcher
    // writes it after creation; loaded by diagnostics and tests.
    std::atomic<uint64_t> next{0};
    qev_upstream_callback_t callback = nullptr;
    void *callback_data = nullptr;
    // The fetcher thread, null until started.  Stored under url_mu after
    // pthread_create succeeded; the store's insert guard loads it.
    std::atomic<pthread_t *> thread{nullptr};
    // The URL in force as the host last set it.  Replaced (never changed in
    // place) under url_mu; the fetcher only tests it for null without the
    // lock and copies it under the lock at the start of each poll cycle.
    std::atomic<CURLU *> url{nullptr};
    // Counts accepted URLs (under url_mu), so that the chain guard checks
    // the chain behind each new one.
    std::atomic<uint64_t> url_generation{0};
    curl_slist *headers = nullptr;  // the JSON-RPC header lines (json_headers)
    int32_t head = 0;               // ring index of the oldest undelivered slot
    vector_t reqs{};                // the 32 slots; never grows
    CURLU *cycle_url = nullptr;     // the fetcher's copy of `url` for this cycle
    uint64_t cycle_generation = 0;  // the url_generation of that copy
    // Answer bytes the slots have read and not given up (the sum of their
    // response_len: the records read from them stay until the next
    // request), bounded by UpstreamLimits::held_max.
    uint64_t held = 0;
    // Bytes the slots' log records take together (their records_counted),
    // bounded by kRecordsMax.  Raised by the threads reading answers as they
    // add records, read by the fetcher thread; relaxed, a bound that guards
    // no other data.
    std::atomic<uint64_t> records{0};
    // The threads reading answers: the fetcher thread's, made at the start
    // of a cycle when `parse_threads` asks for more than one; null while
    // the fetcher thread reads them itself.
    qev::AnswerPool *pool = nullptr;
    std::atomic<unsigned> parse_threads{0};  // the setting; 0: the default; relaxed
    // The thread that delivers the ring's accepted answers to the callback,
    // made at the first poll cycle; null before, and when it cannot be
    // made: the fetcher thread delivers them itself.  The guard's blocks
    // and everything between cycles are delivered on the fetcher thread.
    qev::Inserter *inserter = nullptr;
    // The range ending at the highest block number (2^64 - 1) has been sent
    // in this cycle, or delivered: no block follows it, and `next`, which
    // cannot go past it, stays there.  Only the fetcher writes them;
    // `top_delivered` is atomic for qev_upstream_state.
    bool top_sent = false;
    std::atomic<bool> top_delivered{false};

    int32_t last_id = 0;  // JSON-RPC id of the latest request, 1 to INT32_MAX
    // The highest block the ring may ask for in the running cycle: below the
    // chain guard's window when there is a guard (see chain.hpp).
    uint64_t ring_top = UINT64_MAX;
    // The store's chain guard, whose steps the thread runs, or null: set by
    // the store's owner before the thread starts, never changed afterwards.
    qev::ChainGuard *chain = nullptr;
    vector_t block_logs{};  // qev_log_t of the block a guard's step reads
    // The timestamps of each delivery's blocks, handed to the store's owner
    // (with callback_data) before its logs; set before the thread starts.
    void (*times_callback)(const qev_block_time_t *times, uint64_t len, void *data) = nullptr;
    // The fill of the store's missing timestamps, whose steps the thread
    // runs when it has nothing else to do, or null; set like `chain`.
    qev::TimeFill *fill = nullptr;

    // The shape of new requests, which follows what the node accepts.  The
    // fetcher thread alone writes these; span and width are atomic only so
    // that qev_upstream_state may load them from a host thread.
    std::atomic<uint64_t> span{129};  // blocks per new request, 1 to kMaxRange
    std::atomic<int32_t> width{32};   // transfers running at once, 1 to kSlots
    uint32_t span_run = 0;            // answers accepted since `span` last changed or was refused
    uint32_t width_run = 0;           // answers accepted since `width` last changed or was throttled
    // Wait after the running cycle, should it fail.
    int64_t retry_ms = qev::kFetcherWaits.back_off_ms;

    // The waits (qev::fetcher_set_waits).  Relaxed: each value stands alone
    // and guards no other data.
    std::atomic<int64_t> idle_ms{qev::kFetcherWaits.idle_ms};
    std::atomic<int64_t> back_off_ms{qev::kFetcherWaits.back_off_ms};
    std::atomic<int64_t> poll_ms{qev::kFetcherWaits.poll_ms};
    std::atomic<int64_t> retry_after_min_ms{qev::kFetcherWaits.retry_after_min_ms};
    std::atomic<int64_t> retry_after_max_ms{qev::kFetcherWaits.retry_after_max_ms};

    // What qev_upstream_state reports beyond the fields above.  The fetcher
    // writes them, host threads read them.  `running` is raised before the
    // thread is created and lowered as it ends.
    std::atomic<bool> running{false};
    std::atomic<uint64_t> logs_delivered{0};
    std::atomic<uint64_t> blocks_delivered{0};
    // The run of failed poll cycles, written together at the end of a cycle
    // and read together, under state_mu; each holder only copies a few
    // hundred bytes, so the fetcher never waits long for it.
    std::mutex state_mu;
    uint64_t failures = 0;       // cycles failed in a row
    uint64_t failed_cycles = 0;  // cycles failed in all
    qev_status_t last_status = QEV_OK;
    char last_failure[sizeof(qev_fetcher_state_t::last_failure)] = {};

    std::mutex url_mu;             // guards `url` replacement and the thread start
    std::mutex wait_mu;            // guards the sleeps and `multi`
    std::condition_variable wake;  // cuts the fetcher's sleeps short on stop
    CURLM *multi = nullptr;        // the running cycle's multi handle, for wakeup
};

namespace qev {

inline constexpr int kSlots = 32;
inline constexpr uint64_t kMaxSpan = 128;  // a request covers up to kMaxSpan + 1 blocks
inline constexpr uint64_t kMaxRange = kMaxSpan + 1;
// Accepted answers in a row after which a lowered range size or number of
// transfers is raised one step.
inline constexpr uint32_t kRaiseAfter = 2 * kSlots;
// Bytes the slots' log records may take together (the room kept for more
// included) before the transfers of all but the oldest undelivered slot
// pause: answers are read as they arrive, all at once, and 32 slots each
// holding most of a large answer's records would hold hundreds of
// megabytes.  A paused answer waits in its connection, not in memory, and
// libcurl leaves a paused transfer out of its rate check.  (held_max of
// UpstreamLimits bounds the answers' bytes instead, and fails the cycle
// past it.)  48 MiB keeps about nine answers of 129 mainnet-sized blocks
// (5 MiB of records each) between the readers and the inserting thread.
inline constexpr uint64_t kRecordsMax = 48u << 20;

// Steps 1 to 3 of qev_upstream_set_url: the URL is accepted or refused, no
// thread is started.
qev_status_t upstream_accept_url(qev_upstream_t *upstream, const char *url) noexcept;
// The poll cycle's first step: a private copy of the URL in force.
qev_status_t upstream_take_url(qev_upstream_t *upstream) noexcept;
// Ring slot by index (0 to 31).
inline Request *upstream_slot(qev_upstream_t *upstream, int index) noexcept {
    return static_cast<Request *>(upstream->reqs.data) + index;
}

qev_status_t qev_upstream_send(qev_upstream_t *upstream, CURLM *multi, uint64_t *from, int32_t *inflight) noexcept;
qev_status_t qev_upstream_receive(qev_upstream_t *upstream, CURLM *multi) noexcept;
qev_status_t qev_upstream_process(qev_upstream_t *upstream, int32_t *inflight, bool final) noexcept;
qev_status_t qev_upstream_poll(qev_upstream_t *upstream) noexcept;
size_t req_onsend(char *data, size_t size, size_t items, void *slot) noexcept;

}  // namespace qev
