// A local anvil node for the reliability suites: started on a port of its
// own choosing on 127.0.0.1, driven over JSON-RPC, and filled with logs by a
// hand-assembled contract that emits LOG0 to LOG4 with topics taken from
// its calldata.  The binary comes from QEV_ANVIL or the default install
// path; without it the suites skip.
#pragma once

#include <cJSON.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "reliability_util.hpp"

namespace rel {

inline std::string anvil_path() {
    const char *env = std::getenv("QEV_ANVIL");
    if (env != nullptr && *env) return env;
    return "/tmp/anv/node_modules/@foundry-rs/anvil-linux-amd64/bin/anvil";
}

using Json = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

class Anvil {
public:
    explicit Anvil(const std::string &logdir) {
        std::string bin = anvil_path();
        if (::access(bin.c_str(), X_OK) != 0) {
            why_ = "no anvil at " + bin;
            return;
        }
        log_ = logdir + "/anvil.log";
        pid_ = ::fork();
        if (pid_ == 0) {
            int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            // Port 0: anvil takes a free port and names it; pruned history
            // keeps mining fast (logs stay available).
            ::execl(bin.c_str(), bin.c_str(), "--host", "127.0.0.1", "--port", "0", "--prune-history", "--accounts",
                    "2", nullptr);
            ::_exit(127);
        }
        std::string port;
        wait_for(
            [&] {
                std::string t = read_text(log_);
                size_t at = t.find("Listening on 127.0.0.1:");
                if (at == std::string::npos) return false;
                size_t p = at + 23, e = p;
                while (e < t.size() && std::isdigit(static_cast<unsigned char>(t[e]))) e++;
                if (e == p) return false;
                port = t.substr(p, e - p);
                return true;
            },
            std::chrono::seconds(30), std::chrono::microseconds(20000));
        if (port.empty()) {
            why_ = "anvil did not start: " + read_text(log_).substr(0, 400);
            return;
        }
        url_ = "http://127.0.0.1:" + port + "/";
        curl_ = curl_easy_init();
        Json accounts = call("eth_accounts", "[]");
        cJSON *first = accounts ? cJSON_GetArrayItem(accounts.get(), 0) : nullptr;
        if (first == nullptr || !cJSON_IsString(first)) {
            why_ = "eth_accounts failed";
            return;
        }
        from_ = first->valuestring;
    }
    ~Anvil() {
        if (curl_ != nullptr) curl_easy_cleanup(curl_);
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int st;
            ::waitpid(pid_, &st, 0);
        }
    }
    Anvil(const Anvil &) = delete;
    Anvil &operator=(const Anvil &) = delete;

    bool ok() const { return !from_.empty(); }
    const std::string &why() const { return why_; }
    const std::string &url() const { return url_; }

