// The counters of qev serve and their Prometheus text.
//
// Request threads bump the counters; GET /metrics reads them.  Each counter
// is an independent relaxed atomic: a scrape may see one request counted by
// status but not yet in the latency histogram, which a monitor tolerates,
// and no value is derived from two of them.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>

namespace qevcli {

// What the server reads from the store and the fetcher at scrape time.
struct ServeGauges {
    // Check this before using indexed_block, whose 0 is also a real block number.
    bool indexed = false;  // the store holds some block
    uint64_t indexed_block = 0;
    uint64_t node_height = 0;  // the height the fetcher is to reach
    uint64_t logs = 0;
    // An average computed elsewhere and passed in; this header only prints it.
    double logs_per_second = 0;
    uint64_t fetcher_failed_cycles = 0;
    uint64_t fetcher_failures_in_a_row = 0;
    uint64_t height_poll_failures = 0;
    uint64_t connections = 0;
};

// request and query may be called from any number of threads at once without a lock. Totals aren't
// stored but added up on reading, so there is no second counter that could drift from the first.
class ServeMetrics {
public:
    void request(int status) {
        // A status outside 0 to 599 is counted in slot 0, so the index stays in range and the
        // request still appears in the total.
        by_status_[status >= 0 && status < kStatuses ? status : 0].fetch_add(1, std::memory_order_relaxed);
    }
    void query(double seconds) {
        // Finds the first bound that isn't below the time. 0.5 s passes 0.1 and stops at 1.0,
        // index 11; 3 s passes every bound and lands in the extra bucket, index 12.
        size_t b = 0;
        while (b < kBuckets && seconds > kBounds[b]) b++;
        buckets_[b].fetch_add(1, std::memory_order_relaxed);
        // Kept in whole microseconds, so that an integer fetch_add is enough; the fraction of a
        // microsecond is dropped.
        sum_us_.fetch_add(static_cast<uint64_t>(seconds * 1e6), std::memory_order_relaxed);
    }
    // Each query raises exactly one bucket, so the sum of the buckets is the number of queries.
    uint64_t queries() const {
        uint64_t n = 0;
        for (const auto &b : buckets_) n += b.load(std::memory_order_relaxed);
        return n;
    }
    uint64_t requests() const {
        uint64_t n = 0;
        for (const auto &s : by_status_) n += s.load(std::memory_order_relaxed);
        return n;
    }

    // Builds the whole page in one string: first the gauges and the fetcher's counter, then the
    // histogram, then the requests by status.
    std::string text(const ServeGauges &g) const {
        std::string out;
        // For metrics with a single sample and no labels; the histogram and the per-status counter
        // write their lines themselves.
        auto metric = [&out](const char *name, const char *type, const char *help, const std::string &value) {
            out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n" + name + " " +
                   value + "\n";
        };
        // Six significant digits without trailing zeros, so the bound 2.5e-3 becomes 0.0025.
        // std::to_string would show 1e-5 as 0.000010.
        auto num = [](double v) {
            char buf[32];
            std::snprintf(buf, sizeof buf, "%.6g", v);
            return std::string(buf);
        };
        metric("qev_indexed_block", "gauge", "Newest block the store holds in full (-1: none).",
               g.indexed ? std::to_string(g.indexed_block) : "-1");
        metric("qev_node_height", "gauge", "Height the fetcher is to reach, from the node.",
               std::to_string(g.node_height));
        metric("qev_logs", "gauge", "Logs indexed.", std::to_string(g.logs));
        metric("qev_logs_per_second", "gauge", "Logs indexed per second over the last seconds.",
               num(g.logs_per_second));
        metric("qev_fetcher_failed_cycles_total", "counter", "Failed poll cycles of the fetcher.",
               std::to_string(g.fetcher_failed_cycles));
        metric("qev_fetcher_failures", "gauge", "Failed poll cycles of the fetcher in a row.",
               std::to_string(g.fetcher_failures_in_a_row));
        metric("qev_height_poll_failures", "gauge", "Failed reads of the node's height in a row.",
               std::to_string(g.height_poll_failures));
        metric("qev_http_connections", "gauge", "Connections being served.", std::to_string(g.connections));

        out +=
            "# HELP qev_query_duration_seconds Time of each count query in the library.\n"
            "# TYPE qev_query_duration_seconds histogram\n";
        // A Prometheus bucket includes all the smaller ones, while buckets_ holds separate counts:
        // stored values 2, 0, 3 are printed as 2, 2, 5.
        uint64_t cumulative = 0;
        // Goes one past the last bound on purpose: the extra round prints the +Inf bucket.
        for (size_t b = 0; b <= kBuckets; b++) {
            cumulative += buckets_[b].load(std::memory_order_relaxed);
            out += "qev_query_duration_seconds_bucket{le=\"" + (b < kBuckets ? num(kBounds[b]) : "+Inf") + "\"} " +
                   std::to_string(cumulative) + "\n";
        }
        out += "qev_query_duration_seconds_sum " + num(static_cast<double>(sum_us_.load()) / 1e6) + "\n";
        // Takes the running total instead of reading the buckets again, so the count equals the
        // +Inf line even if queries finish during the scrape.
        out += "qev_query_duration_seconds_count " + std::to_string(cumulative) + "\n";

        out +=
            "# HELP qev_http_requests_total HTTP requests answered, by status.\n"
            "# TYPE qev_http_requests_total counter\n";
        for (int s = 0; s < kStatuses; s++) {
            const uint64_t n = by_status_[s].load(std::memory_order_relaxed);
            // Statuses that never occurred are left out, so a scrape doesn't carry hundreds of
            // zero lines.
            if (n > 0) out += "qev_http_requests_total{code=\"" + std::to_string(s) + "\"} " + std::to_string(n) + "\n";
        }
        return out;
    }

private:
    static constexpr int kStatuses = 600;
    static constexpr size_t kBuckets = 12;
    // Upper bounds in seconds, from 10 microseconds to 1 second. They must stay in rising order,
    // because query stops at the first one that fits and text adds up in this order.
    static constexpr double kBounds[kBuckets] = {1e-5, 2.5e-5, 5e-5, 1e-4, 2.5e-4, 5e-4,
                                                 1e-3, 2.5e-3, 5e-3, 1e-2, 1e-1,   1.0};
    std::array<std::atomic<uint64_t>, kStatuses> by_status_{};
    std::array<std::atomic<uint64_t>, kBuckets + 1> buckets_{};  // the last: above every bound
    std::atomic<uint64_t> sum_us_{0};
};

}  // namespace qevcli
