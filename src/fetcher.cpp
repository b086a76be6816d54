// The fetcher: upstream state, request dispatch, response intake and the
// background thread that keeps a store in step with a JSON-RPC node.  The
// answers themselves are read by answer.cpp.
//
// Order of the file: creation, configuration and release of the upstream;
// its state as the host sees it; dispatch of eth_getLogs requests into idle
// slots; the write callback and the receive step; the delivery step, the
// poll cycle, the chain guard's steps and the thread.  Only the fetcher
// thread touches the slots, the curl handles and `head`, but for the slots
// it has handed to the reading threads (their lanes) or the inserting
// thread (kInserting); the host shares `stop`, `height`, `url`, `thread`
// and the state record with it (see fetcher.hpp for what each pairs with).
#include "fetcher.hpp"

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <thread>

#include "answer_pool.hpp"
#include "chain.hpp"
#include "cores.hpp"
#include "err.hpp"
#include "inserter.hpp"
#include "records.hpp"
#include "time_fill.hpp"

namespace qev {
namespace {

struct MultiDeleter {
    void operator()(CURLM *m) const noexcept { curl_multi_cleanup(m); }
};
using MultiPtr = std::unique_ptr<CURLM, MultiDeleter>;

constexpr uint64_t kKeptLogsMax = 1u << 20;  // bytes of a slot's log records kept between requests

uint64_t last_of(uint64_t next) noexcept { return next == 0 ? 0 : next - 1; }

// Empties the slot's count of answer bytes, which leave the upstream's count
// of bytes held by the slots together.
void response_clear(Request *r) noexcept {
    if (r->owner != nullptr) r->owner->held -= r->response_len;
    r->response_len = 0;
}

void release_large_logs(Request *r) noexcept;

int slot_index(const Request *r) noexcept { return static_cast<int>(r - upstream_slot(r->owner, 0)); }

// The slot's records as the upstream counts them, after their storage
// changed; by the thread that holds the records.
void count_records(Request *r) noexcept {
    const uint64_t now = r->logs.cap * r->logs.item_size;
    if (r->owner != nullptr && now != r->records_counted)
        r->owner->records.fetch_add(now - r->records_counted, std::memory_order_relaxed);  // wraps down when smaller
    r->records_counted = now;
}

// The slot's answer back from the reading threads, its unread bytes dropped.
void lane_cancel(Request *r) noexcept {
    if (r->owner != nullptr && r->owner->pool != nullptr) r->owner->pool->cancel(slot_index(r));
}

// A slot whose answer failed gives back its count and the records read from
// it, which no delivery will take.
void slot_give_back(Request *r) noexcept {
    lane_cancel(r);
    response_clear(r);
    r->logs.len = 0;
    r->times.len = 0;
    release_large_logs(r);
}

// A slot keeps the storage of its records for its next answer only when the
// last one was of a usual size: 32 slots each holding the largest answer they
// ever had would pin hundreds of megabytes.  Storage that cannot be had again
// is had at the next log.
void release_large_logs(Request *r) noexcept {
    if (r->logs.cap * r->logs.item_size <= kKeptLogsMax) return;
    records_destroy(&r->logs);
    if (!vector_init(&r->logs, 16, sizeof(qev_log_t))) (void)vector_init(&r->logs, 0, sizeof(qev_log_t));
    count_records(r);
}

// Sleeps for `d` unless the upstream is being freed; qev_upstream_free
// raises `stop` under wait_mu and notifies, so the wait ends at once.
void upstream_sleep(qev_upstream_t *u, std::chrono::milliseconds d) noexcept {
    std::unique_lock<std::mutex> lock(u->wait_mu);
    u->wake.wait_for(lock, d, [u] { return u->stop.load(); });
}

// The poll's timeout of one pass: curl_multi_poll takes an int.
int poll_timeout_ms(const qev_upstream_t *u) noexcept {
    const int64_t ms = u->poll_ms.load(std::memory_order_relaxed);
    return ms > INT32_MAX ? INT32_MAX : static_cast<int>(ms);
}

void *qev_upstream_thrd(void *arg) noexcept;

}  // namespace

void fetcher_set_waits(qev_upstream_t *u, const FetcherWaits &w) noexcept {
    auto set = [](std::atomic<int64_t> &to, int64_t ms) { to.store(ms < 0 ? 0 : ms, std::memory_order_relaxed); };
    set(u->idle_ms, w.idle_ms);
    set(u->back_off_ms, w.back_off_ms);
    set(u->poll_ms, w.poll_ms);
    set(u->retry_after_min_ms, w.retry_after_min_ms);
    set(u->retry_after_max_ms, w.retry_after_max_ms);
}

unsigned default_parse_threads() noexcept {
    // Readers beside the fetcher thread wherever there is a second core,
    // up to half the cores and at most 4: the indexer and the host run
    // beside the fetcher, and more readers did not make a sync faster.
    const unsigned n = usable_cores();
    if (n < 2) return 1;
    const unsigned half = n / 2;
    return half < 2 ? 2 : half > 4 ? 4 : half;
}

void fetcher_set_parse_threads(qev_upstream_t *u, unsigned threads) noexcept {
    u->parse_threads.store(threads > kMaxParseThreads ? kMaxParseThreads : threads, std::memory_order_relaxed);
}

unsigned fetcher_parse_threads(const qev_upstream_t *u) noexcept {
    const unsigned n = u->parse_threads.load(std::memory_order_relaxed);
    return n == 0 ? default_parse_threads() : n;
}

FetcherWaits fetcher_waits(const qev_upstream_t *u) noexcept {
    return {u->idle_ms.load(std::memory_order_relaxed), u->back_off_ms.load(std::memory_order_relaxed),
            u->poll_ms.load(std::memory_order_relaxed), u->retry_after_min_ms.load(std::memory_order_relaxed),
            u->retry_after_max_ms.load(std::memory_order_relaxed)};
}

// ---------------------------------------------------------------------------
// Creation, configuration, release

qev_status_t upstream_create(qev_upstream_t **out, uint64_t next, qev_upstream_callback_t callback,
                             void *callback_data) noexcept {
    auto *u = new (std::nothrow) qev_upstream_t;
    if (u == nullptr) {
        return QEV_ALLOC_FAILED_AT("qev_upstream_init", "alloc memory for upstream");
    }
    *out = u;
    u->next.store(next);
    u->callback = callback;
    u->callback_data = callback_data;

    vector_init(&u->block_logs, 0, sizeof(qev_log_t));

    if (!vector_init(&u->reqs, kSlots, sizeof(Request))) {
        return QEV_ALLOC_FAILED_AT("qev_upstream_init", "alloc request slots");
    }
    for (int i = 0; i < kSlots; i++) {
        auto *r = static_cast<Request *>(vector_add(&u->reqs));  // within the capacity: never null
        std::memset(r, 0, sizeof *r);
        r->state = SlotState::kIdle;
        r->owner = u;
        if (!vector_init(&r->logs, 16, sizeof(qev_log_t))) {
            return QEV_ALLOC_FAILED_AT("qev_upstream_init", "alloc logs of a request");
        }
        count_records(r);
        (void)vector_init(&r->times, 0, sizeof(qev_block_time_t));
        r->answer = answer_create();
        if (r->answer == nullptr) {
            return QEV_ALLOC_FAILED_AT("qev_upstream_init", "alloc answer parser of a request");
        }
        answer_map_records(r->answer);
        answer_times(r->answer, &r->times);
    }
    return QEV_OK;
}

qev_status_t upstream_make_handles(qev_upstream_t *u) noexcept {
    if (u->headers == nullptr) {
        u->headers = json_headers();
        if (u->headers == nullptr) return QEV_ALLOC_FAILED_AT("qev_upstream_send", "alloc header lines");
    }
    for (int i = 0; i < kSlots; i++) {
        Request *r = upstream_slot(u, i);
        if (r->curl != nullptr) continue;
        r->curl = curl_easy_init();
        if (r->curl == nullptr) {
            QEV_ERR_AT("qev_upstream_send", "curl_easy_init failed\n");
            return QEV_ERR_UNKNOWN;
        }
    }
    return QEV_OK;
}

bool upstream_thread_started(const qev_upstream_t *upstream) noexcept { return upstream->thread.load() != nullptr; }

void upstream_resume_at(qev_upstream_t *upstream, uint64_t next) noexcept {
    // No fetcher reads `next` before the thread starts; the host calls this
    // from the thread that then starts it.
    if (upstream->thread.load() == nullptr && next > upstream->next.load()) upstream->next.store(next);
}

qev_status_t upstream_accept_url(qev_upstream_t *u, const char *url) noexcept {
    if (url == nullptr) {
        QEV_ERR_AT("qev_upstream_set_url", "url error: %s\n", curl_url_strerror(CURLUE_MALFORMED_INPUT));
        return QEV_ERR_UPSTREAM;
    }
    std::lock_guard<std::mutex> lock(u->url_mu);
    CURLU *current = u->url.load();
    // The text is set on a copy of the URL in force, so that relative
    // references resolve against it while a running transfer keeps reading
    // the fetcher's own copy untouched.
    CURLU *copy = current != nullptr ? curl_url_dup(current) : curl_url();
    if (copy == nullptr) {
        return QEV_ALLOC_FAILED_AT("qev_upstream_set_url", "alloc url handle");
    }
    const CURLUcode rc = set_web_url(copy, url);
    if (rc != CURLUE_OK) {
        curl_url_cleanup(copy);
        QEV_ERR_AT("qev_upstream_set_url", "url error: %s\n", curl_url_strerror(rc));
        return QEV_ERR_UPSTREAM;
    }
    u->url.store(copy);
    u->url_generation.fetch_add(1);
    curl_url_cleanup(current);
    return QEV_OK;
}

qev_status_t upstream_take_url(qev_upstream_t *u) noexcept {
    CURLU *copy;
    uint64_t generation;
    {
        std::lock_guard<std::mutex> lock(u->url_mu);
        CURLU *current = u->url.load();
        copy = current != nullptr ? curl_url_dup(current) : nullptr;
        generation = u->url_generation.load();
    }
    if (copy == nullptr) {
        return QEV_ALLOC_FAILED_AT("qev_upstream_poll", "copy url handle");
    }
    curl_url_cleanup(u->cycle_url);
    u->cycle_url = copy;
    u->cycle_generation = generation;
    return QEV_OK;
}

}  // namespace qev

