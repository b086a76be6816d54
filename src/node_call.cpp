// Single blocking JSON-RPC calls for the chain guard, each set up through
// transfer.hpp like the fetcher's requests.  Small answers (a
// chain id, a header) are read whole, up to kSmallMax bytes, and parsed by a
// handler that keeps only the members asked for; the logs of a block go
// through the fetcher's answer parser as they arrive, with its checks.
#include "node_call.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "err.hpp"
#include "hex.hpp"
#include "quote.hpp"
#include "transfer.hpp"

namespace qev {
namespace {

namespace bj = boost::json;

// A header answer names the block's transactions by hash: some thousands
// at most.
constexpr uint64_t kSmallMax = 4u << 20;

// The members of a JSON-RPC answer the guard reads: its id, "result" as a
// string or null, or the string members of a result object; "error"'s
// message.
struct RpcAnswer {
    // Set from an integer id only; a string, null or fractional id leaves it false. headers()
    // matches batch entries to blocks by it, and refuses an entry without one.
    bool has_id = false;
    int64_t id = 0;
    // has_result is set for a string, a null or an object. A result that is an array, a number or
    // a boolean leaves it false, so the answer is refused as holding no result.
    bool has_result = false, result_null = false, result_object = false;
    std::string result;                           // the result, when a string
    std::string hash, parent, number, timestamp;  // of a result object
    bool has_error = false;
    std::string error_message;
};

// Keeps those members of each answer, and nothing else, from a lone answer
// (an object at depth 0) or a batch of them (objects at depth 1 of an
// array): `base`, the depth of an answer object, is the one difference.
struct AnswerReader {
    // basic_parser requires these four limits of its handler. The largest size_t switches them
    // off; the length of a text read here is already held down by on_data().
    static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

    explicit AnswerReader(int answer_depth) : base(answer_depth) {}

    int base;
    // Containers open at the moment. A begin callback still sees the depth outside its container,
    // the events within see one more. In a lone {"result":{"hash":"0x.."}} the key "result" comes
    // at depth 1 and "hash" at depth 2; in a batch they come at 2 and 3, which level() brings back
    // to 1 and 2.
    int depth = 0;
    bool root_object = false, root_array = false;
    std::vector<RpcAnswer> items;
    std::string key1, key2, part;  // keys of an answer and of its member object

