// What the store needs of the fetcher beyond the exported functions.
#pragma once

#include <cstdint>

#include "logsvandrel.h"

namespace qev {

// Creates an upstream whose first block to fetch is `next`, the store's
// blocks_count: unlike the `last` of qev_upstream_init, this position is
// unambiguous for a store that holds only block 0.
qev_status_t upstream_create(qev_upstream_t **out, uint64_t next, qev_upstream_callback_t callback,
                             void *callback_data) noexcept;

// True once a fetcher thread has been started on this upstream; it then stays
// the store's only inserting thread until the upstream is freed.
bool upstream_thread_started(const qev_upstream_t *upstream) noexcept;

}  // namespace qev
