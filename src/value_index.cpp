// The value index's indexer thread: what it does in each pass, how it
// publishes, and how it frees what readers may still hold.
//
// Order of this file: constants and helpers; the indexer's state (Indexer)
// with its steps (sealed pages, runs, publication, reclamation) and its main
// loop; the ValueIndex members (thread lifecycle, wake-up, idle wait).
//
// A pass loads blocks_count, then logs_count (in that order, so that every
// page the blocks count seals has its logs below the logs count), and then:
//   1. builds a run over the logs published since the last pass (absorbing
//      the newest runs when they are of a smaller size class than the new
//      one, so that classes never grow towards the newest run);
//   2. merges while the newest kFanIn or more runs are of one size class;
//   3. deals with the next page sealed since the start: loads its file, or
//      builds, writes and loads it; the runs its range covers are retired;
//   4. deals with the next page that was sealed at the start the same way
//      (a store from before the index gains its files here);
// then, when the pass found nothing to do, waits for notify() or 50 ms.
// Runs cover [frontier, end of the newest run), frontier being the end of
// the newest page dealt with in step 3 (or the first log of the first page
// unsealed at start); a run that straddles the frontier keeps serving the
// part above it.  A build is cut short by stop(): the columns it reads then
// fail at its next data page, and whatever it made is discarded.
//
// Cuts (a rollback of the store).  The indexer's state between builds (runs,
// files, frontier, the published View, what waits to be freed) is guarded by
// mu_; the indexer plans a build and loads the store's counters under it,
// builds without it, and takes it again to commit.  cut() takes it on the
// writer's thread, counts the cut (cuts_), drops the runs over the cut logs,
// publishes the View without them, lowers the store's counters, and waits
// (releasing it) until no build reads cut logs: such a build sees cut_at_
// and gives up at its next check.  A pass that began before a cut commits
// nothing built from its counters and reads no block record afterwards
// (records above the lowered count are the writer's again); it ends, and
// the next pass starts from the new counters.  Pages are sealed late enough
// (IndexSource::seal_delay) that a cut never reaches a sealed page: files,
// their builds and the frontier are never cut.
//
// Reclamation.  Readers hold a read section (read_section.hpp) on the
// index while they use the View and the store counters they load in it:
//   [section begins]; [store counters]; view = view_; ... [section ends]
// What is unpublished (a replaced View, retired runs) waits in dead_*; the
// indexer later moves it to freeing_* and runs a grace period over the
// sections on this index without ever blocking (grace_step, polled in later
// passes); once it has passed, freeing_* is freed.  The writer's
// wait_readers() is the same grace period, polled until it ends.
//
// Why that is safe.  A reader holding an object X loaded the View before
// the store that unpublished X (else it would have seen the new View, which
// does not reach X); likewise a reader that loaded a store counter before
// the writer lowered it.  A grace period begun after that store (in the
// same thread, or one that took mu_ after it) waits for every section that
// may have loaded the old value, and the section's reads happen before the
// period ends (read_section.hpp gives the argument).  Readers never wait.
//
// Pairings of the other atomics: view_ store (seq_cst, also a release) with
// the reader's load (seq_cst, also an acquire): the View and the segments it
// reaches were written before.  The store's counters, loaded with acquire
// through IndexSource, pair with the writer's publication: logs below the
// logs count have their fingerprints in place and do not change until a cut
// has taken them back under mu_.  stop_, wake_, cut_at_ and enabled_ are
// relaxed flags that publish no data.  The figures are relaxed: each is
// read alone.
#include "value_index.hpp"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "binding.hpp"
#include "cores.hpp"
#include "err.hpp"

namespace qev {

namespace {

constexpr uint64_t kBlocksPerPage = QEV_BLOCKS_PER_PAGE;
constexpr uint64_t kLogsPerPage = QEV_LOGS_PER_PAGE;
constexpr uint64_t kRunBase = 4096;               // runs below this many logs are of size class 0
constexpr uint64_t kFanIn = 4;                    // runs of one class merged into one
constexpr uint64_t kMaxSegmentLogs = UINT32_MAX;  // segment-relative log numbers are 32-bit
constexpr uint64_t kRunTag = kRunPage;            // the page field of a run's header
// Runs of at least this many logs are written to run files; smaller ones
// (fewer than three of each of the three smallest classes) stay in memory
// and are built again by a new process, in milliseconds.
constexpr uint64_t kPersistLogs = 65536;
constexpr auto kIdleWait = std::chrono::milliseconds(50);
// The scrub (every chunk of every file checked) begins this long after the
// start, or at once when a thread waits for the index to be complete: a
// process that ends soon after opening (a one-shot count) reads no file
// whole, and its lookups still check each chunk they read.
constexpr auto kScrubAfter = std::chrono::seconds(2);
constexpr auto kGraceWait = std::chrono::milliseconds(2);  // while something waits to be freed
// Sealed pages whose file is still to be made that runs keep covering; past
// them the indexer is behind, and the runs below the newest such pages go.
constexpr uint64_t kLagPages = 1;
// Temporaries page builds may hold at once; a build always may start when
// none runs.
constexpr uint64_t kBuildMemory = uint64_t{1} << 30;
// A build from the columns covers at most this many logs (about 70 MiB of
// temporaries, Segment::build_bytes): a run over more new logs waits for
// the next pass, and a larger segment is merged (Segment::merge_file, a few
// MiB) from runs and from parts of this size built into unnamed files.
constexpr uint64_t kColumnLogs = uint64_t{1} << 22;  // the default of ValueIndex::set_build_logs
// A merge builds the parts it needs from the columns several at once, one
// for each this many of its threads, at most kPartBuilds (a build's own
// threads gain less and less past a few).
constexpr unsigned kPartThreads = 4;
constexpr uint64_t kPartBuilds = 2;

// The builds from the columns a merge of `pieces` such parts runs at once
// on `threads` threads: one for each kPartThreads threads, at most
// kPartBuilds.
unsigned part_builds(unsigned threads, uint64_t pieces) noexcept {
    return static_cast<unsigned>(
        std::max<uint64_t>(1, std::min<uint64_t>({pieces, threads / kPartThreads, kPartBuilds})));
}

// 0 below kRunBase logs, then one more for each factor of kFanIn: four runs
// of class c merge into one of class c or c + 1.
inline unsigned size_class(uint64_t logs) noexcept {
    unsigned c = 0;
    for (uint64_t s = kRunBase; logs >= s && c < 32; s *= kFanIn) c++;
    return c;
}

// The store's columns, failing (as a missing data page does) once a stop is
// asked, or a cut takes back logs below the build's end, so that a build
// ends at its next data page or sooner.
struct StoppableColumns {
    const ColumnSource *inner;
    const std::atomic<bool> *stop;
    const std::atomic<uint64_t> *cut_at;
    uint64_t end;  // of the build's logs

    bool given_up() const noexcept {
        return stop->load(std::memory_order_relaxed) || cut_at->load(std::memory_order_relaxed) < end;
    }
    static const uint64_t *addresses(const void *ctx, uint64_t d) {
        const auto *c = static_cast<const StoppableColumns *>(ctx);
        return c->given_up() ? nullptr : c->inner->addresses(c->inner->ctx, d);
    }
    static const uint64_t *topics(const void *ctx, uint64_t d) {
        const auto *c = static_cast<const StoppableColumns *>(ctx);
        return c->given_up() ? nullptr : c->inner->topics(c->inner->ctx, d);
    }
    static bool stopped(const void *ctx) { return static_cast<const StoppableColumns *>(ctx)->given_up(); }
};

}  // namespace

class Indexer {
public:
    explicit Indexer(ValueIndex &index) noexcept : ix_(index), src_(index.src_) {}
    Indexer(const Indexer &) = delete;
    Indexer &operator=(const Indexer &) = delete;
    ~Indexer() { join_builders(false); }

