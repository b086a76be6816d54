// The value index: postings of every fingerprint value over the store's
// logs, kept by a background thread of its own (the indexer), so that a
// count of a selective value reads what matches instead of the columns.
//
// What is indexed, as global log ranges:
//   - each sealed blocks page p (blocks_count > (p + 1) * 100000 + the
//     source's seal delay, see sealed_pages) has a file
//     NN.v.qev beside its page files (NN as for them): one Segment over the
//     page's final logs [record(p * 100000).offset,
//     record((p + 1) * 100000).offset), loaded at start, built from the
//     columns when missing, stale or damaged;
//   - the rest (the newest page or pages) is held in memory as runs:
//     immutable Segments over consecutive published log ranges, appended as
//     logs are published and merged in tiers (four runs of one size class
//     become one, built again from the columns), so that there are O(log n)
//     of them; runs whose range a sealed page's file covers are retired.
// Anything else (a page with a missing data page or 2^32 logs or more, a
// failed build, logs published since the last pass) is not indexed: queries
// scan it.
//
// Threads.  The indexer alone builds, loads and frees.  The store's writer
// calls notify() after publishing, and cut() when it takes logs back (a
// rollback): the cut drops what covers them and publishes the View without
// them itself, under the mutex that guards the indexer's state between its
// builds.  Query threads read through a Reader, which never blocks: what is
// published is one immutable View (the sorted, non-overlapping pieces of
// files and runs) behind one atomic pointer, so a reader sees files and runs
// of one moment.  What is unpublished is freed after a grace period over
// the readers; the writer waits for one (wait_readers) before it overwrites
// what it took back (see value_index.cpp for the scheme and the pairing of
// every atomic).
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "index_source.hpp"
#include "logsvandrel.h"
#include "postings.hpp"
#include "read_section.hpp"

namespace qev {

class Indexer;  // the indexer thread's own state (value_index.cpp)

// The number of sealed blocks pages of a store of `nblocks` blocks: page p
// is sealed once nblocks > (p + 1) * QEV_BLOCKS_PER_PAGE + delay.  The one
// statement of the rule, for the indexer and the store's rollback alike.
constexpr uint64_t sealed_pages(uint64_t nblocks, uint64_t delay) noexcept {
    return nblocks <= delay ? 0 : (nblocks - delay - 1) / QEV_BLOCKS_PER_PAGE;
}

// Figures for reporting (each read alone: together they may be of
// different moments).
struct ValueIndexStats {
    uint64_t files;       // sealed pages whose file is in use
    uint64_t file_bytes;  // their sizes
    uint64_t runs;        // in-memory runs in use
    uint64_t run_bytes;   // their resident bytes
    uint64_t run_logs;    // logs they cover
    uint64_t built_logs;  // logs the indexer has built segments over, merges included
};

// The index's coverage as of one moment of the indexer (under its mutex).
struct ValueIndexCoverage {
    uint64_t threads = 0;       // builds that may run at once
    uint64_t sealed_pages = 0;  // pages sealed by the counters the indexer last loaded
    uint64_t pages_done = 0;    // of them, dealt with: a file in use, or none (scanned)
    uint64_t pages_with_files = 0;
    uint64_t files_logs = 0;  // logs the files in use cover
    uint64_t run_logs = 0;    // logs the runs in use cover
    uint64_t logs = 0;        // logs_count the indexer last loaded
    uint64_t building = 0;    // page builds under way
    bool lagging = false;     // sealed pages wait past the bound: their logs are scanned
    bool complete = false;    // every page sealed and every log published at `logs` dealt with
};

// The global log range [*first, *end) of a run file's name
// (FIRST-END.r.qev, 16 hex digits each); false when the name is not one.
bool parse_run_name(const char *name, uint64_t *first, uint64_t *end) noexcept;

// Builds that may run at once when the host sets none: the machine's
// threads, at most kMaxIndexThreads.
constexpr unsigned kMaxIndexThreads = 64;
unsigned default_index_threads() noexcept;

class ValueIndex {
public:
    // One piece of the published coverage: seg covers [first, end) fully.
    struct Piece {
        uint64_t first, end;
        const Segment *seg;
    };
    // Pieces sorted by first, not overlapping; immutable once published.
    struct View {
        uint64_t n = 0;
        std::unique_ptr<Piece[]> piece;
    };

