// `qev count`: one count query on a store.
//
// Filters reach this file already validated (qev.cpp); the range the JSON
// output reports as counted is the part of the asked one that the store
// holds.
#include <chrono>
#include <cinttypes>
#include <cmath>

#include "cjson_out.hpp"
#include "count_filter.hpp"
#include "commands.hpp"
#include "exit_status.hpp"
#include "library_output.hpp"
#include "store.hpp"

namespace qevcli {

int run_count(const CountOptions &o) {
    if (!o.server.empty()) return run_count_remote(o);
    LibraryOutput lib;
    Store store;
    if (!open_store("count", o.datadir, false, lib, &store)) return kExitFailure;
    const uint64_t blocks = store.blocks();

    QueryPtr query;
    qev_status_t status = make_query(o.addresses, o.topics, &query);
    if (status == QEV_ERR_QUERY_TOO_LARGE) {
        std::fprintf(lib.err(), "qev count: too many filters: a query holds at most 4 MiB of them\n");
        return kExitUsage;
    }
    if (status != QEV_OK) {
        std::fprintf(lib.err(), "qev count: %s\n", qev_strerror(status));
        return kExitFailure;
    }
    query->from_block = o.from;
    query->to_block = o.to;
    query->limit = o.limit;

    int64_t total = 0;
    auto started = std::chrono::steady_clock::now();
    status = qev_query(store.get(), query.get(), &total);
    double elapsed_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    if (status != QEV_OK && status != QEV_ERR_LIMIT) {
        std::fprintf(lib.err(), "qev count: the query failed: %s\n", qev_strerror(status));
        return kExitFailure;
    }
    const bool partial = status == QEV_ERR_LIMIT;

    if (o.json) {
        const StoredRange range = stored_range(o.from, o.to, blocks);
        JsonPtr object(cJSON_CreateObject());
        cJSON_AddItemToObject(object.get(), "count", json_u64(static_cast<uint64_t>(total)));
        cJSON_AddItemToObject(object.get(), "from", range.any ? json_u64(range.from) : cJSON_CreateNull());
        cJSON_AddItemToObject(object.get(), "to", range.any ? json_u64(range.to) : cJSON_CreateNull());
        cJSON_AddBoolToObject(object.get(), "partial", partial);
        cJSON_AddNumberToObject(object.get(), "elapsed_ms", std::round(elapsed_ms * 1000.0) / 1000.0);
        const std::string text = json_text(object.get());
        if (!text.empty()) std::fprintf(lib.out(), "%s\n", text.c_str());
    } else {
        std::fprintf(lib.out(), "%" PRId64 "\n", total);
    }
    if (partial) {
        std::fprintf(lib.err(),
                     "qev count: partial count: more than the limit of %" PRId64
                     " logs match, counting stopped early\n",
                     o.limit);
        return kExitPartial;
    }
    return kExitOk;
}

}  // namespace qevcli