using namespace qev;

extern "C" QEV_API qev_status_t qev_upstream_init(qev_upstream_t **upstream, uint64_t last,
                                                  qev_upstream_callback_t callback, void *callback_data) noexcept {
    // last 0 stands for "nothing delivered": start at block 0.  The highest
    // block delivered leaves nothing to fetch (last + 1 would wrap to 0).
    if (last == UINT64_MAX) {
        const qev_status_t status = upstream_create(upstream, last, callback, callback_data);
        if (status == QEV_OK) (*upstream)->top_delivered.store(true);
        return status;
    }
    return upstream_create(upstream, last == 0 ? 0 : last + 1, callback, callback_data);
}

extern "C" QEV_API qev_status_t qev_upstream_set_height(qev_upstream_t *upstream, uint64_t height) noexcept {
    upstream->height.store(height);
    return QEV_OK;
}

extern "C" QEV_API qev_status_t qev_upstream_set_url(qev_upstream_t *upstream, const char *url) noexcept {
    qev_status_t status = upstream_accept_url(upstream, url);
    if (status != QEV_OK) return status;

    // The test of `thread` and the start happen under one lock, so
    // overlapping calls start at most one fetcher.
    std::lock_guard<std::mutex> lock(upstream->url_mu);
    if (upstream->thread.load() != nullptr) return QEV_OK;
    auto *thread = new (std::nothrow) pthread_t;
    if (thread == nullptr) {
        return QEV_ALLOC_FAILED("malloc upstream thread");
    }
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // Raised first, so that the state reads "running" from the moment the
    // call returns; the thread lowers it as it ends.
    upstream->running.store(true);
    int rc = pthread_create(thread, &attr, qev_upstream_thrd, upstream);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        upstream->running.store(false);
        delete thread;
        errno = rc;
        QEV_PERROR("pthread_create upstream thread");
        return QEV_ERR_UNKNOWN;
    }
    upstream->thread.store(thread);
    return QEV_OK;
}