    // The depth of the event's place below the answer object: 1 for its
    // members, 2 for theirs.
    int level() const { return depth - base; }
    // Null until the first answer object opens, as for a string directly inside a batch array. The
    // pointer holds only until the next emplace_back.
    RpcAnswer *answer() { return items.empty() ? nullptr : &items.back(); }
    // The parser may hand over a string or key in pieces: the part callbacks collect all but the
    // last, and this joins the last one on. The clear() is needed because a moved-from string has
    // no guaranteed content, and leftovers would prefix the next string.
    std::string take(bj::string_view s) {
        part.append(s.data(), s.size());
        std::string out = std::move(part);
        part.clear();
        return out;
    }
    bool on_document_begin(bj::error_code &) { return true; }
    bool on_document_end(bj::error_code &) { return true; }
    bool on_array_begin(bj::error_code &) {
        if (depth == 0) root_array = true;
        return ++depth, true;
    }
    bool on_array_end(std::size_t, bj::error_code &) { return --depth, true; }
    bool on_object_begin(bj::error_code &) {
        if (depth == 0) root_object = true;
        // A new answer starts only at the answer depth. With base 1 the root must also be an
        // array, or a member object of a lone answer would be taken for a batch entry.
        if (depth == base && (base == 0 || root_array)) items.emplace_back();
        // depth is not yet raised, so level() is 0 for the answer object itself and 1 for an
        // object that is the value of one of its members.
        if (RpcAnswer *a = answer(); a != nullptr && level() == 1) {
            if (key1 == "result") a->has_result = a->result_object = true;
            // Only an object counts as an error. An answer with "error": null keeps has_error
            // false and is judged by its result.
            if (key1 == "error") a->has_error = true;
        }
        return ++depth, true;
    }
    bool on_object_end(std::size_t, bj::error_code &) { return --depth, true; }
    bool on_string_part(bj::string_view s, std::size_t, bj::error_code &) {
        return part.append(s.data(), s.size()), true;
    }
    bool on_string(bj::string_view s, std::size_t, bj::error_code &) {
        // Taken before any test, so that the collected pieces of an ignored string are dropped
        // too.
        std::string v = take(s);
        RpcAnswer *a = answer();
        if (a == nullptr) return true;
        if (level() == 1 && key1 == "result") {
            a->has_result = true;
            a->result = std::move(v);
        } else if (level() == 2 && key1 == "result") {
            if (key2 == "hash") a->hash = std::move(v);
            if (key2 == "parentHash") a->parent = std::move(v);
            if (key2 == "number") a->number = std::move(v);
            if (key2 == "timestamp") a->timestamp = std::move(v);
        } else if (level() == 2 && key1 == "error" && key2 == "message") {
            a->error_message = std::move(v);
        }
        return true;
    }
    bool on_key_part(bj::string_view s, std::size_t, bj::error_code &) { return part.append(s.data(), s.size()), true; }
    bool on_key(bj::string_view s, std::size_t, bj::error_code &) {
        if (level() == 1) {
            key1 = take(s);
        } else if (level() == 2) {
            key2 = take(s);
        } else {
            // A key deeper than level 2, such as one inside a list within the header, is not kept,
            // but its pieces must still leave part.
            part.clear();
        }
        return true;
    }
    bool on_number_part(bj::string_view, bj::error_code &) { return true; }
    void id(int64_t v) {
        if (RpcAnswer *a = answer(); a != nullptr && level() == 1 && key1 == "id") a->has_id = true, a->id = v;
    }
    bool on_int64(int64_t v, bj::string_view, bj::error_code &) { return id(v), true; }
    bool on_uint64(uint64_t v, bj::string_view, bj::error_code &) {
        // An id beyond int64_t becomes -1. The ids sent start at 1, so headers() finds it out of
        // range and refuses it.
        return id(v > INT64_MAX ? -1 : static_cast<int64_t>(v)), true;
    }
    bool on_double(double, bj::string_view, bj::error_code &) { return true; }
    bool on_bool(bool, bj::error_code &) { return true; }
    bool on_null(bj::error_code &) {
        if (RpcAnswer *a = answer(); a != nullptr && level() == 1 && key1 == "result")
            a->has_result = a->result_null = true;
        return true;
    }
    bool on_comment_part(bj::string_view, bj::error_code &) { return true; }
    bool on_comment(bj::string_view, bj::error_code &) { return true; }
};

// Parses `text` whole as a lone answer (answer_depth 0) or a batch
// (answer_depth 1) into *out; false when it is not JSON of that shape.
// Throws std::bad_alloc.
bool read_answers(const std::string &text, int answer_depth, std::vector<RpcAnswer> *out) {
    bj::parse_options options;
    // Deeper nesting than this ends the parse with an error.
    options.max_depth = 16;
    bj::basic_parser<AnswerReader> parser(options, answer_depth);
    bj::error_code ec;
    // The false says that no more text follows, so a document cut short is an error and not a wait
    // for the rest.
    const size_t used = parser.write_some(false, text.data(), text.size(), ec);
    const AnswerReader &h = parser.handler();
    // Text left over after the document fails as well. For a lone answer, root_object also means
    // that items has an entry, which read_small() relies on when it takes the front. A batch may
    // be empty; headers() then reports the blocks it lacks.
    if (ec || used != text.size() || !parser.done() || !(answer_depth == 0 ? h.root_object : h.root_array))
        return false;
    *out = std::move(parser.handler().items);
    return true;
}

// "0x" or "0X" and 1 to 16 hex digits.
bool quantity(const std::string &s, uint64_t *out) noexcept {
    // "0x1b4" passes the digits "1b4" on and gives 436. The size test comes first, so that an
    // empty string or a bare "0x" is refused before any character is looked at.
    return s.size() >= 3 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X') && hex_number(s.data() + 2, s.size() - 2, out);
}

bool hash32(const std::string &s, uint8_t out[32]) noexcept { return hash_from_text(s.data(), s.size(), out); }

// Stops a transfer when the fetcher is being stopped: qev_free must not
// wait for a slow node.  libcurl calls it about once a second, also while
// nothing arrives.
int on_progress(void *stop, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
    // A nonzero return makes curl_easy_perform end with CURLE_ABORTED_BY_CALLBACK. The pointer is
    // not null here: without a stop flag, post_body() turns progress calls off.
    return static_cast<const std::atomic<bool> *>(stop)->load() ? 1 : 0;
}

}  // namespace

NodeCall::~NodeCall() {
    // The handle refers to the header list, so it goes first.
    if (easy_ != nullptr) curl_easy_cleanup(easy_);
    curl_slist_free_all(headers_);
    answer_free(answer_);
}

size_t NodeCall::on_data(char *data, size_t size, size_t items, void *self) noexcept {
    auto *c = static_cast<NodeCall *>(self);
    const size_t n = size * items;
    c->received_ += n;
    // libcurl delivers the body already decompressed, so the bound holds for the decoded size and
    // a small compressed answer cannot grow past it. The count is raised before anything is
    // stored, which keeps text_ below the bound.
    const uint64_t bound = c->streaming_ ? upstream_limits().response_max : kSmallMax;
    if (c->received_ >= bound) {
        c->over_ = true;
        return 0;  // ends the transfer
    }
    if (c->streaming_) {
        // The parser's verdict is not asked for here; the transfer runs on and post() gets it from
        // answer_end().
        answer_feed(c->answer_, data, n);
        return n;
    }
    try {
        c->text_.append(data, n);
    } catch (...) {
        // An exception must not pass through libcurl's C code. The short count ends the transfer
        // with CURLE_WRITE_ERROR, which post_body() reports as a failed allocation.
        return 0;
    }
    return n;
}

qev_status_t NodeCall::post(CURLU *url, const char *method, const char *params, vector_t *into,
                            uint64_t number) noexcept {
    // Ids stay within 1 to INT32_MAX; the wrap avoids signed overflow.
    id_ = id_ == INT32_MAX ? 1 : id_ + 1;
    char body[512];
    std::snprintf(body, sizeof body, "{\"id\":%d,\"jsonrpc\":\"2.0\",\"method\":\"%s\",\"params\":%s}", id_, method,
                  params);
    if (into != nullptr && answer_ == nullptr && (answer_ = answer_create()) == nullptr) {
        return QEV_ALLOC_FAILED_AT(func_, "alloc answer parser");
    }
    // Must be set before the transfer: on_data() chooses the bound and the destination by it, and
    // the message for an oversized answer names the same bound.
    streaming_ = into != nullptr;
    if (streaming_) answer_begin(answer_, number, number, into);
    std::string text;
    try {
        text = body;
    } catch (...) {
        return QEV_ALLOC_FAILED_AT(func_, "alloc node call");
    }
    const qev_status_t s = post_body(url, method, text);
    if (s != QEV_OK) return s;
    // Reached only after a complete transfer with status 200; a failed one returns above without
    // asking the parser.
    if (streaming_) return answer_end(answer_, nullptr);
    return QEV_OK;
}

qev_status_t NodeCall::post_body(CURLU *url, const char *method, const std::string &body) noexcept {
    // The handle and header list are made on first use and kept, which lets later calls reuse the
    // connection.
    if (easy_ == nullptr) {
        easy_ = curl_easy_init();
        headers_ = json_headers();
        if (easy_ == nullptr || headers_ == nullptr) {
            return QEV_ALLOC_FAILED_AT(func_, "alloc node call");
        }
    }
    // What the last call left must go: old bytes would precede the new answer and count towards
    // its bound.
    text_.clear();
    received_ = 0;
    over_ = false;
    const char *set = "%s: set option: %s\n";
    QEV_SETOPT(easy_, CURLOPT_CURLU, url, func_, set, method);
    QEV_SETOPT(easy_, CURLOPT_ACCEPT_ENCODING, "", func_, set, method);
    QEV_SETOPT(easy_, CURLOPT_HTTPHEADER, headers_, func_, set, method);
    // The size has to be set before COPYPOSTFIELDS, which copies that many bytes at once; set
    // later, it would not govern the copy.
    QEV_SETOPT(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()), func_, set, method);
    QEV_SETOPT(easy_, CURLOPT_COPYPOSTFIELDS, body.c_str(), func_, set, method);
    QEV_SETOPT(easy_, CURLOPT_WRITEFUNCTION, on_data, func_, set, method);
    QEV_SETOPT(easy_, CURLOPT_WRITEDATA, this, func_, set, method);
    QEV_SETOPT(easy_, CURLOPT_NOPROGRESS, stop_ != nullptr ? 0L : 1L, func_, set, method);
    QEV_SETOPT(easy_, CURLOPT_XFERINFOFUNCTION, on_progress, func_, set, method);
    QEV_SETOPT(easy_, CURLOPT_XFERINFODATA, stop_, func_, set, method);
    if (qev_status_t s = transfer_bounds(easy_, func_); s != QEV_OK) return s;
    const CURLcode rc = curl_easy_perform(easy_);
    // Tested before rc, because an oversized answer also shows up as CURLE_WRITE_ERROR and would
    // otherwise be reported as a lack of memory.
    if (over_) {
        QEV_ERR_AT(func_, "%s: the answer is over %" PRIu64 " bytes\n", method,
                   streaming_ ? upstream_limits().response_max : kSmallMax);
        return QEV_ERR_NODE;
    }
    if (rc == CURLE_ABORTED_BY_CALLBACK && stop_ != nullptr && stop_->load()) return QEV_ERR_CURL;  // stopping: no line
    if (rc != CURLE_OK) {
        QEV_ERR_AT(func_, "%s: %s\n", method, curl_easy_strerror(rc));
        return rc == CURLE_WRITE_ERROR ? QEV_ERR_ALLOC : QEV_ERR_CURL;
    }
    long code = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
    // By default libcurl counts an HTTP error status as a successful transfer, so the code is
    // checked apart from rc.
    if (code != 200) {
        QEV_ERR_AT(func_, "server responded with code %ld\n", code);  // as the ring says it
        return QEV_ERR_NODE;
    }
    return QEV_OK;
}

