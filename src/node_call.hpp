// Single JSON-RPC calls to the node, one at a time and blocking, for the
// chain guard (chain.cpp): the chain's id, a block's header, and the logs of
// one block named by its hash.  Each call is bounded like the fetcher's own
// requests (the same timeouts, rate floor and schemes), and its answer like
// theirs; only the fields asked for are kept.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "answer.hpp"
#include "logsvandrel.h"

namespace qev {

// A block as the node names it.
struct BlockHeader {
    bool found = false;  // false: the node has no block at that number (a null result)
    uint64_t number = 0;
    uint8_t hash[32] = {};
    uint8_t parent[32] = {};
    bool has_time = false;  // the header's "timestamp" is a hex quantity
    uint64_t time = 0;
};

// One thread at a time.  Every call returns QEV_OK, or after one ERR line
// (from `func` given at construction): QEV_ERR_CURL when the transfer
// fails, QEV_ERR_NODE when the answer is not what was asked for,
// QEV_ERR_ALLOC when memory runs out.
class NodeCall {
public:
    // `stop`, when not null, ends a transfer under way once it reads true.
    explicit NodeCall(const char *func, const std::atomic<bool> *stop = nullptr) noexcept : func_(func), stop_(stop) {}
    ~NodeCall();
    NodeCall(const NodeCall &) = delete;
    NodeCall &operator=(const NodeCall &) = delete;

    qev_status_t chain_id(CURLU *url, uint64_t *id) noexcept;
    qev_status_t block_number(CURLU *url, uint64_t *number) noexcept;
    qev_status_t header(CURLU *url, uint64_t number, BlockHeader *out) noexcept;
    // The headers of blocks numbers[0..n) in one JSON-RPC batch (n at most
    // kBatchMax): out[i] for numbers[i], found false for a block the node
    // does not have.  An answer that is no batch of those ids, or a member
    // answered with an error, fails the call.
    static constexpr size_t kBatchMax = 100;
    qev_status_t headers(CURLU *url, const uint64_t *numbers, size_t n, BlockHeader *out) noexcept;
    // The logs of block `number` whose hash is `hash`, into `logs` (of
    // qev_log_t, emptied first), in the answer's order; removed ones left out.
    qev_status_t logs(CURLU *url, uint64_t number, const uint8_t hash[32], vector_t *logs) noexcept;

private:
    // Posts one request and reads its answer: into text_ (small answers), or
    // through the answer parser when `into` is not null.
    qev_status_t post(CURLU *url, const char *method, const char *params, vector_t *into, uint64_t number) noexcept;
    // Posts `body` and reads the answer into text_.
    qev_status_t post_body(CURLU *url, const char *method, const std::string &body) noexcept;
    static size_t on_data(char *data, size_t size, size_t items, void *self) noexcept;

    const char *func_;
    const std::atomic<bool> *stop_;
    CURL *easy_ = nullptr;
    curl_slist *headers_ = nullptr;
    Answer *answer_ = nullptr;
    bool streaming_ = false;  // the running transfer feeds answer_
    bool over_ = false;       // the answer passed its bound
    uint64_t received_ = 0;
    std::string text_;
    int32_t id_ = 0;
};

}  // namespace qev
