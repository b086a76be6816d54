// `qev count --server URL` and `qev stats --server URL`: the reading commands
// through a running qev serve, for a data directory that a serve process
// holds (a store has one process at a time).
//
// The output is what the local commands print: the server's REST answers
// carry the same fields.  Messages show the server's scheme, host and port
// only.
#include <curl/curl.h>

#include <cinttypes>
#include <memory>

#include "commands.hpp"
#include "curl_body.hpp"
#include "exit_status.hpp"
#include "json.hpp"
#include "stats.hpp"
#include "values.hpp"

namespace qevcli {
namespace {

// In seconds, for the whole transfer from connecting to the last byte of the body. A count that
// the server needs longer for ends in the "cannot reach the server" message, since get() reports a
// timeout as a failed transfer.
constexpr long kTimeoutS = 60;

// Lets the unique_ptr in get() release the handle on each of its return paths.
struct CurlDeleter {
    void operator()(CURL *c) const noexcept { curl_easy_cleanup(c); }
};

// Filled by get(). The raw body is kept beside the parsed form because `run_count_remote` prints
// it unchanged for JSON output.
struct Answer {
    long status = 0;
    std::string body;
    Json json;  // the body parsed, when it is JSON
};

// GET base + path; false with *why when the server cannot be reached.
bool get(const std::string &base, const std::string &path, Answer *answer, std::string *why) {
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) {
        *why = "cannot create a libcurl handle";
        return false;
    }
    std::string url = base;
    while (!url.empty() && url.back() == '/') url.pop_back();
    url += path;
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    collect_body(curl.get(), &answer->body);
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, kTimeoutS);
    // Keeps libcurl from using signals for its timeouts, which would act on the whole process.
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    const CURLcode code = curl_easy_perform(curl.get());
    if (code != CURLE_OK) {
        *why = curl_easy_strerror(code);
        return false;
    }
    // True means only that an HTTP answer arrived. A 400 or 500 comes back as true too, so callers
    // must look at the status themselves.
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &answer->status);
    // The parse result is not passed on: a body that is not JSON shows up when the callers find
    // their fields missing.
    parse_json(answer->body.data(), answer->body.size(), &answer->json);
    return true;
}

// The server's own message of a refusal, or its status.
std::string refusal(const Answer &a) {
    // member() is asked only of an object. An HTML error page sent with status 502 therefore
    // yields "HTTP status 502".
    const Json *error = a.json.kind == Json::kObject ? a.json.member("error") : nullptr;
    if (error != nullptr && error->kind == Json::kString) return error->text;
    return "HTTP status " + std::to_string(a.status);
}

// Empty when `object` is not an object, the field is missing or it is not a number, so callers can
// test a required field in one step. The value is read from the number's own text.
std::optional<uint64_t> number_of(const Json &object, const char *name) {
    const Json *v = object.kind == Json::kObject ? object.member(name) : nullptr;
    if (v == nullptr || v->kind != Json::kNumber) return std::nullopt;
    return parse_block(v->text);
}

}  // namespace

int run_count_remote(const CountOptions &o) {
    if (!http_url_option("count", "--server", o.server)) return kExitUsage;
    std::string query = "/v1/count?from=" + std::to_string(o.from);
    // UINT64_MAX means no upper bound and is expressed by leaving `to` out of the query.
    if (o.to != UINT64_MAX) query += "&to=" + std::to_string(o.to);
    for (const std::string &a : o.addresses) query += "&address=" + a;
    for (int k = 0; k < 4; k++) {
        // Alternatives for one position repeat the parameter: two values A and B in topics[1] give
        // "&topic1=A&topic1=B".
        for (const std::string &t : o.topics[k]) query += "&topic" + std::to_string(k) + "=" + t;
    }
    if (o.limit > 0) query += "&limit=" + std::to_string(o.limit);
    Answer a;
    std::string why;
    if (!get(o.server, query, &a, &why)) {
        std::fprintf(stderr, "qev count: cannot reach the server %s: %s\n", redact_url(o.server).c_str(), why.c_str());
        return kExitFailure;
    }
    // Tested ahead of the fields, because a refusal need not carry a count. It exits as a usage
    // error, like a bad --server value.
    if (a.status == 400) {
        std::fprintf(stderr, "qev count: the server refused the count: %s\n", refusal(a).c_str());
        return kExitUsage;
    }
    std::optional<uint64_t> count = number_of(a.json, "count");
    const Json *partial = a.json.kind == Json::kObject ? a.json.member("partial") : nullptr;
    // Past this check `count` and `partial` can be dereferenced. A 200 answer lacking either one
    // is a failure too, and is reported as "HTTP status 200" if it has no error text.
    if (a.status != 200 || !count || partial == nullptr || partial->kind != Json::kBool) {
        std::fprintf(stderr, "qev count: the server failed: %s\n", refusal(a).c_str());
        return kExitFailure;
    }
    if (o.json) {
        std::fputs(a.body.c_str(), stdout);
        if (a.body.empty() || a.body.back() != '\n') std::fputc('\n', stdout);
    } else {
        std::printf("%" PRIu64 "\n", *count);
    }
    // The number is already on stdout by now. The warning goes to stderr and the exit status
    // differs, so a script can read the count and still tell that it is incomplete.
    if (partial->boolean) {
        std::fprintf(
            stderr, "qev count: partial count: more than the limit of %" PRId64 " logs match, counting stopped early\n",
            o.limit);
        return kExitPartial;
    }
    return kExitOk;
}

