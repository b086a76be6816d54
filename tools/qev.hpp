// Shared pieces of the qev command-line tool: exit statuses, the receipt
// of the library's diagnostic lines, strict parsers of command-line values,
// the store handle, and the entry point of each command.
//
// The tool uses liblogsvandrel through its public header only.  While a
// command runs, the library's diagnostic lines come to LibraryOutput through
// qev_set_log instead of the standard streams, which stay the tool's own.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "logsvandrel.h"

namespace qevcli {

// Exit statuses of every command.
enum Exit : int { kExitOk = 0, kExitFailure = 1, kExitUsage = 2, kExitPartial = 3 };

// ---------------------------------------------------------------------------
// Strict value parsers (values.cpp).

// A block number: decimal digits, or "0x" and hex digits, within 64 bits.
std::optional<uint64_t> parse_block(const std::string &text);
// "0x" followed by exactly `digits` hex digits (either case).
bool is_hex_value(const std::string &text, size_t digits);
// A hex quantity as JSON-RPC writes it: "0x" and 1 to 16 hex digits.
std::optional<uint64_t> parse_quantity(const std::string &text);
// scheme://host[:port] of a URL, without user info, path or query; empty
// when the text is not a URL libcurl can parse.
std::string redact_url(const std::string &url);
// Whether the value of a URL option is an http:// or https:// URL that
// libcurl can parse; if not, says so on stderr under the command's name.
bool http_url_option(const char *command, const char *option, const std::string &url);
// A count with thousands separators: 20,000,310.
std::string number(uint64_t v);
// "12.3 MB" style size and "1h02m03s" style durations for people.
std::string human_bytes(uint64_t bytes);
std::string human_duration(double seconds);
// The local time now, in strftime's `format` (at most 63 characters out).
std::string local_time(const char *format);

// ---------------------------------------------------------------------------
// The tool's own output and the library's diagnostics (output.cpp).

// One library diagnostic line.
struct LibraryLine {
    bool err;             // an ERR line (else INFO)
    std::string raw;      // the whole line, without the line end
    std::string message;  // text after "]:\t"
};

// Receives the library's diagnostic lines for its lifetime (qev_set_log) and
// hands each one, on the thread that wrote it, to the log file (optional),
// the list of recent ERR lines and an optional handler.  The tool's own
// output goes to out() and err(), the standard streams.
class LibraryOutput {
public:
    using Handler = std::function<void(const LibraryLine &)>;

    LibraryOutput();
    ~LibraryOutput();
    LibraryOutput(const LibraryOutput &) = delete;
    LibraryOutput &operator=(const LibraryOutput &) = delete;

    // Starts receiving the lines.  `log` (may be null) receives every raw
    // line; the handler runs on the thread that writes the line, one line at
    // a time.  Always true (`why` is kept for callers that report a failure).
    bool start(FILE *log, Handler handler, std::string *why);
    // Gives the lines back to the standard streams; once it returns, no
    // line is being handled.  Called by the destructor if not before.
    void finish();

    FILE *out() const { return stdout; }
    FILE *err() const { return stderr; }
    bool err_is_tty() const { return err_tty_; }
    // The most recent ERR messages (at most a few), oldest first.  A line is
    // kept before the library call that wrote it returns.
    std::vector<std::string> recent_errors() const;
    // Serialises writers of the terminal's stderr: the progress bar and the
    // lines shown above it.
    std::mutex &term_mutex() { return term_mu_; }

private:
    static void on_line(int level, const char *text, void *data);
    void take(bool err, const char *text) noexcept;

    bool err_tty_ = false;
    bool started_ = false;
    FILE *log_ = nullptr;
    Handler handler_;
    mutable std::mutex mu_;  // guards errors_
    std::vector<std::string> errors_;
    std::mutex term_mu_;
};

// Finishes `lib` when it goes away.  Declared after what the line handler
// uses, it gives the lines back before those go, whatever way the
// function returns.
struct FinishAtEnd {
    LibraryOutput &lib;
    ~FinishAtEnd() { lib.finish(); }
};

// ---------------------------------------------------------------------------
// The store (store.cpp).

// An open store; closes it (qev_free) when it goes away.
class Store {
public:
    Store() = default;
    ~Store() { close(); }
    Store(const Store &) = delete;
    Store &operator=(const Store &) = delete;