namespace {

// Parses text_ as an answer; false after an ERR line.
bool read_small(const char *func, const char *method, const std::string &text, RpcAnswer *out) noexcept {
    try {
        std::vector<RpcAnswer> answers;
        if (!read_answers(text, 0, &answers)) {
            QEV_ERR_AT(func, "%s: not a JSON-RPC answer: '%s'\n", method, Quoted(text.data(), text.size()).c_str());
            return false;
        }
        *out = std::move(answers.front());
    } catch (...) {
        QEV_ERR_AT(func, "%s: out of memory reading the answer\n", method);
        return false;
    }
    // The error is tested first: an answer with both an error object and a result is refused.
    if (out->has_error) {
        QEV_ERR_AT(func, "%s: the node answered with an error: '%s'\n", method,
                   Quoted(out->error_message.c_str()).c_str());
        return false;
    }
    if (!out->has_result) {
        QEV_ERR_AT(func, "%s: the answer holds no result\n", method);
        return false;
    }
    return true;
}

}  // namespace

qev_status_t NodeCall::chain_id(CURLU *url, uint64_t *id) noexcept {
    if (qev_status_t s = post(url, "eth_chainId", "[]", nullptr, 0); s != QEV_OK) return s;
    RpcAnswer a;
    if (!read_small(func_, "eth_chainId", text_, &a)) return QEV_ERR_NODE;
    // An object or null leaves result empty, so the message then quotes an empty string.
    if (a.result_object || a.result_null || !quantity(a.result, id)) {
        QEV_ERR_AT(func_, "eth_chainId: the result is not a hex quantity: '%s'\n", Quoted(a.result.c_str()).c_str());
        return QEV_ERR_NODE;
    }
    return QEV_OK;
}

