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
// Reclamation (a grace period in the manner of sleepable RCU).  Readers:
//   slot = epoch_ & 1; readers_[slot] += 1; view = view_; ... ; readers_[slot] -= 1
// The indexer unpublishes (stores a new View), keeps what it replaced in
// dead_[0], and later runs a grace period over it without ever blocking:
// move dead_[0] to dead_[1], flip the epoch, wait (by polling in later
// passes) until the counter of the old parity is zero, flip again, wait for
// the other counter, then free dead_[1].
//
// Why that is safe.  The increment, the View load and the indexer's View
// store and counter loads are all seq_cst, so they lie in one total order S.
// A reader holding an object X loaded the View before the store that
// unpublished X (else it would have seen the new View, which does not reach
// X), and incremented its counter before that.  Both of the indexer's
// waits load the counters after that store in S, so each load sees the
// increment; a load that reads zero therefore also reads the reader's
// decrement (every decrement follows its own increment in the counter's
// modification order).  That decrement is a release and the counter load
// an acquire (seq_cst), and RMWs continue release sequences, so the reader's
// reads of X happen before the free.  The flips are for progress, not
// safety: after a flip new readers count on the other parity, so the old
// counter drains whatever the query load; the second flip lets the counter
// that was current drain in turn, so both have been seen at zero after the
// unpublishing.  Readers never wait; only the indexer polls.
//
// Pairings of the other atomics: view_ store (seq_cst, also a release) with
// the reader's load (seq_cst, also an acquire): the View and the segments it
// reaches were written before.  The store's counters, loaded with acquire
// through IndexSource, pair with the writer's publication: logs below the
// logs count have their fingerprints in place and never change.  stop_,
// wake_ and enabled_ are relaxed flags that publish no data.  The figures
// are relaxed: each is read alone.
#include "value_index.hpp"

#include <cassert>
#include <chrono>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "err.hpp"

namespace qev {

namespace {

constexpr uint64_t kBlocksPerPage = QEV_BLOCKS_PER_PAGE;
constexpr uint64_t kLogsPerPage = QEV_LOGS_PER_PAGE;
constexpr uint64_t kRunBase = 4096;               // runs below this many logs are of size class 0
constexpr uint64_t kFanIn = 4;                    // runs of one class merged into one
constexpr uint64_t kMaxSegmentLogs = UINT32_MAX;  // segment-relative log numbers are 32-bit
constexpr uint64_t kRunTag = UINT64_MAX;          // the page field of a run's header
constexpr auto kIdleWait = std::chrono::milliseconds(50);
constexpr auto kGraceWait = std::chrono::milliseconds(2);  // while something waits to be freed

inline uint64_t sealed_pages(uint64_t nblocks) noexcept { return nblocks == 0 ? 0 : (nblocks - 1) / kBlocksPerPage; }

// 0 below kRunBase logs, then one more for each factor of kFanIn: four runs
// of class c merge into one of class c or c + 1.
inline unsigned size_class(uint64_t logs) noexcept {
    unsigned c = 0;
    for (uint64_t s = kRunBase; logs >= s && c < 32; s *= kFanIn) c++;
    return c;
}

// The store's columns, failing (as a missing data page does) once a stop is
// asked, so that a build ends at its next data page or sooner.
struct StoppableColumns {
    const ColumnSource *inner;
    const std::atomic<bool> *stop;

    static const uint64_t *addresses(const void *ctx, uint64_t d) {
        const auto *c = static_cast<const StoppableColumns *>(ctx);
        return c->stop->load(std::memory_order_relaxed) ? nullptr : c->inner->addresses(c->inner->ctx, d);
    }
    static const uint64_t *topics(const void *ctx, uint64_t d) {
        const auto *c = static_cast<const StoppableColumns *>(ctx);
        return c->stop->load(std::memory_order_relaxed) ? nullptr : c->inner->topics(c->inner->ctx, d);
    }
    static bool stopped(const void *ctx) {
        return static_cast<const StoppableColumns *>(ctx)->stop->load(std::memory_order_relaxed);
    }
};

}  // namespace

class Indexer {
public:
    explicit Indexer(ValueIndex &index) noexcept : ix_(index), src_(index.src_) {}
    Indexer(const Indexer &) = delete;
    Indexer &operator=(const Indexer &) = delete;

