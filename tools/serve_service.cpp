// The answers of qev serve (serve_service.hpp).
//
// Counting is the library's lock-free query, so requests never wait for each
// other or for the fetcher.  A batch checks the request's deadline between
// calls, since a count in the library cannot be cut short.
#include "serve_service.hpp"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "stats.hpp"

namespace qevcli {
namespace {

namespace bj = boost::json;
using Clock = Service::Clock;

constexpr uint64_t kFailingAfter = 3;  // failures in a row that make /healthz answer 503

// JSON-RPC 2.0 error codes.
constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;
constexpr int kInternalError = -32603;
constexpr int kServerBusy = -32000;  // a limit of this server, not a fault of the call

// Hex without leading zeros, the form Ethereum JSON-RPC uses for quantities: 255 gives 0xff and 0
// gives 0x0. The longest result, "0x" with 16 digits and the terminator, takes 19 of the 24 bytes.
std::string hex(uint64_t v) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%" PRIx64, v);
    return buf;
}

// %g drops trailing zeros, so a limit of 30.0 reads "30" in a message and 2.5 stays "2.5".
std::string seconds_text(double s) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", s);
    return buf;
}

// A JSON-RPC answer: the id goes back as it came, or null.
void error_reply(std::string *out, const Json *id, int code, const std::string &message) {
    *out += "{\"jsonrpc\":\"2.0\",\"id\":" + (id != nullptr ? json_text(*id) : std::string("null")) +
            ",\"error\":" + json_text(bj::object{{"code", code}, {"message", message}}) + "}";
}

// Appends rather than assigns, so a batch can gather its answers in one string. The id is a
// reference: a notification, which has none, must have been dropped before this point.
void result_reply(std::string *out, const Json &id, const bj::value &result) {
    *out += "{\"jsonrpc\":\"2.0\",\"id\":" + json_text(id) + ",\"result\":" + json_text(result) + "}";
}

// A REST refusal; `field`, when known, is the parameter at fault, named
// apart from the message so that a client (the page) can show the message
// beside that parameter without reading it out of the text.
ServeAnswer error_answer(int status, const std::string &message, const std::string &field = "") {
    bj::object body{{"error", message}};
    // The member is left out, not sent empty, when no single parameter is to blame.
    if (!field.empty()) body["field"] = field;
    return ServeAnswer{status, json_text(body) + "\n"};
}

ServeAnswer filter_refusal(const FilterError &error) { return error_answer(400, error.text(), error.field); }

}  // namespace

// The end is exclusive: with the fetcher at 101 and 100 blocks counted it returns 101, and the
// newest block is 100. Zero means nothing is indexed, so callers must test for it before
// subtracting one, or the unsigned value wraps.
uint64_t Service::indexed_end(qev_t *store) {
    qev_fetcher_state_t s;
    qev_fetcher_state(store, &s);
    uint64_t blocks = 0;
    qev_blocks_count(store, &blocks);
    return std::max(s.next, blocks);
}

// Writes *why only when it returns true. The fetcher is looked at first, so when both it and the
// height poller are failing, the reason names the fetcher.
bool Service::failing(std::string *why) const {
    qev_fetcher_state_t s;
    qev_fetcher_state(store().get(), &s);
    if (s.failures >= kFailingAfter) {
        *why = "the fetcher failed " + std::to_string(s.failures) + " poll cycles in a row" +
               (s.last_failure[0] != '\0' ? std::string(" (last: ") + s.last_failure + ")" : "");
        return true;
    }
    if (poller_.failures() >= kFailingAfter) {
        *why = "the node's height could not be read " + std::to_string(poller_.failures()) +
               " times in a row (last: " + poller_.last_error() + ")";
        return true;
    }
    return false;
}

