// anvil, a real Ethereum node, for the suites that sync from one: the
// process (the binary named by QEV_ANVIL, started on 127.0.0.1, port 0
// unless told, and stopped with the object), a JSON-RPC client, a
// hand-assembled contract that emits the logs its call data describes,
// deployed as a test asks, forks of the node's chain, and counts of a
// filter from the node.  Without QEV_ANVIL such tests skip
// (QEV_SKIP_WITHOUT_ANVIL); CI sets it.
#pragma once

#include <curl/curl.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "json_value.hpp"
#include "log_values.hpp"
#include "processes.hpp"
#include "store_queries.hpp"
#include "temp_files.hpp"
#include "wait_until.hpp"

namespace qevtest {

// The anvil binary QEV_ANVIL names; empty when it is not set.
inline std::string anvil_path() {
    const char *env = std::getenv("QEV_ANVIL");
    return env != nullptr ? env : "";
}

// Skips the running test when QEV_ANVIL is not set.
#define QEV_SKIP_WITHOUT_ANVIL()                                                                         \
    do {                                                                                                 \
        if (::qevtest::anvil_path().empty())                                                             \
            GTEST_SKIP() << "QEV_ANVIL is not set: this test needs an anvil binary, named by QEV_ANVIL"; \
    } while (0)

// Hex digits of v, without "0x".
inline std::string hex_digits(uint64_t v) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
    return buf;
}

inline uint64_t hex_number(const std::string &s) { return std::strtoull(s.c_str(), nullptr, 16); }

// A JSON-RPC client of one node, for one thread at a time.
class Rpc {
public:
    explicit Rpc(std::string url, long timeout_s = 60) : url_(std::move(url)), timeout_s_(timeout_s) {
        curl_ = curl_easy_init();
    }
    ~Rpc() { curl_easy_cleanup(curl_); }
    Rpc(const Rpc &) = delete;
    Rpc &operator=(const Rpc &) = delete;

    // The body of the answer to a request body; empty, with `error` set,
    // when the transfer fails or the status is not 200.
    std::string post(const std::string &body) {
        std::string out;
        error.clear();
        curl_easy_reset(curl_);
        curl_slist *h = curl_slist_append(nullptr, "Content-Type: application/json");
        curl_easy_setopt(curl_, CURLOPT_URL, url_.c_str());
        curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, h);
        curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
        curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &out);
        curl_easy_setopt(
            curl_, CURLOPT_WRITEFUNCTION, +[](char *d, size_t s, size_t n, void *o) {
                static_cast<std::string *>(o)->append(d, s * n);
                return s * n;
            });
        curl_easy_setopt(curl_, CURLOPT_TIMEOUT, timeout_s_);
        curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
        CURLcode rc = curl_easy_perform(curl_);
        curl_slist_free_all(h);
        long status = 0;
        curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
        if (rc != CURLE_OK) {
            error = curl_easy_strerror(rc);
            out.clear();
        } else if (status != 200) {
            error = "HTTP " + std::to_string(status) + ": " + out.substr(0, 400);
            out.clear();
        }
        return out;
    }
    // The "result" of a call (a JSON null counts); null on any failure,
    // with `error` set.
    Json call(const std::string &method, const std::string &params) {
        std::string out =
            post("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"" + method + "\",\"params\":" + params + "}");
        if (!error.empty()) return nullptr;
        Json root = parse_json(out);
        const JsonNode *result = json_get(root.get(), "result");
        if (result == nullptr) {
            error = out.substr(0, 400);
            return nullptr;
        }
        return std::make_unique<JsonNode>(*result);
    }
    std::string call_string(const std::string &method, const std::string &params) {
        Json r = call(method, params);
        return json_str(r.get());
    }
    std::string error;

private:
    std::string url_;
    long timeout_s_;
    CURL *curl_;
};

// ---------------------------------------------------------------------------
// The log emitter: its call data is a sequence of records, each one 32-byte
// word k (0 to 4) followed by k 32-byte topics; every record becomes one
// LOGk with those topics and no data.

