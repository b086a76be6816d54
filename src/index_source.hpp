// What the value index reads of the store (IndexSource), apart from the
// index itself, so that the index's modules (value_index, binding) share it
// without including one another.
#pragma once

#include <cstdint>

#include "logsvandrel.h"
#include "postings.hpp"

namespace qev {

// What the index reads of the store.  logs and blocks load the published
// counters with acquire; record returns the record of block b, or null when
// its page is missing.  The columns are those of the data pages.  Every
// pointer stays valid until ValueIndex::stop() has returned.
struct IndexSource {
    const void *ctx;
    uint64_t (*logs)(const void *ctx);
    uint64_t (*blocks)(const void *ctx);
    const qev_block_t *(*record)(const void *ctx, uint64_t b);
    ColumnSource columns;
    const char *datadir;  // where the NN.v.qev files are
    // Blocks a page waits past its end before it is sealed: the newest
    // blocks may still be taken back, and a sealed page's logs never change.
    uint64_t seal_delay = 0;
};

}  // namespace qev
