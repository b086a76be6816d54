// A count request as qev serve receives it, from a JSON-RPC filter object or
// from the query string of GET /v1/count, checked as strictly as qev count
// checks its options, and its run against the store.
//
// The store only ever holds blocks up to the fetcher's position: "latest"
// names the newest indexed block, and "finalized" and "safe" the node's
// block of that tag, or the newest indexed one when that is older.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "json.hpp"
#include "logsvandrel.h"

namespace qevcli {

struct BlockRef {
    enum Kind { kNumber, kLatest, kFinalized, kSafe } kind = kLatest;
    uint64_t number = 0;  // kNumber's block
};

struct CountFilter {
    BlockRef from;  // eth_getLogs' default: the newest block
    BlockRef to;
    std::vector<std::string> addresses;  // any of them; none: every address
    std::vector<std::string> topics[4];  // per position, any of them; none: any topic
    int64_t limit = 0;                   // stop once more than this match; 0: none
    uint64_t every = 0;                  // > 0: a series in buckets of this many blocks
    bool every_seconds = false;          // of this many seconds of the blocks' timestamps instead
};

// A refused request: the field at fault ("address[2]", "topics[1][0]",
// "topic0") and what is wrong with it.
struct FilterError {
    std::string field;
    std::string message;
    std::string text() const { return field.empty() ? message : field + ": " + message; }
};

// One bucket of a series: its blocks first..last and the logs counted there;
// in a series over time, its first second too (a bucket of no block has
// last = first - 1).
struct SeriesBucket {
    uint64_t first;
    uint64_t last;
    int64_t count;
    bool timed = false;
    int64_t start = 0;  // UTC seconds since 1970
};

// Why a series over time was refused: `missing` blocks from `first` to
// `last` of its range have no timestamp (qev_timestamps_missing).
std::string missing_text(uint64_t first, uint64_t last, uint64_t missing);
// A bucket as qev count --json prints it: first, last, (start,) count.
boost::json::object bucket_json(const SeriesBucket &b);
// A time as ISO 8601 in UTC: "2024-01-01T00:00:00Z".
std::string time_text(int64_t t);
// A bucket width as the options give it: "10000" (blocks), "6h", "1d", "2w".
std::string every_text(uint64_t every, bool seconds);
// A bucket width as words: "block", "100 blocks", "hour", "6 hours", "day",
// "week", "90 seconds".
std::string width_text(uint64_t every, bool seconds);

// The buckets of a series of blocks from..to (counts[i] for bucket i) as
// they are shown: with a limit that stopped the count (partial), those
// through the bucket it stopped in, the first whose running total passes
// the limit; the later ones were not counted.
std::vector<SeriesBucket> series_buckets(uint64_t from, uint64_t to, uint64_t every, const std::vector<int64_t> &counts,
                                         bool partial, int64_t limit);

// A bucket width, as text: blocks (decimal, or 0x and hex digits), or a
// whole number of hours, days or weeks ("1h", "2d", "1w"), *seconds then
// true and *out the seconds.  False with the reason, worded for `field`.
bool every_from_text(const std::string &text, const std::string &field, uint64_t *out, bool *seconds,
                     FilterError *error);

// The series over time of `query` (range and limit set) in buckets of
// `seconds`, through qev_query_time_series, as shown (a limit's partial
// series cut as series_buckets cuts it).  *status is the call's; with more
// than `max_buckets` buckets (0: no bound) nothing is counted, *status is
// QEV_ERR_ARGUMENT and *needed says how many.
void time_series(qev_t *store, qev_query_t *query, uint64_t seconds, uint64_t max_buckets,
                 std::vector<SeriesBucket> *out, qev_status_t *status, uint64_t *needed);

// The filter object of eth_getLogs (fromBlock, toBlock, address, topics,
// blockHash refused) plus `limit`, and `every` when `series`.  At most
// `max_entries` addresses and topics together.
bool filter_from_json(const Json &object, size_t max_entries, CountFilter *out, FilterError *error,
                      bool series = false);

// The parameters of GET /v1/count: address, topic0 to topic3 (each
// repeatable), from, to, limit; numbers as qev count takes them.  With
// `series` (GET /v1/series), `every` as well.
bool filter_from_query(const std::vector<std::pair<std::string, std::string>> &params, size_t max_entries,
                       CountFilter *out, FilterError *error, bool series = false);

struct CountResult {
    qev_status_t status = QEV_OK;  // QEV_OK, QEV_ERR_LIMIT (partial), or a failure
    int64_t count = 0;
    bool counted = false;  // some of the range is indexed: from..to below are set
    uint64_t from = 0;     // the range actually counted
    uint64_t to = 0;
    double elapsed_ms = 0;
    std::vector<SeriesBucket> buckets;  // a series' buckets as shown (series_buckets)
};

// Where the chain and the store stand when a request is counted.
struct Heads {
    uint64_t indexed_end = 0;         // every block below it is in the store
    uint64_t finalized = UINT64_MAX;  // the node's finalized block; UINT64_MAX: not known
    uint64_t safe = UINT64_MAX;       // its safe block, likewise
};

// The part of from..to that a store holding the blocks below `end` has.
struct StoredRange {
    bool any = false;  // some of it: from and to below are set
    uint64_t from = 0;
    uint64_t to = 0;
};
StoredRange stored_range(uint64_t from, uint64_t to, uint64_t end);

struct QueryDeleter {
    void operator()(qev_query_t *q) const noexcept { qev_query_free(q); }
};
using QueryPtr = std::unique_ptr<qev_query_t, QueryDeleter>;

// A query of these addresses and topics (qev_query_alloc's statuses); its
// range and limit are the caller's to set.  The strings must outlive it.
qev_status_t make_query(const std::vector<std::string> &addresses, const std::vector<std::string> (&topics)[4],
                        QueryPtr *out);

// Counts on `store` (a series when filter.every is set, of at most
// `max_buckets` buckets).  False with *error when the range is reversed,
// names a tag the node does not report or needs more buckets; a failed
// query is a result with its status.
bool run_filter(qev_t *store, const Heads &heads, const CountFilter &filter, CountResult *result, FilterError *error,
                size_t max_buckets = 0);

}  // namespace qevcli
