// Storage of the log records a fetcher's slot reads from an answer: a
// vector_t whose storage, once past kRecordsMapFrom bytes, is a mapping of
// its own, grown in place where the system allows (mremap) and returned to
// the system when released.  An answer of some megabytes of records every
// few milliseconds would otherwise leave the heap holding the largest of
// them on every thread that read one, whatever the slots give back.
#pragma once

#include <cstdint>

#include "logsvandrel.h"

namespace qev {

inline constexpr uint64_t kRecordsMapFrom = 1u << 20;

// As vector_add, for a vector made by vector_init with at most
// kRecordsMapFrom bytes and grown only by this function since.
void *records_add(vector_t *v) noexcept;
// Frees such a vector's storage, either kind; it must be prepared again
// (vector_init) before reuse.
void records_destroy(vector_t *v) noexcept;

}  // namespace qev