qev_status_t NodeCall::block_number(CURLU *url, uint64_t *number) noexcept {
    if (qev_status_t s = post(url, "eth_blockNumber", "[]", nullptr, 0); s != QEV_OK) return s;
    RpcAnswer a;
    if (!read_small(func_, "eth_blockNumber", text_, &a)) return QEV_ERR_NODE;
    if (a.result_object || a.result_null || !quantity(a.result, number)) {
        QEV_ERR_AT(func_, "eth_blockNumber: the result is not a hex quantity: '%s'\n",
                   Quoted(a.result.c_str()).c_str());
        return QEV_ERR_NODE;
    }
    return QEV_OK;
}

qev_status_t NodeCall::header(CURLU *url, uint64_t number, BlockHeader *out) noexcept {
    char params[64];
    // Block 436 is asked for as ["0x1b4",false]. The false asks for transaction hashes in place of
    // whole transactions, which keeps the answer small.
    std::snprintf(params, sizeof params, "[\"0x%" PRIx64 "\",false]", number);
    if (qev_status_t s = post(url, "eth_getBlockByNumber", params, nullptr, 0); s != QEV_OK) return s;
    RpcAnswer a;
    if (!read_small(func_, "eth_getBlockByNumber", text_, &a)) return QEV_ERR_NODE;
    *out = BlockHeader{};
    out->number = number;
    // The node has no such block. That is no failure: the call succeeds with found as the reset
    // left it.
    if (a.result_null) return QEV_OK;
    uint64_t n = 0;
    if (!a.result_object || !quantity(a.number, &n) || !hash32(a.hash, out->hash) || !hash32(a.parent, out->parent)) {
        QEV_ERR_AT(func_, "eth_getBlockByNumber: block %" PRIu64 ": no number, hash and parentHash in the answer\n",
                   number);
        return QEV_ERR_NODE;
    }
    if (n != number) {
        QEV_ERR_AT(func_, "eth_getBlockByNumber: asked for block %" PRIu64 ", the node answered block %" PRIu64 "\n",
                   number, n);
        return QEV_ERR_NODE;
    }
    // The timestamp is optional: without a readable one the header still counts as found, with
    // has_time false.
    out->has_time = quantity(a.timestamp, &out->time);
    out->found = true;
    return QEV_OK;
}