// Hand assembly of runtime code, with labels for jump targets.
class Assembler {
public:
    Assembler &op(uint8_t b) {
        code.push_back(b);
        return *this;
    }
    Assembler &push(uint8_t v) { return op(0x60).op(v); }
    Assembler &push(const std::string &label) {
        op(0x60);
        fixups.emplace_back(code.size(), label);
        return op(0);
    }
    Assembler &label(const std::string &name) {
        labels[name] = code.size();
        return op(0x5b);  // JUMPDEST
    }
    std::vector<uint8_t> finish() {
        for (auto &[at, name] : fixups) code[at] = static_cast<uint8_t>(labels.at(name));
        return code;
    }
    std::vector<uint8_t> code;
    std::map<std::string, size_t> labels;
    std::vector<std::pair<size_t, std::string>> fixups;
};

enum : uint8_t {
    STOP = 0x00,
    ADD = 0x01,
    MUL = 0x02,
    LT = 0x10,
    EQ = 0x14,
    ISZERO = 0x15,
    CALLDATALOAD = 0x35,
    CALLDATASIZE = 0x36,
    CODECOPY = 0x39,
    POP = 0x50,
    JUMP = 0x56,
    JUMPI = 0x57,
    DUP1 = 0x80,
    DUP2 = 0x81,
    DUP3 = 0x82,
    DUP4 = 0x83,
    DUP5 = 0x84,
    LOG0 = 0xa0,
    RETURN = 0xf3
};

// Creation code of the emitter, as "0x..." text.
inline std::string emitter_initcode() {
    Assembler a;
    a.push(0).label("loop");                                              // [p]
    a.op(CALLDATASIZE).op(DUP2).op(LT).op(ISZERO).push("end").op(JUMPI);  // p < size, or done
    a.op(DUP1).op(CALLDATALOAD);                                          // [p, k]
    a.op(DUP2).push(128).op(ADD).op(CALLDATALOAD);                        // [p, k, t3]
    a.op(DUP3).push(96).op(ADD).op(CALLDATALOAD);                         // [p, k, t3, t2]
    a.op(DUP4).push(64).op(ADD).op(CALLDATALOAD);                         // [p, k, t3, t2, t1]
    a.op(DUP5).push(32).op(ADD).op(CALLDATALOAD);                         // [p, k, t3, t2, t1, t0]
    for (int k = 0; k <= 4; k++)
        a.op(DUP5).push(static_cast<uint8_t>(k)).op(EQ).push("log" + std::to_string(k)).op(JUMPI);
    a.op(STOP);
    for (int k = 0; k <= 4; k++) {
        a.label("log" + std::to_string(k)).push(0).push(0).op(static_cast<uint8_t>(LOG0 + k));
        for (int i = k; i < 4; i++) a.op(POP);
        a.push("next").op(JUMP);
    }
    a.label("next").push(1).op(ADD).push(32).op(MUL).op(ADD).push("loop").op(JUMP);  // p += 32 (k + 1)
    a.label("end").op(STOP);
    std::vector<uint8_t> runtime = a.finish();
    // Init code: copy the runtime (which follows these 11 bytes) and return it.
    std::vector<uint8_t> init = {
        0x60, static_cast<uint8_t>(runtime.size()), DUP1, 0x60, 11, 0x60, 0, CODECOPY, 0x60, 0, RETURN};
    init.insert(init.end(), runtime.begin(), runtime.end());
    return to_hex(init.data(), init.size());
}

// The 32-byte word of v, as 64 hex digits without "0x".
inline std::string word_hex(uint64_t v) {
    char buf[65];
    std::snprintf(buf, sizeof buf, "%064llx", static_cast<unsigned long long>(v));
    return buf;
}

// Six non-zero topic values.
inline std::string topic_value(int i) {
    uint8_t t[32];
    for (int j = 0; j < 32; j++) t[j] = static_cast<uint8_t>((i + 1) * 37 + j * 11 + (j == 0 ? 1 : 0));
    return to_hex(t, 32);
}

