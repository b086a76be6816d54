// A series of counts drawn in the terminal with block characters.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "count_filter.hpp"

namespace qevcli {

// The chart of `buckets` of `every` blocks (in block order; the last may be
// shorter) in `width` columns of
// UTF-8 text, one line per row, every line ended: a column per bucket (or
// several per bucket when there is room, one per group of adjacent buckets,
// summed, when there is not), the counts axis on the left, the blocks axis
// below, and a caption naming the scale (logarithmic when the non-zero
// columns span two orders of magnitude or more).  With `seconds`, buckets of
// `every` seconds: the axis below names the first and last buckets' start
// times.
std::string draw_series_chart(const std::vector<SeriesBucket> &buckets, uint64_t every, int width,
                              bool seconds = false);

// The columns of the terminal on standard output; COLUMNS, else 80, when it
// is no terminal.
int terminal_width();

}  // namespace qevcli
