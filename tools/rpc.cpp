// The node client of `qev sync`: the chain height, from eth_blockNumber or
// from the "finalized" block.
//
// One easy handle per client, reused so that the connection stays open
// between polls.  Transfers are bounded in time: a node that does not answer
// must show up as a failure on the terminal, not as a frozen sync.  Messages
// never include the URL, which may carry credentials.
//
// The answers are read with the tool's JSON reader (json.hpp), which keeps
// no state outside the call: the poller reads them while other threads parse
// their own.
#include <curl/curl.h>

#include <memory>
#include <utility>
#include <vector>

#include "curl_body.hpp"
#include "json.hpp"
#include "rpc.hpp"
#include "values.hpp"

namespace qevcli {
namespace {

constexpr long kConnectTimeoutS = 10;
constexpr long kTransferTimeoutS = 30;

// Progress callback: a non-zero result aborts the transfer.
int check_cancel(void *cancel, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
    return cancel != nullptr && static_cast<const std::atomic<bool> *>(cancel)->load() ? 1 : 0;
}

}  // namespace

RpcClient::RpcClient(std::string url) : url_(std::move(url)), curl_(curl_easy_init()) {}

RpcClient::~RpcClient() {
    if (curl_ != nullptr) curl_easy_cleanup(static_cast<CURL *>(curl_));
}

std::optional<std::string> RpcClient::call(const std::string &body, std::string *why) {
    CURL *curl = static_cast<CURL *>(curl_);
    if (curl == nullptr) {
        *why = "cannot create a libcurl handle";
        return std::nullopt;
    }
    std::string answer;
    curl_slist *headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    collect_body(curl, &answer);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutS);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, kTransferTimeoutS);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, check_cancel);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool> *>(cancel_));
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    CURLcode code = curl_easy_perform(curl);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(headers);
    if (code != CURLE_OK) {
        *why = curl_easy_strerror(code);
        return std::nullopt;
    }
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) {
        *why = "HTTP status " + std::to_string(status);
        return std::nullopt;
    }
    return answer;
}

uint64_t usable_height(bool finalized, uint64_t confirmations, uint64_t node_height) {
    return finalized ? node_height : (node_height > confirmations ? node_height - confirmations : 0);
}

std::optional<uint64_t> RpcClient::chain_id(std::string *why) {
    std::optional<std::string> answer = call(R"({"jsonrpc":"2.0","id":1,"method":"eth_chainId","params":[]})", why);
    if (!answer) return std::nullopt;
    Json root;
    const Json *result = nullptr;
    if (parse_json(answer->data(), answer->size(), &root) && root.kind == Json::kObject) result = root.member("result");
    std::optional<uint64_t> value;
    if (result != nullptr && result->kind == Json::kString) value = parse_quantity(result->text);
    if (!value) *why = "eth_chainId answer holds no chain id";
    return value;
}

std::optional<uint64_t> RpcClient::height(bool finalized, std::string *why) {
    return tagged_block(finalized ? "finalized" : "latest", why);
}

std::optional<uint64_t> RpcClient::tagged_block(const std::string &tag, std::string *why) {
    const bool newest = tag == "latest";
    const std::string body =
        newest ? R"({"jsonrpc":"2.0","id":1,"method":"eth_blockNumber","params":[]})"
               : R"({"jsonrpc":"2.0","id":1,"method":"eth_getBlockByNumber","params":[")" + tag + R"(",false]})";
    const char *method = newest ? "eth_blockNumber" : "eth_getBlockByNumber";
    std::optional<std::string> answer = call(body, why);
    if (!answer) return std::nullopt;
    Json root;
    if (!parse_json(answer->data(), answer->size(), &root) || root.kind != Json::kObject) {
        *why = std::string(method) + " answer is not a JSON object";
        return std::nullopt;
    }
    if (const Json *error = root.member("error")) {
        const Json *message = error->member("message");
        *why = std::string(method) +
               " failed: " + (message != nullptr && message->kind == Json::kString ? message->text : "RPC error");
        return std::nullopt;
    }
    const Json *result = root.member("result");
    if (!newest && result != nullptr) {
        if (result->kind == Json::kNull) {
            *why = "the node has no " + tag + " block";
            return std::nullopt;
        }
        result = result->member("number");
    }
    std::optional<uint64_t> value;
    if (result != nullptr && result->kind == Json::kString) value = parse_quantity(result->text);
    if (!value) *why = std::string(method) + " answer holds no block number";
    return value;
}

}  // namespace qevcli
