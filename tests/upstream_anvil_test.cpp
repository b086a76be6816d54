// A store synced from a real Ethereum node: anvil on 127.0.0.1 (binary from
// $QEV_ANVIL, or where the npm package puts it).  The test deploys a small
// contract that emits LOG0 to LOG4 with topics from its call data, fills a
// few hundred blocks with a few thousand logs from several addresses (empty
// blocks between), syncs a fresh store through the fetcher and compares
// qev_query with anvil's own eth_getLogs for a set of filters.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cJSON.h>
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "http_node.hpp"
#include "test_util.hpp"

extern char **environ;

using namespace qevtest;
using namespace std::chrono_literals;

namespace {

const char *anvil_path() {
    const char *env = std::getenv("QEV_ANVIL");
    return env && *env ? env : "/tmp/anv/node_modules/@foundry-rs/anvil-linux-amd64/bin/anvil";
}

int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

using Json = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

// A JSON-RPC client of one node.
class Rpc {
public:
    explicit Rpc(std::string url) : url_(std::move(url)), curl_(curl_easy_init()) {}
    ~Rpc() { curl_easy_cleanup(curl_); }
    // The "result" of a call (null on any failure, with `error` set).
    Json call(const std::string &method, const std::string &params) {
        std::string body = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"" + method + "\",\"params\":" + params + "}";
        std::string out;
        curl_slist *h = curl_slist_append(nullptr, "Content-Type: application/json");
        curl_easy_setopt(curl_, CURLOPT_URL, url_.c_str());
        curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, h);
        curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body.c_str());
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
            return Json(nullptr, cJSON_Delete);
        }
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