    // The passes until stop; throws only std::bad_alloc.
    void main();
    // Before the thread starts: files of pages not sealed now go (see start).
    void forget_unsealed_files(uint64_t nblocks) noexcept;
    // Before the thread starts: the files of the pages sealed now are loaded
    // and published, so that the first query uses them, and so are the run
    // files over the newest logs.
    void load_sealed(uint64_t nblocks);
    void load_runs(uint64_t nblocks, uint64_t nlogs);
    // Before the thread starts: the pages sealed at the start (by the
    // counters b0 and l0) and where the runs begin.
    void begin(uint64_t b0, uint64_t l0) noexcept;
    // ValueIndex::cut's work on the state, mu_ held.  False when memory ran
    // out: the index is then off for good.
    bool cut(uint64_t logs) noexcept;
    // Off for good (memory ran out): readers see nothing indexed.  mu_ held.
    void turn_off() noexcept;
    // Waits for every page build thread (all of them, or those done) and
    // joins it.  mu_ not held.
    void join_builders(bool done_only) noexcept;
    // The coverage as of now.  mu_ held.
    ValueIndexCoverage coverage() const noexcept;
    // Whether everything of counters (blocks, logs) is dealt with.  mu_ held.
    bool complete(uint64_t blocks, uint64_t logs) const noexcept;

private:
    using View = ValueIndex::View;
    using Piece = ValueIndex::Piece;
    using Lock = std::unique_lock<std::mutex>;
    // Not dealt with; a build under way; has a file; has none (scanned); its
    // file was refused or found damaged (to be built without loading it).
    enum class Page : uint8_t { kOpen, kBuilding, kFile, kNone, kRefused };
    struct Run {
        std::shared_ptr<Segment> seg;  // shared with a page build or merge that reads it
        uint64_t from, end;            // the logs it serves: seg covers them, and maybe more below
        bool file = false;             // seg is its run file, mapped
    };
    struct Range {
        bool ok;  // false: the page's block records are missing
        uint64_t first, end;
    };
    // A page build's thread; `done` (mu_) once it has committed.
    struct Builder {
        std::thread thread;
        bool done = false;
    };
    // The logs [lo, hi) of a run that a page build or merge reads.
    struct Part {
        std::shared_ptr<Segment> seg;
        uint64_t lo, hi;
    };

    bool stopping() const noexcept { return ix_.stop_.load(std::memory_order_relaxed); }
    unsigned limit() const noexcept { return ix_.threads(); }
    uint64_t column_logs() const noexcept {
        const uint64_t n = ix_.build_logs_.load(std::memory_order_relaxed);
        return n == 0 ? kColumnLogs : n;
    }
    std::unique_ptr<Segment> build(uint64_t first, uint64_t end, uint64_t page, unsigned threads) noexcept;
    uint64_t first_unsealed(uint64_t nblocks, uint64_t nlogs) const noexcept;
    Range page_range(uint64_t p) const noexcept;
    std::unique_ptr<Segment> open_file(const char *path, uint64_t page, uint64_t first, uint64_t end, bool *refused);
    bool page_path(char *path, uint64_t p) const noexcept;
    bool run_path(char *path, uint64_t first, uint64_t end) const noexcept;
    Run persist(std::unique_ptr<Segment> seg, uint64_t from, uint64_t end);
    Run build_run(uint64_t start, uint64_t end, unsigned threads);
    Run merge_run(uint64_t start, uint64_t end, const std::vector<Part> &parts, unsigned threads);
    void drop_file(const Run &r) noexcept;
    void sweep_run_files(uint64_t keep_below) noexcept;
    bool repair();
    bool scrub();
    bool settled() const noexcept;
    static bool dealt(Page s) noexcept { return s == Page::kFile || s == Page::kNone; }
    bool dispatch(uint64_t blocks, uint64_t pass);
    bool start_page(uint64_t p);
    void build_page(uint64_t p, Range r, bool refused, unsigned threads, unsigned builds, uint64_t bytes,
                    std::vector<Part> parts, Builder *self) noexcept;
    std::unique_ptr<Segment> make_file(uint64_t p, const Range &r, bool refused, unsigned threads, unsigned builds,
                                       const std::vector<Part> &parts, bool *stopped);
    std::vector<Part> covering(uint64_t first, uint64_t end) const;
    std::vector<std::pair<uint64_t, uint64_t>> pieces(uint64_t first, uint64_t end,
                                                      const std::vector<Part> &parts) const;
    uint64_t page_bytes(const Range &r, const std::vector<Part> &parts, unsigned builds, unsigned threads) const;
    int merge_into(const char *path, uint64_t page, uint64_t first, uint64_t end, const Binding &bind,
                   const std::vector<Part> &parts, unsigned threads, unsigned builds);
    void advance_frontier();
    void bound_lag(uint64_t blocks);
    uint64_t run_from() const noexcept { return std::max(frontier_, floor_); }
    // Threads for the sort of a run's build: those no page build holds.
    unsigned run_threads() const noexcept {
        return building_threads_ < limit() ? static_cast<unsigned>(limit() - building_threads_) : 1;
    }
    bool extend_runs(uint64_t logs, uint64_t pass);
    bool merge_runs(uint64_t pass);
    bool trim_due() const noexcept;
    bool trim_runs(uint64_t pass);
    bool commit_build(Lock &lk, uint64_t pass, Run run, size_t j, uint64_t start, uint64_t end, bool extend);
    void replace_runs(size_t from, Run run);
    void retire_covered();
    void give_up_runs(uint64_t first, uint64_t end);
    void publish();
    void reclaim() noexcept;
    void wait_for_work();
    bool dead_pending() const noexcept { return grace_active_ || !dead_views_.empty() || !dead_segs_.empty(); }

