// `qev count --every N`: the counts of a range in buckets of N blocks.
#pragma once

#include "commands.hpp"
#include "library_output.hpp"
#include "logsvandrel.h"
#include "store.hpp"

namespace qevcli {

// Counts the series of `query` (from_block, to_block and limit set) on the
// open store and prints it as the options ask: one line per bucket (first
// block, last block, count), a JSON array of bucket objects, CSV with a
// header line, or a chart.  Returns the exit status.
int print_series(const CountOptions &o, LibraryOutput &lib, Store &store, qev_query_t *query);

}  // namespace qevcli