// A snapshot taken for each metrics request. The local shared_ptr keeps one store for all the
// reads here, even if the replica moves to a newer copy meanwhile.
ServeGauges Service::gauges() const {
    ServeGauges g;
    const std::shared_ptr<qev_t> store = this->store();
    qev_fetcher_state_t s;
    qev_fetcher_state(store.get(), &s);
    const uint64_t end = indexed_end(store.get());
    // indexed_block is 0 both for an empty store and for one that holds only block 0; this flag
    // tells the two apart.
    g.indexed = end > 0;
    g.indexed_block = end > 0 ? end - 1 : 0;
    g.node_height = poller_.node_height();
    qev_logs_count(store.get(), &g.logs);
    g.logs_per_second = rate_.load();
    g.fetcher_failed_cycles = s.failed_cycles;
    g.fetcher_failures_in_a_row = s.failures;
    g.height_poll_failures = poller_.failures();
    // Loaded once, so the pointer tested is the pointer used. It is null until set_connections has
    // been called, and then the gauge reads 0.
    ConnectionCount *connections = connections_.load();
    g.connections = connections != nullptr ? connections->busy() : 0;
    return g;
}

// False means the filter was refused and *error says why. True does not mean the count succeeded:
// callers must still look at result->status, which can hold a library error or a limit.
bool Service::run_count(const CountFilter &filter, CountResult *result, FilterError *error) {
    const std::shared_ptr<qev_t> store = this->store();
    Heads heads;
    heads.indexed_end = indexed_end(store.get());
    heads.finalized = poller_.finalized();
    heads.safe = poller_.safe();
    if (!run_filter(store.get(), heads, filter, result, error, o_.max_buckets)) return false;
    // Only requests that really counted enter the query metric, which takes seconds where the
    // result has milliseconds.
    if (result->counted) metrics_.query(result->elapsed_ms / 1000.0);
    return true;
}

// ---------------------------------------------------------------------------
// JSON-RPC

ServeAnswer Service::rpc(const std::string &body) {
    // One deadline for the whole body, set before parsing, so parse time counts and the calls of a
    // batch share it. The timeout is a double and may hold a fraction of a second, hence the cast
    // to the clock's own ticks.
    const auto deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o_.request_timeout));
    Json root;
    std::string out;
    bool too_deep = false;
    if (!parse_json(body.data(), body.size(), &root, &too_deep)) {
        // The id is null because no call could be read from the body to take one from.
        error_reply(&out, nullptr, kParseError,
                    too_deep ? "parse error: the body nests arrays and objects more than " +
                                   std::to_string(kJsonMaxDepth) + " deep"
                             : std::string("parse error: the body is not valid JSON"));
    } else if (root.kind != Json::kArray) {
        // A single call answers as a bare object, and leaves `out` empty when it is a
        // notification.
        call(root, deadline, &out);
    } else if (root.values.empty()) {
        // An empty batch gets one error object, not an array with an error in it; the same holds
        // for a batch over the limit.
        error_reply(&out, nullptr, kInvalidRequest, "an empty batch");
    } else if (root.values.size() > o_.max_batch) {
        // The whole batch is refused before any of its calls runs, so a client never gets part of
        // the answers.
        error_reply(&out, nullptr, kInvalidRequest,
                    "a batch of " + std::to_string(root.values.size()) + " calls is over the limit of " +
                        std::to_string(o_.max_batch));
    } else {
        std::string items;
        for (const Json &request : root.values) {
            // The comma goes in before it is known whether the call will answer. For a call, a
            // notification and a call: the first leaves A, the second adds a comma and nothing
            // else and is cut back to A, and the third gives A,B.
            const size_t before = items.size();
            if (!items.empty()) items.push_back(',');
            const size_t start = items.size();
            call(request, deadline, &items);
            if (items.size() == start) items.resize(before);  // a notification
        }
        // When every item was a notification nothing is written, not even an empty array, and the
        // test below turns that into a 204.
        if (!items.empty()) out = "[" + items + "]";
    }
    if (out.empty()) return ServeAnswer{204, ""};  // notifications only
    // Errors of single calls travel inside the body; the HTTP status stays 200 even for a parse
    // error.
    return ServeAnswer{200, out + "\n"};
}