    // A read section: everything reached through it stays alive until it
    // ends, and so does everything below the store counters the caller loads
    // inside it (a rollback's writer waits for it before overwriting them).
    // Cheap (a store to the thread's own slot, read_section.hpp); never
    // blocks.  The section
    // begins at construction.  Constructed with `later`, it loads the View
    // only at open(), which the caller calls after loading the store's
    // counters, so that counters lowered by a cut never come with a View
    // from before it; otherwise at once.
    struct Later {};
    static constexpr Later later{};
    class Reader {
    public:
        explicit Reader(const ValueIndex &index) noexcept : Reader(index, later) { open(); }
        Reader(const ValueIndex &index, Later) noexcept;
        ~Reader();
        Reader(const Reader &) = delete;
        Reader &operator=(const Reader &) = delete;

        // Loads the View published now; until then cover() sees nothing
        // indexed.  Once per section.
        void open() noexcept;

        // Calls f(const Segment *s, uint64_t a, uint64_t b) for consecutive
        // pieces [a, b) that partition [lo, hi), ascending: s covers [a, b)
        // fully, or is null for a piece the caller must scan.  hi must not
        // exceed the logs_count the caller loaded: pieces are clipped to it,
        // so nothing beyond what the caller sees is counted.
        template <class F>
        void cover(uint64_t lo, uint64_t hi, F &&f) const;

    private:
        const ValueIndex &index_;
        ReadSection section_;
        const View *view_ = nullptr;  // null: nothing indexed (or the index is off)
    };

    // What one grace period has seen so far.
    using Grace = GracePeriod;

    ValueIndex() noexcept;
    ~ValueIndex();  // stops the indexer; then no Reader may exist
    ValueIndex(const ValueIndex &) = delete;
    ValueIndex &operator=(const ValueIndex &) = delete;

    // Starts the indexer on the store `src` describes.  False (with an ERR
    // line) when the thread cannot be made: the index then stays empty and
    // queries scan.  Once per object.
    bool start(const IndexSource &src) noexcept;
    // Stops and joins the indexer; a build it cuts short is discarded.  The
    // published index stays readable until destruction.  Call before the
    // store's pages are unmapped.
    void stop() noexcept;
    // Tells the indexer that logs were published.  Never blocks: cheap enough
    // for the inserting thread after each insert.
    void notify() noexcept;

    // The writer takes back the logs from `logs` on: returns only once every
    // run and any build in progress covering logs >= `logs` is given up (a
    // run across it too: its logs below are indexed again like new ones), a
    // View without them is published, and then lower(ctx) has run, which
    // stores the store's lowered counters.  The indexer loads the counters
    // under the same mutex, so it sees them all old or all new, and no pass
    // begun before the cut builds or seals anything after it.  Blocks for at
    // most the end of an index build that reads the cut logs (a column's
    // encoding).  Sealed pages' files are not touched: the caller never cuts
    // into a sealed page.  The readers that may still hold the old View or
    // the old counters are the caller's to wait for (wait_readers).
    void cut(uint64_t logs, void (*lower)(void *ctx), void *ctx) noexcept;
    // Waits until every read section that began before the call has ended
    // (a grace period).  Polls, bounded by the longest section in flight;
    // readers are never held up.
    void wait_readers() noexcept;

    // For tests and benchmarks.  Blocks until the indexer has dealt with
    // everything published when called (logs in runs, sealed pages loaded,
    // built or given up, merges done), or has stopped.
    void wait_idle() noexcept;
    // Waits until the index is complete for the counters published at the
    // call (as wait_idle), or `ms` milliseconds (negative: no limit), or the
    // indexer has stopped; the coverage then.  Any thread.
    ValueIndexCoverage wait_complete(int64_t ms) noexcept;
    ValueIndexCoverage coverage() noexcept;
    // Builds that may run at once (page files in parallel, and the threads
    // of the sort inside one build); 0 restores the default.  Any thread;
    // applies from the indexer's next step.
    void set_threads(unsigned n) noexcept;
    unsigned threads() const noexcept;
    // Logs one build from the columns covers at most (0: the default, 4Mi);
    // larger segments are merged from runs and such parts.  For tests and
    // benchmarks; set before start().
    void set_build_logs(uint64_t n) noexcept { build_logs_.store(n, std::memory_order_relaxed); }
    // Off: readers see nothing indexed.  Relaxed: it pairs with nothing; what
    // is indexed is published through the View.
    void set_enabled(bool on) noexcept { enabled_.store(on, std::memory_order_relaxed); }
    ValueIndexStats stats() const noexcept;

