// `qev stats`: what a data directory holds and the space it takes, printed
// for people or as JSON; the same JSON is GET /v1/stats of qev serve, and
// qev stats --server prints a server's answer with print_stats.
#include <cinttypes>

#include "cjson_out.hpp"
#include "commands.hpp"
#include "exit_status.hpp"
#include "library_output.hpp"
#include "stats.hpp"
#include "store.hpp"
#include "values.hpp"

namespace qevcli {

bool read_stats(qev_t *store, const std::string &datadir, StoreStats *stats, std::string *why) {
    qev_blocks_count(store, &stats->blocks);
    qev_logs_count(store, &stats->logs);
    qev_chain_state_t chain;
    qev_chain_state(store, &chain);
    stats->has_chain = chain.has_identity;
    stats->chain_id = chain.chain_id;
    static const char digits[] = "0123456789abcdef";
    stats->genesis = "0x";
    for (uint8_t b : chain.genesis_hash) {
        stats->genesis += digits[b >> 4];
        stats->genesis += digits[b & 15];
    }
    stats->kept_hashes = chain.hashes;
    stats->newest_kept = chain.newest;
    stats->rollbacks = chain.rollbacks;
    return scan_store_files(datadir, &stats->files, why);
}

std::string stats_json(const StoreStats &s) {
    JsonPtr object(cJSON_CreateObject());
    cJSON_AddItemToObject(object.get(), "blocks", json_u64(s.blocks));
    cJSON_AddItemToObject(object.get(), "logs", json_u64(s.logs));
    cJSON_AddItemToObject(object.get(), "newest_block", s.blocks == 0 ? cJSON_CreateNull() : json_u64(s.blocks - 1));
    cJSON *pages = cJSON_AddObjectToObject(object.get(), "pages");
    cJSON_AddItemToObject(pages, "blocks", json_u64(s.files.blocks_pages));
    cJSON_AddItemToObject(pages, "addresses", json_u64(s.files.address_pages));
    cJSON_AddItemToObject(pages, "topics", json_u64(s.files.topic_pages));
    cJSON_AddItemToObject(pages, "index", json_u64(s.files.index_files));
    cJSON_AddItemToObject(object.get(), "disk_bytes", json_u64(s.files.allocated));
    if (s.has_chain) {
        cJSON *chain = cJSON_AddObjectToObject(object.get(), "chain");
        cJSON_AddItemToObject(chain, "id", json_u64(s.chain_id));
        cJSON_AddStringToObject(chain, "genesis", s.genesis.c_str());
        cJSON_AddItemToObject(chain, "kept_hashes", json_u64(s.kept_hashes));
        cJSON_AddItemToObject(chain, "newest_kept", s.kept_hashes == 0 ? cJSON_CreateNull() : json_u64(s.newest_kept));
        cJSON_AddItemToObject(chain, "rollbacks", json_u64(s.rollbacks));
    } else {
        cJSON_AddNullToObject(object.get(), "chain");
    }
    const std::string text = json_text(object.get());
    return text.empty() ? "{}" : text;
}

bool stats_json(qev_t *store, const std::string &datadir, std::string *out, std::string *why) {
    StoreStats stats;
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
    LibraryOutput lib;
    Store store;
    if (!open_store("stats", o.datadir, false, lib, &store)) return kExitFailure;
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
