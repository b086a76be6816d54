// The parser of a node's eth_getLogs answers: bytes in, as they arrive, log
// records or a refusal out.  It knows nothing of HTTP or of the fetcher's
// slots, so that the fuzz target and the benchmarks drive it on its own.
//
// The answer's text is never held: an incremental JSON parser reads each
// chunk as it comes and keeps only the fields a log record needs, each
// decoded and checked as soon as its value ends.  Every check is made while
// reading, but the verdict and its one ERR line wait for the end of the
// answer, so that they are the same whatever the chunks were: a JSON syntax
// error anywhere comes first, then the shape of the JSON-RPC answer (an
// "error" member, the id, the result), then the first refused log.
#pragma once

#include <cstddef>
#include <cstdint>

#include "logsvandrel.h"

namespace qev {

// What a JSON-RPC error says about the size of the request it refuses.
struct Refusal {
    bool too_large = false;                     // the range or its answer is more than the node serves
    bool suggested = false;                     // the message names a range the node would serve:
    uint64_t suggest_from = 0, suggest_to = 0;  // inclusive, as the node wrote them
};
// Reads a JSON-RPC error: `code` when `has_code`, `message` possibly null.
// Too large: code -32005 (limit exceeded) unless the message speaks of a
// request rate, or any code whose message says the answer holds too many
// results or logs, or the range is too wide, or the response too big.
Refusal size_refusal(bool has_code, long code, const char *message) noexcept;

// The parse of one answer at a time; reused for the next one.  Owned by one
// thread at a time.
struct Answer;
// Null when memory runs out.
Answer *answer_create() noexcept;
void answer_free(Answer *a) noexcept;
// From now on the records vectors given to answer_begin grow by
// records_add (records.hpp): their owner releases them by records_destroy.
void answer_map_records(Answer *a) noexcept;
// Starts an answer whose logs must lie within [from_block, to_block]; `logs`
// (of qev_log_t) is emptied and receives them, in the answer's order.
void answer_begin(Answer *a, uint64_t from_block, uint64_t to_block, vector_t *logs) noexcept;
// Where the answers' block timestamps go from now on: `times` (of
// qev_block_time_t, emptied by each answer_begin) receives one per run of a
// block's logs that give a "blockTimestamp"; null keeps none.
void answer_times(Answer *a, vector_t *times) noexcept;
// The next `len` bytes of the answer.  Writes no line.
void answer_feed(Answer *a, const char *data, size_t len) noexcept;
// The end of the answer: QEV_OK, or QEV_ERR_NODE or QEV_ERR_ALLOC after one
// ERR line from "req_parse".  `refusal`, when not null, tells whether an RPC
// error refuses the request's size.  Logs marked "removed" are left out.
qev_status_t answer_end(Answer *a, Refusal *refusal) noexcept;
// The same verdict without its line: for an answer that arrived whole but
// whose cycle has failed already, and is kept only when good.
qev_status_t answer_end_quietly(Answer *a) noexcept;
// Whether the logs of the last accepted answer are in block order already.
bool answer_sorted(const Answer *a) noexcept;

// A whole answer of `len` bytes at `body` in one piece, through the steps
// above; `logs` is emptied first.  Does not sort.  Any thread.
qev_status_t req_parse(const char *body, uint64_t len, uint64_t from_block, uint64_t to_block, vector_t *logs) noexcept;
qev_status_t req_parse(const char *body, uint64_t len, uint64_t from_block, uint64_t to_block, vector_t *logs,
                       Refusal *refusal) noexcept;

// Orders two qev_log_t by block number, for qsort: -1, 0 or 1.  Logs of one
// block keep no particular order.
int compare_logs(const void *a, const void *b) noexcept;

}  // namespace qev