// One record of the emitter's call data (hex digits without "0x"): a log
// with the topics given as "0x..." texts.
inline std::string emitter_record(const std::vector<std::string> &topics) {
    std::string out = word_hex(topics.size());
    for (const std::string &t : topics) out += t.substr(2);
    return out;
}

// Call data ("0x...") of `records` records of random shapes: 0 to 4 topics
// each, drawn from topic_value(0) to topic_value(5).
inline std::string random_records(std::mt19937 &rng, int records) {
    std::string data = "0x";
    for (int l = 0; l < records; l++) {
        std::vector<std::string> topics(rng() % 5);
        for (std::string &t : topics) t = topic_value(static_cast<int>(rng() % 6));
        data += emitter_record(topics);
    }
    return data;
}

// ---------------------------------------------------------------------------
// The node

class Anvil {
public:
    // Starts anvil with `extra` arguments and deploys `emitters` emitters
    // from its first account; failure() says what went wrong, if anything.
    // `port` 0 lets anvil take a free port; another port serves a second
    // node behind the URL of one that was stopped.
    explicit Anvil(int emitters = 0, const std::vector<std::string> &extra = {}, int port = 0) {
        using namespace std::chrono_literals;
        const std::string program = anvil_path();
        if (program.empty()) {
            failure_ = "QEV_ANVIL is not set";
            return;
        }
        if (::access(program.c_str(), X_OK) != 0) {
            failure_ = "QEV_ANVIL=" + program + " is not an executable";
            return;
        }
        // Port 0: anvil takes a free port itself and names it in its output.
        std::vector<std::string> args = {"--host",     "127.0.0.1", "--port",      std::to_string(port),
                                         "--accounts", "2",         "--gas-limit", "100000000"};
        args.insert(args.end(), extra.begin(), extra.end());
        const std::string out = dir_.file("anvil.out");
        process_ = std::make_unique<Background>(program, args, out, dir_.file("anvil.err"));
        if (!wait_until([&] { return !process_->running() || (port_ = listening_port(read_file(out))) != 0; }, 60s) ||
            port_ == 0) {
            failure_ = "anvil did not start: " + read_file(out).substr(0, 400) + read_file(dir_.file("anvil.err"));
            return;
        }
        rpc_ = std::make_unique<Rpc>(url());
        if (!wait_until([&] { return !rpc_->call_string("eth_chainId", "[]").empty(); }, 30s)) {
            failure_ = "anvil does not answer: " + rpc_->error;
            return;
        }
        Json accounts = rpc_->call("eth_accounts", "[]");
        const JsonNode *first = accounts ? json_at(accounts.get(), 0) : nullptr;
        if (!json_is_string(first)) {
            failure_ = "no accounts: " + rpc_->error;
            return;
        }
        from_ = json_str(first);
        for (int i = 0; i < emitters; i++) {
            emitters_.push_back(deploy_emitter());
            if (emitters_.back().empty()) {
                failure_ = "deploying an emitter failed: " + rpc_->error;
                return;
            }
        }
    }
    ~Anvil() {
        if (process_ && process_->signal(SIGTERM)) process_->wait(std::chrono::seconds(10));
    }
    Anvil(const Anvil &) = delete;
    Anvil &operator=(const Anvil &) = delete;

    // Empty when anvil answers and the emitters are deployed.
    const std::string &failure() const { return failure_; }
    bool ok() const { return failure_.empty(); }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
    int port() const { return port_; }
    // The client of the test thread.
    Rpc &rpc() { return *rpc_; }
    const std::string &error() const { return rpc_ ? rpc_->error : failure_; }
    const std::string &from() const { return from_; }  // the first account
    const std::vector<std::string> &emitters() const { return emitters_; }

    Json call(const std::string &method, const std::string &params) { return rpc_->call(method, params); }