// The members every call must have right; false when the call is answered
// (an error) or is a notification, which has no answer.
bool Service::envelope(const Json &request, const Json **id_out, std::string *out) {
    if (request.kind != Json::kObject) {
        error_reply(out, nullptr, kInvalidRequest, "a call must be an object");
        return false;
    }
    // A member given twice is refused by name: which one counts would be
    // a guess.
    for (size_t i = 0; i < request.names.size(); i++) {
        // Compares each name with those before it and stops at the first repeat. With id, method,
        // method the refusal carries the id; with id, method, id it carries null, since neither id
        // can be preferred.
        for (size_t j = 0; j < i; j++) {
            if (request.names[j] != request.names[i]) continue;
            const Json *id = request.names[i] == "id" ? nullptr : request.member("id");
            // The id's kind has not been checked yet at this point, so anything but a string or a
            // number goes back as null.
            if (id != nullptr && id->kind != Json::kString && id->kind != Json::kNumber) id = nullptr;
            // The name comes from the client, so only its first 64 bytes are echoed.
            error_reply(out, id, kInvalidRequest, request.names[i].substr(0, 64) + ": given twice");
            return false;
        }
    }
    const Json *id = request.member("id");
    // An id that is present but null passes and is answered with a null id; only a call with no id
    // member at all is a notification.
    if (id != nullptr && id->kind != Json::kString && id->kind != Json::kNumber && id->kind != Json::kNull) {
        error_reply(out, nullptr, kInvalidRequest, "id must be a string, a number or null");
        return false;
    }
    const Json *version = request.member("jsonrpc");
    const Json *method = request.member("method");
    const Json *params = request.member("params");
    const char *fault = nullptr;
    // The tests run in order and the first fault found is the one reported.
    if (version == nullptr || version->kind != Json::kString || version->text != "2.0") {
        fault = "jsonrpc must be \"2.0\"";
    } else if (method == nullptr || method->kind != Json::kString) {
        fault = "method must be a string";
    } else if (params != nullptr && params->kind != Json::kArray && params->kind != Json::kObject) {
        fault = "params must be an array or an object";
    }
    if (fault != nullptr) {
        // Comes before the notification test, so a malformed call is answered even when it has no
        // id; error_reply then writes null.
        error_reply(out, id, kInvalidRequest, fault);
        return false;
    }
    *id_out = id;
    return id != nullptr;  // a notification: nothing to answer, and counting changes nothing
}

// Appends exactly one answer to *out, or nothing for a notification; rpc relies on that to place
// the commas of a batch. From here on `id` is not null, because envelope returns true only when
// there is one.
void Service::call(const Json &request, Clock::time_point deadline, std::string *out) {
    const Json *id = nullptr;
    if (!envelope(request, &id, out)) return;
    // Checked once, before the work starts: a call already counting runs to its end, and each
    // later call of the batch that wants an answer gets this error instead.
    if (Clock::now() > deadline) {
        error_reply(out, id, kServerBusy,
                    "the request's time limit of " + seconds_text(o_.request_timeout) + " s passed before this call");
        return;
    }
    // No null check is needed: envelope has made sure that method is there and is a string.
    const std::string &name = request.member("method")->text;
    const Json *params = request.member("params");
    if (name == "qev_countLogs" || name == "qev_countLogsSeries")
        return count_logs(*id, params, out, name == "qev_countLogsSeries");
    // The name is settled before the params are looked at, so an unknown method with odd params is
    // reported as not found rather than as bad params. A name added here also needs a branch
    // below, or it would answer with the status.
    const bool known = name == "qev_status" || name == "eth_chainId" || name == "eth_blockNumber";
    if (!known) {
        error_reply(out, id, kMethodNotFound,
                    "method '" + name.substr(0, 64) +
                        "' not found (qev_countLogs, qev_countLogsSeries, qev_status, eth_chainId, eth_blockNumber)");
        return;
    }
    // Absent params and an empty array both pass.
    if (params != nullptr && !params->values.empty()) {
        error_reply(out, id, kInvalidParams, "params: " + name + " takes none");
        return;
    }
    if (name == "eth_chainId") {
        result_reply(out, *id, bj::value(hex(chain_id_)));
    } else if (name == "eth_blockNumber") {
        const uint64_t end = indexed_end(store().get());
        // The answer has to be a quantity, so an empty store gives 0x0; qev_status gives null for
        // indexedBlock in that case.
        result_reply(out, *id, bj::value(hex(end > 0 ? end - 1 : 0)));
    } else {
        result_reply(out, *id, status_json());
    }
}

