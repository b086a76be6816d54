// The handle a host holds (qev_t): the store, the fetcher that keeps it in
// step with a node, and the chain guard that keeps it to one chain.  The
// handle owns the three and wires them together: it gives the fetcher the
// store's insertion as its delivery callback and the guard as the steps of
// its thread, and gives the guard the store's count and rollback.  Every
// public call on a qev_t starts in handle.cpp.
//
// Threads.  The store's writer is the host until the first qev_set_upstream
// starts the fetcher's thread, and that thread afterwards: the handle
// refuses a host's insert, rollback or start once it runs.
#pragma once

#include <atomic>

#include "logsvandrel.h"
#include "store.hpp"

namespace qev {
class ChainGuard;
class TimeFill;
}  // namespace qev

struct qev_t : qev::Store {
    // The fetcher, made at the opening; its thread starts at the first
    // qev_set_upstream and is stopped and joined by qev_free.
    qev_upstream_t *upstream = nullptr;
    // The chain guard: the fetcher thread's while it runs, the host's before.
    qev::ChainGuard *chain = nullptr;
    // The fill of missing timestamps, whose steps the fetcher thread runs.
    qev::TimeFill *fill = nullptr;
    // A reader's guard has no node call to cut short: never set.
    std::atomic<bool> reader_stop{false};
};