    // The passes until stop; throws only std::bad_alloc.
    void main();

private:
    using View = ValueIndex::View;
    using Piece = ValueIndex::Piece;
    enum class Page : uint8_t { kOpen, kFile, kNone };  // not dealt with; has a file; has none (scanned)
    struct Run {
        std::unique_ptr<Segment> seg;
        uint64_t from, end;  // the logs it serves: seg covers them, and maybe more below
    };

    bool stopping() const noexcept { return ix_.stop_.load(std::memory_order_relaxed); }
    std::unique_ptr<Segment> build(uint64_t first, uint64_t end, uint64_t page) noexcept;
    bool page_range(uint64_t p, uint64_t *first, uint64_t *end) const noexcept;
    void deal_with_page(uint64_t p);
    bool extend_runs(uint64_t logs);
    bool merge_runs();
    void replace_runs(size_t from, Run run);
    void retire_covered();
    void give_up_runs(uint64_t first, uint64_t end);
    void publish();
    void reclaim() noexcept;
    void record_idle(uint64_t blocks, uint64_t logs);
    void wait_for_work();
    bool dead_pending() const noexcept { return grace_ != 0 || !dead_views_[0].empty() || !dead_segs_[0].empty(); }

    ValueIndex &ix_;
    const IndexSource &src_;
    std::vector<Page> state_;                     // per page
    std::vector<std::unique_ptr<Segment>> file_;  // per page: its loaded file
    std::vector<Run> runs_;                       // ascending, consecutive
    uint64_t old_pages_ = 0;                      // pages sealed at the start
    uint64_t old_next_ = 0;                       // the next of them to deal with
    uint64_t new_next_ = 0;                       // the next page sealed since the start to deal with
    uint64_t frontier_ = 0;                       // runs serve only logs from here on
    uint64_t live_end_ = 0;                       // the end of what runs have been built over
    bool live_ = true;                            // false once a run could not be built: the rest is scanned
    std::unique_ptr<const View> view_;            // the published View
    // [0]: unpublished since the current grace period began; [1]: what it frees.
    std::vector<std::unique_ptr<const View>> dead_views_[2];
    std::vector<std::unique_ptr<Segment>> dead_segs_[2];
    int grace_ = 0;  // 0: none; 1: waiting after the first flip; 2: after the second
};

std::unique_ptr<Segment> Indexer::build(uint64_t first, uint64_t end, uint64_t page) noexcept {
    const StoppableColumns cols{&src_.columns, &ix_.stop_};
    const ColumnSource cs{&cols, &StoppableColumns::addresses, &StoppableColumns::topics, &StoppableColumns::stopped};
    std::unique_ptr<Segment> s = Segment::build(cs, first, end, page);
    if (s != nullptr) ix_.built_logs_.fetch_add(end - first, std::memory_order_relaxed);
    return s;
}

// The final logs of sealed page p, from its first record and the next page's.
bool Indexer::page_range(uint64_t p, uint64_t *first, uint64_t *end) const noexcept {
    const qev_block_t *a = src_.record(src_.ctx, p * kBlocksPerPage);
    const qev_block_t *b = src_.record(src_.ctx, (p + 1) * kBlocksPerPage);
    if (a == nullptr || b == nullptr || b->offset < a->offset) return false;
    *first = a->offset;
    *end = b->offset;
    return true;
}

// Loads the file of sealed page p, or builds, writes and loads it; a page
// that cannot have one gets one ERR line and is scanned until the store is
// opened again.  Left as it was when a stop cuts it short.
void Indexer::deal_with_page(uint64_t p) {
    if (state_.size() <= p) {
        state_.resize(p + 1, Page::kOpen);
        file_.resize(p + 1);
    }
    state_[p] = Page::kNone;
    uint64_t first = 0, end = 0;
    if (!page_range(p, &first, &end)) {
        QEV_ERR("no value index for page %02" PRIx64 ": its block records are missing\n", p);
        return;
    }
    // A page without logs (below the store's first log, say) needs no file:
    // its scan reads nothing.
    if (end == first) return;
    char path[PATH_MAX + 1];
    const int rc = std::snprintf(path, sizeof path, "%s/%02" PRIx64 ".v.qev", src_.datadir, p);
    if (rc < 0 || rc >= PATH_MAX) {
        QEV_ERR("no value index for page %02" PRIx64 ": file name too long\n", p);
        return;
    }
    if (end - first > kMaxSegmentLogs) {
        QEV_ERR("no value index for page %02" PRIx64 ": %" PRIu64 " logs are too many for one file\n", p, end - first);
        return;
    }
    // A file is only used where the scan would read the same logs.
    if (end > first)
        for (uint64_t d = first / kLogsPerPage; d <= (end - 1) / kLogsPerPage; d++)
            if (src_.columns.addresses(src_.columns.ctx, d) == nullptr ||
                src_.columns.topics(src_.columns.ctx, d) == nullptr) {
                QEV_ERR("no value index for page %02" PRIx64 ": data page %02" PRIx64 " is missing\n", p, d);
                return;
            }
    std::string why;
    std::unique_ptr<Segment> seg = Segment::load(path, p, first, end, &why);
    if (seg == nullptr) {
        if (!why.empty()) QEV_ERR("value index file %s ignored: %s\n", path, why.c_str());
        std::unique_ptr<Segment> built = build(first, end, p);
        if (stopping()) {
            state_[p] = Page::kOpen;
            return;
        }
        if (built == nullptr) {
            QEV_ERR("value index file %s not built: out of memory\n", path);
            return;
        }
        if (!built->write(path, src_.datadir)) return;  // the write names the cause
        built.reset();
        seg = Segment::load(path, p, first, end, &why);
        if (seg == nullptr) {
            QEV_ERR("value index file %s ignored after writing: %s\n", path, why.empty() ? "gone" : why.c_str());
            return;
        }
    }
    file_[p] = std::move(seg);
    state_[p] = Page::kFile;
}

// Step 1: one run over the logs published since the last one.  True when
// the runs changed.
bool Indexer::extend_runs(uint64_t logs) {
    const uint64_t from = std::max(live_end_, frontier_);
    if (!live_ || logs <= from) return false;
    const uint64_t end = logs - from > kMaxSegmentLogs ? from + kMaxSegmentLogs : logs;
    // Newest runs of a smaller class than the new run are built into it,
    // which keeps classes from growing towards the newest run (and so the
    // number of runs logarithmic), at a cost below the new run's own.
    size_t j = runs_.size();
    uint64_t start = from;
    while (j > 0) {
        const Run &r = runs_[j - 1];
        if (r.end != start || end - r.from > kMaxSegmentLogs) break;
        if (size_class(r.end - r.from) >= size_class(end - start)) break;
        start = r.from;
        j--;
    }
    std::unique_ptr<Segment> seg = build(start, end, kRunTag);
    if (stopping()) return false;
    if (seg == nullptr) {
        give_up_runs(start, end);
        return true;
    }
    live_end_ = end;
    replace_runs(j, Run{std::move(seg), start, end});
    publish();
    return true;
}

// Step 2: merges while the newest kFanIn or more runs share a size class.
bool Indexer::merge_runs() {
    bool changed = false;
    while (live_ && !stopping() && runs_.size() >= kFanIn) {
        const size_t n = runs_.size();
        const unsigned c = size_class(runs_[n - 1].end - runs_[n - 1].from);
        size_t j = n - 1;
        while (j > 0 && runs_[j - 1].end == runs_[j].from && size_class(runs_[j - 1].end - runs_[j - 1].from) == c) j--;
        const uint64_t start = runs_[j].from, end = runs_[n - 1].end;
        if (n - j < kFanIn || end - start > kMaxSegmentLogs) break;
        std::unique_ptr<Segment> seg = build(start, end, kRunTag);
        if (stopping()) break;
        if (seg == nullptr) {
            give_up_runs(start, end);
            return true;
        }
        replace_runs(j, Run{std::move(seg), start, end});
        publish();
        changed = true;
    }
    return changed;
}

// Runs [from, end) are replaced by `run`; theirs segments wait for a grace
// period.  Capacity is taken first, so nothing is lost half-way.
void Indexer::replace_runs(size_t from, Run run) {
    dead_segs_[0].reserve(dead_segs_[0].size() + (runs_.size() - from));
    runs_.reserve(from + 1);
    for (size_t i = from; i < runs_.size(); i++) dead_segs_[0].push_back(std::move(runs_[i].seg));
    runs_.resize(from);
    runs_.push_back(std::move(run));
}

// Runs below the frontier are retired; one that straddles it serves the rest.
void Indexer::retire_covered() {
    size_t k = 0;
    while (k < runs_.size() && runs_[k].end <= frontier_) k++;
    dead_segs_[0].reserve(dead_segs_[0].size() + k);
    for (size_t i = 0; i < k; i++) dead_segs_[0].push_back(std::move(runs_[i].seg));
    runs_.erase(runs_.begin(), runs_.begin() + static_cast<std::ptrdiff_t>(k));
    if (!runs_.empty() && runs_[0].from < frontier_) runs_[0].from = frontier_;
}

// A run could not be built (a missing data page, or memory): runs are given
// up until the store is opened again, and the newest page is scanned.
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

// Publishes a View of every loaded file and every run.
void Indexer::publish() {
    uint64_t n = 0;
    for (size_t p = 0; p < file_.size(); p++) n += file_[p] != nullptr && file_[p]->end() > file_[p]->first();
    for (const Run &r : runs_) n += r.end > r.from;
    std::unique_ptr<View> v(new View);
    v->piece.reset(new Piece[n + 1]);
    uint64_t i = 0, file_bytes = 0, files = 0, run_bytes = 0, run_logs = 0;
    // Files come first: the runs start at or above the end of every page
    // dealt with.
    for (size_t p = 0; p < file_.size(); p++) {
        const Segment *s = file_[p].get();
        if (s == nullptr) continue;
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
    dead_views_[0].reserve(dead_views_[0].size() + 1);
    ix_.view_.store(v.get(), std::memory_order_seq_cst);  // pairs with the load in Reader
    if (view_ != nullptr) dead_views_[0].push_back(std::move(view_));
    view_ = std::move(v);
    ix_.files_.store(files, std::memory_order_relaxed);
    ix_.file_bytes_.store(file_bytes, std::memory_order_relaxed);
    ix_.runs_.store(runs_.size(), std::memory_order_relaxed);
    ix_.run_bytes_.store(run_bytes, std::memory_order_relaxed);
    ix_.run_logs_.store(run_logs, std::memory_order_relaxed);
}

// Advances the grace period as far as the readers allow, without waiting.
void Indexer::reclaim() noexcept {
    for (;;) {
        if (grace_ == 0) {
            if (dead_views_[0].empty() && dead_segs_[0].empty()) return;
            std::swap(dead_views_[0], dead_views_[1]);  // [1] is empty between grace periods
            std::swap(dead_segs_[0], dead_segs_[1]);
            ix_.epoch_.fetch_add(1, std::memory_order_seq_cst);
            grace_ = 1;
        }
        // The parity readers counted on before the last flip (the indexer
        // alone writes the epoch).
        const uint64_t old = (ix_.epoch_.load(std::memory_order_relaxed) - 1) & 1;
        if (ix_.readers_[old].n.load(std::memory_order_seq_cst) != 0) return;  // pairs with the readers' decrement
        if (grace_ == 1) {
            ix_.epoch_.fetch_add(1, std::memory_order_seq_cst);
            grace_ = 2;
            continue;
        }
        dead_views_[1].clear();
        dead_segs_[1].clear();
        grace_ = 0;
    }
}

void Indexer::record_idle(uint64_t blocks, uint64_t logs) {
    {
        std::lock_guard<std::mutex> lk(ix_.mu_);
        ix_.idle_seen_ = true;
        ix_.idle_blocks_ = blocks;
        ix_.idle_logs_ = logs;
    }
    ix_.idle_cv_.notify_all();
}

void Indexer::wait_for_work() {
    std::unique_lock<std::mutex> lk(ix_.mu_);
    ix_.wake_cv_.wait_for(lk, dead_pending() ? kGraceWait : kIdleWait, [&] {
        return ix_.wake_.load(std::memory_order_relaxed) || ix_.stop_.load(std::memory_order_relaxed);
    });
    ix_.wake_.store(false, std::memory_order_relaxed);  // the next pass loads the counters afresh
}

void Indexer::main() {
    const uint64_t b0 = src_.blocks(src_.ctx);
    const uint64_t l0 = src_.logs(src_.ctx);
    old_pages_ = sealed_pages(b0);
    new_next_ = old_pages_;
    if (old_pages_ > 0) {
        const qev_block_t *r = src_.record(src_.ctx, old_pages_ * kBlocksPerPage);
        frontier_ = r != nullptr ? r->offset : l0;
    }
    live_end_ = frontier_;
    while (!stopping()) {
        reclaim();
        const uint64_t blocks = src_.blocks(src_.ctx);  // before the logs: see the top of the file
        const uint64_t logs = src_.logs(src_.ctx);
        bool busy = extend_runs(logs);
        if (!stopping()) busy |= merge_runs();
        if (!stopping() && new_next_ < sealed_pages(blocks)) {
            const uint64_t p = new_next_++;
            deal_with_page(p);
            uint64_t first = 0, end = 0;
            // Whatever the page came to (a file, none, or a stop cut it
            // short), the runs below its end give way, so that the View
            // never holds both a file and a run over the same logs.
            if (page_range(p, &first, &end) && end > frontier_) {
                frontier_ = end;
                retire_covered();
            }
            publish();
            busy = true;
        }
        if (!stopping() && old_next_ < old_pages_) {
            deal_with_page(old_next_++);
            publish();
            busy = true;
        }
        if (stopping()) break;
        // Everything of this pass's counters is dealt with: its logs are in
        // runs (or given up), its sealed pages dealt with, no merge is due.
        if ((!live_ || live_end_ >= logs || frontier_ >= logs) && new_next_ >= sealed_pages(blocks) &&
            old_next_ >= old_pages_)
            record_idle(blocks, logs);
        if (!busy) wait_for_work();
    }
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
        view_.store(nullptr, std::memory_order_seq_cst);
        QEV_ERR("value index stopped: out of memory; queries scan\n");
    }
    {
        std::lock_guard<std::mutex> lk(mu_);
        running_ = false;
    }
    idle_cv_.notify_all();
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

void ValueIndex::wait_idle() noexcept {
    if (!started_) return;
    const uint64_t blocks = src_.blocks(src_.ctx);
    const uint64_t logs = src_.logs(src_.ctx);
    notify();
    std::unique_lock<std::mutex> lk(mu_);
    idle_cv_.wait(lk, [&] { return !running_ || (idle_seen_ && idle_blocks_ >= blocks && idle_logs_ >= logs); });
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
