// qev: build, query and inspect a liblogsvandrel store from the shell.
//
// This file holds the command line (CLI11) and nothing else: it checks every
// value strictly, so that the commands receive well-formed options, and maps
// the argument errors to exit status 2 with one line on stderr.  The
// commands live in sync.cpp, inspect.cpp (count, stats) and import.cpp.
#include <CLI/CLI.hpp>
#include <curl/curl.h>
#include <signal.h>

#include <cstdio>

#include "qev.hpp"

namespace qevcli {
namespace {

constexpr const char *kVersion = "qev 1.0";

const char *const kFooter =
    "Exit status: 0 on success, 1 on failure, 2 on a usage error, 3 when count stops at its --limit.\n";

CLI::Validator block_number() {
    return CLI::Validator(
        [](std::string &text) -> std::string {
            return parse_block(text) ? "" : "'" + text + "' is not a block number (decimal, or 0x and hex digits)";
        },
        "", "block number");
}

CLI::Validator hex_value(size_t digits, const char *what) {
    return CLI::Validator(
        [digits, what](std::string &text) -> std::string {
            return is_hex_value(text, digits) ? ""
                                              : "'" + text + "' is not " + what + " (0x and exactly " +
                                                    std::to_string(digits) + " hex digits)";
        },
        "", what);
}

CLI::Validator positive() {
    return CLI::Validator(
        [](std::string &text) -> std::string {
            std::optional<uint64_t> v = parse_block(text);
            return v && *v > 0 && *v <= static_cast<uint64_t>(INT64_MAX) ? ""
                                                                         : "'" + text + "' is not a positive number";
        },
        "", "positive number");
}

CLI::Validator count_value() {
    return CLI::Validator(
        [](std::string &text) -> std::string { return parse_block(text) ? "" : "'" + text + "' is not a number"; }, "",
        "number");
}

CLI::Validator seconds() {
    return CLI::Validator(
        [](std::string &text) -> std::string {
            char *end = nullptr;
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
    return app->add_option(name, into, help)
        ->allow_extra_args(false)
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

int run(int argc, char **argv) {
    CLI::App app{"qev builds, queries and inspects a liblogsvandrel store of Ethereum event logs.", "qev"};
    app.set_version_flag("--version", kVersion, "Print the version and exit");
    app.require_subcommand(1, 1);
    app.footer(kFooter);

    SyncOptions sync;
    std::string sync_to, sync_confirmations, sync_max_failures, sync_interval;
    CLI::App *sync_cmd = app.add_subcommand(
        "sync", "Index logs from a node: open (or create) the store and fetch until it reaches the target block.");
    sync_cmd->add_option("DATADIR", sync.datadir, "Data directory of the store (created if missing)")
        ->required()
        ->type_name("");
    sync_cmd->add_option("--rpc", sync.rpc, "URL of the node's JSON-RPC endpoint (http or https)")
        ->required()
        ->type_name("URL");
    CLI::Option *to_opt =
        sync_cmd->add_option("--to", sync_to, "Last block to index (default: the node's height at start)")
            ->check(block_number())
            ->type_name("BLOCK");
    CLI::Option *follow_opt = sync_cmd->add_flag("--follow", sync.follow, "Keep following the node until interrupted");
    to_opt->excludes(follow_opt);
    CLI::Option *finalized_opt =
        sync_cmd->add_flag("--finalized", sync.finalized, "Use the node's finalized block as its height");
    sync_cmd->add_option("--confirmations", sync_confirmations, "Stay this many blocks behind the node's newest block")
        ->check(count_value())
        ->type_name("N")
        ->excludes(finalized_opt);
    sync_cmd->add_option("--log", sync.log, "File for the library's diagnostic lines (default: DATADIR/qev.log)")
        ->type_name("FILE");
    sync_cmd->add_flag("-v,--verbose", sync.verbose, "Show the library's diagnostic lines on the terminal as well");
    sync_cmd->add_option("--interval", sync_interval, "Seconds between two reads of the node's height (default 2)")
        ->check(seconds())
        ->type_name("SECONDS");
    sync_cmd
        ->add_option("--max-failures", sync_max_failures,
                     "Give up after N failed attempts in a row, 0 never (default 10, with --follow 0)")
        ->check(count_value())
        ->type_name("N");
    sync_cmd->footer(
        "SIGINT or SIGTERM stop the sync cleanly; the next qev sync resumes where it stopped. Exit status: 0 once the "
        "target is reached (or a --follow run is stopped), 1 on failure or interruption, 2 on a usage error.\n");

    CountOptions count;
    std::string count_from, count_to, count_limit;
    CLI::App *count_cmd = app.add_subcommand("count", "Print the number of logs matching a filter.");
    count_cmd->add_option("DATADIR", count.datadir, "Data directory of the store")->required()->type_name("");
    count_cmd->add_option("--from", count_from, "First block of the range (default 0)")
        ->check(block_number())
        ->type_name("BLOCK");
    count_cmd->add_option("--to", count_to, "Last block of the range (default: the store's newest)")
        ->check(block_number())
        ->type_name("BLOCK");
    repeated(count_cmd, "--address", count.addresses, "Emitting contract; repeat for any of several")
        ->check(hex_value(40, "an address"))
        ->type_name("ADDRESS");
    for (int k = 0; k < 4; k++) {
        repeated(count_cmd, "--topic" + std::to_string(k), count.topics[k],
                 "Topic " + std::to_string(k) + "; repeat for any of several")
            ->check(hex_value(64, "a topic"))
            ->type_name("TOPIC");
    }
    count_cmd->add_option("--limit", count_limit, "Stop counting once more than N logs match (exit status 3)")
        ->check(positive())
        ->type_name("N");
    count_cmd->add_flag("--json", count.json, "Print one JSON object: count, from, to, partial, elapsed_ms");
    count_cmd->footer(kFooter);

    StatsOptions stats;
    CLI::App *stats_cmd = app.add_subcommand("stats", "Show what a store holds and the disk space it takes.");
    stats_cmd->add_option("DATADIR", stats.datadir, "Data directory of the store")->required()->type_name("");
    stats_cmd->add_flag("--json", stats.json, "Print one JSON object");

    ImportOptions import;
    CLI::App *import_cmd =
        app.add_subcommand("import", "Index eth_getLogs answers from files or standard input, with no node.");
    import_cmd->add_option("DATADIR", import.datadir, "Data directory of the store (created if missing)")
        ->required()
        ->type_name("");
    import_cmd
        ->add_option("FILE", import.files,
                     "JSON-RPC responses or bare arrays of logs, one or more per file; - or none: standard "
                     "input")
        ->type_name("");
    import_cmd->footer(
        "The logs are sorted by block and must all be newer than the store's newest block. The store must not be in "
        "use by a running qev sync.\n");

    bool known = false;
    for (const CLI::App *sub : app.get_subcommands([](const CLI::App *) { return true; })) {
        known = known || (argc > 1 && sub->get_name() == argv[1]);
    }
    if (argc > 1 && argv[1][0] != '-' && !known) {
        std::fprintf(stderr, "qev: unknown command '%s' (see qev --help)\n", argv[1]);
        return kExitUsage;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::Success &e) {
        return app.exit(e);  // --help, --version
    } catch (const CLI::ParseError &e) {
        std::string where = "qev";
        for (const CLI::App *sub : app.get_subcommands()) where += " " + sub->get_name();
        std::fprintf(stderr, "%s: %s (see %s --help)\n", where.c_str(), e.what(), where.c_str());
        return kExitUsage;
    }

    if (sync_cmd->parsed()) {
        if (!sync_to.empty()) sync.to = parse_block(sync_to);
        if (!sync_confirmations.empty()) sync.confirmations = *parse_block(sync_confirmations);
        if (!sync_interval.empty()) sync.interval = std::strtod(sync_interval.c_str(), nullptr);
        if (!sync_max_failures.empty()) {
            sync.max_failures = *parse_block(sync_max_failures);
            sync.max_failures_set = true;
        }
        return run_sync(sync);
    }
    if (count_cmd->parsed()) {
        if (!count_from.empty()) count.from = *parse_block(count_from);
        if (!count_to.empty()) count.to = *parse_block(count_to);
        if (!count_limit.empty()) count.limit = static_cast<int64_t>(*parse_block(count_limit));
        if (count.from > count.to) {
            std::fprintf(stderr, "qev count: --from %s is above --to %s (see qev count --help)\n", count_from.c_str(),
                         count_to.c_str());
            return kExitUsage;
        }
        return run_count(count);
    }
    if (stats_cmd->parsed()) return run_stats(stats);
    return run_import(import);
}

}  // namespace
}  // namespace qevcli

int main(int argc, char **argv) {
    // A terminal or pipe that goes away must fail a write, not kill the
    // process in the middle of an insert.
    signal(SIGPIPE, SIG_IGN);
    if (curl_global_init(CURL_GLOBAL_ALL) != 0) {
        std::fprintf(stderr, "qev: cannot initialise libcurl\n");
        return qevcli::kExitFailure;
    }
    int status;
    try {
        status = qevcli::run(argc, argv);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "qev: %s\n", e.what());
        status = qevcli::kExitFailure;
    }
    curl_global_cleanup();
    return status;
}
