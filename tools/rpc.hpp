// The node client of sync and serve (rpc.cpp): heights and the chain id.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

namespace qevcli {

// The height handed to the fetcher: the node's finalized block as it is, or
// its newest block less the confirmations asked for.
uint64_t usable_height(bool finalized, uint64_t confirmations, uint64_t node_height);

class RpcClient {
public:
    explicit RpcClient(std::string url);
    ~RpcClient();
    RpcClient(const RpcClient &) = delete;
    RpcClient &operator=(const RpcClient &) = delete;

    // The node's newest block (eth_blockNumber), or its finalized block
    // (eth_getBlockByNumber "finalized").  On failure *why says why, without
    // the URL.
    std::optional<uint64_t> height(bool finalized, std::string *why);
    // The number of the node's block of that tag: "latest" (eth_blockNumber),
    // "finalized" or "safe" (eth_getBlockByNumber).
    std::optional<uint64_t> tagged_block(const std::string &tag, std::string *why);
    // The node's chain id (eth_chainId).
    std::optional<uint64_t> chain_id(std::string *why);
    // A flag that, once raised, aborts the transfer under way; read by the
    // transfer's progress callback, on the thread that calls height().
    void set_cancel(const std::atomic<bool> *cancel) { cancel_ = cancel; }

private:
    std::optional<std::string> call(const std::string &body, std::string *why);

    std::string url_;
    void *curl_ = nullptr;  // CURL *
    const std::atomic<bool> *cancel_ = nullptr;
};

}  // namespace qevcli
