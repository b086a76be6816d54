// The writer's counters for other processes: state.qev beside toc.txt, a
// small file mapped shared, so that readers in other processes see what the
// writer has published without reading the manifest's text, and learn when
// a rollback took back what they may have been reading.
//
// Layout (little-endian, 4096 bytes, every field a naturally aligned 64-bit
// word, the rest zero):
//   0   magic "qevstat2" ("qevstat1": a file of an earlier version, without
//               the check word)
//   8   seq:    even while the fields below are stable, odd while the
//               writer changes them
//   16  blocks: blocks_count as last published
//   24  logs:   logs_count as last published
//   32  cuts:   rollbacks (and writer openings) since the file was made
//   40  check:  state_check of seq (its even value), blocks, logs and cuts
//
// Ordering.  The writer publishes after its manifest rewrite, so the file
// never holds counters ahead of toc.txt: seq made odd, the three fields and
// the check word stored with release, then seq made even with a release
// store.  A reader loads seq (acquire), the fields and the check (acquire),
// seq again, and takes the fields when both loads saw the same even value
// and the check word matches: blocks, logs and cuts of one publication.  A
// rollback raises cuts in the same publication that lowers the counters,
// before any later insert overwrites the records and fingerprints above
// them; a reader that reloads cuts (after an acquire fence) at the end of a
// count and finds it changed may have read such an overwrite, and counts
// again.  Every access is a lock-free 64-bit atomic (atomic_ref) on the
// shared mapping, which other processes see as threads do.
//
// The check word is for copies.  A copy of the file (cp, rsync) is read
// while the writer may publish, so it may hold an even seq with fields of
// two publications; no seq can tell, the check word does (seq is part of
// it, so even a copy holding the newer check word and older fields
// differs).  A file of magic "qevstat1" (made by an earlier version) has no
// check word: it is read as before, unchecked, and a writer of this
// version makes it "qevstat2" at its opening, after a publication with the
// check word (seq and cuts kept, so readers already on it notice nothing).
// An earlier version's writer takes a "qevstat2" file for one of another
// kind and makes it "qevstat1" again, which readers read unchecked.
#pragma once

#include <cstdint>

namespace qev {

struct SharedState {
    uint64_t *words = nullptr;  // the mapping; null: no state file
    bool writable = false;
};

// One publication, as a reader loads it.
struct StateSnapshot {
    uint64_t blocks = 0;
    uint64_t logs = 0;
    uint64_t cuts = 0;
};

// The writer: opens or creates DATADIR/state.qev read-write, maps it and
// publishes the counters given with cuts raised (a writer's opening may
// have cut the newest block back).  False after an ERR line (from qev_open).
bool state_open_writer(SharedState *state, const char *datadir, uint64_t blocks, uint64_t logs) noexcept;
// The writer: publishes the counters; `cut` raises cuts too (a rollback).
// Nothing without a state file.
void state_publish(SharedState *state, uint64_t blocks, uint64_t logs, bool cut) noexcept;

// A reader: maps DATADIR/state.qev read-only.  1 mapped, 0 absent (a store
// no writer of this version has opened), -1 after an ERR line (from
// qev_open_reader): not a state file, or it cannot be opened or mapped.
int state_open_reader(SharedState *state, const char *datadir) noexcept;
// The check word of a publication (see the layout above).
uint64_t state_check(uint64_t seq, uint64_t blocks, uint64_t logs, uint64_t cuts) noexcept;

enum class Snapshot {
    kOk,
    kBusy,  // the writer kept the file changing for longer than a reader waits
            // (a writer killed in the middle of a publication, whose next
            // opening mends it)
    kTorn,  // at rest, but its check word does not match its fields: a copy
            // taken while the writer published
};
// A reader: one consistent publication into *out (kOk).
Snapshot state_snapshot(const SharedState *state, StateSnapshot *out) noexcept;
// A reader, after reading what a snapshot covers: cuts as it is now, loaded
// after an acquire fence (see the ordering above).
uint64_t state_cuts_now(const SharedState *state) noexcept;

void state_close(SharedState *state) noexcept;

}  // namespace qev
