// A JSON-RPC node for the reliability suites: an HTTP/1.1 server on
// 127.0.0.1 that answers eth_getLogs from a synthetic chain and, while faults
// are switched on, spoils a share of its answers at random in the ways a
// real node or network does (error statuses, resets, stalls, cut and
// oversize bodies, logs outside the asked range).  Every spoiled answer is
// counted by kind.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "reliability_util.hpp"

namespace rel {

enum class Fault : int {
    kHttp500,
    kHttp429,
    kResetBeforeAnswer,  // connection reset before any byte of the answer
    kResetMidBody,       // reset after part of the body
    kStall,              // nothing is sent until the client gives up
    kStallMidBody,       // headers and part of the body, then nothing
    kShortBody,          // Content-Length promises more than is sent
    kCutJson,            // a complete HTTP answer whose JSON is cut short
    kOversize,           // a valid answer longer than the client accepts
    kOutOfRange,         // one log just outside the asked range
    kFarBlock,           // one log far beyond the asked range
    kRpcError,           // a JSON-RPC error object
    kCount
};

const char *fault_name(Fault f);

class FaultNode {
public:
    explicit FaultNode(const Chain &chain, uint64_t seed = 1);
    ~FaultNode();
    FaultNode(const FaultNode &) = delete;
    FaultNode &operator=(const FaultNode &) = delete;

    bool ok() const { return port_ > 0; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

    // Share of answers spoiled, 0 (none) to 1, and the kinds they take in
    // turn.
    void set_faults(double rate, std::vector<Fault> kinds);
    void stop_faults() { rate_ppm_.store(0); }
    // How long a stall lasts at most (it also ends when the client hangs up).
    void set_stall_ms(int ms) { stall_ms_.store(ms); }
    // Size of an oversize body.
    void set_oversize(uint64_t bytes) { oversize_.store(bytes); }
    // A pause before every answer, to make a sync take longer.
    void set_delay_us(int us) { delay_us_.store(us); }

    uint64_t injected(Fault f) const { return counts_[static_cast<int>(f)].load(); }
    uint64_t injected_total() const;
    uint64_t answered() const { return answered_.load(); }
    uint64_t requests() const { return requests_.load(); }
    std::string fault_summary() const;

private:
    void accept_loop();
    void serve(int fd);
    // Answers one request; false when the connection is to be dropped.
    bool answer(int fd, const std::string &body);
    bool wait_ms(int fd, int ms);  // true when the time passed, false on hang-up or stop
    Fault draw(bool *spoil);

    const Chain chain_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<uint32_t> rate_ppm_{0};
    std::atomic<int> stall_ms_{3000};
    std::atomic<uint64_t> oversize_{8u << 20};
    std::atomic<int> delay_us_{0};
    std::atomic<uint64_t> counts_[static_cast<int>(Fault::kCount)] = {};
    std::atomic<uint64_t> answered_{0};
    std::atomic<uint64_t> requests_{0};

    std::mutex mu_;  // guards everything below
    std::mt19937_64 rng_;
    std::vector<Fault> kinds_;
    size_t next_kind_ = 0;
    std::set<int> fds_;             // open connections, each served by a detached thread
    std::condition_variable idle_;  // signalled as connections end
    std::thread acceptor_;
};

// The JSON text of an eth_getLogs answer for blocks from..to of `chain`.
std::string logs_answer(const Chain &chain, long long id, uint64_t from, uint64_t to);

}  // namespace rel
