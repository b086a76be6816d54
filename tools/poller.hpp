// The height poller of qev sync and qev serve: a thread that asks the node
// for its height every few seconds and hands the fetcher the height to reach
// (qev_update_height).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "logsvandrel.h"
#include "rpc.hpp"

namespace qevcli {

struct PollerOptions {
    std::string rpc;
    bool finalized = false;  // follow the node's finalized block
    uint64_t confirmations = 0;
    double interval = 2.0;  // seconds between polls
    // The fetcher is never sent a height above this (a sync up to a block).
    std::optional<uint64_t> cap;
    // Also read the node's finalized and safe blocks after every height.
    bool read_tags = false;
};

class HeightPoller {
public:
    // Told of every failed poll, on the poller's thread, with the failures
    // in a row it makes and why it failed.
    using Failed = std::function<void(uint64_t in_a_row, const std::string &why)>;

    HeightPoller(PollerOptions o, qev_t *store, Failed failed);
    ~HeightPoller() { stop(); }
    HeightPoller(const HeightPoller &) = delete;
    HeightPoller &operator=(const HeightPoller &) = delete;

    // Passes a height the caller read itself, then keeps polling.
    void start(uint64_t node_height);
    void stop();
    // The node's usable height (finalized, or less the confirmations).
    uint64_t node_height() const { return node_height_.load(); }
    // The height last handed to the fetcher.
    uint64_t fetcher_height() const { return fetcher_height_.load(); }
    // The node's finalized and safe blocks as last read (with read_tags);
    // UINT64_MAX when the node does not report them.
    uint64_t finalized() const { return finalized_.load(); }
    uint64_t safe() const { return safe_.load(); }
    uint64_t failures() const { return failures_.load(); }
    std::string last_error();

private:
    void apply(uint64_t h);
    void read_tags();
    void loop();

    const PollerOptions o_;
    qev_t *store_;
    const Failed failed_;
    RpcClient rpc_;
    std::thread thread_;
    // Raised under mu_ so that the wait cannot miss it; the transfer's
    // progress callback loads it without the lock.
    std::atomic<bool> stop_{false};
    std::mutex mu_;  // guards last_error_ and the wait
    std::condition_variable wake_;
    std::string last_error_;
    // Written by the poller's thread (and once by start), read by others.
    std::atomic<uint64_t> node_height_{0};
    std::atomic<uint64_t> fetcher_height_{0};
    std::atomic<uint64_t> failures_{0};  // in a row
    std::atomic<uint64_t> finalized_{UINT64_MAX};
    std::atomic<uint64_t> safe_{UINT64_MAX};
};

}  // namespace qevcli