    // For a store opened for reading only, whose index another module keeps
    // instead of the indexer (reader_index.hpp; never with start()):
    // publishes `v` (null: nothing indexed) as the View read sections load
    // from now on.  What it replaces stays the caller's to free once a grace
    // period over the readers has passed, polled with grace_step.
    void publish_view(const View *v) noexcept { view_.store(v, std::memory_order_seq_cst); }
    bool grace_step(Grace &g) noexcept { return qev::grace_step(g, this); }

private:
    friend class Indexer;
    void run() noexcept;  // the indexer thread

    // Published coverage.  Stored (seq_cst) under mu_ by the indexer or a
    // cut, loaded (seq_cst) by readers inside their read section: see the
    // scheme in the .cpp.
    std::atomic<const View *> view_{nullptr};
    std::atomic<bool> enabled_{true};
    std::atomic<unsigned> threads_{0};     // 0: default_index_threads(); relaxed, a setting
    std::atomic<uint64_t> build_logs_{0};  // 0: the default; relaxed, a setting

    // Wake-up and stop.  wake_ is set by notify() (the writer takes no lock);
    // the indexer clears it when it wakes.  stop_ is read between steps and
    // inside builds.  Both relaxed: they publish no data, the counters the
    // indexer then loads do.  cut_at_ is the first log of a cut in progress
    // (UINT64_MAX: none), read by builds to give up early; relaxed too: it
    // is only a hint, the cut waits under mu_ for the build to end.
    std::atomic<bool> wake_{false};
    std::atomic<bool> stop_{false};
    // Threads in wait_idle or wait_complete: the indexer then scrubs at
    // once.  Relaxed: a hint that publishes no data.
    std::atomic<unsigned> waiting_{0};
    struct Waiting {
        explicit Waiting(std::atomic<unsigned> &n) noexcept : n_(n) { n_.fetch_add(1, std::memory_order_relaxed); }
        ~Waiting() { n_.fetch_sub(1, std::memory_order_relaxed); }
        Waiting(const Waiting &) = delete;
        Waiting &operator=(const Waiting &) = delete;
        std::atomic<unsigned> &n_;
    };
    std::atomic<uint64_t> cut_at_{UINT64_MAX};
    // Guards the fields below, the waits, and the indexer's state between its
    // builds (runs, files, frontier, the published View and what waits to be
    // freed), which cut() changes from the writer's thread.
    std::mutex mu_;
    std::condition_variable wake_cv_;   // the indexer waits here (50 ms at most)
    std::condition_variable idle_cv_;   // wait_idle() waits here
    std::condition_variable build_cv_;  // cut() waits here for a build to end
    bool running_ = false;
    bool idle_seen_ = false;                    // an idle pass has been recorded
    uint64_t idle_blocks_ = 0, idle_logs_ = 0;  // counters of the last idle pass
    uint64_t cuts_ = 0;                         // cuts so far: a pass begun before one is void
    uint64_t build_end_ = 0;                    // end of the logs the build in progress reads; 0: none

    // Figures; relaxed, written by the indexer when it publishes.
    std::atomic<uint64_t> files_{0}, file_bytes_{0}, runs_{0}, run_bytes_{0}, run_logs_{0}, built_logs_{0};

    IndexSource src_{};
    std::thread thread_;
    bool started_ = false;
    std::unique_ptr<Indexer> work_;  // the indexer's own state
};

// The section is this object's: the indexer's and a rollback's grace
// periods wait only for sections on their own index.
inline ValueIndex::Reader::Reader(const ValueIndex &index, Later) noexcept : index_(index), section_(&index) {}

inline void ValueIndex::Reader::open() noexcept {
    view_ = index_.enabled_.load(std::memory_order_relaxed) ? index_.view_.load(std::memory_order_seq_cst) : nullptr;
}

inline ValueIndex::Reader::~Reader() = default;

template <class F>
void ValueIndex::Reader::cover(uint64_t lo, uint64_t hi, F &&f) const {
    uint64_t x = lo;
    if (view_ != nullptr && lo < hi) {
        const Piece *p = view_->piece.get();
        const Piece *e = p + view_->n;
        p = std::upper_bound(p, e, lo, [](uint64_t v, const Piece &q) { return v < q.end; });
        for (; p != e && x < hi && p->first < hi; ++p) {
            if (p->first > x) {
                f(static_cast<const Segment *>(nullptr), x, p->first);
                x = p->first;
            }
            const uint64_t b = p->end < hi ? p->end : hi;
            f(p->seg, x, b);
            x = b;
        }
    }
    if (x < hi) f(static_cast<const Segment *>(nullptr), x, hi);
}

}  // namespace qev
