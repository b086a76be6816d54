// Query records (qev_query_t) and the filter a count prepares from one.
//
// A record is one block of memory: a part the host never sees, then the
// record and its entries as the header lays them out, then the storage of
// the record's prepared filter, sized at allocation for the lists the host
// asked for.  Counting with a record therefore allocates nothing.
//
// Preparing decodes and fingerprints only the entries whose text changed
// since the record's last count: each entry's text is kept beside its value
// (its first 2 + 2n characters, all that decoding reads) and compared with
// the text `encoded` points to now, character by character up to the first
// difference, so that no byte past the end of the host's text is read.  The
// pointer itself proves nothing: a host may write a new text where the old
// one was, or free it and get the same address for another.  The lists
// built from the values (the sorted distinct fingerprints of each position
// and the exact test's tables) are built again only when a value or a
// list's length changed.  The entries' `decoded` and `hash` are written on
// every count, from the prepared values.
//
// A record is used by one thread at a time (qev_query writes into it), so
// its prepared part needs no synchronisation.
#pragma once

#include <cstdint>

#include "logsvandrel.h"
#include "match.hpp"

namespace qev {

// One filtered position of the prepared filter.
struct PreparedList {
    uint32_t column = 0;                 // 0 address, 1 + k topic position k
    uint32_t width = 0;                  // bytes of a value: 20 or 32
    uint64_t n = 0;                      // entries of the list
    const uint8_t *values = nullptr;     // their n decoded values, `width` bytes each, in entry order
    const uint64_t *distinct = nullptr;  // the distinct fingerprints, ascending
    uint64_t ndistinct = 0;
};

// The filter of a record as a count uses it: the filtered positions in order
// (the address list first, then topic positions 0 to 3), and the exact
// test's lists in the same order.
struct PreparedFilter {
    uint32_t nlists = 0;
    PreparedList list[5];
    Matcher matcher;
};

// Sets has_addresses and has_topics, decodes and fingerprints the entries
// whose texts changed (writing every entry's decoded and hash, in the order
// and with the stopping rule of a count), and points *out at the filter.
// QEV_ERR_UNKNOWN when a text is too short (the entries before it hold
// their values); QEV_ERR_ARGUMENT when a list's length is above the one the
// record was allocated with (nothing is read or written then).
qev_status_t prepare_filter(qev_query_t *q, const PreparedFilter **out) noexcept;

}  // namespace qev
