// A series is counted in one library call (qev_query_series).  With a
// --limit that stops the count, the buckets after the one it stopped in were
// not counted: they are left out of every form, and the exit status says the
// series is partial.
#include "count_series.hpp"

#include <algorithm>
#include <cinttypes>
#include <vector>

#include "count_filter.hpp"
#include "exit_status.hpp"
#include "json.hpp"
#include "series_chart.hpp"

namespace qevcli {

namespace {

// The series in buckets of blocks; false (and the exit status) when it
// failed.
bool block_series(const CountOptions &o, LibraryOutput &lib, Store &store, qev_query_t *query,
                  std::vector<SeriesBucket> *series, bool *partial, int *exit) {
    // The buckets the stored range needs; should the store grow meanwhile
    // (another process writing it), the call says how many it needs now.
    const StoredRange range = stored_range(o.from, o.to, store.blocks());
    uint64_t want = range.any ? (range.to - range.from) / o.every + 1 : 0;
    std::vector<int64_t> counts;
    uint64_t buckets = 0;
    qev_status_t status = QEV_ERR_ARGUMENT;
    for (int attempt = 0; attempt < 3 && status == QEV_ERR_ARGUMENT; attempt++) {
        try {
            counts.assign(want, 0);
        } catch (...) {
            std::fprintf(lib.err(), "qev count: no memory for %" PRIu64 " buckets\n", want);
            *exit = kExitFailure;
            return false;
        }
        status = qev_query_series(store.get(), query, o.every, counts.data(), counts.size(), &buckets);
        want = buckets;
    }
    if (status != QEV_OK && status != QEV_ERR_LIMIT) {
        std::fprintf(lib.err(), "qev count: the query failed: %s\n", qev_strerror(status));
        *exit = kExitFailure;
        return false;
    }
    *partial = status == QEV_ERR_LIMIT;
    // The newest block as the call saw it, when the store grew meanwhile.
    const uint64_t to = stored_range(o.from, o.to, store.blocks()).to;
    *series = series_buckets(query->from_block, to, o.every,
                             std::vector<int64_t>(counts.begin(), counts.begin() + buckets), *partial, o.limit);
    return true;
}

// The series in buckets of time.  A range with blocks whose timestamps the
// store does not know is refused, saying which.
bool time_buckets(const CountOptions &o, LibraryOutput &lib, Store &store, qev_query_t *query,
                  std::vector<SeriesBucket> *series, bool *partial, int *exit) {
    qev_status_t status = QEV_OK;
    uint64_t needed = 0;
    try {
        time_series(store.get(), query, o.every, 0, series, &status, &needed);
    } catch (...) {
        std::fprintf(lib.err(), "qev count: no memory for %" PRIu64 " buckets\n", needed);
        *exit = kExitFailure;
        return false;
    }
    if (status == QEV_ERR_NO_TIME) {
        uint64_t first = 0, last = 0, missing = 0;
        qev_timestamps_missing(store.get(), o.from, o.to, &first, &last, &missing);
        std::fprintf(lib.err(), "qev count: %s\n", missing_text(first, last, missing).c_str());
        *exit = kExitFailure;
        return false;
    }
    if (status != QEV_OK && status != QEV_ERR_LIMIT) {
        std::fprintf(lib.err(), "qev count: the query failed: %s\n", qev_strerror(status));
        *exit = kExitFailure;
        return false;
    }
    *partial = status == QEV_ERR_LIMIT;
    return true;
}

}  // namespace

int print_series(const CountOptions &o, LibraryOutput &lib, Store &store, qev_query_t *query) {
    std::vector<SeriesBucket> series;
    bool partial = false;
    int exit = kExitOk;
    if (!(o.every_seconds ? time_buckets : block_series)(o, lib, store, query, &series, &partial, &exit)) return exit;

    if (o.json) {
        boost::json::array array;
        for (const SeriesBucket &b : series) array.push_back(bucket_json(b));
        std::fprintf(lib.out(), "%s\n", json_text(array).c_str());
    } else if (o.csv) {
        std::fprintf(lib.out(), o.every_seconds ? "first,last,start,count\n" : "first,last,count\n");
        for (const SeriesBucket &b : series) {
            if (b.timed)
                std::fprintf(lib.out(), "%" PRIu64 ",%" PRIu64 ",%s,%" PRId64 "\n", b.first, b.last,
                             time_text(b.start).c_str(), b.count);
            else
                std::fprintf(lib.out(), "%" PRIu64 ",%" PRIu64 ",%" PRId64 "\n", b.first, b.last, b.count);
        }
    } else if (o.chart) {
        if (series.empty())
            std::fprintf(lib.err(), "qev count: nothing to draw: the store holds no block of the range\n");
        else
            std::fputs(draw_series_chart(series, o.every, terminal_width(), o.every_seconds).c_str(), lib.out());
    } else {
        for (const SeriesBucket &b : series) {
            if (b.timed)
                std::fprintf(lib.out(), "%" PRIu64 " %" PRIu64 " %s %" PRId64 "\n", b.first, b.last,
                             time_text(b.start).c_str(), b.count);
            else
                std::fprintf(lib.out(), "%" PRIu64 " %" PRIu64 " %" PRId64 "\n", b.first, b.last, b.count);
        }
    }
    if (partial) {
        std::fprintf(lib.err(),
                     "qev count: partial series: more than the limit of %" PRId64
                     " logs match, counting stopped in the last bucket shown\n",
                     o.limit);
        return kExitPartial;
    }
    return kExitOk;
}

}  // namespace qevcli