    // The "result" of a call, or null (with the answer kept in last_error()).
    Json call(const std::string &method, const std::string &params) {
        std::string body = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"" + method + "\",\"params\":" + params + "}";
        std::string answer;
        curl_easy_reset(curl_);
        curl_slist *h = curl_slist_append(nullptr, "Content-Type: application/json");
        curl_easy_setopt(curl_, CURLOPT_URL, url_.c_str());
        curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, h);
        curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &answer);
        curl_easy_setopt(
            curl_, CURLOPT_WRITEFUNCTION, +[](char *d, size_t s, size_t n, void *out) {
                static_cast<std::string *>(out)->append(d, s * n);
                return s * n;
            });
        curl_easy_setopt(curl_, CURLOPT_TIMEOUT, 120L);
        CURLcode rc = curl_easy_perform(curl_);
        curl_slist_free_all(h);
        Json none(nullptr, cJSON_Delete);
        if (rc != CURLE_OK) {
            last_error_ = curl_easy_strerror(rc);
            return none;
        }
        Json root(cJSON_Parse(answer.c_str()), cJSON_Delete);
        cJSON *result = root ? cJSON_DetachItemFromObject(root.get(), "result") : nullptr;
        if (result == nullptr || cJSON_IsNull(result)) {
            last_error_ = answer.substr(0, 400);
            if (result != nullptr) return Json(result, cJSON_Delete);  // a null result is an answer too
            return none;
        }
        return Json(result, cJSON_Delete);
    }
    const std::string &last_error() const { return last_error_; }

    std::string send(const std::string &to, const std::string &data) {
        std::string tx = "{\"from\":\"" + from_ + "\",\"data\":\"" + data + "\",\"gas\":\"0x100000\"";
        if (!to.empty()) tx += ",\"to\":\"" + to + "\"";
        tx += "}";
        Json r = call("eth_sendTransaction", "[" + tx + "]");
        return r && cJSON_IsString(r.get()) ? r->valuestring : "";
    }

    // Deploys the emitter; its address, or "" on failure.
    std::string deploy_emitter() {
        // Runtime: LOGk for k = 0..4, topic i from calldata word i, no data.
        std::string runtime = "60006000a0";  // LOG0
        runtime +=
            "600035"
            "60006000a1";  // LOG1
        runtime +=
            "602035600035"
            "60006000a2";  // LOG2
        runtime +=
            "604035602035600035"
            "60006000a3";  // LOG3
        runtime +=
            "606035604035602035600035"
            "60006000a4";  // LOG4
        runtime += "00";   // STOP
        char init[64];
        // PUSH1 len DUP1 PUSH1 11 PUSH1 0 CODECOPY PUSH1 0 RETURN
        std::snprintf(init, sizeof init, "60%02zx80600b6000396000f3", runtime.size() / 2);
        std::string tx = send("", std::string("0x") + init + runtime);
        if (tx.empty()) return "";
        // The receipt can lag the answer to the transaction a little.
        for (int attempt = 0; attempt < 200; attempt++) {
            Json receipt = call("eth_getTransactionReceipt", "[\"" + tx + "\"]");
            cJSON *addr = receipt ? cJSON_GetObjectItemCaseSensitive(receipt.get(), "contractAddress") : nullptr;
            if (addr && cJSON_IsString(addr)) return addr->valuestring;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return "";
    }

    bool mine(uint64_t blocks) {
        char p[64];
        std::snprintf(p, sizeof p, "[\"0x%llx\"]", static_cast<unsigned long long>(blocks));
        return static_cast<bool>(call("anvil_mine", p));  // its result is null
    }

    uint64_t height() {
        Json r = call("eth_blockNumber", "[]");
        return r && cJSON_IsString(r.get()) ? std::strtoull(r->valuestring, nullptr, 16) : 0;
    }

    // One log as anvil reports it.
    struct Log {
        uint64_t block;
        std::string address;
        std::vector<std::string> topics;
    };

    // Every log of blocks from..to, asked in chunks.
    std::vector<Log> logs(uint64_t from, uint64_t to) {
        std::vector<Log> out;
        for (uint64_t b = from; b <= to; b += 1000) {
            char p[128];
            std::snprintf(p, sizeof p, "[{\"fromBlock\":\"0x%llx\",\"toBlock\":\"0x%llx\"}]",
                          static_cast<unsigned long long>(b), static_cast<unsigned long long>(std::min(to, b + 999)));
            Json r = call("eth_getLogs", p);
            if (!r || !cJSON_IsArray(r.get())) return {};
            cJSON *item;
            cJSON_ArrayForEach(item, r.get()) {
                Log l;
                l.block =
                    std::strtoull(cJSON_GetObjectItemCaseSensitive(item, "blockNumber")->valuestring, nullptr, 16);
                l.address = cJSON_GetObjectItemCaseSensitive(item, "address")->valuestring;
                cJSON *t;
                cJSON_ArrayForEach(t, cJSON_GetObjectItemCaseSensitive(item, "topics"))
                    l.topics.push_back(t->valuestring);
                out.push_back(l);
            }
        }
        return out;
    }

private:
    pid_t pid_ = -1;
    std::string log_, url_, from_, why_, last_error_;
    CURL *curl_ = nullptr;
};

}  // namespace rel
