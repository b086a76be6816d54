// The parser of a node's eth_getLogs answers: text in, log records or a
// refusal out.  It knows nothing of HTTP or of the fetcher's slots, so that
// the fuzz target and the benchmarks drive it on its own.
#pragma once

#include <cstdint>

#include "logsvandrel.h"

namespace qev {

// Parses an eth_getLogs answer of `len` bytes at `body` (body[len] must be a
// NUL) into `logs`, which is emptied first; every log must lie within
// [from_block, to_block].  Does not sort.  QEV_OK, QEV_ERR_NODE or
// QEV_ERR_ALLOC, after an ERR line from "req_parse".  Any thread.
qev_status_t req_parse(const char *body, uint64_t len, uint64_t from_block, uint64_t to_block, vector_t *logs) noexcept;

// What a JSON-RPC error says about the size of the request it refuses.
struct refusal_t {
    bool too_large = false;                     // the range or its answer is more than the node serves
    bool suggested = false;                     // the message names a range the node would serve:
    uint64_t suggest_from = 0, suggest_to = 0;  // inclusive, as the node wrote them
};
// Reads a JSON-RPC error: `code` when `has_code`, `message` possibly null.
// Too large: code -32005 (limit exceeded) unless the message speaks of a
// request rate, or any code whose message says the answer holds too many
// results or logs, or the range is too wide, or the response too big.
refusal_t size_refusal(bool has_code, long code, const char *message) noexcept;
// req_parse that also tells, for an RPC error, whether it refuses the size.
qev_status_t req_parse(const char *body, uint64_t len, uint64_t from_block, uint64_t to_block, vector_t *logs,
                       refusal_t *refusal) noexcept;

// Orders two qev_log_t by block number, for qsort: -1, 0 or 1.  Logs of one
// block keep no particular order.
int logscomp(const void *a, const void *b) noexcept;

}  // namespace qev