void Service::count_logs(const Json &id, const Json *params, std::string *out, bool series) {
    if (params == nullptr || params->kind != Json::kArray || params->values.size() != 1) {
        error_reply(out, &id, kInvalidParams, "params: must be [filter], one filter object");
        return;
    }
    CountFilter filter;
    FilterError error;
    CountResult result;
    // The filter is read first and run only if it was accepted. Both steps report through the same
    // `error`, so one reply serves either refusal.
    if (!filter_from_json(params->values[0], o_.max_entries, &filter, &error, series) ||
        !run_count(filter, &result, &error)) {
        error_reply(out, &id, kInvalidParams, "invalid params: " + error.text());
        return;
    }
    // A count stopped by a limit is still an answer: it goes out with its number and partial set
    // to true.
    if (result.status != QEV_OK && result.status != QEV_ERR_LIMIT) {
        error_reply(out, &id, kInternalError, std::string("the count failed: ") + qev_strerror(result.status));
        return;
    }
    // The block range reported is the one really counted, so a caller who asked for "latest"
    // learns which block that was. Both ends are null when nothing was counted.
    bj::object answer{
        {"count", hex(static_cast<uint64_t>(result.count))},
        {"partial", result.status == QEV_ERR_LIMIT},
        {"fromBlock", result.counted ? bj::value(hex(result.from)) : nullptr},
        {"toBlock", result.counted ? bj::value(hex(result.to)) : nullptr},
    };
    if (series) {
        bj::array buckets;
        for (const SeriesBucket &b : result.buckets) {
            bj::object o{
                {"fromBlock", hex(b.first)}, {"toBlock", hex(b.last)}, {"count", hex(static_cast<uint64_t>(b.count))}};
            // Only a bucket marked as timed has a start time to show.
            if (b.timed) o["start"] = time_text(b.start);
            buckets.push_back(std::move(o));
        }
        // A step in time goes back as text, a step in blocks as hex: every 100 blocks reads 0x64.
        answer["every"] =
            filter.every_seconds ? bj::value(every_text(filter.every, true)) : bj::value(hex(filter.every));
        answer["buckets"] = std::move(buckets);
    }
    result_reply(out, id, answer);
}

// The fetcher's state and the store's counters.
bj::value Service::status_json() const {
    // Held to the end of the function so that all the reads below come from one store, whatever
    // the replica does in between.
    const std::shared_ptr<qev_t> store = this->store();
    qev_fetcher_state_t s;
    qev_fetcher_state(store.get(), &s);
    const uint64_t end = indexed_end(store.get());
    uint64_t blocks = 0, logs = 0;
    qev_blocks_count(store.get(), &blocks);
    qev_logs_count(store.get(), &logs);
    // Positions and log or block totals are hex strings, as elsewhere in this JSON-RPC interface,
    // while small settings and failure counts are plain numbers.
    const bj::object fetcher{
        {"running", s.running},
        {"next", hex(s.next)},
        {"height", hex(s.height)},
        {"caughtUp", s.caught_up},
        {"rangeSize", s.range_size},
        {"maxInFlight", s.max_in_flight},
        {"logsDelivered", hex(s.logs_delivered)},
        {"blocksDelivered", hex(s.blocks_delivered)},
        {"failures", s.failures},
        {"failedCycles", s.failed_cycles},
        {"lastFailure", s.last_failure},
    };
    return bj::object{
        {"indexedBlock", end > 0 ? bj::value(hex(end - 1)) : nullptr},
        {"nodeHeight", hex(poller_.node_height())},
        {"blocks", hex(blocks)},
        {"logs", hex(logs)},
        {"heightPollFailures", poller_.failures()},
        {"fetcher", fetcher},
    };
}

// ---------------------------------------------------------------------------
// REST

ServeAnswer Service::count(const std::vector<std::pair<std::string, std::string>> &params) {
    return rest_count(params, false);
}

ServeAnswer Service::series(const std::vector<std::pair<std::string, std::string>> &params) {
    return rest_count(params, true);
}

