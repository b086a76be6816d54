// The pieces of the suites that sync from anvil (a local Ethereum node on
// 127.0.0.1; binary from $QEV_ANVIL, or where the npm package puts it): the
// process, a JSON-RPC client, a hand-assembled log emitter and its
// deployment, and counts of the same filter from the node and from a store.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cJSON.h>
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "http_node.hpp"
#include "test_util.hpp"

extern char **environ;

namespace qevtest {

inline const char *anvil_path() {
    const char *env = std::getenv("QEV_ANVIL");
    return env && *env ? env : "/tmp/anv/node_modules/@foundry-rs/anvil-linux-amd64/bin/anvil";
}

using Json = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

// A JSON-RPC client of one node.
class Rpc {
public:
    explicit Rpc(std::string url) : url_(std::move(url)), curl_(curl_easy_init()) {}
    ~Rpc() { curl_easy_cleanup(curl_); }
    // The raw answer to a request body; empty, with `error` set, when the
    // transfer fails.
    std::string post(const std::string &body) {
        std::string out;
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
        CURLcode rc = curl_easy_perform(curl_);
        curl_slist_free_all(h);
        error.clear();
        if (rc != CURLE_OK) {
            error = curl_easy_strerror(rc);
            out.clear();
        }
        return out;
    }
    // The "result" of a call (null on any failure, with `error` set).
    Json call(const std::string &method, const std::string &params) {
        std::string out =
            post("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"" + method + "\",\"params\":" + params + "}");
        if (!error.empty()) return Json(nullptr, cJSON_Delete);
        Json root(cJSON_Parse(out.c_str()), cJSON_Delete);
        cJSON *result = root ? cJSON_DetachItemFromObjectCaseSensitive(root.get(), "result") : nullptr;
        if (result == nullptr) error = out;
        return Json(result, cJSON_Delete);
    }
    std::string call_string(const std::string &method, const std::string &params) {
        Json r = call(method, params);
        return r && cJSON_IsString(r.get()) ? r->valuestring : "";
    }
    std::string error;

private:
    std::string url_;
    CURL *curl_;
};

// The anvil process, ended with SIGTERM by its pid.  It starts on port 0,
// takes a free port itself and names it in its output.
class Anvil {
public:
    Anvil() {
        const std::string out = dir_.file("anvil.out");
        const char *argv[] = {anvil_path(), "--host", "127.0.0.1",   "--port",    "0",
                              "--accounts", "2",      "--gas-limit", "100000000", nullptr};
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        if (posix_spawn(&pid_, argv[0], &fa, nullptr, const_cast<char **>(argv), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        if (pid_ > 0)
            wait_until([&] { return (port_ = listening_port(read_file(out))) != 0; }, std::chrono::seconds(60));
    }
    ~Anvil() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool started() const { return pid_ > 0 && port_ != 0; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

private:
    TempDir dir_;  // anvil's output
    pid_t pid_ = -1;
    int port_ = 0;
};

// Hand-assembled runtime code: call data is a sequence of records, each one
// byte k (0 to 4) and k 32-byte topics; every record becomes one LOGk with
// those topics and no data.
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
    SHR = 0x1c,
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

inline std::string emitter_initcode() {
    Assembler a;
    a.push(0).label("loop");                                              // [p]
    a.op(CALLDATASIZE).op(DUP2).op(LT).op(ISZERO).push("end").op(JUMPI);  // p < size, or done
    a.op(DUP1).op(CALLDATALOAD).push(0xf8).op(SHR);                       // [p, k]
    a.op(DUP2).push(97).op(ADD).op(CALLDATALOAD);                         // [p, k, t3]
    a.op(DUP3).push(65).op(ADD).op(CALLDATALOAD);                         // [p, k, t3, t2]
    a.op(DUP4).push(33).op(ADD).op(CALLDATALOAD);                         // [p, k, t3, t2, t1]
    a.op(DUP5).push(1).op(ADD).op(CALLDATALOAD);                          // [p, k, t3, t2, t1, t0]
    for (int k = 0; k <= 4; k++)
        a.op(DUP5).push(static_cast<uint8_t>(k)).op(EQ).push("log" + std::to_string(k)).op(JUMPI);
    a.op(STOP);
    for (int k = 0; k <= 4; k++) {
        a.label("log" + std::to_string(k)).push(0).push(0).op(static_cast<uint8_t>(LOG0 + k));
        for (int i = k; i < 4; i++) a.op(POP);
        a.push("next").op(JUMP);
    }
    a.label("next").push(32).op(MUL).push(1).op(ADD).op(ADD).push("loop").op(JUMP);  // p += 1 + 32k
    a.label("end").op(STOP);
    std::vector<uint8_t> runtime = a.finish();
    // Init code: copy the runtime (which follows these 11 bytes) and return it.
    std::vector<uint8_t> init = {
        0x60, static_cast<uint8_t>(runtime.size()), DUP1, 0x60, 11, 0x60, 0, CODECOPY, 0x60, 0, RETURN};
    init.insert(init.end(), runtime.begin(), runtime.end());
    return to_hex(init.data(), init.size());
}

// Six non-zero topic values.
inline std::string topic_value(int i) {
    uint8_t t[32];
    for (int j = 0; j < 32; j++) t[j] = static_cast<uint8_t>((i + 1) * 37 + j * 11 + (j == 0 ? 1 : 0));
    return to_hex(t, 32);
}

inline uint64_t hex_number(const std::string &s) { return std::strtoull(s.c_str(), nullptr, 16); }

struct NodeFilter {
    std::string name;
    uint64_t from, to;
    std::vector<std::string> addresses;
    std::vector<std::string> topics[4];
};

inline int64_t node_count(Rpc &rpc, const NodeFilter &f) {
    char range[96];
    std::snprintf(range, sizeof range, "\"fromBlock\":\"0x%llx\",\"toBlock\":\"0x%llx\"",
                  static_cast<unsigned long long>(f.from), static_cast<unsigned long long>(f.to));
    std::string p = std::string("[{") + range;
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
    return r && cJSON_IsArray(r.get()) ? cJSON_GetArraySize(r.get()) : -1;
}

inline int64_t store_count(qev_t *store, const NodeFilter &f) {
    uint64_t lens[4];
    for (int k = 0; k < 4; k++) lens[k] = f.topics[k].size();
    qev_query_t *q = nullptr;
    if (qev_query_alloc(&q, f.addresses.size(), lens) != QEV_OK) return -1;
    for (size_t i = 0; i < f.addresses.size(); i++) q->addresses[i].encoded = f.addresses[i].c_str();
    for (int k = 0; k < 4; k++)
        for (size_t i = 0; i < f.topics[k].size(); i++) q->topics[k][i].encoded = f.topics[k][i].c_str();
    q->from_block = f.from;
    q->to_block = f.to;
    q->limit = 0;
    int64_t total = -1;
    qev_status_t st = qev_query(store, q, &total);
    qev_query_free(q);
    return st == QEV_OK ? total : -1;
}

// Deploys `n` emitters from `from` (automining); their addresses, or an
// empty list with `rpc.error` set.
inline std::vector<std::string> deploy_emitters(Rpc &rpc, const std::string &from, int n) {
    using namespace std::chrono_literals;
    const std::string code = emitter_initcode();
    std::vector<std::string> emitters;
    for (int i = 0; i < n; i++) {
        std::string tx = rpc.call_string(
            "eth_sendTransaction", "[{\"from\":\"" + from + "\",\"data\":\"" + code + "\",\"gas\":\"0x100000\"}]");
        if (tx.empty()) return {};
        Json receipt(nullptr, cJSON_Delete);
        if (!wait_until(
                [&] {
                    receipt = rpc.call("eth_getTransactionReceipt", "[\"" + tx + "\"]");
                    return receipt && cJSON_IsObject(receipt.get());
                },
                10s))
            return {};
        const cJSON *addr = cJSON_GetObjectItemCaseSensitive(receipt.get(), "contractAddress");
        if (!cJSON_IsString(addr)) {
            rpc.error = "no contract address in the receipt";
            return {};
        }
        emitters.push_back(addr->valuestring);
    }
    return emitters;
}

// One record of an emitter's call data: the byte k, then the k topics
// topic_value(topics[0]) to topic_value(topics[k - 1]).
inline std::string emitter_record(const std::vector<int> &topics) {
    char k[3];
    std::snprintf(k, sizeof k, "%02x", static_cast<int>(topics.size()));
    std::string out = k;
    for (int t : topics) out += topic_value(t).substr(2);
    return out;
}

// Call data ("0x...") of `records` records of random shapes: 0 to 4 topics
// each, drawn from topic_value(0) to topic_value(5).
inline std::string random_records(std::mt19937 &rng, int records) {
    std::string data = "0x";
    for (int l = 0; l < records; l++) {
        std::vector<int> topics(rng() % 5);
        for (int &v : topics) v = static_cast<int>(rng() % 6);
        data += emitter_record(topics);
    }
    return data;
}

// Sends `data` ("0x...") from `from` to the emitter `to`; the transaction's
// hash, or an empty text with `rpc.error` set.
inline std::string send_to_emitter(Rpc &rpc, const std::string &from, const std::string &to, const std::string &data,
                                   const char *gas) {
    return rpc.call_string("eth_sendTransaction", "[{\"from\":\"" + from + "\",\"to\":\"" + to + "\",\"data\":\"" +
                                                      data + "\",\"gas\":\"" + gas + "\"}]");
}

// anvil, answering, with `n` emitters deployed from its first account.
// `failure` names what went wrong, and is empty when nothing did.
struct AnvilWithEmitters {
    explicit AnvilWithEmitters(int n) {
        using namespace std::chrono_literals;
        if (!anvil.started()) {
            failure = "anvil did not start";
            return;
        }
        if (!wait_until([&] { return !rpc.call_string("eth_chainId", "[]").empty(); }, 30s)) {
            failure = "anvil does not answer: " + rpc.error;
            return;
        }
        Json accounts = rpc.call("eth_accounts", "[]");
        if (!accounts || cJSON_GetArraySize(accounts.get()) == 0) {
            failure = "no accounts: " + rpc.error;
            return;
        }
        from = cJSON_GetArrayItem(accounts.get(), 0)->valuestring;
        emitters = deploy_emitters(rpc, from, n);
        if (emitters.size() != static_cast<size_t>(n)) failure = "deploying the emitters failed: " + rpc.error;
    }
    Anvil anvil;
    Rpc rpc{anvil.url()};
    std::string from;                   // the first account
    std::vector<std::string> emitters;  // their addresses
    std::string failure;
};

}  // namespace qevtest
