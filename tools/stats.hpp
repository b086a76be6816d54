// What a store holds and the space it takes (stats.cpp), as qev stats and
// GET /v1/stats of qev serve report it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "logsvandrel.h"
#include "store.hpp"

namespace qevcli {

struct StoreStats {
    uint64_t blocks = 0;
    uint64_t logs = 0;
    StoreFiles files;
    // The chain the store follows, if it records one (qev_chain_state).
    bool has_chain = false;
    uint64_t chain_id = 0;
    std::string genesis;  // "0x" and 64 hex digits
    uint64_t kept_hashes = 0;
    uint64_t newest_kept = 0;   // when kept_hashes > 0
    uint64_t rollbacks = 0;     // since the store was opened
    qev_index_state_t index{};  // the value index's coverage (qev_index_state)
};
bool read_stats(qev_t *store, const std::string &datadir, StoreStats *stats, std::string *why);
std::string stats_json(const StoreStats &stats);
void print_stats(FILE *out, const StoreStats &stats, bool json);
// Convenience for serve: read_stats and stats_json.
bool stats_json(qev_t *store, const std::string &datadir, std::string *out, std::string *why);

}  // namespace qevcli
