// The exact test of a filter against fingerprint columns: each filter list
// prepared in the form its size calls for, and the loops that count the logs
// of a stretch of a data page passing every list, chosen per list shape (one
// value, a direct-mapped table, a hash set, AVX2 where the processor has it).
#pragma once

#include <cstdint>

#include "logsvandrel.h"

namespace qev {

constexpr uint32_t kSetSlots = 4096;  // the most table room a matcher uses (32 KiB)

// One filter list, prepared for the exact test: its fingerprints in the form
// its size calls for.  The entries of a list are
// alternatives, so only membership matters, not order or repetition.
//
// kOne: a single value, compared directly.
// kTable: a direct-mapped table indexed by a window of `bits` bits of the
//   fingerprint, chosen so that every value of the list has a slot of its
//   own; a slot without a value holds a word whose own window points to
//   another slot, which no fingerprint looked up there can equal.  Then
//   membership is one load and one comparison, whatever the list's length.
// kSet: open addressing with linear probing, when no window separates the
//   values within the room.
// kScan: the list's fingerprints, one by one, when even that does not fit.
struct HashList {
    enum Kind : uint8_t { kOne, kTable, kSet, kScan };
    Kind kind;
    uint32_t column;         // 0: address column; 1 + k: topic position k
    uint32_t n;              // entries of the list
    uint32_t shift;          // kTable: the window starts at this bit
    uint64_t one;            // kOne
    uint32_t width;          // lists of up to 8 values: padded count, 1, 2, 4 or 8 (0: longer)
    uint64_t few[8];         // those values, padded by repeating the first
    const uint64_t *table;   // kTable, kSet
    uint64_t mask;           // kTable, kSet: slots - 1
    uint64_t empty;          // kSet: marks free slots
    const uint64_t *values;  // kScan: the list's n fingerprints
};

// Whether a fingerprint is one of the list's values.
bool list_has(const HashList &l, uint64_t fp) noexcept;

// The lists of one filter, built when the filter changes.  Their tables live
// in `room` words at `slots`, storage the owner gives and keeps; a list that
// does not fit is compared value by value.
struct Matcher {
    HashList lists[5];
    uint32_t nlists = 0;
    uint32_t used = 0;
    uint32_t room = 0;
    uint64_t *slots = nullptr;

    // Empties the matcher, its tables to go into storage of room words.
    void reset(uint64_t *storage, uint32_t words) noexcept {
        nlists = used = 0;
        slots = storage;
        room = words;
    }
    // A list of n fingerprints (n >= 1, kept alive by the caller for kScan).
    void add(uint32_t column, const uint64_t *values, uint64_t n) noexcept;
};

// The table room that lists of these lengths are given at most: enough for
// each list's table at the size it is first tried at, and one size more.
uint64_t matcher_room(const uint64_t *lens, uint32_t nlists) noexcept;

// Matching logs among the n logs from slot s of one data page, whose address
// and topic columns start at apage and tpage.
uint64_t count_segment(const Matcher &m, const uint64_t *apage, const uint64_t *tpage, uint64_t s, uint64_t n) noexcept;

}  // namespace qev
