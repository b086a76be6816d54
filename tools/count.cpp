// `qev count`: one count query on a store (or a series of counts:
// count_series.cpp).
//
// Filters reach this file already validated (qev.cpp); the range the JSON
// output reports as counted is the part of the asked one that the store
// holds.
#include <chrono>
#include <cinttypes>
#include <cmath>

#include "commands.hpp"
#include "count_filter.hpp"
#include "count_series.hpp"
#include "exit_status.hpp"
#include "json.hpp"
#include "library_output.hpp"
#include "store.hpp"

namespace qevcli {

// Runs one count and prints it as a bare number or as JSON, and maps the outcome to the exit
// status. A server URL sends the whole request elsewhere before any store is opened; otherwise the
// store is opened for reading, the query is built from the filters, and a bucket width hands it on
// to print_series. Results go to lib.out() and messages to lib.err().
int run_count(const CountOptions &o) {
    if (!o.server.empty()) return run_count_remote(o);
    LibraryOutput lib;
    Store store;
    if (!open_store("count", o.datadir, false, lib, &store, nullptr, {}, StoreAccess::kRead)) return kExitFailure;
    const uint64_t blocks = store.blocks();

    QueryPtr query;
    qev_status_t status = make_query(o.addresses, o.topics, &query);
    // Too many filters is the caller's mistake and gets the usage status; any other error here is
    // a plain failure.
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
    if (o.every > 0) return print_series(o, lib, store, query.get());

    int64_t total = 0;
    auto started = std::chrono::steady_clock::now();
    status = qev_query(store.get(), query.get(), &total);
    double elapsed_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    // Reaching the limit is not a failure: total is still printed, then marked as partial.
    if (status != QEV_OK && status != QEV_ERR_LIMIT) {
        std::fprintf(lib.err(), "qev count: the query failed: %s\n", qev_strerror(status));
        return kExitFailure;
    }
    const bool partial = status == QEV_ERR_LIMIT;

    if (o.json) {
        // The query ran on the range as asked; this clips it for the report. With 50 blocks
        // stored, 10 to 200 is reported as 10 to 49, and a start of 50 gives null for both ends.
        const StoredRange range = stored_range(o.from, o.to, blocks);
        boost::json::object object;
        object["count"] = total;
        object["from"] = range.any ? boost::json::value(range.from) : nullptr;
        object["to"] = range.any ? boost::json::value(range.to) : nullptr;
        object["partial"] = partial;
        // Milliseconds with three decimals: 1.23456 becomes 1.235.
        object["elapsed_ms"] = std::round(elapsed_ms * 1000.0) / 1000.0;
        std::fprintf(lib.out(), "%s\n", json_text(object).c_str());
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
