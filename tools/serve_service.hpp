// What qev serve answers, apart from HTTP: the JSON-RPC calls, the REST
// counts, stats, health and metrics, each as a status and a body.  The HTTP
// layer (serve_http) only carries requests here and the answers back.
//
// The newest block a count may cover is the fetcher's position (every block
// below it is inserted before it moves) or the store's blocks count,
// whichever is higher; a request's "latest" is read once, so one answer
// always counts one fixed range, which it reports.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "commands.hpp"
#include "count_filter.hpp"
#include "json.hpp"
#include "logsvandrel.h"
#include "poller.hpp"
#include "replica_reader.hpp"
#include "serve_metrics.hpp"

namespace qevcli {

// An answer: its HTTP status, its body, the body's media type and any
// further header fields.  An empty body with status 204 answers
// notifications only.
struct ServeAnswer {
    ServeAnswer() = default;
    ServeAnswer(int s, std::string b, const char *t = "application/json") : status(s), body(std::move(b)), type(t) {}

    int status = 200;
    std::string body;
    const char *type = "application/json";
    std::vector<std::pair<const char *, const char *>> headers;  // name, value: static texts
};

// The connections being served, as the HTTP layer counts them.
class ConnectionCount {
public:
    virtual ~ConnectionCount() = default;
    virtual size_t busy() = 0;
};

class Service {
public:
    using Clock = std::chrono::steady_clock;

    Service(const ServeOptions &o, qev_t *store, HeightPoller &poller, uint64_t chain_id)
        : o_(o), store_(store), poller_(poller), chain_id_(chain_id) {}
    // --read-only: the store is the one `replica` holds at each request
    // (it moves to a replica's newer copies).
    Service(const ServeOptions &o, const ReplicaReader &replica, HeightPoller &poller, uint64_t chain_id)
        : o_(o), store_(nullptr), replica_(&replica), poller_(poller), chain_id_(chain_id) {}

    // Set by the HTTP layer before its first connection.
    void set_connections(ConnectionCount *count) { connections_.store(count); }
    // The indexing rate, set by the main thread once a second.
    void set_rate(double logs_per_s) { rate_.store(logs_per_s); }

    // POST /: one JSON-RPC call or a batch.
    ServeAnswer rpc(const std::string &body);
    // GET /v1/count with its query parameters.
    ServeAnswer count(const std::vector<std::pair<std::string, std::string>> &params);
    // GET /v1/series: the count's parameters and `every`.
    ServeAnswer series(const std::vector<std::pair<std::string, std::string>> &params);
    // GET /v1/stats: what qev stats --json prints.
    ServeAnswer stats();
    // GET /healthz.
    ServeAnswer health();
    // GET /v1/status: where the store and the node stand, following or not,
    // and the health of /healthz, in one object (what the page shows).
    ServeAnswer status();
    // GET /metrics.
    ServeAnswer metrics_text();
    // A refusal of the HTTP layer: a JSON-RPC error for POST /, else an
    // error object with the HTTP status.
    static ServeAnswer refusal(bool rpc, int status, const std::string &message);

    ServeMetrics &metrics() { return metrics_; }
    const ServeOptions &options() const { return o_; }

private:
    // The store for one request: the writer's, or the replica's current one,
    // held until the request ends.
    std::shared_ptr<qev_t> store() const {
        return replica_ != nullptr ? replica_->get() : std::shared_ptr<qev_t>(std::shared_ptr<qev_t>(), store_);
    }
    static uint64_t indexed_end(qev_t *store);
    bool failing(std::string *why) const;
    ServeGauges gauges() const;
    bool run_count(const CountFilter &filter, CountResult *result, FilterError *error);
    // One call of a request (appended to *out), nothing for a notification.
    void call(const Json &request, Clock::time_point deadline, std::string *out);
    bool envelope(const Json &request, const Json **id, std::string *out);
    // qev_countLogs, and qev_countLogsSeries when `series`.
    void count_logs(const Json &id, const Json *params, std::string *out, bool series);
    // GET /v1/count, and /v1/series when `series`.
    ServeAnswer rest_count(const std::vector<std::pair<std::string, std::string>> &params, bool series);
    boost::json::value status_json() const;

    const ServeOptions &o_;
    qev_t *store_;
    const ReplicaReader *replica_ = nullptr;
    HeightPoller &poller_;
    const uint64_t chain_id_;
    ServeMetrics metrics_;
    std::atomic<ConnectionCount *> connections_{nullptr};
    std::atomic<double> rate_{0};
};

}  // namespace qevcli
