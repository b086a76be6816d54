/*
 * Derives a reproducible chain of logs from a hash of block number and salt, and gathers what the
 * code under test prints and delivers. Node answers and expected counts come from the same
 * per-block entries, so both sides of a test agree without stored data. Output capture runs a
 * reader thread that appends to a shared text under a mutex and wakes waiters. The recorder copies
 * delivered logs under its own mutex, and a poll cycle runs on the calling thread beside a
 * watchdog that can ask it to stop.
 */
#include "sync_util.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fetcher.hpp"
#include "line_capture.hpp"
#include "log_values.hpp"

namespace qevtest {

// ---------------------------------------------------------------------------
// Chain

int Chain::logs_in(uint64_t h) const {
    // Both bounds are inclusive: with 0 to 3 the modulus is 4, so h = 10 gives 2 logs. max_logs_
    // must not be below min_logs_.
    return min_logs_ + static_cast<int>(h % static_cast<uint64_t>(max_logs_ - min_logs_ + 1));
}

// Repeats only the hash step of entries(), so the seed expression must stay identical in both or
// the totals drift from the logs built. `to` is inclusive and cut at the end of the chain.
uint64_t Chain::log_count(uint64_t from, uint64_t to) const {
    uint64_t n = 0;
    for (uint64_t b = from; b <= to && b < blocks_; b++)
        n += static_cast<uint64_t>(logs_in(mix64(b ^ (salt_ * 0x2545f4914f6cdd1dULL))));
    return n;
}

std::vector<Chain::Entry> Chain::entries(uint64_t block) const {
    std::vector<Entry> out;
    if (block >= blocks_) return out;
    uint64_t h = mix64(block ^ (salt_ * 0x2545f4914f6cdd1dULL));
    int n = logs_in(h);
    for (int i = 0; i < n; i++) {
        // Each log gets its own hash, and its fields come from different shifts of it: topic k
        // starts at bit 16 + 8k, so topic 3 at bit 40.
        uint64_t v = mix64(h + static_cast<uint64_t>(i) + 1);
        Entry e{};
        e.address = static_cast<int>(v % 5);
        e.ntopics = static_cast<int>((v >> 8) % 5);
        // Slots from ntopics on stay 0, which is also a valid topic value, so readers must check
        // ntopics first.
        for (int k = 0; k < e.ntopics; k++) e.topics[k] = static_cast<int>((v >> (16 + 8 * k)) % 7);
        out.push_back(e);
    }
    return out;
}

std::vector<qev_log_t> Chain::logs(uint64_t from, uint64_t to) const {
    std::vector<qev_log_t> out;
    for (uint64_t b = from; b <= to && b < blocks_; b++) {
        for (const Entry &e : entries(b)) {
            qev_log_t log = make_log(b, static_cast<uint64_t>(e.address));
            for (int k = 0; k < e.ntopics; k++) {
                // A throwaway log encodes the topic number into its 32 bytes; topic slots past
                // ntopics stay all zero.
                qev_log_t t = make_log(0, 0, {static_cast<uint64_t>(e.topics[k])});
                std::memcpy(log.topics[k], t.topics[0], 32);
            }
            out.push_back(log);
        }
    }
    return out;
}

uint64_t Chain::blocks_count() const {
    // Walks down from the top and tests b - 1, so the unsigned counter never wraps. If block 7 is
    // the highest with logs, b = 8 is returned.
    for (uint64_t b = blocks_; b > 0; b--)
        if (!entries(b - 1).empty()) return b;
    return 0;
}

// ntopics is passed in because the record itself has four fixed slots and no count of those in
// use.
std::string log_json(const qev_log_t &log, int ntopics, int index) {
    char number[32];
    std::snprintf(number, sizeof number, "0x%llx", static_cast<unsigned long long>(log.block_number));
    std::string s = "{\"address\":\"" + to_hex(log.address, 20) + "\",\"topics\":[";
    for (int k = 0; k < ntopics; k++) {
        if (k) s += ",";
        s += "\"" + to_hex(log.topics[k], 32) + "\"";
    }
    s += "],\"data\":\"0x\",\"blockNumber\":\"" + std::string(number) + "\",\"transactionHash\":\"0x" +
         std::string(64, 'a') + "\",\"transactionIndex\":\"0x0\",\"blockHash\":\"0x" + std::string(64, 'b') +
         "\",\"logIndex\":\"0x" + std::to_string(index) + "\",\"removed\":false}";
    return s;
}

std::string Chain::answer(long long id, uint64_t from, uint64_t to, bool descending) const {
    std::vector<std::string> items;
    int index = 0;
    for (uint64_t b = from; b <= to && b < blocks_; b++) {
        std::vector<Entry> es = entries(b);
        // Built from the same entries in the same order, so ls[i] and es[i] describe one log.
        std::vector<qev_log_t> ls = logs(b, b);
        for (size_t i = 0; i < es.size(); i++) items.push_back(log_json(ls[i], es[i].ntopics, index++));
    }
    // Reversed after numbering, so each log keeps its index in either order.
    if (descending) std::reverse(items.begin(), items.end());
    std::string s = "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) + ",\"result\":[";
    for (size_t i = 0; i < items.size(); i++) s += (i ? "," : "") + items[i];
    return s + "]}";
}

int64_t Chain::count(uint64_t from, uint64_t to, const std::vector<uint64_t> &addresses,
                     const std::vector<uint64_t> (&topics)[4]) const {
    int64_t n = 0;
    for (uint64_t b = from; b <= to && b < blocks_; b++) {
        for (const Entry &e : entries(b)) {
            // Compares the plain numbers of the entries, not their encoded bytes, which makes the
            // result independent of any hashing in the store.
            bool ok = addresses.empty();
            for (uint64_t a : addresses) ok = ok || a == static_cast<uint64_t>(e.address);
            for (int k = 0; k < 4 && ok; k++) {
                if (topics[k].empty()) continue;
                bool hit = false;
                // A log with too few topics fails a non-empty list at that position, while an
                // empty list accepts it.
                for (uint64_t t : topics[k]) hit = hit || (k < e.ntopics && t == static_cast<uint64_t>(e.topics[k]));
                ok = hit;
            }
            n += ok ? 1 : 0;
        }
    }
    return n;
}

// ---------------------------------------------------------------------------
// LiveCapture

LiveCapture::LiveCapture() {
    // Text buffered before the capture must go to the real streams, not into the pipe.
    std::fflush(stdout);
    std::fflush(stderr);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
    read_fd_ = fds[0];
    saved_out_ = ::dup(1);
    saved_err_ = ::dup(2);
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    ::close(fds[1]);
    // Started once descriptors 1 and 2 are the only write ends this object leaves open, so
    // restoring them in stop() can end the reader's loop.
    reader_ = std::thread([this] {
        char buf[4096];
        for (;;) {
            ssize_t n = ::read(read_fd_, buf, sizeof buf);
            if (n <= 0) break;
            std::lock_guard<std::mutex> lock(mu_);
            text_.append(buf, static_cast<size_t>(n));
            // Recorded under the same lock as the append, so the last entry always equals the
            // text's size; timed_lines() relies on that.
            reads_.emplace_back(text_.size(), std::chrono::steady_clock::now());
            cv_.notify_all();
        }
    });
}

void LiveCapture::stop() {
    if (stopped_) return;
    stopped_ = true;
    // Flushed while the pipe is still in place, so buffered output is captured rather than leaking
    // to the real streams.
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(saved_out_, 1);
    ::dup2(saved_err_, 2);
    ::close(saved_out_);
    ::close(saved_err_);
    reader_.join();  // every write end is closed now: the reader sees the end
    ::close(read_fd_);
}

LiveCapture::~LiveCapture() {
    stop();
    // stop() has joined the reader and restored standard error, so text_ can be read without the
    // lock and the copy does not feed back into the pipe.
    if (::testing::Test::HasFailure()) {
        std::fprintf(stderr, "---- captured output ----\n%s---- end of captured output ----\n", text_.c_str());
    }
}

std::string LiveCapture::text() const {
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
}

std::vector<std::string> LiveCapture::lines() const { return split_lines(text()); }

std::vector<LiveCapture::TimedLine> LiveCapture::timed_lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<TimedLine> out;
    // `read` only moves forward, as line ends do. With reads ending at 5 and 12, a newline at 7
    // skips the first (5 <= 7) and takes the time of the second. Text after the last newline is
    // left out.
    size_t start = 0, read = 0;
    for (size_t nl = text_.find('\n'); nl != std::string::npos; nl = text_.find('\n', start)) {
        // The line arrived with the first read that reached its end.
        while (reads_[read].first <= nl) read++;
        out.push_back({text_.substr(start, nl - start + 1), reads_[read].second});
        start = nl + 1;
    }
    return out;
}

