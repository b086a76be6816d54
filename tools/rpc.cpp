// The node client of `qev sync`: the chain height, from eth_blockNumber or
// from the "finalized" block.
//
// One easy handle per client, reused so that the connection stays open
// between polls.  Transfers are bounded in time: a node that does not answer
// must show up as a failure on the terminal, not as a frozen sync.  Messages
// never include the URL, which may carry credentials.
//
// The answers are read with the small JSON reader below, not with cJSON:
// cJSON writes the position of every parse into one process-wide record, and
// the library's fetcher thread parses its answers with cJSON while sync
// polls the node from another thread.
#include <curl/curl.h>

#include <cctype>
#include <memory>
#include <utility>
#include <vector>

#include "qev.hpp"

namespace qevcli {
namespace {

// A parsed JSON value; only what a height answer needs is kept precisely
// (strings without \u escapes, object members in order).
struct Json {
    enum Kind { kNull, kBool, kNumber, kString, kArray, kObject } kind = kNull;
    std::string text;                // a string's value
    std::vector<std::string> names;  // an object's member names, in order
    std::vector<Json> values;        // its members' values, or an array's items

    const Json *member(const char *name) const {
        for (size_t i = 0; i < names.size(); i++) {
            if (names[i] == name) return &values[i];
        }
        return nullptr;
    }
};

class JsonReader {
public:
    JsonReader(const char *p, const char *end) : p_(p), end_(end) {}
    // The whole text as one value; false on any syntax error.
    bool read(Json *out) {
        if (!value(out, 0)) return false;
        skip();
        return p_ == end_;
    }

private:
    static constexpr int kMaxDepth = 64;

    void skip() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) p_++;
    }
    bool literal(const char *word) {
        for (const char *w = word; *w != '\0'; w++, p_++) {
            if (p_ == end_ || *p_ != *w) return false;
        }
        return true;
    }
    bool string(std::string *out) {
        if (p_ == end_ || *p_ != '"') return false;
        for (p_++; p_ < end_; p_++) {
            char c = *p_;
            if (c == '"') {
                p_++;
                return true;
            }
            if (static_cast<unsigned char>(c) < 0x20) return false;
            if (c != '\\') {
                out->push_back(c);
                continue;
            }
            if (++p_ == end_) return false;
            switch (*p_) {
            case '"': out->push_back('"'); break;
            case '\\': out->push_back('\\'); break;
            case '/': out->push_back('/'); break;
            case 'b': out->push_back('\b'); break;
            case 'f': out->push_back('\f'); break;
            case 'n': out->push_back('\n'); break;
            case 'r': out->push_back('\r'); break;
            case 't': out->push_back('\t'); break;
            case 'u':
                for (int i = 0; i < 4; i++) {
                    if (++p_ == end_ || !std::isxdigit(static_cast<unsigned char>(*p_))) return false;
                }
                out->push_back('?');
                break;
            default: return false;
            }
        }
        return false;
    }
    bool number() {
        const char *start = p_;
        if (p_ < end_ && *p_ == '-') p_++;
        while (p_ < end_ &&
               ((*p_ >= '0' && *p_ <= '9') || *p_ == '.' || *p_ == 'e' || *p_ == 'E' || *p_ == '+' || *p_ == '-'))
            p_++;
        return p_ > start && (start[0] != '-' || p_ > start + 1);
    }
    bool value(Json *out, int depth) {
        if (depth > kMaxDepth) return false;
        skip();
        if (p_ == end_) return false;
        switch (*p_) {
        case '{':
            out->kind = Json::kObject;
            p_++;
            skip();
            if (p_ < end_ && *p_ == '}') return ++p_, true;
            for (;;) {
                skip();
                std::string name;
                if (!string(&name)) return false;
                skip();
                if (p_ == end_ || *p_++ != ':') return false;
                Json member;
                if (!value(&member, depth + 1)) return false;
                out->names.push_back(std::move(name));
                out->values.push_back(std::move(member));
                skip();
                if (p_ == end_) return false;
                if (*p_ == '}') return ++p_, true;
                if (*p_++ != ',') return false;
            }
        case '[':
            out->kind = Json::kArray;
            p_++;
            skip();
            if (p_ < end_ && *p_ == ']') return ++p_, true;
            for (;;) {
                Json item;
                if (!value(&item, depth + 1)) return false;
                out->values.push_back(std::move(item));
                skip();
                if (p_ == end_) return false;
                if (*p_ == ']') return ++p_, true;
                if (*p_++ != ',') return false;
            }
        case '"': out->kind = Json::kString; return string(&out->text);
        case 't': out->kind = Json::kBool; return literal("true");
        case 'f': out->kind = Json::kBool; return literal("false");
        case 'n': out->kind = Json::kNull; return literal("null");
        default: out->kind = Json::kNumber; return number();
        }
    }

    const char *p_;
    const char *end_;
};

constexpr long kConnectTimeoutS = 10;
constexpr long kTransferTimeoutS = 30;
constexpr size_t kAnswerMax = 1 << 20;  // a height answer is tiny; anything this large is not one

size_t collect(char *data, size_t size, size_t items, void *sink) noexcept {
    auto *text = static_cast<std::string *>(sink);
    const size_t n = size * items;
    if (text->size() + n > kAnswerMax) return 0;
    try {
        text->append(data, n);
    } catch (...) {
        return 0;
    }
    return n;
}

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
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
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

std::optional<uint64_t> RpcClient::height(bool finalized, std::string *why) {
    const std::string body =
        finalized ? R"({"jsonrpc":"2.0","id":1,"method":"eth_getBlockByNumber","params":["finalized",false]})"
                  : R"({"jsonrpc":"2.0","id":1,"method":"eth_blockNumber","params":[]})";
    const char *method = finalized ? "eth_getBlockByNumber" : "eth_blockNumber";
    std::optional<std::string> answer = call(body, why);
    if (!answer) return std::nullopt;
    Json root;
    if (!JsonReader(answer->data(), answer->data() + answer->size()).read(&root) || root.kind != Json::kObject) {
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
    if (finalized && result != nullptr) {
        if (result->kind == Json::kNull) {
            *why = "the node has no finalized block";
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
