// The store's value index as the comparison sees it: switched on and off
// between the timed rows, waited for before timing, and its figures.  It is
// reached through the internal archive; this file alone knows how.
#pragma once

#include <cstdint>

#include "logsvandrel.h"

namespace qevbench {

// What the value index holds of one store.
struct IndexFigures {
    uint64_t files = 0;       // sealed pages whose NN.v.qev is in use
    uint64_t file_bytes = 0;  // their sizes
    uint64_t runs = 0;        // in-memory runs over the newest logs
    uint64_t run_bytes = 0;   // their resident bytes
    uint64_t run_logs = 0;    // logs they cover
    uint64_t built_logs = 0;  // logs the indexer built segments over, merges included
};

// The index on or off for the store's queries: off leaves the scan alone.
void set_indexes(qev_t *store, bool on);

// Blocks until the value index covers everything the store has published.
void wait_indexed(qev_t *store);

IndexFigures index_figures(qev_t *store);

// The blocks pages of a store of `nblocks` blocks that are sealed, the ones
// the indexer gives a file of their own.
uint64_t sealed_pages(uint64_t nblocks);

}  // namespace qevbench