    ValueIndex &ix_;
    const IndexSource &src_;
    const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
    // The indexer thread's own.
    bool persist_ = true;      // false once a run file could not be written: runs stay in memory
    bool swept_ = false;       // run files below the frontier swept once the pages sealed at start are done
    uint64_t swept_done_ = 0;  // new_done_ at the last sweep
    ValueIndex::Grace grace_;  // over freeing_*
    bool grace_active_ = false;
    std::vector<std::unique_ptr<const View>> freeing_views_;
    std::vector<std::shared_ptr<Segment>> freeing_segs_;
    // Guarded by ix_.mu_ (cut() changes them from the writer's thread, page
    // builds commit from theirs).
    std::vector<Page> state_;                     // per page
    std::vector<std::unique_ptr<Segment>> file_;  // per page: its loaded file
    std::list<Builder> builders_;                 // page builds, running or done and not joined
    std::vector<uint64_t> redo_;                  // pages whose file was found damaged, to build again
    uint64_t building_ = 0;                       // page builds under way
    uint64_t building_bytes_ = 0;                 // their estimated temporaries
    uint64_t building_threads_ = 0;               // their threads
    uint64_t old_pages_ = 0;                      // pages sealed at the start
    uint64_t old_next_ = 0;                       // the next of them to start
    uint64_t new_next_ = 0;                       // the next page sealed since the start to start
    uint64_t new_done_ = 0;                       // pages [old_pages_, new_done_) are all dealt with
    uint64_t sealed_ = 0;                         // sealed pages by the counters of the last pass
    uint64_t logs_ = 0, blocks_ = 0;              // the counters of the last pass
    std::vector<Run> runs_;                       // ascending, consecutive
    uint64_t frontier_ = 0;                       // the end of page new_done_ - 1 (the files' reach)
    uint64_t floor_ = 0;                          // runs serve nothing below (the lag bound)
    bool lagging_ = false;                        // floor_ is above the frontier
    uint64_t live_end_ = 0;                       // the end of what runs have been built over
    const Segment *trim_failed_ = nullptr;        // the run whose trim failed: not tried again
    bool live_ = true;                            // false once a run could not be built: the rest is scanned
    bool off_ = false;                            // memory ran out in a cut: nothing is published again
    std::unique_ptr<const View> view_;            // the published View
    // Unpublished since the current grace period began (freeing_* hold what
    // that one frees).
    std::vector<std::unique_ptr<const View>> dead_views_;
    std::vector<std::shared_ptr<Segment>> dead_segs_;
};

std::unique_ptr<Segment> Indexer::build(uint64_t first, uint64_t end, uint64_t page, unsigned threads) noexcept {
    const StoppableColumns cols{&src_.columns, &ix_.stop_, &ix_.cut_at_, end};
    ColumnSource cs{&cols, &StoppableColumns::addresses, &StoppableColumns::topics, &StoppableColumns::stopped};
    cs.threads = threads;
    std::unique_ptr<Segment> s = Segment::build(cs, first, end, page);
    if (s != nullptr) ix_.built_logs_.fetch_add(end - first, std::memory_order_relaxed);
    return s;
}

// The final logs of sealed page p, from its first record and the next page's.
// mu_ held; the records of a sealed page and the next page's first one are
// below every count a cut can leave (see sealed_pages).
Indexer::Range Indexer::page_range(uint64_t p) const noexcept {
    const qev_block_t *a = src_.record(src_.ctx, p * kBlocksPerPage);
    const qev_block_t *b = src_.record(src_.ctx, (p + 1) * kBlocksPerPage);
    if (a == nullptr || b == nullptr || b->offset < a->offset) return {false, 0, 0};
    return {true, a->offset, b->offset};
}

void Indexer::forget_unsealed_files(uint64_t nblocks) noexcept {
    // A file of a page that is not sealed now was made before a rollback cut
    // the page's count back (or by a version that sealed pages sooner): the
    // page's logs may change before it seals again, and the file's range
    // could still match.  It goes before anything can change; a page whose
    // file cannot go is never indexed in this opening.
    for (uint64_t p = sealed_pages(nblocks, src_.seal_delay); src_.record(src_.ctx, p * kBlocksPerPage) != nullptr;
         p++) {
        char path[PATH_MAX + 1];
        const int rc = std::snprintf(path, sizeof path, "%s/%02" PRIx64 ".v.qev", src_.datadir, p);
        if (rc < 0 || rc >= PATH_MAX || unlink(path) == 0 || errno == ENOENT) continue;
        QEV_PERROR("remove value index file of an unsealed page");
        try {
            if (state_.size() <= p) state_.resize(p + 1, Page::kOpen);
        } catch (...) {
            return;
        }
        state_[p] = Page::kNone;
    }
}

// Starts the builds of sealed pages, as many as the thread setting and the
// memory bound allow: the pages sealed since the start first (their runs
// wait for them), then those sealed at the start.  mu_ held, in a pass no
// cut has voided.  True when one started or is under way.
bool Indexer::dispatch(uint64_t blocks, uint64_t pass) {
    const uint64_t sealed = sealed_pages(blocks, src_.seal_delay);
    if (ix_.cuts_ != pass) return false;
    if (state_.size() < sealed) state_.resize(sealed, Page::kOpen);
    if (file_.size() < sealed) file_.resize(sealed);
    // Files found damaged first: their pages are scanned meanwhile.
    while (!stopping() && !redo_.empty() && start_page(redo_.back())) redo_.pop_back();
    while (!stopping() && redo_.empty()) {
        uint64_t *next = new_next_ < sealed ? &new_next_ : old_next_ < old_pages_ ? &old_next_ : nullptr;
        if (next == nullptr) break;
        // A file loaded at opening, or one that could not be removed (none).
        if (state_[*next] != Page::kOpen && state_[*next] != Page::kRefused) {
            ++*next;
            continue;
        }
        if (!start_page(*next)) break;
        ++*next;
    }
    advance_frontier();
    return building_ > 0;
}

// Starts page p's build on a thread of its own when the setting and the
// memory bound allow (one build always may).  mu_ held.
bool Indexer::start_page(uint64_t p) {
    const Range r = page_range(p);
    std::vector<Part> parts = r.ok ? covering(r.first, r.end) : std::vector<Part>();
    // What the build holds with one part built at a time: whether it may
    // start, and how many may.
    const uint64_t least = r.ok ? page_bytes(r, parts, 1, limit()) : 0;
    if (building_ > 0 && (building_ >= limit() || building_bytes_ + least > kBuildMemory)) return false;
    // The threads no build holds are shared among the pages left to start.
    const uint64_t left = std::max<uint64_t>(
        1, (new_next_ < sealed_ ? sealed_ - new_next_ : 0) + (old_pages_ > old_next_ ? old_pages_ - old_next_ : 0));
    const uint64_t free_threads = limit() > building_threads_ ? limit() - building_threads_ : 1;
    // The builds that can start besides those running: pages left, memory
    // and the setting allowing.
    const uint64_t room =
        building_bytes_ + least <= kBuildMemory ? (kBuildMemory - building_bytes_) / std::max<uint64_t>(least, 1) : 1;
    const uint64_t slots = std::max<uint64_t>(1, std::min({left, room, limit() > building_ ? limit() - building_ : 1}));
    const unsigned threads = static_cast<unsigned>(std::max<uint64_t>(1, free_threads / slots));
    // The parts its threads may build at once, memory allowing.
    unsigned builds = r.ok ? part_builds(threads, pieces(r.first, r.end, parts).size()) : 1;
    while (builds > 1 && building_bytes_ + page_bytes(r, parts, builds, threads) > kBuildMemory) builds--;
    const uint64_t bytes = r.ok ? page_bytes(r, parts, builds, threads) : 0;
    builders_.emplace_back();
    Builder *b = &builders_.back();
    const bool refused = state_[p] == Page::kRefused;
    state_[p] = Page::kBuilding;
    building_++;
    building_bytes_ += bytes;
    building_threads_ += threads;
    try {
        b->thread = std::thread([this, p, r, refused, threads, builds, bytes, parts = std::move(parts), b]() mutable {
            build_page(p, r, refused, threads, builds, bytes, std::move(parts), b);
        });
    } catch (...) {
        builders_.pop_back();
        state_[p] = refused ? Page::kRefused : Page::kOpen;
        building_--;
        building_bytes_ -= bytes;
        building_threads_ -= threads;
        if (building_ > 0) return false;  // the next pass tries again
        throw std::bad_alloc();
    }
    return true;
}

// A page build's thread: the file made or loaded, then committed: the
// frontier moves over the pages dealt with in a row, and the View shows the
// file once the frontier has passed it (runs serve below it until then).
void Indexer::build_page(uint64_t p, Range r, bool refused, unsigned threads, unsigned builds, uint64_t bytes,
                         std::vector<Part> parts, Builder *self) noexcept {
    bool stopped = false;
    std::unique_ptr<Segment> seg;
    try {
        seg = make_file(p, r, refused, threads, builds, parts, &stopped);
    } catch (...) {
        QEV_ERR("no value index for page %02" PRIx64 ": out of memory\n", p);
    }
    parts.clear();  // the runs read go with their retirement
    Lock lk(ix_.mu_);
    building_--;
    building_bytes_ -= bytes;
    building_threads_ -= threads;
    state_[p] = stopped ? (refused ? Page::kRefused : Page::kOpen) : seg != nullptr ? Page::kFile : Page::kNone;
    file_[p] = std::move(seg);
    self->done = true;
    if (!off_ && !stopped) {
        try {
            advance_frontier();
            publish();
        } catch (...) {
            turn_off();
            QEV_ERR("value index stopped: out of memory; queries scan\n");
        }
    }
    ix_.wake_.store(true, std::memory_order_relaxed);
    ix_.wake_cv_.notify_all();
}

void Indexer::join_builders(bool done_only) noexcept {
    std::list<Builder> gone;
    {
        Lock lk(ix_.mu_);
        for (auto i = builders_.begin(); i != builders_.end();) {
            auto k = i++;
            if (!done_only || k->done) gone.splice(gone.end(), builders_, k);
        }
    }
    for (Builder &b : gone)
        if (b.thread.joinable()) b.thread.join();
}

// The frontier moves over the new pages dealt with in a row; the runs below
// it are retired.  mu_ held.
void Indexer::advance_frontier() {
    uint64_t q = new_done_;
    while (q < new_next_ && q < state_.size() && dealt(state_[q])) q++;
    if (q == new_done_) return;
    for (uint64_t p = new_done_; p < q; p++) {
        const Range r = page_range(p);
        if (r.ok && r.end > frontier_) frontier_ = r.end;
    }
    new_done_ = q;
    if (lagging_ && floor_ <= frontier_) {
        lagging_ = false;
        QEV_INFO("value index caught up: page %02" PRIx64 " has its file\n", q - 1);
    }
    retire_covered();
}

// Runs cover at most kLagPages sealed pages waiting for their files: past
// that the runs below the newest of them are retired and those logs are
// scanned until the files are there, so that memory does not grow with the
// lag.  mu_ held, in a pass no cut has voided.
void Indexer::bound_lag(uint64_t blocks) {
    const uint64_t sealed = sealed_pages(blocks, src_.seal_delay);
    if (sealed <= new_done_ + kLagPages) return;
    const Range r = page_range(sealed - kLagPages);
    if (!r.ok || r.first <= floor_) return;
    floor_ = r.first;
    if (!lagging_ && floor_ > frontier_) {
        lagging_ = true;
        QEV_INFO("value index behind: %" PRIu64 " sealed pages wait for their files, more than %" PRIu64
                 "; their logs are scanned until they are built\n",
                 sealed - new_done_, kLagPages);
    }
    if (live_end_ < floor_) live_end_ = floor_;
    retire_covered();
    publish();
}

// Loads the file of sealed page p (unless `refused`: it was refused or
// found damaged), or builds, writes and loads it; a page that cannot have
// one gets one ERR line and null.  *stopped when a stop
// cut it short.  No cut reaches the page's logs: they are read without mu_.
std::unique_ptr<Segment> Indexer::make_file(uint64_t p, const Range &r, bool refused, unsigned threads, unsigned builds,
                                            const std::vector<Part> &parts, bool *stopped) {
    if (!r.ok) {
        QEV_ERR("no value index for page %02" PRIx64 ": its block records are missing\n", p);
        return nullptr;
    }
    const uint64_t first = r.first, end = r.end;
    // A page without logs (below the store's first log, say) needs no file:
    // its scan reads nothing.
    if (end == first) return nullptr;
    char path[PATH_MAX + 1];
    if (!page_path(path, p)) {
        QEV_ERR("no value index for page %02" PRIx64 ": file name too long\n", p);
        return nullptr;
    }
    if (end - first > kMaxSegmentLogs) {
        QEV_ERR("no value index for page %02" PRIx64 ": %" PRIu64 " logs are too many for one file\n", p, end - first);
        return nullptr;
    }
    // A file is only used where the scan would read the same logs.
    for (uint64_t d = first / kLogsPerPage; d <= (end - 1) / kLogsPerPage; d++)
        if (src_.columns.addresses(src_.columns.ctx, d) == nullptr ||
            src_.columns.topics(src_.columns.ctx, d) == nullptr) {
            QEV_ERR("no value index for page %02" PRIx64 ": data page %02" PRIx64 " is missing\n", p, d);
            return nullptr;
        }
    std::string why;
    bool ignored = false;
    std::unique_ptr<Segment> seg = refused ? nullptr : open_file(path, p, first, end, &ignored);
    if (seg != nullptr) return seg;
    const Binding bind{binding_sample(src_, p, first, end), binding_digest(src_, p, first, end),
                       binding_records(src_, p, first, end)};
    if (bind.sample == 0 || bind.digest == 0 || bind.records == 0) {
        QEV_ERR("no value index for page %02" PRIx64 ": its data is missing\n", p);
        return nullptr;
    }
    // Written a column at a time: the file's bytes are never all in memory.
    // A page of more logs than one build from the columns takes is merged
    // from the runs over it and parts built for the rest; the runs alone
    // when one of them is damaged.
    int built = -2;
    if (parts.empty() && end - first <= column_logs()) {
        const StoppableColumns cols{&src_.columns, &ix_.stop_, &ix_.cut_at_, end};
        ColumnSource cs{&cols, &StoppableColumns::addresses, &StoppableColumns::topics, &StoppableColumns::stopped};
        cs.threads = threads;
        built = Segment::build_file(cs, first, end, p, bind, path, src_.datadir);
    } else {
        built = merge_into(path, p, first, end, bind, parts, threads, builds);
        // Parts of column_logs() each, one at a time: within what the build
        // was given whatever the gaps were.
        if (built == -2 && !parts.empty() && !stopping())
            built = merge_into(path, p, first, end, bind, std::vector<Part>(), threads, 1);
    }
    if (stopping()) {
        *stopped = true;
        return nullptr;
    }
    if (built != 0) {
        // A file operation's failure has its line; the build's has none.
        if (built == -2) QEV_ERR("value index file %s not built: out of memory\n", path);
        return nullptr;
    }
    ix_.built_logs_.fetch_add(end - first, std::memory_order_relaxed);
    seg = Segment::load(path, p, first, end, &why);
    if (seg == nullptr)
        QEV_ERR("value index file %s ignored after writing: %s\n", path, why.empty() ? "gone" : why.c_str());
    return seg;
}

// The pieces of the runs inside [first, end), ascending and consecutive
// (they may start above first and end below end).  mu_ held.
std::vector<Indexer::Part> Indexer::covering(uint64_t first, uint64_t end) const {
    std::vector<Part> parts;
    for (const Run &r : runs_) {
        if (r.end <= first || r.from >= end || r.seg->damaged()) continue;
        const uint64_t lo = std::max(r.from, first), hi = std::min(r.end, end);
        if (!parts.empty() && parts.back().hi != lo) break;
        parts.push_back(Part{r.seg, lo, hi});
    }
    return parts;
}

// The parts of at most column_logs() logs that cover the gaps `parts` (as
// covering() gives them) leave in [first, end).
std::vector<std::pair<uint64_t, uint64_t>> Indexer::pieces(uint64_t first, uint64_t end,
                                                           const std::vector<Part> &parts) const {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    const auto fill = [&](uint64_t lo, uint64_t hi) {
        for (uint64_t a = lo; a < hi; a += column_logs()) out.emplace_back(a, std::min(hi, a + column_logs()));
    };
    uint64_t x = first;
    for (const Part &p : parts) fill(x, p.lo), x = p.hi;
    fill(x, end);
    return out;
}

// The temporaries of a page build on `threads` threads: `builds` parts
// built from the columns at once (each at most column_logs() logs) beside a
// merge.
uint64_t Indexer::page_bytes(const Range &r, const std::vector<Part> &parts, unsigned builds, unsigned threads) const {
    if (parts.empty() && r.end - r.first <= column_logs()) return Segment::build_bytes(r.end - r.first);
    uint64_t gap = parts.empty() ? 0 : column_logs();  // (a damaged run's page is merged again without runs)
    for (const auto &g : pieces(r.first, r.end, parts)) gap = std::max(gap, g.second - g.first);
    return builds * Segment::build_bytes(std::min(gap, column_logs())) + Segment::merge_bytes(threads);
}

// Merges the file at path of logs [first, end) (page `page`, or kRunTag)
// from `parts` (as covering() gives them) and, for the logs they leave out,
// parts of at most column_logs() built from the columns into unnamed files
// one at a time.  As Segment::merge_file returns.
int Indexer::merge_into(const char *path, uint64_t page, uint64_t first, uint64_t end, const Binding &bind,
                        const std::vector<Part> &parts, unsigned threads, unsigned builds) {
    const StoppableColumns cols{&src_.columns, &ix_.stop_, &ix_.cut_at_, end};
    ColumnSource cs{&cols, &StoppableColumns::addresses, &StoppableColumns::topics, &StoppableColumns::stopped};
    cs.threads = threads;
    builds = std::max(1u, builds);
    // The parts the runs leave out, `builds` at once, the threads shared
    // among them.
    const std::vector<std::pair<uint64_t, uint64_t>> gaps = pieces(first, end, parts);
    std::vector<std::unique_ptr<Segment>> built(gaps.size());
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    const auto builder = [&](unsigned k) noexcept {
        ColumnSource own = cs;
        own.threads = std::max(1u, threads / builds + (k < threads % builds ? 1 : 0));
        while (!failed.load(std::memory_order_relaxed)) {
            const size_t i = next.fetch_add(1, std::memory_order_relaxed);
            if (i >= gaps.size()) return;
            built[i] = Segment::build_temp(own, gaps[i].first, gaps[i].second, src_.datadir);
            if (built[i] == nullptr) failed.store(true, std::memory_order_relaxed);
        }
    };
    std::vector<std::thread> helpers;
    unsigned k = 1;
    try {
        for (; k < builds; k++) helpers.emplace_back(builder, k);
    } catch (...) {}  // fewer helpers: their share is built by those there are
    builder(0);
    for (std::thread &t : helpers) t.join();
    if (failed.load()) return -2;
    std::vector<MergePart> merge;
    size_t g = 0;
    for (const Part &p : parts) {
        for (; g < gaps.size() && gaps[g].first < p.lo; g++)
            merge.push_back(MergePart{built[g].get(), gaps[g].first, gaps[g].second});
        merge.push_back(MergePart{p.seg.get(), p.lo, p.hi});
    }
    for (; g < gaps.size(); g++) merge.push_back(MergePart{built[g].get(), gaps[g].first, gaps[g].second});
    return Segment::merge_file(merge.data(), merge.size(), first, end, page, bind, path, src_.datadir, cs);
}

bool Indexer::page_path(char *path, uint64_t p) const noexcept {
    const int rc = std::snprintf(path, PATH_MAX + 1, "%s/%02" PRIx64 ".v.qev", src_.datadir, p);
    return rc >= 0 && rc < PATH_MAX;
}

// Loads the file at path as the segment of page `page` (or kRunPage) over
// [first, end) and checks that it was built from this data; a file refused
// gets one ERR line naming it (*refused set).  Null when absent or refused.
std::unique_ptr<Segment> Indexer::open_file(const char *path, uint64_t page, uint64_t first, uint64_t end,
                                            bool *refused) {
    *refused = false;
    std::string why;
    std::unique_ptr<Segment> seg = Segment::load(path, page == kRunPage ? kRunTag : page, first, end, &why);
    if (seg == nullptr) {
        if (!why.empty()) {
            QEV_ERR("value index file %s ignored: %s\n", path, why.c_str());
            *refused = true;
        }
        return nullptr;
    }
    if (!binding_holds(src_, page, first, end, seg->binding())) {
        QEV_ERR(
            "value index file %s ignored: built from other data than the store's (another store, another fork "
            "or an older build)\n",
            path);
        *refused = true;
        return nullptr;
    }
    return seg;
}

void Indexer::load_sealed(uint64_t nblocks) {
    const uint64_t n = sealed_pages(nblocks, src_.seal_delay);
    if (state_.size() < n) state_.resize(n, Page::kOpen);
    {
        Lock lk(ix_.mu_);
        if (file_.size() < n) file_.resize(n);
    }
    for (uint64_t p = 0; p < n; p++) {
        if (state_[p] != Page::kOpen) continue;
        const Range r = page_range(p);
        if (!r.ok || r.end == r.first || r.end - r.first > kMaxSegmentLogs) continue;  // the indexer says why
        // The page's data pages are not looked at: the store maps them at
        // their first use, and one that cannot be mapped then fails the
        // query or scan that needs it.
        char path[PATH_MAX + 1];
        if (!page_path(path, p)) continue;
        bool refused = false;
        std::unique_ptr<Segment> seg = open_file(path, p, r.first, r.end, &refused);
        Lock lk(ix_.mu_);
        if (seg != nullptr) {
            file_[p] = std::move(seg);
            state_[p] = Page::kFile;
        } else if (refused) {
            state_[p] = Page::kRefused;
        }
    }
    Lock lk(ix_.mu_);
    publish();
}

// The first log of the first page not sealed at nblocks blocks: where runs
// begin.
uint64_t Indexer::first_unsealed(uint64_t nblocks, uint64_t nlogs) const noexcept {
    const uint64_t pages = sealed_pages(nblocks, src_.seal_delay);
    if (pages == 0) return 0;
    const qev_block_t *r = src_.record(src_.ctx, pages * kBlocksPerPage);
    return r != nullptr ? r->offset : nlogs;
}

// Run files: FIRST-END.r.qev, the segment's global log range in 16 hex
// digits each.
bool Indexer::run_path(char *path, uint64_t first, uint64_t end) const noexcept {
    const int rc =
        std::snprintf(path, PATH_MAX + 1, "%s/%016" PRIx64 "-%016" PRIx64 ".r.qev", src_.datadir, first, end);
    return rc >= 0 && rc < PATH_MAX;
}

bool parse_run_name(const char *name, uint64_t *first, uint64_t *end) noexcept {
    if (std::strlen(name) != 16 + 1 + 16 + 6 || name[16] != '-' || std::strcmp(name + 33, ".r.qev") != 0) return false;
    for (int i = 0; i < 33; i++)
        if (i != 16 && !std::isxdigit(static_cast<unsigned char>(name[i]))) return false;
    *first = std::strtoull(name, nullptr, 16);
    *end = std::strtoull(name + 17, nullptr, 16);
    return *first < *end;
}

// A run just built over [from, end): written to its file and mapped from it
// when it is large enough (the heap copy goes), else kept as built.  A run
// file that cannot be written leaves runs in memory for the rest of the
// opening (the write's ERR line names the cause).  Without mu_; the cut
// waits for the build's end, which is still set.
// A run over [start, end): one that is to have a run file is written into
// it a column at a time, so that its bytes are never all in memory, then
// mapped; the others (and any whose file cannot be made) are built in
// memory.  A run whose build failed (a cut, a stop, memory) has no segment.
Indexer::Run Indexer::build_run(uint64_t start, uint64_t end, unsigned threads) {
    char path[PATH_MAX + 1];
    if (persist_ && end - start >= kPersistLogs && !stopping() && run_path(path, start, end)) {
        const Binding bind{binding_sample(src_, kRunPage, start, end), binding_digest(src_, kRunPage, start, end)};
        if (bind.sample != 0 && bind.digest != 0) {
            const StoppableColumns cols{&src_.columns, &ix_.stop_, &ix_.cut_at_, end};
            ColumnSource cs{&cols, &StoppableColumns::addresses, &StoppableColumns::topics, &StoppableColumns::stopped};
            cs.threads = threads;
            const int rc = Segment::build_file(cs, start, end, kRunTag, bind, path, src_.datadir);
            if (rc == -2) return Run{nullptr, start, end, false};
            if (rc == 0) {
                ix_.built_logs_.fetch_add(end - start, std::memory_order_relaxed);
                std::string why;
                std::unique_ptr<Segment> mapped = Segment::load(path, kRunTag, start, end, &why);
                if (mapped != nullptr) return Run{std::move(mapped), start, end, true};
                QEV_ERR("value index file %s ignored after writing: %s\n", path, why.empty() ? "gone" : why.c_str());
                unlink(path);
            } else {
                persist_ = false;
                QEV_ERR("value index runs are kept in memory from now on: run file %s not written\n", path);
            }
        }
    }
    return persist(build(start, end, kRunTag, threads), start, end);
}

// A run over [start, end) merged from `parts` into its run file, then
// mapped; no segment when that failed (a write failure keeps runs in memory
// from then on, as in build_run).  Without mu_, as build_run.
Indexer::Run Indexer::merge_run(uint64_t start, uint64_t end, const std::vector<Part> &parts, unsigned threads) {
    char path[PATH_MAX + 1];
    if (stopping() || !run_path(path, start, end)) return Run{nullptr, start, end, false};
    const Binding bind{binding_sample(src_, kRunPage, start, end), binding_digest(src_, kRunPage, start, end)};
    if (bind.sample == 0 || bind.digest == 0) return Run{nullptr, start, end, false};
    const int rc = merge_into(path, kRunTag, start, end, bind, parts, threads, 1);
    if (rc == -1) {
        persist_ = false;
        QEV_ERR("value index runs are kept in memory from now on: run file %s not written\n", path);
    }
    if (rc != 0) return Run{nullptr, start, end, false};
    ix_.built_logs_.fetch_add(end - start, std::memory_order_relaxed);
    std::string why;
    std::unique_ptr<Segment> mapped = Segment::load(path, kRunTag, start, end, &why);
    if (mapped != nullptr) return Run{std::move(mapped), start, end, true};
    QEV_ERR("value index file %s ignored after writing: %s\n", path, why.empty() ? "gone" : why.c_str());
    unlink(path);
    return Run{nullptr, start, end, false};
}

Indexer::Run Indexer::persist(std::unique_ptr<Segment> seg, uint64_t from, uint64_t end) {
    Run run{std::move(seg), from, end, false};
    if (run.seg == nullptr || !persist_ || end - from < kPersistLogs || stopping()) return run;
    const uint64_t first = run.seg->first(), last = run.seg->end();
    char path[PATH_MAX + 1];
    if (!run_path(path, first, last)) return run;
    const Binding bind{binding_sample(src_, kRunPage, first, last), binding_digest(src_, kRunPage, first, last)};
    if (bind.sample == 0 || bind.digest == 0) return run;
    run.seg->bind(bind);
    if (!run.seg->write(path, src_.datadir)) {
        persist_ = false;
        QEV_ERR("value index runs are kept in memory from now on: run file %s not written\n", path);
        return run;
    }
    std::string why;
    std::unique_ptr<Segment> mapped = Segment::load(path, kRunTag, first, last, &why);
    if (mapped == nullptr) {
        QEV_ERR("value index file %s ignored after writing: %s\n", path, why.empty() ? "gone" : why.c_str());
        unlink(path);
        return run;
    }
    run.seg = std::move(mapped);
    run.file = true;
    return run;
}

// Removes the file of a run that goes.  mu_ held (or before the thread).
void Indexer::drop_file(const Run &r) noexcept {
    if (!r.file || r.seg == nullptr) return;
    char path[PATH_MAX + 1];
    if (run_path(path, r.seg->first(), r.seg->end()) && unlink(path) != 0 && errno != ENOENT)
        QEV_PERROR("remove value index run file");
}

// Removes every run file that no run uses, except those ending at or below
// keep_below (they may serve a page sealed at start whose own file is still
// to be made... and are swept once it is).  mu_ held (or before the thread).
void Indexer::sweep_run_files(uint64_t keep_below) noexcept {
    DIR *d = opendir(src_.datadir);
    if (d == nullptr) return;
    while (const dirent *e = readdir(d)) {
        uint64_t first = 0, end = 0;
        const size_t n = std::strlen(e->d_name);
        const bool tmp = n > 4 && std::strcmp(e->d_name + n - 4, ".tmp") == 0;
        char name[64];
        if (tmp && n - 4 < sizeof name) {
            std::memcpy(name, e->d_name, n - 4);
            name[n - 4] = 0;
        } else if (n < sizeof name) {
            std::memcpy(name, e->d_name, n + 1);
        } else {
            continue;
        }
        if (!parse_run_name(name, &first, &end)) continue;
        bool used = false;
        for (const Run &r : runs_) used |= r.file && r.seg->first() == first && r.seg->end() == end;
        if (!tmp && (used || end <= keep_below)) continue;
        char path[PATH_MAX + 1];
        const int rc = std::snprintf(path, sizeof path, "%s/%s", src_.datadir, e->d_name);
        if (rc >= 0 && rc < PATH_MAX && unlink(path) != 0 && errno != ENOENT) QEV_PERROR("remove value index run file");
    }
    closedir(d);
}

// The run files of an earlier opening, from the first unsealed page's first
// log on: from each point the file reaching furthest (within the logs the
// store holds) that loads and is bound to this data, as long as they chain;
// the rest are removed.
void Indexer::load_runs(uint64_t nblocks, uint64_t nlogs) {
    const uint64_t frontier = first_unsealed(nblocks, nlogs);
    std::vector<std::pair<uint64_t, uint64_t>> found;
    if (DIR *d = opendir(src_.datadir)) {
        while (const dirent *e = readdir(d)) {
            uint64_t first = 0, end = 0;
            if (parse_run_name(e->d_name, &first, &end) && end > frontier && end <= nlogs)
                found.emplace_back(first, end);
        }
        closedir(d);
    }
    std::sort(found.begin(), found.end(), [](const auto &a, const auto &b) { return a.second > b.second; });
    uint64_t x = frontier;
    for (bool more = true; more;) {
        more = false;
        for (auto &f : found) {
            if (f.first > x || f.second <= x || f.second == 0) continue;
            char path[PATH_MAX + 1];
            const uint64_t first = f.first, end = f.second;
            f.second = 0;  // tried
            if (!run_path(path, first, end)) continue;
            bool refused = false;
            std::unique_ptr<Segment> seg = open_file(path, kRunPage, first, end, &refused);
            if (seg == nullptr) continue;
            Lock lk(ix_.mu_);
            runs_.push_back(Run{std::move(seg), x, end, true});
            x = end;
            more = true;
            break;
        }
    }
    bool pending = false;  // a page sealed now whose file is still to be made
    for (uint64_t p = 0; p < sealed_pages(nblocks, src_.seal_delay) && p < state_.size(); p++)
        pending |= state_[p] != Page::kFile;
    Lock lk(ix_.mu_);
    sweep_run_files(pending ? frontier : 0);
    live_end_ = runs_.empty() ? frontier_ : runs_.back().end;
    if (!runs_.empty()) publish();
}

// A file a lookup or the scrub found damaged leaves the View (queries scan
// its logs meanwhile, as they do not use a damaged segment either) and is
// built again; one ERR line names it.  True when something changed.
bool Indexer::repair() {
    Lock lk(ix_.mu_);
    bool changed = false;
    for (uint64_t p = 0; p < file_.size(); p++) {
        if (file_[p] == nullptr || !file_[p]->damaged()) continue;
        char path[PATH_MAX + 1];
        if (!page_path(path, p)) path[0] = 0;
        QEV_ERR("value index file %s damaged (%s): its logs are scanned until it is built again\n", path,
                file_[p]->damage());
        dead_segs_.reserve(dead_segs_.size() + 1);
        redo_.reserve(redo_.size() + 1);
        dead_segs_.push_back(std::move(file_[p]));
        state_[p] = Page::kRefused;
        redo_.push_back(p);
        changed = true;
    }
    for (size_t k = 0; k < runs_.size(); k++) {
        if (!runs_[k].seg->damaged()) continue;
        char path[PATH_MAX + 1];
        if (!run_path(path, runs_[k].seg->first(), runs_[k].seg->end())) path[0] = 0;
        QEV_ERR("value index file %s damaged (%s): its logs are indexed again\n", path, runs_[k].seg->damage());
        dead_segs_.reserve(dead_segs_.size() + (runs_.size() - k));
        for (size_t i = k; i < runs_.size(); i++) {
            drop_file(runs_[i]);
            dead_segs_.push_back(std::move(runs_[i].seg));
        }
        runs_.resize(k);
        if (live_) live_end_ = runs_.empty() ? frontier_ : runs_.back().end;
        changed = true;
        break;
    }
    if (changed) publish();
    return changed;
}

// Checks every chunk of one file not checked yet (lookups check the chunks
// they read; this finds damage nobody reads).  True when it did.
bool Indexer::scrub() {
    if (ix_.waiting_.load(std::memory_order_relaxed) == 0 && std::chrono::steady_clock::now() - started_ < kScrubAfter)
        return false;
    const Segment *s = nullptr;
    {
        Lock lk(ix_.mu_);
        for (const auto &f : file_)
            if (f != nullptr && !f->checked() && !f->damaged()) {
                s = f.get();
                break;
            }
        for (const Run &r : runs_)
            if (s == nullptr && !r.seg->checked() && !r.seg->damaged()) s = r.seg.get();
    }
    // Only this thread frees segments, so s outlives the check.
    if (s == nullptr) return false;
    s->verify_chunks(&ix_.stop_);
    return true;
}

// Whether every file is checked whole and none waits to be built again.  mu_
// held.
bool Indexer::settled() const noexcept {
    if (!redo_.empty()) return false;
    for (const auto &f : file_)
        if (f != nullptr && (!f->checked() || f->damaged())) return false;
    for (const Run &r : runs_)
        if (!r.seg->checked() || r.seg->damaged()) return false;
    return true;
}

// After a run's build, mu_ held: a cut since the pass began voids it (the
// segment was never published and goes at once); a failed build gives runs
// up; else the runs from j on are replaced and published.  True when the
// runs changed (or the pass is void: the next one starts at once).
bool Indexer::commit_build(Lock &lk, uint64_t pass, Run run, size_t j, uint64_t start, uint64_t end, bool extend) {
    if (ix_.cuts_ != pass) {
        // Its file goes before the cut may return: the logs it covers may
        // be written anew from then on.
        if (run.seg != nullptr) drop_file(run);
        ix_.build_end_ = 0;
        ix_.build_cv_.notify_all();
        lk.unlock();
        run.seg.reset();
        return true;
    }
    ix_.build_end_ = 0;
    ix_.build_cv_.notify_all();
    if (stopping()) return false;
    if (run.seg == nullptr) {
        give_up_runs(start, end);
        return true;
    }
    if (extend) live_end_ = end;
    // A page build may have moved the frontier meanwhile and retired runs
    // below it: the runs replaced are those still ending above `start`
    // (j of them kept below at the plan), and the new one serves from the
    // frontier on.
    while (j > 0 && runs_.size() < j) j--;
    while (j > 0 && runs_[j - 1].end > start) j--;
    while (j < runs_.size() && runs_[j].end <= start) j++;
    const uint64_t from = std::max(start, run_from());
    if (from >= end) {
        dead_segs_.reserve(dead_segs_.size() + (runs_.size() - j) + 1);
        for (size_t i = j; i < runs_.size(); i++) {
            drop_file(runs_[i]);
            dead_segs_.push_back(std::move(runs_[i].seg));
        }
        runs_.resize(j);
        drop_file(run);
        dead_segs_.push_back(std::move(run.seg));
    } else {
        run.from = from;
        replace_runs(j, std::move(run));
    }
    publish();
    return true;
}

// Step 1: one run over the logs published since the last one.  True when
// the runs changed.
bool Indexer::extend_runs(uint64_t logs, uint64_t pass) {
    Lock lk(ix_.mu_);
    const uint64_t from = std::max(live_end_, run_from());
    if (ix_.cuts_ != pass || off_ || !live_ || logs <= from) return false;
    // One build from the columns at a time: a run over more new logs waits
    // for the next pass.
    const uint64_t end = logs - from > column_logs() ? from + column_logs() : logs;
    // Newest runs of a smaller class than the new run are built into it,
    // which keeps classes from growing towards the newest run (and so the
    // number of runs logarithmic), at a cost below the new run's own.
    size_t j = runs_.size();
    uint64_t start = from;
    while (j > 0) {
        const Run &r = runs_[j - 1];
        if (r.end != start || end - r.from > column_logs()) break;
        // Runs over sealed pages wait for their pages' files: built again,
        // they would cost a build's memory for logs about to be retired.
        if (r.end <= first_unsealed(blocks_, logs_)) break;
        if (size_class(r.end - r.from) >= size_class(end - start)) break;
        start = r.from;
        j--;
    }
    const unsigned threads = run_threads();
    ix_.build_end_ = end;
    lk.unlock();
    Run run = build_run(start, end, threads);
    lk.lock();
    return commit_build(lk, pass, std::move(run), j, start, end, true);
}

// Step 2: merges while the newest kFanIn or more runs share a size class.
bool Indexer::merge_runs(uint64_t pass) {
    bool changed = false;
    Lock lk(ix_.mu_);
    while (ix_.cuts_ == pass && !off_ && live_ && !stopping() && runs_.size() >= kFanIn) {
        const size_t n = runs_.size();
        const unsigned c = size_class(runs_[n - 1].end - runs_[n - 1].from);
        size_t j = n - 1;
        while (j > 0 && runs_[j - 1].end == runs_[j].from && size_class(runs_[j - 1].end - runs_[j - 1].from) == c) j--;
        const uint64_t start = runs_[j].from, end = runs_[n - 1].end;
        if (n - j < kFanIn || end - start > kMaxSegmentLogs || end <= first_unsealed(blocks_, logs_)) break;
        const unsigned threads = run_threads();
        // Large runs are merged from the runs' segments (a few MiB), small
        // ones built again from the columns.
        std::vector<Part> parts;
        const bool merge = persist_ && end - start >= kPersistLogs;
        if (merge)
            for (size_t i = j; i < n; i++) parts.push_back(Part{runs_[i].seg, runs_[i].from, runs_[i].end});
        ix_.build_end_ = end;
        lk.unlock();
        Run run = merge ? merge_run(start, end, parts, threads) : build_run(start, end, threads);
        parts.clear();
        lk.lock();
        if (merge && run.seg == nullptr) {
            // Not merged (a damaged run, which the next pass repairs, a stop,
            // a cut, or a file not written): the runs stay as they are.
            ix_.build_end_ = 0;
            ix_.build_cv_.notify_all();
            break;
        }
        const bool failed = run.seg == nullptr;
        if (!commit_build(lk, pass, std::move(run), j, start, end, false)) break;
        if (!lk.owns_lock()) return true;  // the pass is void
        changed = true;
        if (failed) break;
    }
    return changed;
}

// Runs [from, end) are replaced by `run`; theirs segments wait for a grace
// period.  Capacity is taken first, so nothing is lost half-way.  mu_ held.
void Indexer::replace_runs(size_t from, Run run) {
    dead_segs_.reserve(dead_segs_.size() + (runs_.size() - from));
    runs_.reserve(from + 1);
    for (size_t i = from; i < runs_.size(); i++) {
        drop_file(runs_[i]);
        dead_segs_.push_back(std::move(runs_[i].seg));
    }
    runs_.resize(from);
    runs_.push_back(std::move(run));
}

// Runs below the frontier (or the lag's floor) are retired; one that
// straddles it serves the rest.  mu_ held.
void Indexer::retire_covered() {
    const uint64_t from = run_from();
    size_t k = 0;
    while (k < runs_.size() && runs_[k].end <= from) k++;
    dead_segs_.reserve(dead_segs_.size() + k);
    for (size_t i = 0; i < k; i++) {
        drop_file(runs_[i]);
        dead_segs_.push_back(std::move(runs_[i].seg));
    }
    runs_.erase(runs_.begin(), runs_.begin() + static_cast<std::ptrdiff_t>(k));
    if (!runs_.empty() && runs_[0].from < from) runs_[0].from = from;
}

// A run could not be built (a missing data page, or memory): runs are given
// up until the store is opened again, and the newest page is scanned.  mu_
// held.
void Indexer::give_up_runs(uint64_t first, uint64_t end) {
    QEV_ERR("logs %" PRIu64 " to %" PRIu64
            " not indexed: a data page is missing or memory ran out; the newest "
            "logs are scanned until the store is opened again\n",
            first, end);
    live_ = false;
    frontier_ = UINT64_MAX;
    retire_covered();
    publish();
}

// Publishes a View of every loaded file below the frontier and every run.
// mu_ held.
void Indexer::publish() {
    if (off_) return;
    // A new page's file waits for the pages before it: the runs above the
    // frontier may still cover its logs.
    const auto shown = [&](size_t p) { return file_[p] != nullptr && (p < old_pages_ || p < new_done_); };
    uint64_t n = 0;
    for (size_t p = 0; p < file_.size(); p++) n += shown(p) && file_[p]->end() > file_[p]->first();
    for (const Run &r : runs_) n += r.end > r.from;
    std::unique_ptr<View> v(new View);
    v->piece.reset(new Piece[n + 1]);
    uint64_t i = 0, file_bytes = 0, files = 0, run_bytes = 0, run_logs = 0;
    // Files come first: the runs start at or above the end of every page
    // dealt with.
    for (size_t p = 0; p < file_.size(); p++) {
        if (!shown(p)) continue;
        const Segment *s = file_[p].get();
        files++;
        file_bytes += s->bytes();
        if (s->end() > s->first()) v->piece[i++] = Piece{s->first(), s->end(), s};
    }
    for (const Run &r : runs_) {
        run_bytes += r.seg->bytes();
        run_logs += r.end - r.from;
        if (r.end > r.from) v->piece[i++] = Piece{r.from, r.end, r.seg.get()};
    }
    v->n = i;
    for (uint64_t k = 1; k < i; k++) assert(v->piece[k - 1].end <= v->piece[k].first);
    dead_views_.reserve(dead_views_.size() + 1);
    ix_.view_.store(v.get(), std::memory_order_seq_cst);  // pairs with the load in Reader
    if (view_ != nullptr) dead_views_.push_back(std::move(view_));
    view_ = std::move(v);
    ix_.files_.store(files, std::memory_order_relaxed);
    ix_.file_bytes_.store(file_bytes, std::memory_order_relaxed);
    ix_.runs_.store(runs_.size(), std::memory_order_relaxed);
    ix_.run_bytes_.store(run_bytes, std::memory_order_relaxed);
    ix_.run_logs_.store(run_logs, std::memory_order_relaxed);
}

void Indexer::turn_off() noexcept {
    // What the old View reaches stays owned here until destruction.
    off_ = true;
    live_ = false;
    ix_.view_.store(nullptr, std::memory_order_seq_cst);
}

bool Indexer::cut(uint64_t logs) noexcept {
    try {
        // The runs from the cut on, and the one across it, go.
        size_t k = runs_.size();
        while (k > 0 && runs_[k - 1].end > logs) k--;
        dead_segs_.reserve(dead_segs_.size() + (runs_.size() - k));
        for (size_t i = k; i < runs_.size(); i++) {
            drop_file(runs_[i]);  // before the counters drop: the cut logs may be written anew
            dead_segs_.push_back(std::move(runs_[i].seg));
        }
        runs_.resize(k);
        // Sealed pages are never cut, so the frontier lies at or below the
        // cut; runs resume from the newest one kept.
        assert(!live_ || run_from() <= logs);
        if (live_) live_end_ = runs_.empty() ? run_from() : runs_.back().end;
        publish();
        return true;
    } catch (...) {
        turn_off();
        return false;
    }
}

// Advances the grace period as far as the readers allow, without waiting.
void Indexer::reclaim() noexcept {
    if (!grace_active_) {
        Lock lk(ix_.mu_);
        if (dead_views_.empty() && dead_segs_.empty()) return;
        std::swap(dead_views_, freeing_views_);  // freeing_* is empty between grace periods
        std::swap(dead_segs_, freeing_segs_);
        grace_ = ValueIndex::Grace{};
        grace_active_ = true;
    }
    if (!ix_.grace_step(grace_)) return;
    freeing_views_.clear();
    freeing_segs_.clear();
    grace_active_ = false;
}

void Indexer::wait_for_work() {
    Lock lk(ix_.mu_);
    ix_.wake_cv_.wait_for(lk, dead_pending() ? kGraceWait : kIdleWait, [&] {
        return ix_.wake_.load(std::memory_order_relaxed) || ix_.stop_.load(std::memory_order_relaxed);
    });
    ix_.wake_.store(false, std::memory_order_relaxed);  // the next pass loads the counters afresh
}

void Indexer::begin(uint64_t b0, uint64_t l0) noexcept {
    Lock lk(ix_.mu_);
    old_pages_ = sealed_pages(b0, src_.seal_delay);
    new_next_ = new_done_ = sealed_ = swept_done_ = old_pages_;
    blocks_ = b0;
    logs_ = l0;
    frontier_ = first_unsealed(b0, l0);
    live_end_ = frontier_;
}

void Indexer::main() {
    while (!stopping()) {
        reclaim();
        join_builders(true);
        uint64_t pass, blocks, logs;
        bool busy = repair();
        {
            Lock lk(ix_.mu_);
            if (off_) break;
            pass = ix_.cuts_;
            blocks = src_.blocks(src_.ctx);  // before the logs: see the top of the file
            logs = src_.logs(src_.ctx);
            sealed_ = sealed_pages(blocks, src_.seal_delay);
            logs_ = logs;
            bound_lag(blocks);
            blocks_ = blocks;
            dispatch(blocks, pass);  // a page build wakes this thread when it ends
        }
        busy |= extend_runs(logs, pass);
        if (!stopping()) busy |= merge_runs(pass);
        {
            // Run files no run uses go once the pages sealed at the start are
            // dealt with, and again whenever the frontier moves.
            Lock lk(ix_.mu_);
            bool old_done = old_next_ >= old_pages_ && building_ == 0;
            for (uint64_t p = 0; old_done && p < old_pages_ && p < state_.size(); p++) old_done = dealt(state_[p]);
            if (!stopping() && ((!swept_ && old_done) || (swept_ && new_done_ > swept_done_))) {
                sweep_run_files(0);
                swept_ = true;
                swept_done_ = new_done_;
            }
        }
        if (!stopping() && !busy) busy = trim_runs(pass);
        if (!stopping() && !busy) busy = scrub();
        if (stopping()) break;
        // Everything of this pass's counters is dealt with: its logs are in
        // runs (or given up), its sealed pages dealt with, no merge is due.
        bool idle = false;
        {
            Lock lk(ix_.mu_);
            if (ix_.cuts_ == pass && complete(blocks, logs)) {
                ix_.idle_seen_ = true;
                ix_.idle_blocks_ = blocks;
                ix_.idle_logs_ = logs;
                idle = true;
            }
        }
        if (idle) ix_.idle_cv_.notify_all();
        if (!busy) wait_for_work();
    }
    join_builders(false);
}

bool Indexer::complete(uint64_t blocks, uint64_t logs) const noexcept {
    const uint64_t sealed = sealed_pages(blocks, src_.seal_delay);
    if (building_ > 0 || old_next_ < old_pages_ || new_next_ < sealed || new_done_ < sealed || !settled()) return false;
    for (uint64_t p = 0; p < old_pages_ && p < state_.size(); p++)
        if (!dealt(state_[p])) return false;
    return (!live_ || live_end_ >= logs || run_from() >= logs) && !trim_due();
}

// Whether the oldest run's file holds many logs below those it serves (the
// frontier passed into it: a sealed page's file has them too).  mu_ held.
bool Indexer::trim_due() const noexcept {
    if (off_ || !live_ || runs_.empty()) return false;
    const Run &r = runs_[0];
    return r.file && r.end > r.from && r.from - r.seg->first() >= kPersistLogs && !r.seg->damaged() &&
           r.seg.get() != trim_failed_;
}

// The oldest run, when trim_due(), is merged again over the logs it serves
// into a run file of its own, so that a sealed page's logs are not on disk
// twice; when the indexer has nothing else to do.  True when it tried.
bool Indexer::trim_runs(uint64_t pass) {
    Lock lk(ix_.mu_);
    if (ix_.cuts_ != pass || building_ > 0 || stopping() || !trim_due()) return false;
    const Run &r = runs_[0];
    const Segment *was = r.seg.get();
    const uint64_t start = r.from, end = r.end;
    std::vector<Part> parts{Part{r.seg, start, end}};
    const unsigned threads = run_threads();
    ix_.build_end_ = end;
    lk.unlock();
    Run run = merge_run(start, end, parts, threads);
    parts.clear();
    lk.lock();
    ix_.build_end_ = 0;
    ix_.build_cv_.notify_all();
    if (run.seg == nullptr) {
        if (!stopping() && ix_.cuts_ == pass) trim_failed_ = was;
        return true;
    }
    if (ix_.cuts_ != pass || stopping() || runs_.empty() || runs_[0].seg.get() != was || runs_[0].end != end) {
        drop_file(run);  // before a cut returns: its logs may be written anew
        lk.unlock();
        run.seg.reset();
        return true;
    }
    run.from = runs_[0].from;  // the frontier may have moved on meanwhile
    dead_segs_.reserve(dead_segs_.size() + 1);
    drop_file(runs_[0]);
    dead_segs_.push_back(std::move(runs_[0].seg));
    runs_[0] = std::move(run);
    publish();
    return true;
}

ValueIndexCoverage Indexer::coverage() const noexcept {
    ValueIndexCoverage c;
    c.threads = limit();
    c.sealed_pages = sealed_;
    c.logs = logs_;
    c.building = building_;
    c.lagging = lagging_;
    for (uint64_t p = 0; p < state_.size() && p < sealed_; p++) {
        if (!dealt(state_[p])) continue;
        c.pages_done++;
        if (file_.size() > p && file_[p] != nullptr) {
            c.pages_with_files++;
            c.files_logs += file_[p]->end() - file_[p]->first();
        }
    }
    for (const Run &r : runs_) c.run_logs += r.end - r.from;
    // Complete for the counters published now, which may be newer.
    c.complete = complete(blocks_, logs_) && blocks_ == src_.blocks(src_.ctx) && logs_ == src_.logs(src_.ctx);
    return c;
}

// ---------------------------------------------------------------------------

ValueIndex::ValueIndex() noexcept = default;

ValueIndex::~ValueIndex() {
    stop();
    view_.store(nullptr, std::memory_order_relaxed);
    work_.reset();  // no reader is left: everything goes, waiting or not
}

bool ValueIndex::start(const IndexSource &src) noexcept {
    if (started_) return false;
    started_ = true;
    src_ = src;
    work_.reset(new (std::nothrow) Indexer(*this));
    if (work_ == nullptr) {
        QEV_ERR("value index not started: out of memory\n");
        return false;
    }
    // The counters at opening: the host inserts only once qev_open returned.
    const uint64_t blocks = src_.blocks(src_.ctx);
    work_->forget_unsealed_files(blocks);
    work_->begin(blocks, src_.logs(src_.ctx));
    try {
        work_->load_sealed(blocks);
        work_->load_runs(blocks, src_.logs(src_.ctx));
    } catch (...) {
        QEV_ERR("value index files not loaded at opening: out of memory\n");
    }
    {
        std::lock_guard<std::mutex> lk(mu_);
        running_ = true;
    }
    try {
        thread_ = std::thread([this] { run(); });
    } catch (...) {
        std::lock_guard<std::mutex> lk(mu_);
        running_ = false;
        QEV_ERR("value index not started: no thread\n");
        return false;
    }
    return true;
}

void ValueIndex::run() noexcept {
    try {
        work_->main();
    } catch (...) {
        // What the View reaches stays owned by the indexer's state, which
        // lives until destruction; readers from now on see nothing indexed.
        {
            std::lock_guard<std::mutex> lk(mu_);
            work_->turn_off();
        }
        QEV_ERR("value index stopped: out of memory; queries scan\n");
        work_->join_builders(false);
    }
    {
        std::lock_guard<std::mutex> lk(mu_);
        running_ = false;
        build_end_ = 0;
    }
    idle_cv_.notify_all();
    build_cv_.notify_all();
}

void ValueIndex::stop() noexcept {
    stop_.store(true, std::memory_order_relaxed);
    {
        // The indexer is either before its wait's predicate (it sees stop_)
        // or waiting (it gets the notification).
        std::lock_guard<std::mutex> lk(mu_);
    }
    wake_cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void ValueIndex::notify() noexcept {
    // A wake-up lost between the indexer's check and its wait costs at most
    // one 50 ms wait; the writer takes no lock.
    if (!wake_.load(std::memory_order_relaxed) && !wake_.exchange(true, std::memory_order_relaxed))
        wake_cv_.notify_one();
}

void ValueIndex::cut(uint64_t logs, void (*lower)(void *ctx), void *ctx) noexcept {
    if (work_ == nullptr) {
        lower(ctx);
        return;
    }
    std::unique_lock<std::mutex> lk(mu_);
    cuts_++;  // voids every pass begun before
    cut_at_.store(logs, std::memory_order_relaxed);
    if (!work_->cut(logs)) QEV_ERR("value index stopped: out of memory; queries scan\n");
    // The View without the cut logs is published (or none): only now do the
    // counters drop, so a reader that loads the new counters loads a View at
    // least this new.
    lower(ctx);
    idle_seen_ = false;  // an idle pass of the old counters says nothing of the new
    build_cv_.wait(lk, [&] { return build_end_ <= logs || !running_; });
    cut_at_.store(UINT64_MAX, std::memory_order_relaxed);
}

void ValueIndex::wait_readers() noexcept { wait_grace(this); }

void ValueIndex::wait_idle() noexcept {
    if (!started_) return;
    const Waiting w(waiting_);
    const uint64_t blocks = src_.blocks(src_.ctx);
    const uint64_t logs = src_.logs(src_.ctx);
    notify();
    std::unique_lock<std::mutex> lk(mu_);
    idle_cv_.wait(lk, [&] { return !running_ || (idle_seen_ && idle_blocks_ >= blocks && idle_logs_ >= logs); });
}

ValueIndexCoverage ValueIndex::wait_complete(int64_t ms) noexcept {
    if (!started_ || work_ == nullptr) return ValueIndexCoverage{};
    const Waiting w(waiting_);
    const uint64_t blocks = src_.blocks(src_.ctx);
    const uint64_t logs = src_.logs(src_.ctx);
    notify();
    std::unique_lock<std::mutex> lk(mu_);
    const auto done = [&] { return !running_ || (idle_seen_ && idle_blocks_ >= blocks && idle_logs_ >= logs); };
    bool ok;
    if (ms < 0) {
        idle_cv_.wait(lk, done);
        ok = true;
    } else {
        ok = idle_cv_.wait_for(lk, std::chrono::milliseconds(ms), done);
    }
    ValueIndexCoverage c = work_->coverage();
    c.complete = ok && running_;
    return c;
}

ValueIndexCoverage ValueIndex::coverage() noexcept {
    if (!started_ || work_ == nullptr) return ValueIndexCoverage{};
    std::lock_guard<std::mutex> lk(mu_);
    return work_->coverage();
}

unsigned default_index_threads() noexcept { return std::min(usable_cores(), kMaxIndexThreads); }

void ValueIndex::set_threads(unsigned n) noexcept {
    threads_.store(std::min(n, kMaxIndexThreads), std::memory_order_relaxed);
    notify();
}

unsigned ValueIndex::threads() const noexcept {
    const unsigned n = threads_.load(std::memory_order_relaxed);
    return n == 0 ? default_index_threads() : n;
}

ValueIndexStats ValueIndex::stats() const noexcept {
    ValueIndexStats s;
    s.files = files_.load(std::memory_order_relaxed);
    s.file_bytes = file_bytes_.load(std::memory_order_relaxed);
    s.runs = runs_.load(std::memory_order_relaxed);
    s.run_bytes = run_bytes_.load(std::memory_order_relaxed);
    s.run_logs = run_logs_.load(std::memory_order_relaxed);
    s.built_logs = built_logs_.load(std::memory_order_relaxed);
    return s;
}

}  // namespace qev