qev_status_t NodeCall::headers(CURLU *url, const uint64_t *numbers, size_t n, BlockHeader *out) noexcept {
    const char *method = "eth_getBlockByNumber";
    if (n == 0) return QEV_OK;
    // A longer list is cut, and out is filled for the first kBatchMax numbers only.
    if (n > kBatchMax) n = kBatchMax;
    std::string body;
    // The ids of a batch are consecutive, so the run must not pass INT32_MAX; close to it,
    // numbering starts again at 1. With id_ at 7 and three numbers, the ids are 8, 9 and 10, and
    // id_ ends at 10.
    const int32_t first = id_ >= INT32_MAX - static_cast<int32_t>(kBatchMax) ? 1 : id_ + 1;
    try {
        body = "[";
        for (size_t i = 0; i < n; i++) {
            // The longest item, with a ten-digit id and a block number of 16 hex digits, takes 104
            // characters and the terminator.
            char item[160];
            std::snprintf(item, sizeof item,
                          "%s{\"id\":%d,\"jsonrpc\":\"2.0\",\"method\":\"%s\",\"params\":[\"0x%" PRIx64 "\",false]}",
                          i == 0 ? "" : ",", first + static_cast<int32_t>(i), method, numbers[i]);
            body += item;
        }
        body += "]";
    } catch (...) {
        return QEV_ALLOC_FAILED_AT(func_, "alloc node call");
    }
    id_ = first + static_cast<int32_t>(n) - 1;
    // This call goes around post(), so it must itself undo the streaming mode that an earlier
    // logs() may have left.
    streaming_ = false;
    if (qev_status_t s = post_body(url, method, body); s != QEV_OK) return s;
    std::vector<RpcAnswer> answers;
    try {
        if (!read_answers(text_, 1, &answers)) {
            QEV_ERR_AT(func_, "%s: not a JSON-RPC batch answer: '%s'\n", method,
                       Quoted(text_.data(), text_.size()).c_str());
            return QEV_ERR_NODE;
        }
    } catch (...) {
        return QEV_ALLOC_FAILED_AT(func_, "read a batch answer");
    }
    std::vector<bool> seen(n, false);
    for (const RpcAnswer &e : answers) {
        // JSON-RPC lets a server answer a batch in any order, so the id and not the position names
        // the block. With first at 8, id 10 belongs to numbers[2], while id 7 gives -1 and is
        // refused, as is an id seen before.
        const int64_t k = e.id - first;
        if (!e.has_id || k < 0 || static_cast<uint64_t>(k) >= n || seen[static_cast<size_t>(k)]) {
            QEV_ERR_AT(func_, "%s: the batch answer holds an id that was not asked for\n", method);
            return QEV_ERR_NODE;
        }
        const auto i = static_cast<size_t>(k);
        seen[i] = true;
        if (e.has_error) {
            QEV_ERR_AT(func_, "%s: block %" PRIu64 ": the node answered with an error: '%s'\n", method, numbers[i],
                       Quoted(e.error_message.c_str()).c_str());
            return QEV_ERR_NODE;
        }
        // Entries are written as they are read, so after an error return some of out may already
        // be filled.
        BlockHeader &h = out[i];
        h = BlockHeader{};
        h.number = numbers[i];
        if (!e.result_object && !e.result_null) {  // a string is no header either
            QEV_ERR_AT(func_, "%s: block %" PRIu64 ": the answer holds no result\n", method, numbers[i]);
            return QEV_ERR_NODE;
        }
        // The block is unknown to the node. Its entry is already marked as seen, so the final loop
        // does not report it as lacking.
        if (e.result_null) continue;
        uint64_t number = 0;
        if (!quantity(e.number, &number) || !hash32(e.hash, h.hash) || !hash32(e.parent, h.parent) ||
            number != numbers[i]) {
            QEV_ERR_AT(func_, "%s: block %" PRIu64 ": no number, hash and parentHash of that block in the answer\n",
                       method, numbers[i]);
            return QEV_ERR_NODE;
        }
        h.has_time = quantity(e.timestamp, &h.time);
        h.found = true;
    }
    // Ids are in range and not repeated by now, so an unmarked entry is a block the node left out.
    for (size_t i = 0; i < n; i++) {
        if (seen[i]) continue;
        QEV_ERR_AT(func_, "%s: the batch answer lacks block %" PRIu64 "\n", method, numbers[i]);
        return QEV_ERR_NODE;
    }
    return QEV_OK;
}

qev_status_t NodeCall::logs(CURLU *url, uint64_t number, const uint8_t hash[32], vector_t *logs) noexcept {
    // Room for "0x", 64 hex digits and the terminator.
    char text[67];
    hash_text(hash, text);
    char params[128];
    // Asking by hash and not by number ties the logs to this very block, even if the chain has
    // since put another one at that height.
    std::snprintf(params, sizeof params, "[{\"blockHash\":\"%s\"}]", text);
    return post(url, "eth_getLogs", params, logs, number);
}

}  // namespace qev
