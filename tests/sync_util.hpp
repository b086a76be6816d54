// Helpers of the suites that sync a store from the scripted node: a
// deterministic chain model that gives both the node's answers and the
// counts a store must report, a live capture of standard output and
// standard error as one ordered stream, poll cycles of a bare fetcher on
// the test thread, and a recorder of what a bare fetcher delivers.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http_node.hpp"
#include "log_values.hpp"
#include "logsvandrel.h"

namespace qevtest {

// A chain of `blocks` blocks (0 to blocks - 1) whose logs follow from the
// block number: 0 to 3 logs per block, about a quarter of the blocks empty,
// addresses 0 to 4, 0 to 4 topics drawn from values 0 to 6.  Values are
// encoded as qevtest::make_log does, so none is zero.  A density of
// `min_logs` to `max_logs` logs per block gives chains shaped like today's
// mainnet (hundreds of logs in every block).
class Chain {
public:
    // `salt` picks another chain of the same shape.
    explicit Chain(uint64_t blocks, uint64_t salt = 0, int min_logs = 0, int max_logs = 3)
        : blocks_(blocks), salt_(salt), min_logs_(min_logs), max_logs_(max_logs) {}
    uint64_t blocks() const { return blocks_; }
    std::vector<qev_log_t> logs(uint64_t from, uint64_t to) const;
    uint64_t total_logs() const { return logs(0, blocks_ - 1).size(); }
    // Logs of blocks from..to, without building them.
    uint64_t log_count(uint64_t from, uint64_t to) const;
    // One past the highest block holding logs (what blocks_count reports).
    uint64_t blocks_count() const;
    // The JSON text of an eth_getLogs answer for the range.
    std::string answer(long long id, uint64_t from, uint64_t to, bool descending = false) const;
    Reply reply(const RpcRequest &request, int delay_ms = 0) const {
        return Reply::json(answer(request.id, request.from, request.to), delay_ms);
    }
    // Logs of [from, to] whose address is in `addresses` (any when empty) and
    // whose topic k is in topics[k] (any when empty).
    int64_t count(uint64_t from, uint64_t to, const std::vector<uint64_t> &addresses,
                  const std::vector<uint64_t> (&topics)[4]) const;

private:
    struct Entry {
        int address;
        int ntopics;
        int topics[4];
    };
    std::vector<Entry> entries(uint64_t block) const;
    int logs_in(uint64_t h) const;
    uint64_t blocks_;
    uint64_t salt_;
    int min_logs_, max_logs_;
};

// The JSON of one log as a node writes it.
std::string log_json(const qev_log_t &log, int ntopics, int index);

// Redirects descriptors 1 and 2 into one pipe for its lifetime, so that the
// library's INFO and ERR lines arrive as one stream in the order written.
// On destruction the descriptors come back; if the running test failed, the
// captured text is copied to the real standard error.
class LiveCapture {
public:
    LiveCapture();
    ~LiveCapture();
    LiveCapture(const LiveCapture &) = delete;
    LiveCapture &operator=(const LiveCapture &) = delete;

    std::string text() const;
    std::vector<std::string> lines() const;
    // Each complete line with the time the reader received it.
    struct TimedLine {
        std::string text;
        std::chrono::steady_clock::time_point at;
    };
    std::vector<TimedLine> timed_lines() const;
    // Waits until `needle` occurs at least `times` times; false on timeout.
    bool wait_for(const std::string &needle, std::chrono::milliseconds timeout, size_t times = 1) const;
    size_t occurrences(const std::string &needle) const;
    void stop();

private:
    int saved_out_ = -1, saved_err_ = -1;
    int read_fd_ = -1;
    std::thread reader_;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::string text_;
    // (end of the text after a read, time of that read), in reading order
    std::vector<std::pair<size_t, std::chrono::steady_clock::time_point>> reads_;
    bool stopped_ = false;
};

// Whether the store's fetcher has caught up with the height `height`: no
// request is left in flight to change the counts.
inline bool caught_up(qev_t *store, uint64_t height) {
    qev_fetcher_state_t s;
    return qev_fetcher_state(store, &s) == QEV_OK && s.caught_up && s.height == height;
}

// One poll cycle on the test thread; a cycle that has not ended after
// `limit` is a stall: it is stopped and the test fails instead of hanging.
qev_status_t poll_cycle(qev_upstream_t *u, std::chrono::seconds limit = std::chrono::seconds(20));

// A callback for a bare upstream that records each delivered range and its
// logs.  Set `upstream` to have the ranges recorded.
struct Recorder {
    qev_upstream_t *upstream = nullptr;
    std::mutex mu;
    std::vector<std::vector<qev_log_t>> calls;
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    std::atomic<qev_status_t> refuse{QEV_OK};  // status to return instead of taking the logs
    static qev_status_t callback(vector_t *logs, void *data);
    std::vector<qev_log_t> all();
    size_t call_count();
};

}  // namespace qevtest
