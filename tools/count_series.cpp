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

int print_series(const CountOptions &o, LibraryOutput &lib, Store &store, qev_query_t *query) {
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
            return kExitFailure;
        }
        status = qev_query_series(store.get(), query, o.every, counts.data(), counts.size(), &buckets);
        want = buckets;
    }
    if (status != QEV_OK && status != QEV_ERR_LIMIT) {
        std::fprintf(lib.err(), "qev count: the query failed: %s\n", qev_strerror(status));
        return kExitFailure;
    }
    const bool partial = status == QEV_ERR_LIMIT;
    // The newest block as the call saw it, when the store grew meanwhile.
    const uint64_t to = stored_range(o.from, o.to, store.blocks()).to;
    const std::vector<SeriesBucket> series =
        series_buckets(query->from_block, to, o.every, std::vector<int64_t>(counts.begin(), counts.begin() + buckets),
                       partial, o.limit);

    if (o.json) {
        boost::json::array array;
        for (const SeriesBucket &b : series)
            array.push_back(boost::json::object{{"first", b.first}, {"last", b.last}, {"count", b.count}});
        std::fprintf(lib.out(), "%s\n", json_text(array).c_str());
    } else if (o.csv) {
        std::fprintf(lib.out(), "first,last,count\n");
        for (const SeriesBucket &b : series)
            std::fprintf(lib.out(), "%" PRIu64 ",%" PRIu64 ",%" PRId64 "\n", b.first, b.last, b.count);
    } else if (o.chart) {
        if (series.empty())
            std::fprintf(lib.err(), "qev count: nothing to draw: the store holds no block of the range\n");
        else
            std::fputs(draw_series_chart(series, o.every, terminal_width()).c_str(), lib.out());
    } else {
        for (const SeriesBucket &b : series)
            std::fprintf(lib.out(), "%" PRIu64 " %" PRIu64 " %" PRId64 "\n", b.first, b.last, b.count);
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
