// `qev stats`: what a data directory holds and the space it takes, printed
// for people or as JSON; the same JSON is GET /v1/stats of qev serve, and
// qev stats --server prints a server's answer with print_stats.
#include <cinttypes>

#include "commands.hpp"
#include "exit_status.hpp"
#include "hex.hpp"
#include "json.hpp"
#include "library_output.hpp"
#include "stats.hpp"
#include "store.hpp"
#include "values.hpp"

namespace qevcli {

// Gathers an open store's counters and the census of its directory's files into one StoreStats,
// then renders that struct as JSON or as aligned text. read_stats does the querying of the library
// and the disk; the renderers work from the filled struct alone, so a struct from elsewhere prints
// the same way. The library's figures come from separate calls, not one snapshot. run_stats ties
// the steps together for a local directory and hands over to run_stats_remote when a server is
// named.
bool read_stats(qev_t *store, const std::string &datadir, StoreStats *stats, std::string *why) {
    qev_blocks_count(store, &stats->blocks);
    qev_logs_count(store, &stats->logs);
    qev_chain_state_t chain;
    qev_chain_state(store, &chain);
    stats->has_chain = chain.has_identity;
    stats->chain_id = chain.chain_id;
    // Room for "0x", 64 hex digits and the terminating NUL: 2 + 64 + 1 = 67.
    char genesis[67];
    qev::hash_text(chain.genesis_hash, genesis);
    stats->genesis = genesis;
    stats->kept_hashes = chain.hashes;
    stats->newest_kept = chain.newest;
    stats->rollbacks = chain.rollbacks;
    qev_index_state(store, &stats->index);
    // The scan alone decides the result. When it fails the counters above are already filled in,
    // so callers must go by the return value, not by the struct.
    return scan_store_files(datadir, &stats->files, why);
}

std::string stats_json(const StoreStats &s) {
    namespace bj = boost::json;
    bj::object object;
    object["blocks"] = s.blocks;
    object["logs"] = s.logs;
    // Blocks count from 0, so 5 blocks make block 4 the newest. An empty store gives null, since 0
    // - 1 would wrap to the largest 64-bit number.
    object["newest_block"] = s.blocks == 0 ? bj::value(nullptr) : bj::value(s.blocks - 1);
    object["pages"] = bj::object{{"blocks", s.files.blocks_pages},
                                 {"addresses", s.files.address_pages},
                                 {"topics", s.files.topic_pages},
                                 {"index", s.files.index_files}};
    // Allocated space (st_blocks * 512), not file lengths. It also covers the index's run files,
    // toc.txt and state.qev, which none of the page counts above include.
    object["disk_bytes"] = s.files.allocated;
    object["index"] = bj::object{{"threads", s.index.threads},
                                 {"sealed_pages", s.index.sealed_pages},
                                 {"pages_with_files", s.index.pages_with_files},
                                 {"pages_done", s.index.pages_done},
                                 {"file_logs", s.index.file_logs},
                                 {"run_logs", s.index.run_logs},
                                 {"unindexed_logs", s.index.unindexed_logs},
                                 {"building", s.index.building},
                                 {"lagging", s.index.lagging != 0},
                                 {"complete", s.index.complete != 0}};
    if (s.has_chain) {
        object["chain"] =
            bj::object{{"id", s.chain_id},
                       {"genesis", s.genesis},
                       {"kept_hashes", s.kept_hashes},
                       {"newest_kept", s.kept_hashes == 0 ? bj::value(nullptr) : bj::value(s.newest_kept)},
                       {"rollbacks", s.rollbacks}};
    } else {
        // The key stays present without a chain, so readers test for null.
        object["chain"] = nullptr;
    }
    return json_text(object);
}

bool stats_json(qev_t *store, const std::string &datadir, std::string *out, std::string *why) {
    StoreStats stats;
    // On failure *out is left untouched and *why holds the reason.
    if (!read_stats(store, datadir, &stats, why)) return false;
    *out = stats_json(stats);
    return true;
}

void print_stats(FILE *out, const StoreStats &s, bool json) {
    if (json) {
        std::fprintf(out, "%s\n", stats_json(s).c_str());
        return;
    }
    std::fprintf(out, "blocks:         %" PRIu64 "\n", s.blocks);
    std::fprintf(out, "logs:           %" PRIu64 "\n", s.logs);
    if (s.blocks == 0) {
        std::fprintf(out, "newest block:   none\n");
    } else {
        std::fprintf(out, "newest block:   %" PRIu64 "\n", s.blocks - 1);
    }
    std::fprintf(out, "blocks pages:   %" PRIu64 "\n", s.files.blocks_pages);
    std::fprintf(out, "address pages:  %" PRIu64 "\n", s.files.address_pages);
    std::fprintf(out, "topic pages:    %" PRIu64 "\n", s.files.topic_pages);
    std::fprintf(out, "index files:    %" PRIu64 "\n", s.files.index_files);
    std::fprintf(out, "disk allocated: %s (%" PRIu64 " bytes)\n", human_bytes(s.files.allocated).c_str(),
                 s.files.allocated);
    // lagging is tested before complete, so an index that is behind is reported so whatever
    // complete says.
    std::fprintf(out, "index:          %s%s\n", index_coverage_text(s.index).c_str(),
                 s.index.lagging    ? " (behind: the sealed pages waiting for files are scanned)"
                 : s.index.complete ? ""
                                    : " (building)");
    // The hash and rollback lines belong to the chain and are left out with it, as in the JSON.
    if (!s.has_chain) {
        std::fprintf(out, "chain:          none recorded\n");
        return;
    }
    std::fprintf(out, "chain:          %" PRIu64 ", block 0 %s\n", s.chain_id, s.genesis.c_str());
    if (s.kept_hashes == 0) {
        std::fprintf(out, "kept hashes:    none\n");
    } else {
        std::fprintf(out, "kept hashes:    %" PRIu64 ", up to block %" PRIu64 "\n", s.kept_hashes, s.newest_kept);
    }
    std::fprintf(out, "rollbacks:      %" PRIu64 " since opened\n", s.rollbacks);
}

int run_stats(const StatsOptions &o) {
    if (!o.server.empty()) return run_stats_remote(o);
    // Declared before the store so that it is destroyed after it: qev_free runs while the
    // library's output still exists.
    LibraryOutput lib;
    Store store;
    // The log and handler defaults are spelled out only to reach the last parameter, which would
    // otherwise be kWrite. open_store has already printed the reason for a failure.
    if (!open_store("stats", o.datadir, false, lib, &store, nullptr, {}, StoreAccess::kRead)) return kExitFailure;
    std::string why;
    StoreStats stats;
    if (!read_stats(store.get(), o.datadir, &stats, &why)) {
        std::fprintf(lib.err(), "qev stats: %s\n", why.c_str());
        return kExitFailure;
    }
    print_stats(lib.out(), stats, o.json);
    return kExitOk;
}

}  // namespace qevcli
