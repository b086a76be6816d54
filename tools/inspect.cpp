// The read-only commands: `qev count` (one count query) and `qev stats`
// (what a data directory holds).
//
// Filters reach this file already validated (qev.cpp); the range is clamped
// here to the blocks the store holds, which is also what the JSON output
// reports as counted.
#include <cJSON.h>

#include <chrono>
#include <cinttypes>
#include <cmath>
#include <memory>

#include "qev.hpp"

namespace qevcli {
namespace {

// Answers the two read-only commands, either by handing over to the remote variant when a server
// is named or by opening the store locally. Both local paths start the library's output handling
// first, then open the store, gather the figures and print them as text or as one line of JSON.
// Errors go to stderr until that start has succeeded and to the stream it provides afterwards. The
// functions that gather and format statistics stand apart from the command, so they also work on a
// store that is already open. cJSON trees and the query are held by owning pointers, so early
// returns release them.
struct JsonDeleter {
    void operator()(cJSON *j) const noexcept { cJSON_Delete(j); }
};
using JsonPtr = std::unique_ptr<cJSON, JsonDeleter>;

struct QueryDeleter {
    void operator()(qev_query_t *q) const noexcept { qev_query_free(q); }
};

// Prints nothing when the text cannot be built. The text is cJSON's allocation, so it goes back
// through cJSON_free.
void print_json(FILE *out, const cJSON *object) {
    char *text = cJSON_PrintUnformatted(object);
    if (text == nullptr) return;
    std::fprintf(out, "%s\n", text);
    cJSON_free(text);
}

// Numbers beyond 2^53 lose digits in a JSON double; block numbers and counts
// of any real store stay far below.
cJSON *json_u64(uint64_t v) { return cJSON_CreateNumber(static_cast<double>(v)); }

}  // namespace

// The exit code tells apart a full count, a partial one, filters too large for a query (a usage
// error) and other failures. `store` is declared after `lib`, so it is closed before the library's
// output is torn down.
int run_count(const CountOptions &o) {
    if (!o.server.empty()) return run_count_remote(o);
    LibraryOutput lib;
    std::string why;
    if (!lib.start(nullptr, {}, &why)) {
        std::fprintf(stderr, "qev count: %s\n", why.c_str());
        return kExitFailure;
    }
    Store store;
    if (!store.open(o.datadir, false, lib, &why)) {
        std::fprintf(lib.err(), "qev count: %s\n", why.c_str());
        return kExitFailure;
    }
    const uint64_t blocks = store.blocks();

    uint64_t topics_len[4];
    // The query is allocated for exactly these numbers of filters, so the loops that fill it must
    // use the same sizes. A topic position without filters has length 0 and is left unfilled.
    for (int k = 0; k < 4; k++) topics_len[k] = o.topics[k].size();
    qev_query_t *raw = nullptr;
    qev_status_t status = qev_query_alloc(&raw, o.addresses.size(), topics_len);
    // Told apart from other failures because the user can cure it by giving fewer filters.
    if (status == QEV_ERR_QUERY_TOO_LARGE) {
        std::fprintf(lib.err(), "qev count: too many filters: a query holds at most 4 MiB of them\n");
        return kExitUsage;
    }
    if (status != QEV_OK) {
        std::fprintf(lib.err(), "qev count: %s\n", qev_strerror(status));
        return kExitFailure;
    }
    std::unique_ptr<qev_query_t, QueryDeleter> query(raw);
    // The query borrows the text of the option strings, so `o` must stay alive and unchanged until
    // the query has run.
    for (size_t i = 0; i < o.addresses.size(); i++) query->addresses[i].encoded = o.addresses[i].c_str();
    for (int k = 0; k < 4; k++) {
        for (size_t i = 0; i < o.topics[k].size(); i++) query->topics[k][i].encoded = o.topics[k][i].c_str();
    }
    // The range goes to the query as it was given; the clamped end worked out further down serves
    // the report.
    query->from_block = o.from;
    query->to_block = o.to;
    query->limit = o.limit;

    int64_t total = 0;
    // Only the query is timed, not the opening of the store, and on a steady clock, so that a
    // change of the system time cannot distort the figure.
    auto started = std::chrono::steady_clock::now();
    status = qev_query(store.get(), query.get(), &total);
    double elapsed_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    // Reaching the limit is not a failure here: the count so far is still printed, and the exit
    // code marks it as partial.
    if (status != QEV_OK && status != QEV_ERR_LIMIT) {
        std::fprintf(lib.err(), "qev count: the query failed: %s\n", qev_strerror(status));
        return kExitFailure;
    }
    const bool partial = status == QEV_ERR_LIMIT;

    // The range the query covered: its blocks that the store holds.
    const bool empty = blocks == 0 || o.from > std::min(o.to, blocks - 1);
    const uint64_t last = empty ? 0 : std::min(o.to, blocks - 1);
    if (o.json) {
        JsonPtr object(cJSON_CreateObject());
        cJSON_AddItemToObject(object.get(), "count", json_u64(static_cast<uint64_t>(total)));
        // An empty range gives null for both ends, since 0 would read as block 0 having been
        // counted.
        cJSON_AddItemToObject(object.get(), "from", empty ? cJSON_CreateNull() : json_u64(o.from));
        cJSON_AddItemToObject(object.get(), "to", empty ? cJSON_CreateNull() : json_u64(last));
        cJSON_AddBoolToObject(object.get(), "partial", partial);
        // Rounded to three decimals: 12.34567 ms becomes 12345.67, then 12346, then 12.346.
        cJSON_AddNumberToObject(object.get(), "elapsed_ms", std::round(elapsed_ms * 1000.0) / 1000.0);
        print_json(lib.out(), object.get());
    } else {
        std::fprintf(lib.out(), "%" PRId64 "\n", total);
    }
    // The count has been printed by now, so a script can use the number and learn from the exit
    // code that it is a lower bound.
    if (partial) {
        std::fprintf(lib.err(),
                     "qev count: partial count: more than the limit of %" PRId64
                     " logs match, counting stopped early\n",
                     o.limit);
        return kExitPartial;
    }
    return kExitOk;
}

// The totals come from the open store, the page and disk figures from a scan of its directory, so
// `datadir` must be the directory `store` was opened from. When the scan fails, `stats` is only
// partly filled and should not be used.
bool read_stats(qev_t *store, const std::string &datadir, StoreStats *stats, std::string *why) {
    qev_blocks_count(store, &stats->blocks);
    qev_logs_count(store, &stats->logs);
    return scan_store_files(datadir, &stats->files, why);
}

std::string stats_json(const StoreStats &s) {
    JsonPtr object(cJSON_CreateObject());
    cJSON_AddItemToObject(object.get(), "blocks", json_u64(s.blocks));
    cJSON_AddItemToObject(object.get(), "logs", json_u64(s.logs));
    // Blocks are numbered from 0, so a store of 1000 blocks has 999 as its newest; an empty store
    // has none, and null says so.
    cJSON_AddItemToObject(object.get(), "newest_block", s.blocks == 0 ? cJSON_CreateNull() : json_u64(s.blocks - 1));
    // The nested object belongs to `object` from the moment it is added and is freed with it.
    cJSON *pages = cJSON_AddObjectToObject(object.get(), "pages");
    cJSON_AddItemToObject(pages, "blocks", json_u64(s.files.blocks_pages));
    cJSON_AddItemToObject(pages, "addresses", json_u64(s.files.address_pages));
    cJSON_AddItemToObject(pages, "topics", json_u64(s.files.topic_pages));
    cJSON_AddItemToObject(pages, "index", json_u64(s.files.index_files));
    cJSON_AddItemToObject(object.get(), "disk_bytes", json_u64(s.files.allocated));
    char *text = cJSON_PrintUnformatted(object.get());
    // The text is copied before it is freed. If it could not be built, callers still get a valid,
    // empty JSON object.
    std::string out = text != nullptr ? text : "{}";
    cJSON_free(text);
    return out;
}

// Gathers and formats in one step for a store that is already open; `out` is left untouched on
// failure.
bool stats_json(qev_t *store, const std::string &datadir, std::string *out, std::string *why) {
    StoreStats stats;
    if (!read_stats(store, datadir, &stats, why)) return false;
    *out = stats_json(stats);
    return true;
}

// Both forms show the same figures, so a new one has to be added here and in stats_json.
void print_stats(FILE *out, const StoreStats &s, bool json) {
    if (json) {
        std::fprintf(out, "%s\n", stats_json(s).c_str());
        return;
    }
    std::fprintf(out, "blocks:         %" PRIu64 "\n", s.blocks);
    std::fprintf(out, "logs:           %" PRIu64 "\n", s.logs);
    if (s.blocks == 0) {
        std::fprintf(out, "newest block:   none\n");
    } else {
        std::fprintf(out, "newest block:   %" PRIu64 "\n", s.blocks - 1);
    }
    std::fprintf(out, "blocks pages:   %" PRIu64 "\n", s.files.blocks_pages);
    std::fprintf(out, "address pages:  %" PRIu64 "\n", s.files.address_pages);
    std::fprintf(out, "topic pages:    %" PRIu64 "\n", s.files.topic_pages);
    std::fprintf(out, "index files:    %" PRIu64 "\n", s.files.index_files);
    std::fprintf(out, "disk allocated: %s (%" PRIu64 " bytes)\n", human_bytes(s.files.allocated).c_str(),
                 s.files.allocated);
}

// Follows the same order as run_count, but has no partial result: either all figures are printed
// or none.
int run_stats(const StatsOptions &o) {
    if (!o.server.empty()) return run_stats_remote(o);
    LibraryOutput lib;
    std::string why;
    if (!lib.start(nullptr, {}, &why)) {
        std::fprintf(stderr, "qev stats: %s\n", why.c_str());
        return kExitFailure;
    }
    Store store;
    if (!store.open(o.datadir, false, lib, &why)) {
        std::fprintf(lib.err(), "qev stats: %s\n", why.c_str());
        return kExitFailure;
    }
    StoreStats stats;
    if (!read_stats(store.get(), o.datadir, &stats, &why)) {
        std::fprintf(lib.err(), "qev stats: %s\n", why.c_str());
        return kExitFailure;
    }
    print_stats(lib.out(), stats, o.json);
    return kExitOk;
}

}  // namespace qevcli
