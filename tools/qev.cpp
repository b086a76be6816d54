// qev: build, query and inspect a liblogsvandrel store from the shell.
//
// This file holds the command line (CLI11) and nothing else: it checks every
// value strictly, so that the commands receive well-formed options, and maps
// the argument errors to exit status 2 with one line on stderr.  Each
// command lives in a file of its own: count.cpp, stats.cpp, import.cpp,
// sync.cpp, serve.cpp, verify.cpp, and remote.cpp for count and stats through a server.
#include <CLI/CLI.hpp>
#include <signal.h>

#include <cstdio>

#include "commands.hpp"
#include "count_filter.hpp"
#include "exit_status.hpp"
#include "values.hpp"

namespace qevcli {
namespace {

// Passed to set_version_flag in run(), so this is the text printed for --version.
constexpr const char *kVersion = "qev 1.0";

// Used by qev itself and by count. The sync and serve commands set footers of their own, because
// the statuses mean something narrower there.
const char *const kFooter =
    "Exit status: 0 on success, 1 on failure, 2 on a usage error, 3 when count stops at its --limit.\n";

// In this and the validators below, CLI11 takes an empty string as acceptance and other text as
// the error message. The text is left as typed, so the command functions parse it a second time:
// 16 and 0x10 both pass and give the same block.
CLI::Validator block_number() {
    return CLI::Validator(
        [](std::string &text) -> std::string {
            return parse_block(text) ? "" : "'" + text + "' is not a block number (decimal, or 0x and hex digits)";
        },
        "", "block number");
}

// Both arguments are captured by value because the lambda runs during the parse, long after this
// call has returned. `what` is copied as a pointer, so it has to be a string literal or live as
// long. With digits 40, an address is 42 characters, the 0x included.
CLI::Validator hex_value(size_t digits, const char *what) {
    return CLI::Validator(
        [digits, what](std::string &text) -> std::string {
            return is_hex_value(text, digits) ? ""
                                              : "'" + text + "' is not " + what + " (0x and exactly " +
                                                    std::to_string(digits) + " hex digits)";
        },
        "", what);
}

// The upper bound is INT64_MAX rather than the 64 bits parse_block accepts, because count_command
// casts the --limit value to int64_t. Thus 1 and 9223372036854775807 pass, while 0 and
// 9223372036854775808 are refused.
CLI::Validator positive() {
    return CLI::Validator(
        [](std::string &text) -> std::string {
            std::optional<uint64_t> v = parse_block(text);
            return v && *v > 0 && *v <= static_cast<uint64_t>(INT64_MAX) ? ""
                                                                         : "'" + text + "' is not a positive number";
        },
        "", "positive number");
}

// A bucket width in blocks or in time (count_filter's rule).
CLI::Validator bucket_blocks() {
    return CLI::Validator(
        [](std::string &text) -> std::string {
            // The parsed width and unit are thrown away: this call is made for its verdict, and
            // count_command repeats it to store the result.
            uint64_t every = 0;
            bool seconds = false;
            FilterError error;
            // No option name is passed here, since CLI11 puts the option's name in front of a
            // validator's message itself.
            return every_from_text(text, "", &every, &seconds, &error) ? "" : error.message;
        },
        "", "blocks");
}

// Unlike positive(), this lets 0 through, which both its users need: --confirmations 0 stays at
// the node's newest block and --max-failures 0 never gives up.
CLI::Validator count_value() {
    return CLI::Validator(
        [](std::string &text) -> std::string { return parse_block(text) ? "" : "'" + text + "' is not a number"; }, "",
        "number");
}

CLI::Validator seconds() {
    return CLI::Validator(
        [](std::string &text) -> std::string {
            char *end = nullptr;
            // The end pointer must have moved and must stand at the end of the text, so an empty
            // value and 5s are both refused. NaN fails the comparison with 0.1 and infinity the
            // one with 3600, although strtod reads both words.
            double v = std::strtod(text.c_str(), &end);
            return end != text.c_str() && *end == '\0' && v >= 0.1 && v <= 3600 ? ""
                                                                                : "'" + text +
                                                                                      "' is not a number of seconds "
                                                                                      "from 0.1 to 3600";
        },
        "", "seconds");
}

// One value per occurrence, so that a repeated option never swallows the
// positional arguments that follow it.
CLI::Option *repeated(CLI::App *app, const std::string &name, std::vector<std::string> &into, const std::string &help) {
    // TakeAll gathers the values of separate occurrences in one vector: --address A --address B
    // DATADIR leaves A and B in `into` and DATADIR to the positional.
    return app->add_option(name, into, help)
        ->allow_extra_args(false)
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

// The options that sync, serve and import share, worded alike.
void add_created_datadir(CLI::App *cmd, std::string &into) {
    cmd->add_option("DATADIR", into, "Data directory of the store (created if missing)")->required()->type_name("");
}

// The option is required here for sync. add_serve lifts that again after calling this, so it
// depends on the option's exact name, --rpc.
void add_node(CLI::App *cmd, std::string &rpc) {
    cmd->add_option("--rpc", rpc, "URL of the node's JSON-RPC endpoint (http or https)")->required()->type_name("URL");
}

// --finalized, or --confirmations N: the height the fetcher is handed.
void add_height_mode(CLI::App *cmd, bool &finalized, std::string &confirmations) {
    // An exclusion in CLI11 works both ways, so declaring it on --confirmations is enough to
    // refuse the pair in either order.
    CLI::Option *finalized_opt =
        cmd->add_flag("--finalized", finalized, "Use the node's finalized block as its height");
    cmd->add_option("--confirmations", confirmations, "Stay this many blocks behind the node's newest block")
        ->check(count_value())
        ->type_name("N")
        ->excludes(finalized_opt);
}

// --from BLOCK: where a new store starts.
void add_from(CLI::App *cmd, std::string &from) {
    // The text stays empty when the option is not given, which leaves the optional in the
    // command's options unset. An explicit --from 0 therefore differs from no --from.
    cmd->add_option("--from", from,
                    "First block to index, for a new store: the blocks below it count as holding no logs")
        ->check(block_number())
        ->type_name("BLOCK");
}

// Kept as text although it is a number, so that seconds() judges exactly what was typed. The
// command converts it with strtod afterwards, and an empty text keeps the default.
void add_interval(CLI::App *cmd, std::string &interval) {
    cmd->add_option("--interval", interval, "Seconds between two reads of the node's height (default 2)")
        ->check(seconds())
        ->type_name("SECONDS");
}

void add_log(CLI::App *cmd, std::string &log) {
    cmd->add_option("--log", log, "File for the library's diagnostic lines (default: DATADIR/qev.log)")
        ->type_name("FILE");
}

// --index-threads N: builds of the value index that may run at once.
void add_index_threads(CLI::App *cmd, uint64_t &threads) {
    // The thread counts are bound straight to integers, so CLI11 converts them and Range refuses
    // values outside 1 to 64. Asking for 0 is an error; the default comes from leaving the option
    // out.
    cmd->add_option("--index-threads", threads,
                    "Index files built at once, and threads of the sort inside one (default: the machine's threads)")
        ->check(CLI::Range(uint64_t{1}, uint64_t{64}))
        ->type_name("N");
}

// --parse-threads N: threads reading the node's answers.
void add_parse_threads(CLI::App *cmd, uint64_t &threads) {
    cmd->add_option("--parse-threads", threads,
                    "Threads reading the node's answers, 1 for the fetcher's own (default: half the machine's "
                    "threads, 2 to 4)")
        ->check(CLI::Range(uint64_t{1}, uint64_t{32}))
        ->type_name("N");
}

// The reading commands take DATADIR or --server, exactly one of them.
bool one_source(const char *command, const std::string &datadir, const CLI::Option *server) {
    // True when exactly one source is given. With both, the two sides are false and true reversed
    // to equal: DATADIR present gives false, --server present gives false, so the test fails; with
    // neither, both sides are true and it fails as well.
    if (datadir.empty() != (server->count() == 0)) return true;
    if (datadir.empty()) {
        std::fprintf(stderr, "qev %s: DATADIR is required (or --server URL of a running qev serve)\n", command);
    } else {
        std::fprintf(stderr, "qev %s: DATADIR and --server exclude each other (see qev %s --help)\n", command, command);
    }
    return false;
}

// Each command's options as CLI11 fills them: the values checked by the
// validators arrive as text and are converted once the line is parsed.
struct SyncCli {
    CLI::App *cmd = nullptr;
    SyncOptions o;
    // Each stays empty when its option is absent, and sync_command then leaves the default in `o`
    // alone.
    std::string to, from, confirmations, max_failures, interval;
};

struct CountCli {
    CLI::App *cmd = nullptr;
    // Kept so that one_source can ask how often --server was given, which the bound string alone
    // cannot tell.
    CLI::Option *server = nullptr;
    CountOptions o;
    std::string from, to, limit, every;
};

struct StatsCli {
    CLI::App *cmd = nullptr;
    CLI::Option *server = nullptr;
    StatsOptions o;
};

// A bound of qev serve that keeps a typo from asking for a huge pool or
// buffer.
struct Limit {
    const char *option;
    // Filled by CLI11 during the parse. Empty means the option was not given and *into keeps its
    // default.
    std::string text;
    size_t *into;
    // Inclusive: a value equal to it is accepted. serve_command makes the comparison after the
    // parse, so the error can name the bound.
    uint64_t max;
    const char *help;
    const char *type;
};

struct ServeCli {
    CLI::App *cmd = nullptr;
    ServeOptions o;
    std::string confirmations, interval, timeout, from;
    // Each entry points into the `o` of this same object, so a ServeCli must not be copied or
    // moved: the copy's limits would still write to the first object's options. `o` is also
    // declared before the array, and run() passes the object by pointer and reference.
    Limit limits[5] = {
        {"--max-body", "", &o.max_body, uint64_t{1} << 30, "Largest request body in bytes (default 1048576)", "BYTES"},
        {"--max-entries", "", &o.max_entries, 20000, "Most addresses and topics in one filter (default 1000)", "N"},
        {"--max-batch", "", &o.max_batch, 100000, "Most calls in one JSON-RPC batch (default 100)", "N"},
        {"--max-connections", "", &o.max_connections, 4096, "Connections served at once (default 256)", "N"},
        {"--max-buckets", "", &o.max_buckets, 1000000, "Most buckets of one series (default 10000)", "N"},
    };
};

struct ImportCli {
    CLI::App *cmd = nullptr;
    ImportOptions o;
};

void add_sync(CLI::App &app, SyncCli *c) {
    CLI::App *cmd = c->cmd = app.add_subcommand(
        "sync", "Index logs from a node: open (or create) the store and fetch until it reaches the target block.");
    add_created_datadir(cmd, c->o.datadir);
    add_node(cmd, c->o.rpc);
    CLI::Option *to_opt = cmd->add_option("--to", c->to, "Last block to index (default: the node's height at start)")
                              ->check(block_number())
                              ->type_name("BLOCK");
    add_from(cmd, c->from);
    CLI::Option *follow_opt = cmd->add_flag("--follow", c->o.follow, "Keep following the node until interrupted");
    // Following has no last block, so a target and --follow cannot be combined, in whichever order
    // they are typed.
    to_opt->excludes(follow_opt);
    add_height_mode(cmd, c->o.finalized, c->confirmations);
    add_log(cmd, c->o.log);
    cmd->add_flag("-v,--verbose", c->o.verbose, "Show the library's diagnostic lines on the terminal as well");
    add_interval(cmd, c->interval);
    add_index_threads(cmd, c->o.index_threads);
    add_parse_threads(cmd, c->o.parse_threads);
    cmd->add_option("--max-failures", c->max_failures,
                    "Give up after N failed attempts in a row, 0 never (default 10, with --follow 0)")
        ->check(count_value())
        ->type_name("N");
    cmd->footer(
        "SIGINT or SIGTERM stop the sync cleanly; the next qev sync resumes where it stopped. Exit status: 0 once the "
        "target is reached (or a --follow run is stopped), 1 on failure or interruption, 2 on a usage error.\n");
}

void add_count(CLI::App &app, CountCli *c) {
    CLI::App *cmd = c->cmd = app.add_subcommand("count", "Print the number of logs matching a filter.");
    // Not marked required, because --server can take its place. CLI11 accepts a line with neither
    // or both, and one_source decides after the parse.
    cmd->add_option("DATADIR", c->o.datadir, "Data directory of the store")->type_name("");
    c->server = cmd->add_option("--server", c->o.server,
                                "Count through a running qev serve at this URL instead of opening DATADIR")
                    ->type_name("URL");
    cmd->add_option("--from", c->from, "First block of the range (default 0)")
        ->check(block_number())
        ->type_name("BLOCK");
    cmd->add_option("--to", c->to, "Last block of the range (default: the store's newest)")
        ->check(block_number())
        ->type_name("BLOCK");
    repeated(cmd, "--address", c->o.addresses, "Emitting contract; repeat for any of several")
        ->check(hex_value(40, "an address"))
        ->type_name("ADDRESS");
    // Gives --topic0 to --topic3, each with a vector of its own in topics[k], so values repeated
    // under one name are alternatives for that position.
    for (int k = 0; k < 4; k++) {
        repeated(cmd, "--topic" + std::to_string(k), c->o.topics[k],
                 "Topic " + std::to_string(k) + "; repeat for any of several")
            ->check(hex_value(64, "a topic"))
            ->type_name("TOPIC");
    }
    // Zero is refused because a limit of 0 in the options stands for no limit.
    cmd->add_option("--limit", c->limit, "Stop counting once more than N logs match (exit status 3)")
        ->check(positive())
        ->type_name("N");
    CLI::Option *json =
        cmd->add_flag("--json", c->o.json,
                      "Print one JSON object: count, from, to, partial, elapsed_ms (with --every: an array of buckets, "
                      "each first, last, count)");
    CLI::Option *every =
        cmd->add_option(
               "--every", c->every,
               "Count in buckets of N blocks from --from (one line per bucket: first block, last block, count), or "
               "of hours, days or weeks of the blocks' timestamps (1h, 1d, 1w; UTC days, weeks from Monday: first "
               "block, last block, start time, count)")
            ->check(bucket_blocks())
            ->type_name("N");
    CLI::Option *csv = cmd->add_flag("--csv", c->o.csv, "With --every: CSV, a header line first (first,last,count)");
    CLI::Option *chart =
        cmd->add_flag("--chart", c->o.chart, "With --every: draw the series in the terminal, as wide as it is");
    // The three output forms exclude each other. CSV and the chart also need --every, since they
    // show a series, while --json works for a single count too.
    csv->needs(every)->excludes(json)->excludes(chart);
    chart->needs(every)->excludes(json);
    cmd->footer(kFooter);
}

void add_stats(CLI::App &app, StatsCli *c) {
    CLI::App *cmd = c->cmd = app.add_subcommand("stats", "Show what a store holds and the disk space it takes.");
    cmd->add_option("DATADIR", c->o.datadir, "Data directory of the store")->type_name("");
    c->server =
        cmd->add_option("--server", c->o.server, "Ask a running qev serve at this URL instead of opening DATADIR")
            ->type_name("URL");
    cmd->add_flag("--json", c->o.json, "Print one JSON object");
}

void add_serve(CLI::App &app, ServeCli *c) {
    CLI::App *cmd = c->cmd = app.add_subcommand(
        "serve", "Follow the node like sync --follow and answer counts over HTTP (JSON-RPC and REST).");
    add_created_datadir(cmd, c->o.datadir);
    add_node(cmd, c->o.rpc);
    // Not required with --read-only; serve_command asks for it otherwise.
    cmd->get_option("--rpc")->required(false);
    cmd->add_flag("--read-only", c->o.read_only,
                  "Serve counts from a store that another process (qev sync, qev serve) or a copy keeps up: no "
                  "--rpc, nothing written");
    cmd->add_option("--listen", c->o.listen, "Address and port to serve on (default 127.0.0.1:8547; port 0: any)")
        ->type_name("HOST:PORT");
    add_from(cmd, c->from);
    add_height_mode(cmd, c->o.finalized, c->confirmations);
    add_interval(cmd, c->interval);
    add_log(cmd, c->o.log);
    add_index_threads(cmd, c->o.index_threads);
    add_parse_threads(cmd, c->o.parse_threads);
    cmd->add_option("--access-log", c->o.access_log, "One line per request to FILE (- for stderr)")->type_name("FILE");
    cmd->add_flag("-v,--verbose", c->o.verbose, "Show the library's diagnostic lines on stderr as well");
    // The loop variable must be a reference: CLI11 keeps a reference to l.text and writes to it
    // during the parse, which comes after this function has returned. A copy would be gone by
    // then.
    for (Limit &l : c->limits) cmd->add_option(l.option, l.text, l.help)->check(positive())->type_name(l.type);
    cmd->add_option("--timeout", c->timeout, "Seconds a request may take to arrive, run and leave (default 10)")
        ->check(seconds())
        ->type_name("SECONDS");
    cmd->footer(
        "SIGINT or SIGTERM stop it cleanly: requests under way are answered and the store is closed. Exit status: 0 "
        "once stopped by a signal, 1 on failure, 2 on a usage error.\n");
}

void add_import(CLI::App &app, ImportCli *c) {
    CLI::App *cmd = c->cmd =
        app.add_subcommand("import", "Index eth_getLogs answers from files or standard input, with no node.");
    add_created_datadir(cmd, c->o.datadir);
    // Declared after DATADIR because CLI11 fills positionals in the order they were added: in `qev
    // import store a.json b.json`, store is the directory and the other two are files.
    cmd->add_option("FILE", c->o.files,
                    "JSON-RPC responses or bare arrays of logs, one or more per file; - or none: standard "
                    "input")
        ->type_name("");
    cmd->add_flag("--skip-stored", c->o.skip_stored,
                  "Leave out the logs of blocks the store holds already (its newest included) instead of "
                  "refusing the input");
    add_index_threads(cmd, c->o.index_threads);
    cmd->footer(
        "The logs are sorted by block and must all be newer than the store's newest block (see --skip-stored). Logs "
        "marked \"removed\": true are left out, and so is every repeat of a block and log index after the first. "
        "The store must not be in use by a running qev sync. Until every input is checked the logs wait in a "
        "temporary file in $TMPDIR (or /tmp), about 180 bytes a log.\n");
}

// Runs after a successful parse, so the non-empty texts have passed their validators. That is why
// the optional from parse_block can be dereferenced below without a test.
int sync_command(SyncCli &c) {
    if (!c.to.empty()) c.o.to = parse_block(c.to);
    if (!c.from.empty()) c.o.from = parse_block(c.from);
    if (!c.confirmations.empty()) c.o.confirmations = *parse_block(c.confirmations);
    if (!c.interval.empty()) c.o.interval = std::strtod(c.interval.c_str(), nullptr);
    if (!c.max_failures.empty()) {
        c.o.max_failures = *parse_block(c.max_failures);
        // Records that the user chose the number, since the default differs between a plain run
        // and --follow and an explicit 0 must be told apart from no option.
        c.o.max_failures_set = true;
    }
    return run_sync(c.o);
}

int serve_command(ServeCli &c) {
    // The two sides are equal in just the two refused cases: --read-only with a URL (true and
    // true), and neither of them (false and false).
    if (c.o.read_only == !c.o.rpc.empty()) {
        std::fprintf(stderr, c.o.read_only ? "qev serve: --read-only and --rpc exclude each other\n"
                                           : "qev serve: --rpc is required\n");
        return kExitUsage;
    }
    if (!c.from.empty()) c.o.from = parse_block(c.from);
    if (!c.confirmations.empty()) c.o.confirmations = *parse_block(c.confirmations);
    if (!c.interval.empty()) c.o.interval = std::strtod(c.interval.c_str(), nullptr);
    if (!c.timeout.empty()) c.o.request_timeout = std::strtod(c.timeout.c_str(), nullptr);
    for (const Limit &b : c.limits) {
        // An empty text means the option was not given; parsing it would leave no value to
        // dereference on the next line.
        if (b.text.empty()) continue;
        const uint64_t v = *parse_block(b.text);
        // Compared in 64 bits before the cast to size_t. For --max-connections, 4096 is stored and
        // 4097 ends with a usage error before the server is started.
        if (v > b.max) {
            std::fprintf(stderr, "qev serve: %s %s is above its bound of %llu (see qev serve --help)\n", b.option,
                         b.text.c_str(), static_cast<unsigned long long>(b.max));
            return kExitUsage;
        }
        *b.into = static_cast<size_t>(v);
    }
    return run_serve(c.o);
}

int count_command(CountCli &c) {
    // The source is checked before the values are converted, so a missing DATADIR is reported
    // ahead of a reversed range.
    if (!one_source("count", c.o.datadir, c.server)) return kExitUsage;
    if (!c.from.empty()) c.o.from = *parse_block(c.from);
    if (!c.to.empty()) c.o.to = *parse_block(c.to);
    // The cast cannot overflow, because positive() refused anything above INT64_MAX.
    if (!c.limit.empty()) c.o.limit = static_cast<int64_t>(*parse_block(c.limit));
    if (!c.every.empty()) {
        FilterError error;
        (void)every_from_text(c.every, "--every", &c.o.every, &c.o.every_seconds, &error);  // checked by CLI11
    }
    // A width above 0 shows that --every was given. This has to come after the conversion above,
    // which is what sets it.
    if (c.o.every > 0 && !c.o.server.empty()) {
        std::fprintf(stderr, "qev count: --every counts on a store of its own: give DATADIR, not --server\n");
        return kExitUsage;
    }
    // Equal ends are allowed and mean a range of one block: --from 100 --to 100 passes, --from 101
    // --to 100 is refused.
    if (c.o.from > c.o.to) {
        std::fprintf(stderr, "qev count: --from %s is above --to %s (see qev count --help)\n", c.from.c_str(),
                     c.to.c_str());
        return kExitUsage;
    }
    return run_count(c.o);
}

int stats_command(StatsCli &c) {
    if (!one_source("stats", c.o.datadir, c.server)) return kExitUsage;
    return run_stats(c.o);
}

// A first argument that names no command is refused before CLI11 would
// read it as a positional argument.
bool unknown_command(CLI::App &app, int argc, char **argv) {
    bool known = false;
    // With a filter, get_subcommands lists the registered commands; without one, as in parse(), it
    // lists those found on the command line. Nothing has been parsed yet, so the filter that
    // accepts everything is needed.
    for (const CLI::App *sub : app.get_subcommands([](const CLI::App *) { return true; })) {
        known = known || (argc > 1 && sub->get_name() == argv[1]);
    }
    // An empty command line and a leading option such as --help are left to CLI11, which has its
    // own answers for them.
    if (argc <= 1 || argv[1][0] == '-' || known) return false;
    std::fprintf(stderr, "qev: unknown command '%s' (see qev --help)\n", argv[1]);
    return true;
}

// Parses the command line; an exit status when the command is not to run
// (--help, --version, a usage error).
std::optional<int> parse(CLI::App &app, int argc, char **argv) {
    try {
        app.parse(argc, argv);
    } catch (const CLI::Success &e) {
        // This handler must stay ahead of the next one: CLI::Success derives from CLI::ParseError,
        // so in the other order --help would be reported as a usage error with status 2. The call
        // to exit prints the text and returns the status.
        return app.exit(e);  // --help, --version
    } catch (const CLI::ParseError &e) {
        std::string where = "qev";
        // Adds the command reached before the error, so a bad value of sync is reported under "qev
        // sync" and points to `qev sync --help`. With no command reached it stays "qev".
        for (const CLI::App *sub : app.get_subcommands()) where += " " + sub->get_name();
        std::fprintf(stderr, "%s: %s (see %s --help)\n", where.c_str(), e.what(), where.c_str());
        return kExitUsage;
    }
    return std::nullopt;
}

int run(int argc, char **argv) {
    CLI::App app{"qev builds, queries and inspects a liblogsvandrel store of Ethereum event logs.", "qev"};
    app.set_version_flag("--version", kVersion, "Print the version and exit");
    // Exactly one command per run; the chain of parsed() tests at the end of run() relies on it.
    app.require_subcommand(1, 1);
    app.footer(kFooter);
    // CLI11 keeps references to the fields of these objects and writes to them during the parse,
    // so they live in this frame, beside `app`, until the command has returned.
    SyncCli sync;
    CountCli count;
    StatsCli stats;
    ServeCli serve;
    ImportCli import;
    VerifyOptions verify;
    // Verify has a single argument that needs no conversion, so it is registered here without a
    // struct or a function of its own.
    CLI::App *verify_cmd = app.add_subcommand("verify", "Check a store whole: records, page files, index files.");
    verify_cmd->add_option("DATADIR", verify.datadir, "The store's data directory")->required();
    add_sync(app, &sync);
    add_count(app, &count);
    add_stats(app, &stats);
    add_serve(app, &serve);
    add_import(app, &import);

    // Must come after the commands are registered, or each of them would look unknown, and before
    // the parse, so that this message wins over CLI11's.
    if (unknown_command(app, argc, argv)) return kExitUsage;
    if (const std::optional<int> status = parse(app, argc, argv)) return *status;
    if (sync.cmd->parsed()) return sync_command(sync);
    if (serve.cmd->parsed()) return serve_command(serve);
    if (count.cmd->parsed()) return count_command(count);
    if (stats.cmd->parsed()) return stats_command(stats);
    if (verify_cmd->parsed()) return run_verify(verify);
    // No test is needed: the parse succeeded with exactly one command, and the other five were
    // ruled out above.
    return run_import(import.o);
}

}  // namespace
}  // namespace qevcli

int main(int argc, char **argv) {
    // A terminal or pipe that goes away must fail a write, not kill the
    // process in the middle of an insert.
    signal(SIGPIPE, SIG_IGN);
    // libcurl is loaded and set up by the first command that calls it
    // (src/curl_loader.cpp): a count of a local store starts without it.
    int status;
    // Last stop for exceptions that a command lets through, such as a failed allocation: they
    // become one line on stderr and status 1 instead of ending the process through std::terminate.
    // Argument errors do not get here, as parse() turns them into status 2.
    try {
        status = qevcli::run(argc, argv);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "qev: %s\n", e.what());
        status = qevcli::kExitFailure;
    }
    return status;
}
