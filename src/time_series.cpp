// Series over time: the buckets of a count in seconds of the blocks'
// timestamps.  Each bucket is a run of blocks (timestamps never decrease),
// found by a binary search over the range's timestamps at each bucket's
// start; the count itself is the series walk of query.cpp over those runs.
#include <algorithm>

#include "store.hpp"

namespace {

// Buckets start at multiples of the width from an origin: the epoch, or for
// whole weeks Monday 1970-01-05 (the epoch was a Thursday).
constexpr int64_t kWeek = 604800;
constexpr int64_t kFirstMonday = 4 * 86400;

int64_t floor_div(int64_t a, int64_t b) noexcept {
    const int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

class TimeBuckets final : public qev::Buckets {
public:
    TimeBuckets(qev::BlockTimes &times, uint64_t seconds, qev_time_bucket_t *out, uint64_t n, uint64_t *filled) noexcept
        : times_(times), width_(static_cast<int64_t>(seconds)), out_(out), n_(n), filled_(filled) {}

    qev_status_t plan(uint64_t from, uint64_t last, uint64_t *n) noexcept override {
        if (times_.first_unknown(from, last) <= last) return QEV_ERR_NO_TIME;
        uint64_t t0 = 0, t1 = 0;
        if (!times_.get(from, &t0) || !times_.get(last, &t1) || t1 < t0) return QEV_ERR_NO_TIME;
        const int64_t origin = width_ % kWeek == 0 ? kFirstMonday : 0;
        const int64_t start = origin + floor_div(static_cast<int64_t>(t0) - origin, width_) * width_;
        const int64_t end = origin + floor_div(static_cast<int64_t>(t1) - origin, width_) * width_;
        const auto count = static_cast<uint64_t>((end - start) / width_) + 1;
        *n = *filled_ = count;
        if (count > n_) return QEV_ERR_ARGUMENT;
        uint64_t first = from;
        for (uint64_t i = 0; i < count; i++) {
            qev_time_bucket_t &b = out_[i];
            b.start = start + static_cast<int64_t>(i) * width_;
            b.first_block = first;
            // The next bucket's first second, which a block's timestamp
            // (below 2^32) may reach only while it is far below 2^62.
            const uint64_t next =
                i + 1 == count ? last + 1 : times_.first_at(first, last, static_cast<uint64_t>(b.start + width_));
            b.last_block = next - 1;
            b.count = 0;
            first = next;
        }
        return QEV_OK;
    }
    uint64_t end(uint64_t i) noexcept override { return out_[i].last_block + 1; }
    void put(uint64_t i, int64_t count) noexcept override { out_[i].count = count; }

private:
    qev::BlockTimes &times_;
    int64_t width_;
    qev_time_bucket_t *out_;
    uint64_t n_;
    uint64_t *filled_;
};

}  // namespace

qev_status_t qev::query_time_series(Store *store, qev_query_t *query, uint64_t seconds, qev_time_bucket_t *buckets,
                                    uint64_t n, uint64_t *filled, const Counts *fixed) noexcept {
    *filled = 0;
    for (uint64_t i = 0; i < n; i++) buckets[i] = qev_time_bucket_t{};
    if (seconds == 0 || seconds > (1ull << 62)) return QEV_ERR_ARGUMENT;
    TimeBuckets b(store->times, seconds, buckets, n, filled);
    const qev_status_t s = query_buckets(store, query, b, fixed);
    if (s == QEV_ERR_NO_TIME) {
        *filled = 0;
        for (uint64_t i = 0; i < n; i++) buckets[i] = qev_time_bucket_t{};
    }
    return s;
}
