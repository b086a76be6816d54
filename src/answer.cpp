// The parser of eth_getLogs answers and the reading of the refusals nodes
// write when a request is more than they serve.
#include "answer.hpp"

#include <cJSON.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <mutex>

#include "err.hpp"
#include "quote.hpp"

namespace qev {
namespace {

struct JsonDeleter {
    void operator()(cJSON *j) const noexcept { cJSON_Delete(j); }
};
using JsonPtr = std::unique_ptr<cJSON, JsonDeleter>;

// cJSON records the error position of every parse in one process-wide
// record, written at the start of each parse; fetchers of several stores
// would race on it, so parses take turns.
std::mutex g_parse_mu;

}  // namespace

int logscomp(const void *a, const void *b) noexcept {
    const uint64_t x = static_cast<const qev_log_t *>(a)->block_number;
    const uint64_t y = static_cast<const qev_log_t *>(b)->block_number;
    return x < y ? -1 : x > y ? 1 : 0;
}

namespace {

// Reads a block number at `p`: "0x" and 1 to 16 hex digits, or 1 to 19
// decimal digits.  Returns the end of the number, or null.
const char *read_block(const char *p, uint64_t *out) noexcept {
    uint64_t v = 0;
    int digits = 0;
    if (p[0] == '0' && p[1] == 'x' && std::isxdigit(static_cast<unsigned char>(p[2]))) {
        for (p += 2; std::isxdigit(static_cast<unsigned char>(*p)); p++, digits++) {
            const char c = *p;
            v = v * 16 + static_cast<uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
        }
        if (digits > 16) return nullptr;
    } else if (std::isdigit(static_cast<unsigned char>(*p))) {
        for (; std::isdigit(static_cast<unsigned char>(*p)); p++, digits++)
            v = v * 10 + static_cast<uint64_t>(*p - '0');
        if (digits > 19) return nullptr;
    } else {
        return nullptr;
    }
    *out = v;
    return p;
}

const char *skip_blanks(const char *p) noexcept {
    while (*p == ' ') p++;
    return p;
}

// A range the node names in its message, in one of the two forms nodes
// write: "[0x10, 0x20]", or "range 16-32" / "range 0x10-0x20".  `m` is lower
// case.
bool suggested_range(const char *m, uint64_t *from, uint64_t *to) noexcept {
    for (const char *p = std::strchr(m, '['); p != nullptr; p = std::strchr(p + 1, '[')) {
        const char *q = read_block(skip_blanks(p + 1), from);
        if (q == nullptr || *(q = skip_blanks(q)) != ',') continue;
        q = read_block(skip_blanks(q + 1), to);
        if (q != nullptr && *skip_blanks(q) == ']') return true;
    }
    for (const char *p = std::strstr(m, "range "); p != nullptr; p = std::strstr(p + 1, "range ")) {
        const char *q = read_block(skip_blanks(p + 6), from);
        if (q == nullptr || *(q = skip_blanks(q)) != '-') continue;
        if (read_block(skip_blanks(q + 1), to) != nullptr) return true;
    }
    return false;
}

bool has_any(const char *text, std::initializer_list<const char *> needles) noexcept {
    for (const char *n : needles)
        if (std::strstr(text, n) != nullptr) return true;
    return false;
}

}  // namespace

refusal_t size_refusal(bool has_code, long code, const char *message) noexcept {
    refusal_t out;
    // Matching is on a lower-case copy; the longest messages nodes write
    // (with advice and a suggested range) fit well within it.
    char m[2048];
    size_t n = 0;
    if (message != nullptr) {
        for (; message[n] != '\0' && n + 1 < sizeof m; n++)
            m[n] = static_cast<char>(std::tolower(static_cast<unsigned char>(message[n])));
    }
    m[n] = '\0';
    // Providers also use -32005 for request quotas; those are no matter of
    // size, and a smaller range would only mean more requests.
    const bool rate = has_any(m, {"rate limit", "request rate", "rate exceeded", "requests per", "too many requests",
                                  "request count", "daily request", "capacity"});
    const bool subject = has_any(m, {"result", "range", "response size", "response is too", "response too"});
    const bool qualifier =
        has_any(m, {"exceed", "too ", "more than", "greater than", "max", "limit", "wide", "large", "big"});
    out.too_large = (has_code && code == -32005 && !rate) ||
                    (!rate && ((subject && qualifier) || has_any(m, {"too many logs", "max logs"})));
    if (out.too_large && suggested_range(m, &out.suggest_from, &out.suggest_to))
        out.suggested = out.suggest_from <= out.suggest_to;
    return out;
}

qev_status_t req_parse(const char *body, uint64_t len, uint64_t from_block, uint64_t to_block,
                       vector_t *logs) noexcept {
    return req_parse(body, len, from_block, to_block, logs, nullptr);
}

qev_status_t req_parse(const char *body, uint64_t len, uint64_t from_block, uint64_t to_block, vector_t *logs,
                       refusal_t *refusal) noexcept {
    if (refusal != nullptr) *refusal = refusal_t{};
    logs->len = 0;
    const char *error_at = nullptr;
    JsonPtr tree;
    {
        std::lock_guard<std::mutex> lock(g_parse_mu);
        tree.reset(cJSON_ParseWithLengthOpts(body, len, &error_at, false));
    }
    if (!tree) {
        // Both quotes bounded: the error position's text is the rest of
        // the body, the body may be anything of any size.
        const Quoted at(error_at != nullptr ? error_at : "unrecognized",
                        error_at != nullptr && error_at >= body && error_at <= body + len
                            ? static_cast<uint64_t>(body + len - error_at)
                            : std::strlen("unrecognized"));
        QEV_ERR("couldn't parse requset, error: %s, req: %s\n", at.c_str(), Quoted(body, len).c_str());
        return QEV_ERR_NODE;
    }
    const cJSON *root = tree.get();
    if (!cJSON_IsObject(root)) {
        QEV_ERR("root is not an object\n");
        return QEV_ERR_NODE;
    }
    if (const cJSON *error = cJSON_GetObjectItemCaseSensitive(root, "error")) {
        if (cJSON_IsString(error)) {
            QEV_ERR("RPC error: %s\n", Quoted(error->valuestring).c_str());
            if (refusal != nullptr) *refusal = size_refusal(false, 0, error->valuestring);
        } else if (cJSON_IsObject(error)) {
            const cJSON *message = cJSON_GetObjectItemCaseSensitive(error, "message");
            const cJSON *code = cJSON_GetObjectItemCaseSensitive(error, "code");
            QEV_ERR("RPC error: [message] %s, [code] %i\n",
                    Quoted(cJSON_IsString(message) ? message->valuestring : "unrecognized").c_str(),
                    cJSON_IsNumber(code) ? code->valueint : -1);
            if (refusal != nullptr) {
                *refusal = size_refusal(cJSON_IsNumber(code), cJSON_IsNumber(code) ? code->valueint : 0,
                                        cJSON_IsString(message) ? message->valuestring : nullptr);
            }
        } else {
            QEV_ERR("RPC error: unrecognized\n");
        }
        return QEV_ERR_NODE;
    }
    if (!cJSON_IsNumber(cJSON_GetObjectItemCaseSensitive(root, "id"))) {
        QEV_ERR("'id' is not an integer\n");
        return QEV_ERR_NODE;
    }
    const cJSON *result = cJSON_GetObjectItemCaseSensitive(root, "result");
    if (!cJSON_IsArray(result)) {
        QEV_ERR("result is not an array\n");
        return QEV_ERR_NODE;
    }
    const cJSON *item;
    cJSON_ArrayForEach(item, result) {
        if (!cJSON_IsObject(item)) {
            QEV_ERR("logs item is not object\n");
            return QEV_ERR_NODE;
        }
        auto *log = static_cast<qev_log_t *>(vector_add(logs));
        if (log == nullptr) {
            errno = ENOMEM;
            QEV_PERROR("grow logs of a response");
            return QEV_ERR_ALLOC;
        }
        const cJSON *number = cJSON_GetObjectItemCaseSensitive(item, "blockNumber");
        if (!cJSON_IsString(number)) {
            QEV_ERR("logs item, block_number is not a string\n");
            return QEV_ERR_NODE;
        }
        errno = 0;
        const long long block = std::strtoll(number->valuestring, nullptr, 16);
        if (errno == ERANGE) {
            QEV_ERR("logs item, block_number range error\n");
            return QEV_ERR_NODE;
        }
        log->block_number = static_cast<uint64_t>(block);
        // The store creates a record for every block up to the highest it is
        // given: a log outside the requested range is the node's fault and
        // must not reach it.
        if (log->block_number < from_block || log->block_number > to_block) {
            QEV_ERR("logs item, block_number %s is outside the requested blocks %zu to %zu\n",
                    Quoted(number->valuestring).c_str(), static_cast<size_t>(from_block),
                    static_cast<size_t>(to_block));
            return QEV_ERR_NODE;
        }
        const cJSON *address = cJSON_GetObjectItemCaseSensitive(item, "address");
        if (!cJSON_IsString(address)) {
            QEV_ERR("logs item, address is not a string\n");
            return QEV_ERR_NODE;
        }
        if (hex2bin(log->address, address->valuestring, 20) != 0) {
            QEV_ERR("logs item, address is too short\n");
            return QEV_ERR_NODE;
        }
        const cJSON *topics = cJSON_GetObjectItemCaseSensitive(item, "topics");
        if (!cJSON_IsArray(topics)) {
            QEV_ERR("item, topics is not an array\n");
            return QEV_ERR_NODE;
        }
        if (cJSON_GetArraySize(topics) >= 5) {
            QEV_ERR("logs item, too many topics\n");
            return QEV_ERR_NODE;
        }
        std::memset(log->topics, 0, sizeof log->topics);
        size_t i = 0;
        const cJSON *topic;
        cJSON_ArrayForEach(topic, topics) {
            if (!cJSON_IsString(topic)) {
                QEV_ERR("item, %zu topic is not a string\n", i);
                return QEV_ERR_NODE;
            }
            if (hex2bin(log->topics[i], topic->valuestring, 32) != 0) {
                QEV_ERR("item, %zu topic is too short\n", i);
                return QEV_ERR_NODE;
            }
            i++;
        }
    }
    return QEV_OK;
}

}  // namespace qev
