// What ties a value index file to the store data it was built from, so that
// a file of another store, of another fork or an older build of the same
// logs is refused instead of answering for data it does not describe.
//
// Two digests, both made when the segment is built and kept in its header
// (Binding in postings.hpp):
//   - sample, checked at every load: the fingerprints of 16 logs spread
//     over the range and of its last log, and for a sealed page the block
//     records (counts, offsets and bloom filters, so the logs' contents) of
//     16 blocks spread over the page and of its last 256 blocks, the ones a
//     reorganisation reaches before the page seals.  What it costs is the
//     first reads of the page files it touches, about 50 pages of 4 KiB (it
//     was 64 spread samples of each, about 190, measured at 1.1 ms for a
//     page's file and a run file together at opening, most of it those page
//     faults).
//   - records, made for a sealed page's file and checked at its load
//     instead of the sample: the page's block records of the sample alone
//     (16 spread, the last 256), which the opening has mapped already, so
//     that loading the file maps none of the page's data pages (a one-shot
//     count the file answers touches none of them).  The records carry the
//     blocks' log counts, offsets and bloom filters of their logs' values.
//   - digest, checked by qev verify: every fingerprint of the range and, for
//     a sealed page, every block record of the page (1.1 GB for a page of
//     26 million logs, about 0.2 s).
#pragma once

#include <cstdint>

#include "index_source.hpp"
#include "postings.hpp"

namespace qev {

// The page of a run's segment (one over the newest logs, not a sealed page).
constexpr uint64_t kRunPage = UINT64_MAX;

// The digests of the segment of page `page` (or kRunPage) over logs
// [first, end); each is never 0.  Both 0 when a data page or a block record
// they read is missing.
uint64_t binding_sample(const IndexSource &src, uint64_t page, uint64_t first, uint64_t end) noexcept;
uint64_t binding_digest(const IndexSource &src, uint64_t page, uint64_t first, uint64_t end) noexcept;
// Whether segment binding `b` of page `page` (or kRunPage) over logs
// [first, end) holds for the store's data: its records digest for a sealed
// page's file that has one, else its sample.  The check made at every load.
bool binding_holds(const IndexSource &src, uint64_t page, uint64_t first, uint64_t end, const Binding &b) noexcept;
// The records digest of sealed page `page` over logs [first, end); never 0,
// 0 when a record it reads is missing.
uint64_t binding_records(const IndexSource &src, uint64_t page, uint64_t first, uint64_t end) noexcept;

}  // namespace qev