extern "C" QEV_API void qev_upstream_free(qev_upstream_t *upstream) noexcept {
    if (upstream == nullptr) return;
    {
        std::lock_guard<std::mutex> lock(upstream->wait_mu);
        upstream->stop.store(true);
        // curl_multi_wakeup may be called from any thread; the cycle
        // unregisters its handle under wait_mu before releasing it.
        if (upstream->multi != nullptr) curl_multi_wakeup(upstream->multi);
    }
    upstream->wake.notify_all();
    if (pthread_t *thread = upstream->thread.load()) {
        pthread_join(*thread, nullptr);
        delete thread;
        upstream->thread.store(nullptr);
    }
    delete upstream->pool;  // every lane is idle: the last cycle ended
    upstream->pool = nullptr;
    delete upstream->inserter;  // idle too
    upstream->inserter = nullptr;
    if (upstream->reqs.data != nullptr) {
        // All 32 slots, also those a failed creation never added: their
        // zero-filled storage holds nothing to release.
        for (int i = 0; i < kSlots; i++) {
            Request *r = upstream_slot(upstream, i);
            answer_free(r->answer);
            records_destroy(&r->logs);
            vector_destroy(&r->times);
            if (r->curl != nullptr) curl_easy_cleanup(r->curl);
        }
    }
    vector_destroy(&upstream->reqs);
    vector_destroy(&upstream->block_logs);
    curl_url_cleanup(upstream->url.load());
    curl_url_cleanup(upstream->cycle_url);
    curl_slist_free_all(upstream->headers);
    delete upstream;
}

// ---------------------------------------------------------------------------
// The state as the host sees it

extern "C" QEV_API qev_status_t qev_upstream_state(qev_upstream_t *upstream, qev_fetcher_state_t *out) noexcept {
    qev_fetcher_state_t s;
    std::memset(&s, 0, sizeof s);
    // The position before the counts: they are raised before it moves.
    s.next = upstream->next.load();
    s.logs_delivered = upstream->logs_delivered.load(std::memory_order_relaxed);
    s.blocks_delivered = upstream->blocks_delivered.load(std::memory_order_relaxed);
    s.height = upstream->height.load();
    s.caught_up = s.height != 0 && (s.next > s.height || upstream->top_delivered.load());
    s.running = upstream->running.load();
    s.range_size = upstream->span.load(std::memory_order_relaxed);
    s.max_in_flight = upstream->width.load(std::memory_order_relaxed);
    {
        std::lock_guard<std::mutex> lock(upstream->state_mu);
        s.failures = upstream->failures;
        s.failed_cycles = upstream->failed_cycles;
        s.last_status = upstream->last_status;
        std::memcpy(s.last_failure, upstream->last_failure, sizeof s.last_failure);
    }
    *out = s;
    return QEV_OK;
}