// The same steps as count_logs, but with HTTP statuses for errors and plain numbers instead of hex
// in the body.
ServeAnswer Service::rest_count(const std::vector<std::pair<std::string, std::string>> &params, bool series) {
    CountFilter filter;
    FilterError error;
    CountResult result;
    if (!filter_from_query(params, o_.max_entries, &filter, &error, series)) return filter_refusal(error);
    // Caught before the store is touched, and tied to the `from` parameter: from 200 with to 100
    // answers "block 200 is above to 100". Only a `to` given as a number can be compared here;
    // other kinds are left to run_count.
    if (filter.from.number > filter.to.number && filter.to.kind == BlockRef::kNumber) {
        return filter_refusal(FilterError{"from", "block " + std::to_string(filter.from.number) + " is above to " +
                                                      std::to_string(filter.to.number)});
    }
    if (!run_count(filter, &result, &error)) return filter_refusal(error);
    // The library reports this through the status, after run_count has returned true, so there is
    // no field to name. It is the request's doing, hence 400 and not the 500 below.
    if (result.status == QEV_ERR_QUERY_TOO_LARGE)
        return error_answer(400, "too many filters: a query holds at most 4 MiB of them");
    if (result.status != QEV_OK && result.status != QEV_ERR_LIMIT)
        return error_answer(500, std::string("the count failed: ") + qev_strerror(result.status));
    bj::object body{
        {"count", result.count},
        {"from", result.counted ? bj::value(result.from) : nullptr},
        {"to", result.counted ? bj::value(result.to) : nullptr},
        {"partial", result.status == QEV_ERR_LIMIT},
        {"elapsed_ms", result.elapsed_ms},
    };
    // The buckets as qev count --every --json prints them.
    if (series) {
        bj::array buckets;
        for (const SeriesBucket &b : result.buckets) buckets.push_back(bucket_json(b));
        // As in count_logs, text for a step in time, but a step in blocks is a plain number here.
        body["every"] = filter.every_seconds ? bj::value(every_text(filter.every, true)) : bj::value(filter.every);
        body["buckets"] = std::move(buckets);
    }
    // The time with three decimals, as this server has always written it.
    return ServeAnswer{200, json_text(body, 3) + "\n"};
}

ServeAnswer Service::stats() {
    std::string why;
    std::string body;
    // A failure to gather the statistics is the server's, so it answers 500 with the reason given.
    if (!stats_json(store().get(), o_.datadir, &body, &why)) return error_answer(500, why);
    return ServeAnswer{200, body + "\n"};
}

// The HTTP status carries the verdict, so a probe need not read the body; the reason is there for
// people.
ServeAnswer Service::health() {
    std::string why;
    if (!failing(&why)) return ServeAnswer{200, "{\"status\":\"ok\"}\n"};
    return ServeAnswer{503, json_text(bj::object{{"status", "failing"}, {"reason", why}}) + "\n"};
}

ServeAnswer Service::status() {
    const std::shared_ptr<qev_t> store = this->store();
    qev_fetcher_state_t s;
    qev_fetcher_state(store.get(), &s);
    const uint64_t end = indexed_end(store.get());
    uint64_t blocks = 0, logs = 0;
    qev_blocks_count(store.get(), &blocks);
    qev_logs_count(store.get(), &logs);
    // A height of 0 is taken as not known and shown as null below.
    const uint64_t height = poller_.node_height();
    std::string why;
    // Takes its own reading of the fetcher's state, so the health may be slightly newer than the
    // fields taken from `s`.
    const bool failed = failing(&why);
    bj::object body{
        {"indexed_block", end > 0 ? bj::value(end - 1) : nullptr},
        {"node_height", height > 0 ? bj::value(height) : nullptr},
        {"blocks", blocks},
        {"logs", logs},
        {"following", s.running},
        {"caught_up", s.caught_up},
        {"read_only", o_.read_only},
        {"health", failed ? "failing" : "ok"},
        {"reason", failed ? bj::value(why) : nullptr},
    };
    // Stays 200 when the health is failing, unlike /healthz: the page needs the body to show the
    // reason.
    return ServeAnswer{200, json_text(body) + "\n"};
}

// The gauges are read afresh for each request, while the counters have been adding up in metrics_.
ServeAnswer Service::metrics_text() { return ServeAnswer{200, metrics_.text(gauges()), "text/plain; version=0.0.4"}; }

// The HTTP status is kept in both forms. The JSON-RPC form has a null id because the request is
// refused without a call having been read from it.
ServeAnswer Service::refusal(bool rpc, int status, const std::string &message) {
    if (!rpc) return error_answer(status, message);
    std::string body;
    error_reply(&body, nullptr, kInvalidRequest, message);
    return ServeAnswer{status, body + "\n"};
}

}  // namespace qevcli
