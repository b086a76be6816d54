// The value index of a store opened for reading only (reader.cpp): the
// files its writer makes, used read-only, and runs of its own over what they
// do not cover, published to the store's queries through the same View and
// read sections as the writer's index (value_index.hpp).
//
// What it uses, as a greedy cover of the logs (at each point the piece that
// reaches furthest; files before runs of the same reach):
//   - the sealed pages' files NN.v.qev and the open page's run files
//     FIRST-END.r.qev, opened O_RDONLY and mapped PROT_READ with the cheap
//     checks of the writer's loading (header, chunk table, layout, the
//     binding's samples against the reader's own mappings), their chunks
//     checked as lookups first read them; never built, written or removed.
//     A file refused at loading or found damaged by a lookup gets one ERR
//     line and is left out (its logs scanned) until the writer replaces it.
//     Files the writer makes later are found by listing the directory again
//     when its modification time moved (or lies within two seconds of the
//     last listing, which a coarse clock could hide a change behind);
//   - runs of its own, in memory, over the logs the files leave uncovered
//     past the last sealed page with a file, as the writer's indexer makes
//     them (newer runs of a smaller class absorbed, four of one class
//     merged), built on one thread and only while queries ask for counts,
//     and only where the writer leaves them to it: over logs published at
//     least two seconds ago, once the files have covered nothing new for two
//     seconds (a wait for a complete index builds at once, over the logs of
//     the pass before); at most kReaderRunLogs logs, the oldest runs given
//     up past that (their logs scanned).  Memory: the runs and one build's
//     temporaries, at most about kReaderRunLogs * (Segment::build_bytes per
//     log + the run's own bytes per log); see docs/design.md for measured
//     figures.
// Everything else is scanned by the queries.
//
// Cuts.  The writer removes the run files over the logs a rollback takes
// back before it publishes the cut in state.qev, and a later opening of it
// (also published as a cut) removes the files of pages it finds unsealed.
// The View a query uses must be valid for the cut count of the query's
// snapshot: every published View carries the count its files and runs were
// checked at (valid_cuts).  A query whose snapshot shows a newer count
// first revalidates (follow): the directory listed afresh, the files no
// longer listed under the same inode number dropped (a mapping keeps a
// removed file's inode, so the number cannot have been given to another
// file), every own run dropped, and a View without them published.  Files
// loaded and runs built under one count are committed only when the count
// is still that one afterwards.  A count that overlapped a cut is taken
// again by the caller, as for the records.
//
// Threads.  A thread of its own refreshes (every 50 ms), loads, builds and
// frees; the queries' threads call follow(), which takes the mutex only
// after a cut.  Freed objects wait for a grace period over the read
// sections, as the writer's index does.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "index_source.hpp"
#include "postings.hpp"
#include "shared_state.hpp"
#include "value_index.hpp"

namespace qev {

struct Store;

// The most logs a reader's own runs cover.
constexpr uint64_t kReaderRunLogs = uint64_t{1} << 20;

class ReaderIndex {
public:
    explicit ReaderIndex(Store *store) noexcept;
    ~ReaderIndex();  // stops the thread; no query may run any more
    ReaderIndex(const ReaderIndex &) = delete;
    ReaderIndex &operator=(const ReaderIndex &) = delete;

    // At the opening, snapshot `s` mapped: loads the files its counters
    // reach and publishes them, so that the first query uses them; then
    // starts the thread (without one, the files loaded here stay in use and
    // nothing more is loaded, with one ERR line).
    void start(const StateSnapshot &s) noexcept;
    // A query's snapshot, its pages mapped: the View published is made valid
    // for its cut count before the query loads it.  Cheap unless a cut came.
    void follow(const StateSnapshot &s) noexcept;

    ValueIndexCoverage coverage() noexcept;
    // As ValueIndex::wait_complete, for the counters published at the call.
    ValueIndexCoverage wait_complete(int64_t ms) noexcept;

private:
    struct Held;     // a writer's file in use
    struct Own;      // a run of this reader's own
    struct Listing;  // what the directory held when last listed
    struct Plan;     // a pass's work outside the mutex

    void run() noexcept;
    void pass(bool build) noexcept;
    bool list_dir(Listing *out) const noexcept;
    bool dir_changed() noexcept;
    void revalidate_locked(const StateSnapshot &s) noexcept;
    void plan_loads_locked(const StateSnapshot &s, Plan *plan) const;
    void load(const StateSnapshot &s, Plan *plan) noexcept;
    void commit_loads_locked(const StateSnapshot &s, Plan *plan);
    bool plan_run_locked(const StateSnapshot &s, uint64_t *start, uint64_t *end, size_t *from);
    void build_runs(const StateSnapshot &s) noexcept;
    void check_damage_locked();
    void publish_locked();
    void reclaim() noexcept;
    ValueIndexCoverage coverage_locked() const noexcept;
    uint64_t unsealed_first(uint64_t blocks, uint64_t logs) const noexcept;
    uint64_t own_runs_upto_locked(uint64_t t) noexcept;
    void note_published_locked(uint64_t logs) noexcept;

    Store *store_;
    IndexSource src_;  // the store's records and columns (the reader's mappings)
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> asked_{false};  // a query or a wait since the last build: runs are worth building
    // The cut count the published View was checked at: stored (release)
    // after the View, under mu_; loaded (acquire) by follow().
    std::atomic<uint64_t> valid_cuts_{0};

    std::mutex mu_;  // everything below but the reclamation lists the thread alone holds
    std::condition_variable wake_cv_, idle_cv_;
    std::vector<std::unique_ptr<Held>> held_;
    std::vector<std::unique_ptr<Own>> own_;  // ascending, consecutive
    std::unique_ptr<Listing> listing_;
    std::vector<std::pair<std::string, uint64_t>> refused_;  // (name, inode) left out until replaced
    std::unique_ptr<const ValueIndex::View> view_;
    std::vector<std::unique_ptr<const ValueIndex::View>> dead_views_;
    std::vector<std::unique_ptr<Segment>> dead_segs_;
    StateSnapshot seen_;         // the counters of the last pass
    uint64_t prev_logs_ = 0;     // logs_count of the pass before: runs cover only logs that old
    bool building_ = false;      // a run's build under way
    uint64_t passes_ = 0;        // passes ended
    bool running_ = false;       // the thread runs
    bool wake_ = false;          // a wait asks for a pass now
    int64_t listed_mtime_ = -1;  // the directory's modification time (ns) at the last listing
    int64_t listed_at_ = 0;      // the wall clock (ns) at the last listing

    // Where own runs wait for the writer (own_runs_upto_locked): (steady
    // ns, logs_count) when a pass first saw that count, how far the writer's
    // files reached at the last plan and since when, and the wait_complete
    // calls under way (runs built at once).
    struct Published {
        int64_t at;
        uint64_t logs;
    };
    std::vector<Published> published_;
    uint64_t files_reach_ = 0;
    int64_t files_moved_at_ = 0;
    int waiters_ = 0;

    // The thread's own: what waits for a grace period.
    ValueIndex::Grace grace_;
    bool grace_active_ = false;
    std::vector<std::unique_ptr<const ValueIndex::View>> freeing_views_;
    std::vector<std::unique_ptr<Segment>> freeing_segs_;
};

}  // namespace qev