    // Opens DATADIR.  With `create`, a missing directory is made and a new
    // store is created in it; without, DATADIR must already hold a store.
    // On failure *why holds one line for the user (no "qev:" prefix).
    bool open(const std::string &datadir, bool create, LibraryOutput &lib, std::string *why);
    void close();
    // A new store's first block to fetch (--from): the fetcher starts at
    // `from` when the store holds no block yet; a store that holds blocks
    // resumes after them, and one that holds `from` already just resumes.
    // The block the fetcher starts at in *start.  False, with a line for the
    // user in *why, when the store holds blocks below `from` or the library
    // refuses it.
    bool start_at(std::optional<uint64_t> from, uint64_t *start, std::string *why);
    qev_t *get() const { return store_; }
    uint64_t blocks() const;
    uint64_t logs() const;

private:
    qev_t *store_ = nullptr;
};

// Makes DATADIR and its parents where missing; on failure writes
// "qev COMMAND: cannot create DATADIR: why" to stderr.
bool make_datadir(const char *command, const std::string &datadir);

// The start of every command that uses a store: starts `lib` (its log file
// and line handler as LibraryOutput::start takes them) and opens DATADIR
// into *store.  On failure writes "qev COMMAND: why" to stderr.
bool open_store(const char *command, const std::string &datadir, bool create, LibraryOutput &lib, Store *store,
                FILE *log = nullptr, LibraryOutput::Handler handler = {});

// Files of a data directory that belong to the store.
struct StoreFiles {
    uint64_t blocks_pages = 0;   // NN.b.qev
    uint64_t address_pages = 0;  // NN.a.qev
    uint64_t topic_pages = 0;    // NN.t.qev
    uint64_t index_files = 0;    // NN.v.qev, the value index of sealed blocks pages
    uint64_t allocated = 0;      // bytes allocated on disk by these and toc.txt
};
bool scan_store_files(const std::string &datadir, StoreFiles *files, std::string *why);

// ---------------------------------------------------------------------------
// Commands.  Each returns the process's exit status and writes at most one
// line to stderr on failure.

struct CountOptions {
    std::string datadir;
    std::string server;  // count through a running qev serve instead (its URL)
    uint64_t from = 0;
    uint64_t to = UINT64_MAX;
    std::vector<std::string> addresses;
    std::vector<std::string> topics[4];
    int64_t limit = 0;  // 0: none
    bool json = false;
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
    size_t max_connections = 256;  // connections served at once
    double request_timeout = 10;   // seconds
};
int run_serve(const ServeOptions &options);

// Counting and stats through a running qev serve (remote.cpp).
int run_count_remote(const CountOptions &options);
int run_stats_remote(const StatsOptions &options);

// What a store holds and the space it takes (stats.cpp), as qev stats
// and GET /v1/stats of qev serve report it.
struct StoreStats {
    uint64_t blocks = 0;
    uint64_t logs = 0;
    StoreFiles files;
    // The chain the store follows, if it records one (qev_chain_state).
    bool has_chain = false;
    uint64_t chain_id = 0;
    std::string genesis;  // "0x" and 64 hex digits
    uint64_t kept_hashes = 0;
    uint64_t newest_kept = 0;  // when kept_hashes > 0
    uint64_t rollbacks = 0;    // since the store was opened
};
bool read_stats(qev_t *store, const std::string &datadir, StoreStats *stats, std::string *why);
std::string stats_json(const StoreStats &stats);
void print_stats(FILE *out, const StoreStats &stats, bool json);
// Convenience for serve: read_stats and stats_json.
bool stats_json(qev_t *store, const std::string &datadir, std::string *out, std::string *why);

// ---------------------------------------------------------------------------
// The node client used by sync and serve (rpc.cpp).

// The height handed to the fetcher: the node's finalized block as it is, or
// its newest block less the confirmations asked for.
uint64_t usable_height(bool finalized, uint64_t confirmations, uint64_t node_height);

class RpcClient {
public:
    explicit RpcClient(std::string url);
    ~RpcClient();
    RpcClient(const RpcClient &) = delete;
    RpcClient &operator=(const RpcClient &) = delete;

    // The node's newest block (eth_blockNumber), or its finalized block
    // (eth_getBlockByNumber "finalized").  On failure *why says why, without
    // the URL.
    std::optional<uint64_t> height(bool finalized, std::string *why);
    // The number of the node's block of that tag: "latest" (eth_blockNumber),
    // "finalized" or "safe" (eth_getBlockByNumber).
    std::optional<uint64_t> tagged_block(const std::string &tag, std::string *why);
    // The node's chain id (eth_chainId).
    std::optional<uint64_t> chain_id(std::string *why);
    // A flag that, once raised, aborts the transfer under way; read by the
    // transfer's progress callback, on the thread that calls height().
    void set_cancel(const std::atomic<bool> *cancel) { cancel_ = cancel; }

private:
    std::optional<std::string> call(const std::string &body, std::string *why);

    std::string url_;
    void *curl_ = nullptr;  // CURL *
    const std::atomic<bool> *cancel_ = nullptr;
};

}  // namespace qevcli