    // Sends a transaction of `data` (hex, with or without "0x") from the
    // first account to `to` (a creation when empty); its hash, or an empty
    // text with error() set.
    std::string send(const std::string &to, const std::string &data, const char *gas = "0x989680") {
        const std::string hex = data.rfind("0x", 0) == 0 ? data : "0x" + data;
        std::string tx = "{\"from\":\"" + from_ + "\",\"gas\":\"" + gas + "\",\"data\":\"" + hex + "\"";
        if (!to.empty()) tx += ",\"to\":\"" + to + "\"";
        return rpc_->call_string("eth_sendTransaction", "[" + tx + "}]");
    }
    // The same, waiting for the receipt (automining): the receipt, or null.
    Json transact(const std::string &to, const std::string &data, const char *gas = "0x989680") {
        const std::string hash = send(to, data, gas);
        if (hash.empty()) return nullptr;
        Json receipt;
        wait_until(
            [&] {
                receipt = call("eth_getTransactionReceipt", "[\"" + hash + "\"]");
                return receipt && json_is_object(receipt.get());
            },
            std::chrono::seconds(10));
        if (!receipt || !json_is_object(receipt.get())) {
            if (rpc_->error.empty()) rpc_->error = "no receipt for " + hash;
            return nullptr;
        }
        return receipt;
    }
    // Deploys one more emitter; its address, or an empty text.
    std::string deploy_emitter() {
        Json receipt = transact("", emitter_initcode());
        const JsonNode *address = receipt ? json_get(receipt.get(), "contractAddress") : nullptr;
        return json_is_string(address) ? json_str(address) : "";
    }
    // Mines `n` empty blocks.
    bool mine(uint64_t n) { return static_cast<bool>(call("anvil_mine", "[\"0x" + hex_digits(n) + "\"]")); }
    uint64_t height() { return hex_number(rpc_->call_string("eth_blockNumber", "[]")); }
    uint64_t chain_id() { return hex_number(rpc_->call_string("eth_chainId", "[]")); }
    // The hash ("0x...") of block n; empty when the node has no such block.
    std::string block_hash(uint64_t n) {
        Json block = call("eth_getBlockByNumber", "[\"0x" + hex_digits(n) + "\",false]");
        const JsonNode *hash = block ? json_get(block.get(), "hash") : nullptr;
        return json_is_string(hash) ? json_str(hash) : "";
    }

    // Forks of the chain.  anvil_reorg [depth, [[tx, offset], ...]] replaces
    // the newest `depth` blocks by as many new ones, at the same height;
    // each tx (a transaction request) goes into new block height - depth + 1
    // + offset, and the replaced blocks' transactions are dropped.
    // anvil_rollback [depth] removes the newest `depth` blocks, so that the
    // height goes down; their transactions are dropped as well.  A block
    // mined at a height again gets a new hash even with the old contents:
    // anvil draws each block's mixHash at random.
    struct ForkTx {
        std::string to;
        std::string data;  // hex, with or without "0x"
        uint64_t offset;   // new block, counted from the one above the fork
    };
    bool reorg(uint64_t depth, const std::vector<ForkTx> &txs) {
        std::string list = "[";
        for (const ForkTx &t : txs) {
            const std::string hex = t.data.rfind("0x", 0) == 0 ? t.data : "0x" + t.data;
            if (list.size() > 1) list += ",";
            list += "[{\"from\":\"" + from_ + "\",\"to\":\"" + t.to + "\",\"gas\":\"0x200000\",\"data\":\"" + hex +
                    "\"}," + std::to_string(t.offset) + "]";
        }
        return static_cast<bool>(call("anvil_reorg", "[" + std::to_string(depth) + "," + list + "]]"));
    }
    bool rollback(uint64_t depth) {
        return static_cast<bool>(call("anvil_rollback", "[" + std::to_string(depth) + "]"));
    }