namespace qev {

// ---------------------------------------------------------------------------
// Dispatch

namespace {

// Sets every option of a request on the slot's handle, in the order the
// fetcher has always set them, then the transfer bounds.
qev_status_t configure_request(qev_upstream_t *u, Request *r) noexcept {
    const char *func = "qev_upstream_send";
    const qev_status_t made = upstream_make_handles(u);
    if (made != QEV_OK) return made;
    QEV_SETOPT(r->curl, CURLOPT_CURLU, u->cycle_url, func, "set url: %s\n");
    QEV_SETOPT(r->curl, CURLOPT_ACCEPT_ENCODING, "", func, "set encoding: %s\n");
    QEV_SETOPT(r->curl, CURLOPT_HTTPHEADER, u->headers, func, "set headers: %s\n");
    std::snprintf(r->body, sizeof r->body,
                  "{\"id\":%d,\"jsonrpc\":\"2.0\",\"method\":\"eth_getLogs\",\"params\":[{\"fromBlock\":\"0x%" PRIx64
                  "\",\"toBlock\":\"0x%" PRIx64 "\"}]}",
                  r->id, r->from_block, r->to_block);
    QEV_SETOPT(r->curl, CURLOPT_POSTFIELDS, r->body, func, "set body: %s\n");
    QEV_SETOPT(r->curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(std::strlen(r->body)), func, "set body size: %s\n");
    QEV_SETOPT(r->curl, CURLOPT_WRITEDATA, r, func, "set write data: %s\n");
    QEV_SETOPT(r->curl, CURLOPT_WRITEFUNCTION, req_onsend, func, "set write callback: %s\n");
    QEV_SETOPT(r->curl, CURLOPT_BUFFERSIZE, kPieceBytes, func, "set buffer size: %s\n");
    return transfer_bounds(r->curl, func);
}

}  // namespace

namespace {

// The highest block the ring asks for: the height, but never into the chain
// guard's window, whose blocks the guard fetches one by one.
uint64_t ring_height(const qev_upstream_t *u) noexcept {
    const uint64_t height = u->height.load();
    return height < u->ring_top ? height : u->ring_top;
}

}  // namespace

qev_status_t qev_upstream_send(qev_upstream_t *u, CURLM *multi, uint64_t *from, int32_t *inflight) noexcept {
    if (u->stop.load()) return QEV_OK;
    if (*from > ring_height(u) || u->top_sent) return QEV_OK;
    int first = 0;
    int running = 0;  // transfers under way: what the node is serving for us now
    for (; first < kSlots; first++) {
        const SlotState state = upstream_slot(u, (u->head + first) % kSlots)->state;
        if (state == SlotState::kIdle) break;
        running += state == SlotState::kSent ? 1 : 0;
    }
    if (first == kSlots) return QEV_OK;

    for (int pos = first; pos < kSlots; pos++) {
        if (u->stop.load()) return QEV_OK;
        if (running >= u->width.load(std::memory_order_relaxed)) return QEV_OK;
        // One load per range: a height lowered between the test and the span
        // must not make the span wrap.
        const uint64_t height = ring_height(u);
        if (*from > height || u->top_sent) return QEV_OK;
        Request *r = upstream_slot(u, (u->head + pos) % kSlots);
        if (r->state != SlotState::kIdle) {
            QEV_ERR("trying to send a request that has already been sent\n");
            return QEV_ERR_UNKNOWN;
        }
        const uint64_t span = u->span.load(std::memory_order_relaxed) - 1;
        const uint64_t n = height - *from < span ? height - *from : span;
        // Ids count the upstream's own requests: nothing is taken from, or
        // done to, the process's random generator.
        u->last_id = u->last_id == INT32_MAX ? 1 : u->last_id + 1;
        r->id = u->last_id;
        r->from_block = *from;
        r->to_block = *from + n;
        response_clear(r);
        release_large_logs(r);
        answer_begin(r->answer, r->from_block, r->to_block, &r->logs);
        if (u->pool != nullptr) u->pool->begin(slot_index(r), r->answer, r);
        r->over_bound = false;
        if (r->paused) curl_easy_pause(r->curl, CURLPAUSE_CONT);  // a cycle that failed left it paused
        r->paused = false;
        r->state = SlotState::kSent;
        // No block follows the highest one: *from would wrap to block 0.
        if (r->to_block == UINT64_MAX) {
            u->top_sent = true;
        } else {
            *from = r->to_block + 1;
        }

        qev_status_t status = configure_request(u, r);
        if (status != QEV_OK) return status;
        CURLMcode mc = curl_multi_add_handle(multi, r->curl);
        if (mc != CURLM_OK) {
            QEV_ERR("add in multi_handle: %s\n", curl_multi_strerror(mc));
            return QEV_ERR_CURL;
        }
        r->in_multi = true;
        (*inflight)++;
        running++;
    }
    return QEV_OK;
}

// ---------------------------------------------------------------------------
// Intake

namespace {

// Bytes the slots' records take, with the room kept for more.
uint64_t held_bytes(qev_upstream_t *u) noexcept { return u->records.load(std::memory_order_relaxed); }

// Lets the paused transfers go on once the slots hold less than the bound.
// A transfer let go may deliver (and pause again) within the call.
// The oldest undelivered slot goes on in any case: it may have paused
// before the ones ahead of it were delivered.
void resume_paused(qev_upstream_t *u) noexcept {
    for (int k = 0; k < kSlots; k++) {
        Request *r = upstream_slot(u, (u->head + k) % kSlots);
        if (!r->paused) continue;
        if (k > 0 && held_bytes(u) > kRecordsMax) return;
        if (u->pool != nullptr && !u->pool->room(slot_index(r))) continue;  // its readers wake the cycle
        r->paused = false;
        curl_easy_pause(r->curl, CURLPAUSE_CONT);
    }
}

}  // namespace

size_t req_onsend(char *data, size_t size, size_t items, void *slot) noexcept {
    auto *r = static_cast<Request *>(slot);
    const size_t n = size * items;
    // A transfer past a bound takes nothing more, also when libcurl calls
    // again: a refusal inside curl_easy_pause's delivery of paused bytes
    // does not end the transfer.
    if (r->over_bound) return 0;
    // The oldest undelivered slot always reads on: delivery waits for it.
    if (r->owner != nullptr && r != upstream_slot(r->owner, r->owner->head) && held_bytes(r->owner) > kRecordsMax) {
        r->paused = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    // The bytes counted are those libcurl hands over, after any decoding of
    // the content: a small compressed answer that expands without end is
    // bounded like a long one.  A slot over a bound gives its count back
    // at once.
    const UpstreamLimits limits = upstream_limits();
    if (r->response_len + n + 1 > limits.response_max) {
        QEV_ERR("too big response, size: %zu, chunksize: %zu\n", static_cast<size_t>(r->response_len), n);
        r->over_bound = true;
        slot_give_back(r);
        return 0;
    }
    const uint64_t held = r->owner != nullptr ? r->owner->held : 0;
    if (held + n > limits.held_max) {
        QEV_ERR("responses held together too big, size: %zu, chunksize: %zu\n", static_cast<size_t>(held), n);
        r->over_bound = true;
        slot_give_back(r);
        return 0;
    }
    // Read as it arrives: the slot keeps the records, never the text.
    if (AnswerPool *pool = r->owner != nullptr ? r->owner->pool : nullptr) {
        // On the reading threads; a full lane pauses the transfer until it
        // has room.
        if (!pool->feed(slot_index(r), data, n)) {
            r->paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
    } else {
        answer_feed(r->answer, data, n);
        count_records(r);
    }
    r->response_len += n;
    if (r->owner != nullptr) r->owner->held += n;
    return n;
}

namespace {

// ---------------------------------------------------------------------------
// The shape of requests.  A node that refuses a range as too large gets
// smaller ranges from the next dispatch on, and the failed cycle is followed
// at once by the next; one that throttles gets fewer transfers at a time.
// Each comes back up a step after a run of accepted answers.  Requests
// already under way keep their ranges, so the ring's ranges stay consecutive
// whatever sizes they have.

void set_span(qev_upstream_t *u, uint64_t span) noexcept {
    const uint64_t was = u->span.load(std::memory_order_relaxed);
    if (span == was) return;
    QEV_INFO("range size %zu -> %zu\n", static_cast<size_t>(was), static_cast<size_t>(span));
    u->span.store(span, std::memory_order_relaxed);
}

void set_width(qev_upstream_t *u, int32_t width) noexcept {
    const int32_t was = u->width.load(std::memory_order_relaxed);
    if (width == was) return;
    QEV_INFO("requests in flight %d -> %d\n", was, width);
    u->width.store(width, std::memory_order_relaxed);
}

// The node refused the slot's range as too large, suggesting a range of its
// own when `refusal` says so.
void refused_as_too_large(qev_upstream_t *u, const Request *r, const Refusal *refusal) noexcept {
    u->span_run = 0;
    const uint64_t len = r->to_block - r->from_block + 1;
    if (len == 1) {
        // Nothing smaller can be asked: the block waits for the normal
        // back-off, again and again, until the node serves it.
        QEV_ERR_AT("req_process", "block %zu is too large for the node even alone\n",
                   static_cast<size_t>(r->from_block));
        return;
    }
    uint64_t span = len / 2;
    if (refusal != nullptr && refusal->suggested) {
        const uint64_t suggested = refusal->suggest_to - refusal->suggest_from + 1;
        if (suggested >= 1 && suggested < len) span = suggested;
    }
    const uint64_t current = u->span.load(std::memory_order_relaxed);
    set_span(u, span < current ? span : current);
    u->retry_ms = 0;
}

// Whether an answer carries a Retry-After, and the delay it gives in
// seconds (libcurl reads both the seconds and the date form).
bool retry_after(CURL *easy, curl_off_t *seconds) noexcept {
    if (curl_easy_getinfo(easy, CURLINFO_RETRY_AFTER, seconds) != CURLE_OK) *seconds = 0;
#if LIBCURL_VERSION_NUM >= 0x075300
    curl_header *h = nullptr;
    const CURLHcode hc = curl_easy_header(easy, "Retry-After", 0, CURLH_HEADER, -1, &h);
    if (hc != CURLHE_NOT_BUILT_IN) return hc == CURLHE_OK;
#endif
    return *seconds > 0;
}

// The node answered 429, or 503 with a Retry-After: fewer transfers from the
// next dispatch on, and the wait the node asks for instead of the back-off.
void throttled(qev_upstream_t *u, bool given, curl_off_t seconds) noexcept {
    u->width_run = 0;
    const int32_t width = u->width.load(std::memory_order_relaxed);
    set_width(u, width > 1 ? width / 2 : 1);
    if (!given) return;
    // At least the shortest wait (a second), so that a node answering "0"
    // again and again is not asked in a loop; at most the longest (a
    // minute), so that a daily quota does not put the fetcher to sleep for
    // the day.
    const int64_t least = u->retry_after_min_ms.load(std::memory_order_relaxed);
    const int64_t most = u->retry_after_max_ms.load(std::memory_order_relaxed);
    const int64_t ms = seconds > most / 1000 ? most : static_cast<int64_t>(seconds) * 1000;
    u->retry_ms = ms < least ? least : ms;
}

void accepted(qev_upstream_t *u) noexcept {
    const uint64_t span = u->span.load(std::memory_order_relaxed);
    if (span < kMaxRange && ++u->span_run >= kRaiseAfter) {
        u->span_run = 0;
        const uint64_t up = span + (span / 4 > 1 ? span / 4 : 1);
        set_span(u, up < kMaxRange ? up : kMaxRange);
    }
    const int32_t width = u->width.load(std::memory_order_relaxed);
    if (width < kSlots && ++u->width_run >= kRaiseAfter) {
        u->width_run = 0;
        const int32_t up = width + (width / 4 > 1 ? width / 4 : 1);
        set_width(u, up < kSlots ? up : kSlots);
    }
}

// The verdict of a slot's answer, read whole: accepted, its records sorted
// by block when they are not already, or refused with the reader's line.
// Its lines carry the names of the reader and of req_process, whichever
// step takes it.
qev_status_t judge(qev_upstream_t *u, Request *r) noexcept {
    Refusal refusal;
    qev_status_t status = answer_end(r->answer, &refusal);
    if (status != QEV_OK) {
        slot_give_back(r);
        if (refusal.too_large) refused_as_too_large(u, r, &refusal);
        return status;
    }
    if (r->logs.len > 1 && !answer_sorted(r->answer))
        std::qsort(r->logs.data, r->logs.len, sizeof(qev_log_t), compare_logs);
    r->state = SlotState::kParsed;
    accepted(u);
    return QEV_OK;
}

Request *slot_of(qev_upstream_t *u, CURL *easy) noexcept {
    for (int i = 0; i < kSlots; i++)
        if (upstream_slot(u, i)->curl == easy) return upstream_slot(u, i);
    return nullptr;
}

qev_status_t req_process(qev_upstream_t *u, CURLM *multi, CURL *easy, CURLcode result) noexcept {
    // A transfer whose bytes the write callback refused failed, whatever
    // libcurl made of the refusal (see req_onsend).
    if (result == CURLE_OK) {
        const Request *r = slot_of(u, easy);
        if (r != nullptr && r->over_bound) result = CURLE_WRITE_ERROR;
    }
    if (result != CURLE_OK) {
        QEV_ERR("curl_perform failed: %s\n", curl_easy_strerror(result));
        Request *r = slot_of(u, easy);
        if (r != nullptr) {
            slot_give_back(r);
            if (r->over_bound) refused_as_too_large(u, r, nullptr);
        }
        return QEV_ERR_CURL;
    }
    Request *r = slot_of(u, easy);
    if (r == nullptr) {
        QEV_ERR("easy_handle not found\n");
        return QEV_ERR_UNKNOWN;
    }
    curl_multi_remove_handle(multi, easy);
    r->in_multi = false;
    long code = 0;
    if (curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code) != CURLE_OK) {
        QEV_ERR("couldn't get response code\n");
        return QEV_ERR_CURL;
    }
    if (code != 200) {
        slot_give_back(r);
        QEV_ERR("server responded with code %ld\n", code);
        if (code == 429 || code == 503) {
            // A 503 is a throttle only when it says when to come back.
            curl_off_t seconds = 0;
            const bool given = retry_after(easy, &seconds);
            if (code == 429 || given) throttled(u, given, seconds);
        }
        return QEV_ERR_NODE;
    }
    if (u->pool != nullptr) {
        // The reading threads may still be at the answer's last bytes: its
        // verdict is taken once they are done (judge_read).
        r->state = SlotState::kReading;
        if (!u->pool->end(slot_index(r))) return QEV_OK;
    }
    return judge(u, r);
}

// The slots whose answers the reading threads have finished, in ring order.
qev_status_t judge_read(qev_upstream_t *u) noexcept {
    if (u->pool == nullptr) return QEV_OK;
    for (int k = 0; k < kSlots; k++) {
        Request *r = upstream_slot(u, (u->head + k) % kSlots);
        if (r->state != SlotState::kReading || !u->pool->drained(slot_index(r))) continue;
        const qev_status_t status = judge(u, r);
        if (status != QEV_OK) return status;
    }
    return QEV_OK;
}

}  // namespace

qev_status_t qev_upstream_receive(qev_upstream_t *u, CURLM *multi) noexcept {
    for (;;) {
        int queued = 0;
        CURLMsg *msg = curl_multi_info_read(multi, &queued);
        if (msg == nullptr) return judge_read(u);
        if (u->stop.load()) return QEV_OK;
        if (msg->msg != CURLMSG_DONE) {
            QEV_ERR("invalid CURLMsg\n");
            return QEV_ERR_CURL;
        }
        // The message is only valid until the next call on the multi handle.
        CURL *easy = msg->easy_handle;
        CURLcode result = msg->data.result;
        qev_status_t status = req_process(u, multi, easy, result);
        if (status != QEV_OK) return status;
    }
}

// ---------------------------------------------------------------------------
// Delivery, poll cycle, thread

namespace {

// The one delivery step, of a ring slot's range and of a block the chain
// guard checked: the callback stores the logs of the blocks from `next` up
// to `to`, then the counts rise and the position moves past `to`.  The
// store now holds every block up to `to`, whatever the height says
// meanwhile: the position follows what was delivered.  The counts go first:
// a host that loads the new position then finds them counted.
qev_status_t deliver(qev_upstream_t *u, uint64_t to, vector_t *logs, const vector_t *times) noexcept {
    if (times->len > 0 && u->times_callback != nullptr)
        u->times_callback(static_cast<const qev_block_time_t *>(times->data), times->len, u->callback_data);
    const qev_status_t status = u->callback(logs, u->callback_data);
    if (status != QEV_OK) return status;
    u->logs_delivered.fetch_add(logs->len, std::memory_order_relaxed);
    const uint64_t before = u->next.load();
    if (to >= before && !u->top_delivered.load()) {
        u->blocks_delivered.fetch_add(to - before + 1, std::memory_order_relaxed);
        // The highest block: `next` cannot go past it, the flag says that
        // it, too, is delivered.
        if (to == UINT64_MAX) u->top_delivered.store(true);
        u->next.store(to == UINT64_MAX ? UINT64_MAX : to + 1);
    }
    return QEV_OK;
}

}  // namespace

namespace {

// The slots the inserting thread delivered, back from it in ring order;
// the status of a delivery that failed after them.
qev_status_t take_delivered(qev_upstream_t *u, int32_t *inflight) noexcept {
    qev_status_t failure = QEV_OK;
    const int n = u->inserter->take_done(&failure);
    for (int i = 0; i < n; i++) {
        upstream_slot(u, u->head)->state = SlotState::kIdle;
        u->head = (u->head + 1) % kSlots;
        (*inflight)--;
    }
    return failure;
}

// The accepted slots at the front of the ring, after those queued already,
// queued on the inserting thread in ring order; the first slot that is
// neither is left in `*state`.
void queue_accepted(qev_upstream_t *u, SlotState *state) noexcept {
    *state = SlotState::kIdle;
    for (int k = 0; k < kSlots; k++) {
        Request *r = upstream_slot(u, (u->head + k) % kSlots);
        if (r->state == SlotState::kInserting) continue;
        if (r->state != SlotState::kParsed) {
            *state = r->state;
            return;
        }
        r->state = SlotState::kInserting;
        u->inserter->push(slot_index(r));
    }
}

// Delivers slot `slot` and lets a large answer's room go (inserting thread).
qev_status_t deliver_slot(void *ctx, int slot) noexcept {
    auto *u = static_cast<qev_upstream_t *>(ctx);
    Request *r = upstream_slot(u, slot);
    const qev_status_t status = deliver(u, r->to_block, &r->logs, &r->times);
    if (status == QEV_OK) release_large_logs(r);
    return status;
}

}  // namespace

qev_status_t qev_upstream_process(qev_upstream_t *u, int32_t *inflight, bool final) noexcept {
    SlotState state = SlotState::kIdle;
    if (u->inserter != nullptr) {
        if (u->stop.load()) return QEV_OK;
        qev_status_t status = take_delivered(u, inflight);
        if (status != QEV_OK) return status;
        queue_accepted(u, &state);
        if (final) {
            // The cycle ends once what it accepted is stored.
            u->inserter->wait_idle();
            if (u->stop.load()) return QEV_OK;
            if ((status = take_delivered(u, inflight)) != QEV_OK) return status;
        }
        if (upstream_slot(u, u->head)->state == SlotState::kInserting) return QEV_OK;
    } else {
        int delivered = 0;
        for (; delivered < kSlots; delivered++) {
            if (u->stop.load()) return QEV_OK;
            Request *r = upstream_slot(u, u->head);
            if (r->state != SlotState::kParsed) {
                state = r->state;
                break;
            }
            qev_status_t status = deliver(u, r->to_block, &r->logs, &r->times);
            if (status != QEV_OK) return status;
            r->state = SlotState::kIdle;
            release_large_logs(r);  // delivered: a large answer's room goes now, not at the slot's next request
            u->head = (u->head + 1) % kSlots;
            (*inflight)--;
        }
        if (delivered == kSlots) return QEV_OK;
    }
    switch (state) {
    case SlotState::kIdle: return QEV_OK;
    case SlotState::kSent:
    case SlotState::kReading:
        if (!final) return QEV_OK;
        QEV_ERR("completed request not parsed\n");
        return QEV_ERR_UNKNOWN;
    default: QEV_ERR("invalid request state\n"); return QEV_ERR_UNKNOWN;
    }
}

namespace {

// A cycle's multi handle, reachable by qev_upstream_free for a wakeup while
// the cycle runs.  On release the slots the cycle leaves behind (a failure
// or the stop flag ended it early) are taken out of the handle and made idle:
// their ranges lie at or after `next` and the next cycle asks for them again.
class Cycle {
public:
    Cycle(qev_upstream_t *u, CURLM *multi) noexcept : u_(u), multi_(multi) {
        std::lock_guard<std::mutex> lock(u_->wait_mu);
        u_->multi = multi_.get();
    }
    ~Cycle() {
        {
            std::lock_guard<std::mutex> lock(u_->wait_mu);
            u_->multi = nullptr;
        }
        if (Inserter *inserter = u_->inserter) {
            // The answers accepted before the cycle failed are stored, as
            // the fetcher thread would have stored them, unless it stops; a
            // delivery that fails leaves its message the thread's last.
            if (!u_->stop.load()) inserter->wait_idle();
            qev_status_t failure = QEV_OK;
            (void)inserter->take_done(&failure);
            inserter->halt();
        }
        for (int i = 0; i < kSlots; i++) {
            Request *r = upstream_slot(u_, i);
            lane_cancel(r);  // no thread reads its answer from here on
            if (r->in_multi) curl_multi_remove_handle(multi_.get(), r->curl);
            r->in_multi = false;
            // A transfer the cycle left unfinished gives its text back.
            if (r->state == SlotState::kSent || r->state == SlotState::kReading) slot_give_back(r);
            // A slot the inserting thread did not deliver waits like an
            // accepted one: its range is at or after `next`.
            r->state = SlotState::kIdle;
        }
    }
    Cycle(const Cycle &) = delete;
    Cycle &operator=(const Cycle &) = delete;
    CURLM *multi() const noexcept { return multi_.get(); }

private:
    qev_upstream_t *u_;
    MultiPtr multi_;
};

// Handles whose transfers have finished but whose completion is not read yet.
bool finished_waiting(qev_upstream_t *u, int running) noexcept {
    int attached = 0;
    for (int i = 0; i < kSlots; i++) attached += upstream_slot(u, i)->in_multi ? 1 : 0;
    return running < attached;
}

// A failed answer ends the cycle, but the answers accepted before it at the
// front of the ring are complete and in order: they are delivered first, so
// that a node refusing one range (as too large, say) does not have the
// ranges before it asked again and again.  The cycle's status stays the
// failure's; a delivery that fails writes its own lines.
// Answers that arrived whole and are still being read count as accepted
// when their reading ends well; one that does not ends the front quietly,
// the cycle's failure being the first one seen.
qev_status_t keep_front(qev_upstream_t *u, int32_t *inflight, qev_status_t failure) noexcept {
    for (int k = 0; u->pool != nullptr && k < kSlots; k++) {
        Request *r = upstream_slot(u, (u->head + k) % kSlots);
        if (r->state == SlotState::kParsed) continue;
        if (r->state != SlotState::kReading) break;
        u->pool->wait_drained(slot_index(r));
        if (answer_end_quietly(r->answer) != QEV_OK) {
            slot_give_back(r);
            r->state = SlotState::kIdle;
            break;
        }
        if (r->logs.len > 1 && !answer_sorted(r->answer))
            std::qsort(r->logs.data, r->logs.len, sizeof(qev_log_t), compare_logs);
        r->state = SlotState::kParsed;
    }
    (void)qev_upstream_process(u, inflight, false);
    return failure;
}

qev_status_t poll_passes(qev_upstream_t *u, CURLM *multi, uint64_t *from, int32_t *inflight) noexcept {
    qev_status_t status = qev_upstream_send(u, multi, from, inflight);
    if (status != QEV_OK) return status;
    do {
        if (u->stop.load()) return QEV_OK;
        int running = 0;
        CURLMcode mc = curl_multi_perform(multi, &running);
        if (mc != CURLM_OK) {
            QEV_ERR_AT("qev_upstream_poll", "curl_multi_perform failed: '%s'\n", curl_multi_strerror(mc));
            return QEV_ERR_CURL;
        }
        // When a transfer has just finished there is work at hand: look at
        // the descriptors without waiting, so the completion is handled and
        // its slot refilled now instead of after a full poll timeout.
        int ready = 0;
        mc = curl_multi_poll(multi, nullptr, 0, finished_waiting(u, running) ? 0 : poll_timeout_ms(u), &ready);
        if (mc != CURLM_OK) {
            QEV_ERR_AT("qev_upstream_poll", "curl_multi_pool failed: '%s'\n", curl_multi_strerror(mc));
            return QEV_ERR_CURL;
        }
        if ((status = qev_upstream_receive(u, multi)) != QEV_OK) return keep_front(u, inflight, status);
        if ((status = qev_upstream_process(u, inflight, false)) != QEV_OK) return status;
        resume_paused(u);
        if ((status = qev_upstream_send(u, multi, from, inflight)) != QEV_OK) return status;
    } while (*inflight > 0);
    if (u->stop.load()) return QEV_OK;
    if ((status = qev_upstream_receive(u, multi)) != QEV_OK) return keep_front(u, inflight, status);
    return qev_upstream_process(u, inflight, true);
}

}  // namespace

namespace {

// Runs on a reading thread: the cycle's poll ends at once.
void wake_cycle(void *ctx) noexcept {
    auto *u = static_cast<qev_upstream_t *>(ctx);
    std::lock_guard<std::mutex> lock(u->wait_mu);
    if (u->multi != nullptr) curl_multi_wakeup(u->multi);
}

void records_fed(void *ctx) noexcept { count_records(static_cast<Request *>(ctx)); }

// The reading threads the setting asks for, between cycles (every lane is
// idle).  A pool that cannot be made leaves the fetcher thread reading.
void match_pool(qev_upstream_t *u) noexcept {
    const unsigned want = fetcher_parse_threads(u);
    const unsigned have = u->pool != nullptr ? u->pool->asked() : 1;
    if (want == have) return;
    delete u->pool;
    u->pool = want > 1 ? AnswerPool::create(want, kSlots, records_fed, wake_cycle, u) : nullptr;
}

// The cycle itself; its lines carry the name of qev_upstream_poll.
qev_status_t run_cycle(qev_upstream_t *u) noexcept {
    int32_t inflight = 0;
    uint64_t from = u->next.load();
    u->top_sent = u->top_delivered.load();
    u->retry_ms = u->back_off_ms.load(std::memory_order_relaxed);  // unless the node's answers say otherwise
    qev_status_t status = upstream_take_url(u);
    if (status != QEV_OK) return status;
    CURLM *multi = curl_multi_init();
    if (multi == nullptr) return QEV_ERR_CURL;
    match_pool(u);
    if (u->inserter == nullptr) u->inserter = Inserter::create(kSlots, deliver_slot, wake_cycle, u, &u->stop);
    Cycle cycle(u, multi);
    QEV_INFO_AT("qev_upstream_poll", "start new poll from %zu\n", static_cast<size_t>(from));
    status = poll_passes(u, cycle.multi(), &from, &inflight);
    QEV_INFO_AT("qev_upstream_poll", "end poll\n");
    return status;
}

// A cycle's outcome as qev_upstream_state reports it: a success ends the run
// of failures; a failure extends it and keeps the message of the last ERR
// line the cycle wrote (its own steps' or the callback's, all on this thread).
void note_cycle(qev_upstream_t *u, qev_status_t status) noexcept {
    std::lock_guard<std::mutex> lock(u->state_mu);
    if (status == QEV_OK) {
        u->failures = 0;
        u->last_status = QEV_OK;
        u->last_failure[0] = '\0';
        return;
    }
    u->failures++;
    u->failed_cycles++;
    u->last_status = status;
    std::snprintf(u->last_failure, sizeof u->last_failure, "%s", err_last());
}

}  // namespace

qev_status_t qev_upstream_poll(qev_upstream_t *u) noexcept {
    err_forget();
    const qev_status_t status = run_cycle(u);
    note_cycle(u, status);
    return status;
}

namespace {

// Blocks of one follow() call: the thread looks at `stop` and the URL in
// between.
constexpr int kStepsPerCall = 64;

// After a rollback the chain guard says where fetching goes on.
void move_to(qev_upstream_t *u, uint64_t next) noexcept {
    if (next != u->next.load()) u->next.store(next);
}

// Runs one step of the chain guard on a fresh copy of the URL in force, as a
// poll cycle of its own: its failure is noted like a cycle's and followed by
// the same line and wait.
template <class Step>
void guarded_step(qev_upstream_t *u, Step step) noexcept {
    err_forget();
    qev_status_t status = upstream_take_url(u);
    if (status == QEV_OK) status = step(NodeUrl{u->cycle_url, u->cycle_generation});
    if (u->stop.load()) return;  // cut short by qev_free: not a failure
    note_cycle(u, status);
    if (status != QEV_OK) {
        QEV_ERR_AT("qev_upstream_thrd", "failed perform upstream pool: %s\n", qev_strerror(status));
        const bool halted = u->chain->halted();
        upstream_sleep(u, std::chrono::milliseconds(halted ? u->idle_ms.load(std::memory_order_relaxed)
                                                           : u->back_off_ms.load(std::memory_order_relaxed)));
    }
}

// A step of the guard that may cut the store back (the chain check behind a
// new URL, the look at the head when caught up): the position goes where
// the step leaves it.
using MovingStep = qev_status_t (ChainGuard::*)(const NodeUrl &, uint64_t *) noexcept;
void guarded_move(qev_upstream_t *u, ChainGuard *chain, MovingStep step) noexcept {
    guarded_step(u, [&](const NodeUrl &node) {
        uint64_t to = u->next.load();
        const qev_status_t s = (chain->*step)(node, &to);
        move_to(u, to);
        return s;
    });
}

// Inside the guard's window: block by block from the position, up to
// kStepsPerCall blocks, each checked and read by the guard, then delivered.
// At a block the node does not have yet, or a fork, the guard says where
// fetching goes on.
qev_status_t follow(qev_upstream_t *u, ChainGuard *chain, const NodeUrl &node) noexcept {
    qev_status_t s = chain->look(node);
    if (s != QEV_OK) return s;
    for (int i = 0; i < kStepsPerCall && !u->stop.load() && !u->top_delivered.load(); i++) {
        const uint64_t block = u->next.load();
        if (block > u->height.load()) break;
        BlockStep step;
        if ((s = chain->step(node, block, &u->block_logs, &step)) != QEV_OK) break;
        if (!step.ready) {
            move_to(u, step.next);
            break;
        }
        const qev_block_time_t time{block, step.time};
        const vector_t times{const_cast<qev_block_time_t *>(&time), step.has_time ? 1u : 0u, 1, sizeof time};
        if ((s = deliver(u, block, &u->block_logs, &times)) != QEV_OK) break;
    }
    const qev_status_t saved = chain->save_kept(u->next.load());
    return s != QEV_OK ? s : saved;
}

// The fetcher's idle wait, spent on the timestamps' fill while it has
// batches to ask for (each a step like the guard's, its failure its own: the
// fill waits, the fetcher goes on).
void idle_or_fill(qev_upstream_t *u, ChainGuard *chain) noexcept {
    using Clock = std::chrono::steady_clock;
    const auto idle = std::chrono::milliseconds(u->idle_ms.load(std::memory_order_relaxed));
    const auto end = Clock::now() + idle;
    // Like the guard, for a store that follows a chain (qev_check_chain): a
    // host that never asks for it sees the fetcher of old.
    TimeFill *fill = chain != nullptr ? u->fill : nullptr;
    while (fill != nullptr && !u->stop.load() && Clock::now() < end && fill->due()) {
        if (upstream_take_url(u) != QEV_OK) break;
        const uint64_t window = chain != nullptr ? chain->window_first(u->height.load()) : UINT64_MAX;
        (void)fill->step(NodeUrl{u->cycle_url, u->cycle_generation}, chain, window);
        upstream_sleep(u, std::chrono::milliseconds(fill->pause_ms.load(std::memory_order_relaxed)));
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() > 0) upstream_sleep(u, left);
}

void *qev_upstream_thrd(void *arg) noexcept {
    auto *u = static_cast<qev_upstream_t *>(arg);
#ifdef __linux__
    pthread_setname_np(pthread_self(), "qev-fetcher");
#endif
    QEV_INFO("start fetcher thread\n");
    while (!u->stop.load()) {
        const uint64_t height = u->height.load();
        const bool has_url = u->url.load() != nullptr;
        const uint64_t next = u->next.load();
        ChainGuard *chain = u->chain != nullptr && u->chain->active() ? u->chain : nullptr;
        const auto idle = [u] {
            upstream_sleep(u, std::chrono::milliseconds(u->idle_ms.load(std::memory_order_relaxed)));
        };
        if (height == 0 || !has_url) {
            QEV_INFO("wait height and URL...\n");
            idle();
        } else if (chain != nullptr && chain->must_prepare(u->url_generation.load())) {
            guarded_move(u, chain, &ChainGuard::prepare);
        } else if (chain != nullptr && chain->halted()) {
            idle();  // until another URL: the line that halted it said why
        } else if (next > height || u->top_delivered.load()) {
            if (chain != nullptr) guarded_move(u, chain, &ChainGuard::check_head);
            QEV_INFO("nothing to download, height: %zu, last: %zu\n", static_cast<size_t>(height),
                     static_cast<size_t>(u->top_delivered.load() ? UINT64_MAX : last_of(next)));
            idle_or_fill(u, chain);
        } else if (chain != nullptr && next >= chain->window_first(height)) {
            guarded_step(u, [&](const NodeUrl &node) { return follow(u, chain, node); });
            // The node has none of the blocks to fetch yet: the next look
            // is an idle wait away.
            if (u->next.load() == next) idle_or_fill(u, chain);
        } else {
            // Below the guard's window, ranges as usual.
            u->ring_top = chain != nullptr ? chain->window_first(height) - 1 : UINT64_MAX;
            qev_status_t status = qev_upstream_poll(u);
            if (status != QEV_OK) {
                QEV_ERR("failed perform upstream pool: %s\n", qev_strerror(status));
                if (u->retry_ms > 0) upstream_sleep(u, std::chrono::milliseconds(u->retry_ms));
            }
        }
    }
    QEV_INFO("exit fetcher thread\n");
    u->running.store(false);
    return nullptr;  // the same as pthread_exit(nullptr), without unwinding through noexcept frames
}

}  // namespace
}  // namespace qev