size_t LiveCapture::occurrences(const std::string &needle) const { return count_of(text(), needle); }

bool LiveCapture::wait_for(const std::string &needle, std::chrono::milliseconds timeout, size_t times) const {
    std::unique_lock<std::mutex> lock(mu_);
    // Counts in text_ directly, since text() would lock the mutex already held here. Text that
    // arrived before the call counts too.
    return cv_.wait_for(lock, timeout, [&] { return count_of(text_, needle) >= times; });
}

// ---------------------------------------------------------------------------
// Recorder

qev_status_t Recorder::callback(vector_t *logs, void *data) {
    auto *rec = static_cast<Recorder *>(data);
    // A refusal returns before anything is recorded.
    if (rec->refuse.load() != QEV_OK) return rec->refuse.load();
    const auto *p = static_cast<const qev_log_t *>(logs->data);
    std::lock_guard<std::mutex> lock(rec->mu);
    rec->calls.emplace_back(p, p + logs->len);
    if (rec->upstream != nullptr) {
        for (int i = 0; i < qev::kSlots; i++) {
            qev::Request *r = qev::upstream_slot(rec->upstream, i);
            // The delivering request is recognised by the address of its log vector, which gives
            // the block range the callback is not passed.
            if (&r->logs == logs) rec->ranges.emplace_back(r->from_block, r->to_block);
        }
    }
    return QEV_OK;
}

std::vector<qev_log_t> Recorder::all() {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<qev_log_t> out;
    // Logs come in delivery order, which need not be block order.
    for (auto &c : calls) out.insert(out.end(), c.begin(), c.end());
    return out;
}

size_t Recorder::call_count() {
    std::lock_guard<std::mutex> lock(mu);
    return calls.size();
}

// ---------------------------------------------------------------------------
// Poll cycles

qev_status_t poll_cycle(qev_upstream_t *u, std::chrono::seconds limit) {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false, cut = false;
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> lock(mu);
        // False only when the limit passes with `done` still unset; a cycle that ends earlier
        // wakes the watchdog at once.
        if (!cv.wait_for(lock, limit, [&] { return done; })) {
            cut = true;
            u->stop = true;
        }
    });
    qev_status_t status = qev::qev_upstream_poll(u);
    {
        // Setting the flag under the lock keeps the wake-up from falling between the watchdog's
        // check and its sleep.
        std::lock_guard<std::mutex> lock(mu);
        done = true;
    }
    cv.notify_all();
    watchdog.join();
    // Read after the join, so `cut` needs no lock.
    EXPECT_FALSE(cut) << "the cycle stalled";
    return status;
}

}  // namespace qevtest