    // One log as anvil reports it.
    struct Log {
        uint64_t block;
        std::string address;
        std::vector<std::string> topics;
    };
    // Every log of blocks from..to, asked in chunks; empty on failure.
    std::vector<Log> logs(uint64_t from, uint64_t to) {
        std::vector<Log> out;
        for (uint64_t b = from; b <= to; b += 1000) {
            Json r = call("eth_getLogs", "[{\"fromBlock\":\"0x" + hex_digits(b) + "\",\"toBlock\":\"0x" +
                                             hex_digits(std::min(to, b + 999)) + "\"}]");
            if (!r || !json_is_array(r.get())) return {};
            for (const JsonNode &item : json_items(r.get())) {
                Log l;
                l.block = hex_number(json_str(json_get(&item, "blockNumber")));
                l.address = json_str(json_get(&item, "address"));
                for (const JsonNode &t : json_items(json_get(&item, "topics"))) l.topics.push_back(json_str(&t));
                out.push_back(l);
            }
        }
        return out;
    }

private:
    TempDir dir_;  // anvil's output
    std::unique_ptr<Background> process_;
    int port_ = 0;
    std::unique_ptr<Rpc> rpc_;
    std::string from_;
    std::vector<std::string> emitters_;
    std::string failure_;
};

// The ERC-20 Transfer event's signature: topic 0 of most logs on mainnet.
inline const std::string kTransfer = "0xddf252ad1be2c89b69c2b068fc378daa952ba7f163c4a11628f55a4df523b3ef";

// The suites' deterministic draws (a 64-bit linear congruential generator,
// its high bits), the same on every platform.
class Draws {
public:
    explicit Draws(uint64_t seed) : seed_(seed) {}
    uint64_t operator()() {
        seed_ = seed_ * 6364136223846793005ULL + 1442695040888963407ULL;
        return seed_ >> 33;
    }

private:
    uint64_t seed_;
};

// A chain shaped like a token's: `transactions` calls, each to one of the
// node's first two emitters, of min_records to min_records + record_span - 1
// logs of 0 to 4 topics, topic 0 the Transfer signature three times in four
// and otherwise one of six rare events (0xe000 to 0xe005), the others 1 to
// 4; after about one call in `mine_one_in`, 1 to `longest_gap` empty blocks.
struct MixedChain {
    uint64_t seed;
    int transactions;
    uint64_t min_records, record_span;
    uint64_t mine_one_in, longest_gap;
};

// Sends the chain's calls to `node`; false as soon as one fails.
inline bool emit_mixed_chain(Anvil &node, const MixedChain &shape) {
    const std::vector<std::string> contracts = node.emitters();
    if (contracts.size() < 2) return false;
    Draws next(shape.seed);
    for (int tx = 0; tx < shape.transactions; tx++) {
        std::string data;
        const uint64_t records = shape.min_records + next() % shape.record_span;
        for (uint64_t r = 0; r < records; r++) {
            const uint64_t k = next() % 5;
            data += word_hex(k);
            for (uint64_t j = 0; j < k; j++) {
                if (j == 0) {
                    data += next() % 4 != 0 ? kTransfer.substr(2) : word_hex(0xe000 + next() % 6);
                } else {
                    data += word_hex(1 + next() % 4);
                }
            }
        }
        if (!node.transact(contracts[next() % 2], data)) return false;
        if (next() % shape.mine_one_in == 0 && !node.mine(1 + next() % shape.longest_gap)) return false;
    }
    return true;
}

// The number of logs the node returns for a filter; -1 on failure (with
// rpc.error set).
inline int64_t node_count(Rpc &rpc, const Filter &f) {
    std::string p = "[{\"fromBlock\":\"0x" + hex_digits(f.from) + "\",\"toBlock\":\"0x" + hex_digits(f.to) + "\"";
    auto list = [](const std::vector<std::string> &v) {
        std::string s = "[";
        for (size_t i = 0; i < v.size(); i++) s += (i ? ",\"" : "\"") + v[i] + "\"";
        return s + "]";
    };
    if (!f.addresses.empty()) p += ",\"address\":" + list(f.addresses);
    p += ",\"topics\":[";
    for (int k = 0; k < 4; k++) p += std::string(k ? "," : "") + (f.topics[k].empty() ? "null" : list(f.topics[k]));
    p += "]}]";
    Json r = rpc.call("eth_getLogs", p);
    return r && json_is_array(r.get()) ? json_size(r.get()) : -1;
}

}  // namespace qevtest