// The anvil process, ended with SIGTERM by its pid.
class Anvil {
public:
    Anvil() {
        port_ = free_port();
        std::string port = std::to_string(port_);
        const char *argv[] = {anvil_path(), "--host", "127.0.0.1",   "--port",    port.c_str(),
                              "--accounts", "2",      "--gas-limit", "100000000", nullptr};
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        if (posix_spawn(&pid_, argv[0], &fa, nullptr, const_cast<char **>(argv), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    ~Anvil() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool started() const { return pid_ > 0; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

private:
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

std::string emitter_initcode() {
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
std::string topic_value(int i) {
    uint8_t t[32];
    for (int j = 0; j < 32; j++) t[j] = static_cast<uint8_t>((i + 1) * 37 + j * 11 + (j == 0 ? 1 : 0));
    return to_hex(t, 32);
}

uint64_t hex_number(const std::string &s) { return std::strtoull(s.c_str(), nullptr, 16); }

struct NodeFilter {
    std::string name;
    uint64_t from, to;
    std::vector<std::string> addresses;
    std::vector<std::string> topics[4];
};

int64_t node_count(Rpc &rpc, const NodeFilter &f) {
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

int64_t store_count(qev_t *store, const NodeFilter &f) {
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

}  // namespace

TEST(AnvilSync, StoreCountsWhatTheNodeReturns) {
    if (::access(anvil_path(), X_OK) != 0) GTEST_SKIP() << "no anvil at " << anvil_path() << " (set QEV_ANVIL)";
    Anvil anvil;
    ASSERT_TRUE(anvil.started());
    Rpc rpc(anvil.url());
    ASSERT_TRUE(wait_until([&] { return !rpc.call_string("eth_chainId", "[]").empty(); }, 30s)) << rpc.error;

    Json accounts = rpc.call("eth_accounts", "[]");
    ASSERT_TRUE(accounts && cJSON_GetArraySize(accounts.get()) > 0) << rpc.error;
    const std::string from = cJSON_GetArrayItem(accounts.get(), 0)->valuestring;

    // Five emitters: five addresses running the same code.
    const std::string code = emitter_initcode();
    std::vector<std::string> emitters;
    for (int i = 0; i < 5; i++) {
        std::string tx = rpc.call_string(
            "eth_sendTransaction", "[{\"from\":\"" + from + "\",\"data\":\"" + code + "\",\"gas\":\"0x100000\"}]");
        ASSERT_FALSE(tx.empty()) << rpc.error;
        Json receipt(nullptr, cJSON_Delete);
        ASSERT_TRUE(wait_until(
            [&] {
                receipt = rpc.call("eth_getTransactionReceipt", "[\"" + tx + "\"]");
                return receipt && cJSON_IsObject(receipt.get());
            },
            10s))
            << rpc.error;
        const cJSON *addr = cJSON_GetObjectItemCaseSensitive(receipt.get(), "contractAddress");
        ASSERT_TRUE(cJSON_IsString(addr)) << cJSON_PrintUnformatted(receipt.get());
        emitters.push_back(addr->valuestring);
    }

    // Blocks of several transactions, each emitting several logs, with runs
    // of empty blocks between.
    ASSERT_TRUE(rpc.call("evm_setAutomine", "[false]")) << rpc.error;
    std::mt19937 rng(20240607);
    int64_t sent = 0;  // log records sent: the logs the chain must hold
    for (int block = 0; block < 150; block++) {
        int txs = 1 + static_cast<int>(rng() % 4);
        for (int t = 0; t < txs; t++) {
            std::string data = "0x";
            int logs = 1 + static_cast<int>(rng() % 16);
            sent += logs;
            for (int l = 0; l < logs; l++) {
                int k = static_cast<int>(rng() % 5);
                char kb[3];
                std::snprintf(kb, sizeof kb, "%02x", k);
                data += kb;
                for (int j = 0; j < k; j++) data += topic_value(static_cast<int>(rng() % 6)).substr(2);
            }
            const std::string &to = emitters[rng() % emitters.size()];
            std::string tx =
                rpc.call_string("eth_sendTransaction", "[{\"from\":\"" + from + "\",\"to\":\"" + to + "\",\"data\":\"" +
                                                           data + "\",\"gas\":\"0x200000\"}]");
            ASSERT_FALSE(tx.empty()) << rpc.error;
        }
        ASSERT_TRUE(rpc.call("evm_mine", "[]")) << rpc.error;
        int empty = static_cast<int>(rng() % 4);
        if (empty > 0) {
            ASSERT_TRUE(rpc.call("anvil_mine", "[\"0x" + std::to_string(empty) + "\"]")) << rpc.error;
        }
    }
    const uint64_t height = hex_number(rpc.call_string("eth_blockNumber", "[]"));
    ASSERT_GE(height, 200u);

    // Anvil's own rate: one eth_getLogs over the whole chain.
    NodeFilter all{"everything", 0, height, {}, {}};
    auto t0 = std::chrono::steady_clock::now();
    const int64_t total = node_count(rpc, all);
    const double node_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_EQ(total, sent) << "every record became one log " << rpc.error;

    TempDir dir;
    qev_t *store = nullptr;
    ASSERT_EQ(qev_open(dir.c_str(), 1 << 20, &store), QEV_OK);
    double sync_s = 0;
    {
        LiveCapture cap;
        auto s0 = std::chrono::steady_clock::now();
        ASSERT_EQ(qev_update_height(store, height), QEV_OK);
        ASSERT_EQ(qev_set_upstream(store, anvil.url().c_str()), QEV_OK);
        ASSERT_TRUE(wait_until(
            [&] {
                uint64_t n = 0;
                qev_logs_count(store, &n);
                return n >= static_cast<uint64_t>(total);
            },
            60s));
        sync_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - s0).count();
        const std::string idle =
            "nothing to download, height: " + std::to_string(height) + ", last: " + std::to_string(height) + "\n";
        ASSERT_TRUE(cap.wait_for(idle, 30s));
        EXPECT_EQ(cap.occurrences("ERR ["), 0u) << cap.text();
    }
    uint64_t logs = 0;
    qev_logs_count(store, &logs);
    EXPECT_EQ(logs, static_cast<uint64_t>(total));

    const std::string &a0 = emitters[0], &a1 = emitters[1], &a4 = emitters[4];
    const std::string t0v = topic_value(0), t1v = topic_value(1), t2v = topic_value(2), t3v = topic_value(3),
                      t5v = topic_value(5);
    const NodeFilter filters[] = {
        all,
        {"a middle range", height / 4, height / 2, {}, {}},
        {"one block", height / 3, height / 3, {}, {}},
        {"one address", 0, height, {a1}, {}},
        {"two addresses, a range", 10, height - 10, {a0, a4}, {}},
        {"topic 0", 0, height, {}, {{t0v}, {}, {}, {}}},
        {"topic 1 of two values", 0, height, {}, {{}, {t1v, t5v}, {}, {}}},
        {"topic 2", 0, height, {}, {{}, {}, {t2v}, {}}},
        {"topic 3", 0, height, {}, {{}, {}, {}, {t3v}}},
        {"topics 0 and 3", 0, height, {}, {{t0v, t1v}, {}, {}, {t5v}}},
        {"address and topics 1 and 2", 0, height, {a0, a1}, {{}, {t2v}, {t3v, t0v}, {}}},
        {"everything on all positions",
         0,
         height,
         {a0, a1, emitters[2], emitters[3], a4},
         {{t0v, t1v, t2v}, {t0v, t1v, t2v, t3v, t5v}, {}, {t0v, t1v, t2v, t3v, topic_value(4), t5v}}},
    };
    int hits = 0;
    for (const NodeFilter &f : filters) {
        SCOPED_TRACE(f.name);
        int64_t want = node_count(rpc, f);
        ASSERT_GE(want, 0) << rpc.error;
        EXPECT_EQ(store_count(store, f), want);
        hits += want > 0 ? 1 : 0;
    }
    EXPECT_GE(hits, 10) << "the filters select something";
    qev_free(store);

    const double node_rate = static_cast<double>(total) / node_s;
    const double sync_rate = static_cast<double>(total) / sync_s;
    std::printf(
        "[ anvil    ] %lld logs in %llu blocks; fetcher sync %.3f s = %.0f logs/s; "
        "anvil eth_getLogs over all %.3f s = %.0f logs/s\n",
        static_cast<long long>(total), static_cast<unsigned long long>(height + 1), sync_s, sync_rate, node_s,
        node_rate);
    ::testing::Test::RecordProperty("sync_logs_per_s", std::to_string(static_cast<long long>(sync_rate)));
    ::testing::Test::RecordProperty("anvil_logs_per_s", std::to_string(static_cast<long long>(node_rate)));
}
