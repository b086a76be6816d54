// The commands of qev and their options.  Each returns the process's exit
// status and writes at most one line to stderr on failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qevcli {

struct CountOptions {
    std::string datadir;
    std::string server;  // count through a running qev serve instead (its URL)
    uint64_t from = 0;
    uint64_t to = UINT64_MAX;
    std::vector<std::string> addresses;
    std::vector<std::string> topics[4];
    int64_t limit = 0;  // 0: none
    bool json = false;
    uint64_t every = 0;          // > 0: a series in buckets of this many blocks
    bool every_seconds = false;  // of this many seconds of the blocks' timestamps instead
    bool csv = false;            // the series as CSV
    bool chart = false;          // the series drawn in the terminal
};
int run_count(const CountOptions &options);

struct StatsOptions {
    std::string datadir;
    std::string server;  // ask a running qev serve instead (its URL)
    bool json = false;
};
int run_stats(const StatsOptions &options);

struct ImportOptions {
    std::string datadir;
    std::vector<std::string> files;  // empty or "-": standard input
    bool skip_stored = false;        // leave out the logs of blocks the store holds instead of refusing
    uint64_t index_threads = 0;      // qev_set_index_threads; 0: the library's default
};
int run_import(const ImportOptions &options);

struct SyncOptions {
    std::string datadir;
    std::string rpc;
    std::optional<uint64_t> to;
    std::optional<uint64_t> from;  // first block of a new store
    bool follow = false;
    bool finalized = false;
    uint64_t confirmations = 0;
    std::string log;  // default DATADIR/qev.log
    bool verbose = false;
    double interval = 2.0;      // seconds between height polls
    uint64_t max_failures = 0;  // failed polls in a row before giving up; 0: never
    bool max_failures_set = false;
    uint64_t index_threads = 0;  // qev_set_index_threads; 0: the library's default
    uint64_t parse_threads = 0;  // qev_set_parse_threads; 0: the library's default
};
int run_sync(const SyncOptions &options);

struct ServeOptions {
    std::string datadir;
    std::string rpc;
    std::string listen = "127.0.0.1:8547";
    bool finalized = false;
    uint64_t confirmations = 0;
    std::string log;               // default DATADIR/qev.log
    std::string access_log;        // one line per request: a file, "-" for stderr, empty for none
    std::optional<uint64_t> from;  // first block of a new store
    bool verbose = false;
    double interval = 2.0;         // seconds between height polls
    size_t max_body = 1 << 20;     // bytes of a request body
    size_t max_entries = 1000;     // addresses and topics of one filter
    size_t max_batch = 100;        // calls of one JSON-RPC batch
    size_t max_buckets = 10000;    // buckets of one series
    size_t max_connections = 256;  // connections served at once
    double request_timeout = 10;   // seconds
    uint64_t index_threads = 0;    // qev_set_index_threads; 0: the library's default
    uint64_t parse_threads = 0;    // qev_set_parse_threads; 0: the library's default
    bool read_only = false;        // --read-only: counts from a store another process keeps, no node
};
int run_serve(const ServeOptions &options);

struct VerifyOptions {
    std::string datadir;
};
int run_verify(const VerifyOptions &options);

// Counting and stats through a running qev serve (remote.cpp).
int run_count_remote(const CountOptions &options);
int run_stats_remote(const StatsOptions &options);

}  // namespace qevcli