int run_stats_remote(const StatsOptions &o) {
    if (!http_url_option("stats", "--server", o.server)) return kExitUsage;
    Answer a;
    std::string why;
    if (!get(o.server, "/v1/stats", &a, &why)) {
        std::fprintf(stderr, "qev stats: cannot reach the server %s: %s\n", redact_url(o.server).c_str(), why.c_str());
        return kExitFailure;
    }
    StoreStats s;
    const Json *pages = a.json.kind == Json::kObject ? a.json.member("pages") : nullptr;
    std::optional<uint64_t> blocks = number_of(a.json, "blocks"), logs = number_of(a.json, "logs"),
                            disk = number_of(a.json, "disk_bytes");
    // These stay empty when the answer has no "pages", so the check below covers that case as
    // well.
    std::optional<uint64_t> bp, ap, tp, hp;
    if (pages != nullptr) {
        bp = number_of(*pages, "blocks");
        ap = number_of(*pages, "addresses");
        tp = number_of(*pages, "topics");
        hp = number_of(*pages, "index");
    }
    // This tests presence, not value: a store with 0 logs passes, while an answer without "logs"
    // fails.
    if (a.status != 200 || !blocks || !logs || !disk || !bp || !ap || !tp || !hp) {
        std::fprintf(stderr, "qev stats: the server failed: %s\n", refusal(a).c_str());
        return kExitFailure;
    }
    s.blocks = *blocks;
    s.logs = *logs;
    s.files.allocated = *disk;
    s.files.blocks_pages = *bp;
    s.files.address_pages = *ap;
    s.files.topic_pages = *tp;
    s.files.index_files = *hp;
    // A server of an earlier version names no chain: none is shown.
    if (const Json *chain = a.json.kind == Json::kObject ? a.json.member("chain") : nullptr;
        chain != nullptr && chain->kind == Json::kObject) {
        const std::optional<uint64_t> id = number_of(*chain, "id"), kept = number_of(*chain, "kept_hashes"),
                                      newest = number_of(*chain, "newest_kept"),
                                      rollbacks = number_of(*chain, "rollbacks");
        const Json *genesis = chain->member("genesis");
        // The chain is taken whole or not at all. Only "newest_kept" may be missing, and it then
        // becomes 0.
        if (id && kept && rollbacks && genesis != nullptr && genesis->kind == Json::kString) {
            s.has_chain = true;
            s.chain_id = *id;
            s.genesis = genesis->text;
            s.kept_hashes = *kept;
            s.newest_kept = newest.value_or(0);
            s.rollbacks = *rollbacks;
        }
    }
    // The index's coverage; a server of an earlier version shows none.
    if (const Json *index = a.json.kind == Json::kObject ? a.json.member("index") : nullptr;
        index != nullptr && index->kind == Json::kObject) {
        // Pairs each field name with its destination. Unlike the required numbers above, one that
        // is missing or not a number becomes 0 and does not fail the command.
        const std::pair<const char *, uint64_t *> numbers[] = {{"threads", &s.index.threads},
                                                               {"sealed_pages", &s.index.sealed_pages},
                                                               {"pages_with_files", &s.index.pages_with_files},
                                                               {"pages_done", &s.index.pages_done},
                                                               {"file_logs", &s.index.file_logs},
                                                               {"run_logs", &s.index.run_logs},
                                                               {"unindexed_logs", &s.index.unindexed_logs},
                                                               {"building", &s.index.building}};
        for (const auto &[name, into] : numbers) *into = number_of(*index, name).value_or(0);
        const Json *lagging = index->member("lagging"), *complete = index->member("complete");
        // A missing or non-boolean flag reads as false, here and for `complete`.
        s.index.lagging = lagging != nullptr && lagging->kind == Json::kBool && lagging->boolean;
        s.index.complete = complete != nullptr && complete->kind == Json::kBool && complete->boolean;
        // Taken from the store's total, not from the "index" object.
        s.index.logs = s.logs;
    }
    print_stats(stdout, s, o.json);
    return kExitOk;
}

}  // namespace qevcli
