// The value index of a store opened for reading only: see reader_index.hpp.
//
// Order of this file: helpers; the pieces of a pass (listing, loading,
// committing, the own runs, damage, the View and reclamation); the pass and
// the thread; the calls of the queries and of the handle.
#include "reader_index.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>

#include "binding.hpp"
#include "err.hpp"
#include "store.hpp"

namespace qev {

namespace {

constexpr uint64_t kRunBase = 4096;  // runs below this many logs are of size class 0
constexpr uint64_t kFanIn = 4;       // runs of one class merged into one
constexpr uint64_t kMaxSegmentLogs = UINT32_MAX;
constexpr auto kPassWait = std::chrono::milliseconds(50);
constexpr auto kGraceWait = std::chrono::milliseconds(2);  // while something waits to be freed
// A listing taken this soon after the directory's modification time may
// have missed a later change within the same tick of the file system's
// clock: the next pass lists again.
constexpr int64_t kRecentNs = 2'000'000'000;
// Passes without a query after which no run is built any more (5 s).
constexpr uint64_t kAskedPasses = 100;
// Own runs are the writer's work done again in every reader, on the cores
// the writer inserts on: they are built only over logs published at least
// this long ago, and only once the writer's files have covered nothing new
// for this long (its indexer stopped or keeps the newest logs in memory);
// until then the queries scan the newest logs.  A wait for a complete
// index builds at once.
constexpr int64_t kOwnRunAgeNs = 2'000'000'000;

unsigned size_class(uint64_t logs) noexcept {
    unsigned c = 0;
    for (uint64_t s = kRunBase; logs >= s && c < 32; s *= kFanIn) c++;
    return c;
}

int64_t steady_ns() noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int64_t wall_ns() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// The page of a sealed page's file name (as the writer writes it: at least
// two lower-case hex digits, then ".v.qev"); false when the name is not one.
bool parse_page_name(const char *name, uint64_t *page) noexcept {
    const size_t n = std::strlen(name);
    if (n < 8 || n > 16 + 6 || std::strcmp(name + n - 6, ".v.qev") != 0) return false;
    for (size_t i = 0; i + 6 < n; i++)
        if (!std::isdigit(static_cast<unsigned char>(name[i])) && (name[i] < 'a' || name[i] > 'f')) return false;
    *page = std::strtoull(name, nullptr, 16);
    char canonical[32];
    std::snprintf(canonical, sizeof canonical, "%02" PRIx64 ".v.qev", *page);
    return std::strcmp(canonical, name) == 0;
}

// The path of file `name` of directory `dir` into buf (PATH_MAX + 1
// bytes); false when it would be too long.
bool file_path(char *buf, const char *dir, const std::string &name) noexcept {
    const int n = std::snprintf(buf, PATH_MAX + 1, "%s/%s", dir, name.c_str());
    return n >= 0 && n < PATH_MAX;
}

// The store's columns for a reader's own build, failing (as a missing data
// page does) once a stop is asked or the writer has cut since the snapshot
// the build reads under, so that the build ends at its next data page.
struct BuildColumns {
    const IndexSource *src;
    const std::atomic<bool> *stop;
    const Store *store;
    StateSnapshot snapshot;

    bool given_up() const noexcept {
        return stop->load(std::memory_order_relaxed) || reader_cut_since(store, snapshot);
    }
    static const uint64_t *addresses(const void *ctx, uint64_t d) {
        const auto *c = static_cast<const BuildColumns *>(ctx);
        return c->given_up() ? nullptr : c->src->columns.addresses(c->src->columns.ctx, d);
    }
    static const uint64_t *topics(const void *ctx, uint64_t d) {
        const auto *c = static_cast<const BuildColumns *>(ctx);
        return c->given_up() ? nullptr : c->src->columns.topics(c->src->columns.ctx, d);
    }
    static bool stopped(const void *ctx) { return static_cast<const BuildColumns *>(ctx)->given_up(); }
};

// A log range a candidate of the cover reaches, and how much it is
// preferred at equal reach (lower first: sealed files, run files, own runs).
struct Candidate {
    uint64_t first, end;
    const Segment *seg;
    int rank;
};

// The greedy cover of the candidates: pieces sorted, not overlapping, each
// the one reaching furthest from where the last ended.  It covers every log
// some candidate covers.
std::vector<ValueIndex::Piece> greedy(std::vector<Candidate> c) {
    std::sort(c.begin(), c.end(), [](const Candidate &a, const Candidate &b) { return a.first < b.first; });
    std::vector<ValueIndex::Piece> out;
    uint64_t x = 0;
    size_t i = 0;
    while (i < c.size()) {
        const Candidate *best = nullptr;
        // Every candidate passed over ends at or below the reach chosen.
        for (; i < c.size() && c[i].first <= x; i++)
            if (c[i].end > x &&
                (best == nullptr || c[i].end > best->end || (c[i].end == best->end && c[i].rank < best->rank)))
                best = &c[i];
        if (best == nullptr) {
            if (i < c.size()) x = c[i].first;  // a gap: scanned
            continue;
        }
        out.push_back(ValueIndex::Piece{x, best->end, best->seg});
        x = best->end;
    }
    return out;
}

// The cover of the candidates: the sealed pages' files where there are
// (rank 0: what the writer's own index uses for them), the greedy cover of
// the others in the gaps between.
std::vector<ValueIndex::Piece> greedy_cover(std::vector<Candidate> c) {
    std::vector<Candidate> files, rest;
    for (const Candidate &k : c) (k.rank == 0 ? files : rest).push_back(k);
    std::vector<ValueIndex::Piece> out = greedy(std::move(files));
    const std::vector<ValueIndex::Piece> base = out;
    for (const ValueIndex::Piece &p : greedy(std::move(rest))) {
        uint64_t x = p.first;
        for (const ValueIndex::Piece &b : base) {
            if (b.end <= x || b.first >= p.end) continue;
            if (b.first > x) out.push_back(ValueIndex::Piece{x, b.first, p.seg});
            x = std::max(x, b.end);
        }
        if (x < p.end) out.push_back(ValueIndex::Piece{x, p.end, p.seg});
    }
    std::sort(out.begin(), out.end(),
              [](const ValueIndex::Piece &a, const ValueIndex::Piece &b) { return a.first < b.first; });
    return out;
}

// How far [from, ...) is covered without a gap by pieces sorted by first.
uint64_t reach(const std::vector<ValueIndex::Piece> &pieces, uint64_t from) noexcept {
    uint64_t x = from;
    for (const ValueIndex::Piece &p : pieces)
        if (p.first <= x && p.end > x) x = p.end;
    return x;
}

}  // namespace

struct ReaderIndex::Held {
    std::string name;  // in the data directory
    uint64_t ino = 0;  // its inode number at the listing it was loaded from
    uint64_t page = kRunPage;
    std::unique_ptr<Segment> seg;
};

struct ReaderIndex::Own {
    std::unique_ptr<Segment> seg;  // covers [seg->first(), end)
    uint64_t from = 0, end = 0;    // the logs it serves
};

struct ReaderIndex::Listing {
    struct Entry {
        std::string name;
        uint64_t ino;
        uint64_t page;        // kRunPage for a run file
        uint64_t first, end;  // a run file's range (from its name)
    };
    std::vector<Entry> entries;
};

struct ReaderIndex::Plan {
    struct Load {
        std::string name;
        uint64_t ino, page, first, end;
        std::unique_ptr<Segment> seg;  // loaded and bound; null: absent or refused
        std::string why;               // refused: why
    };
    std::vector<Load> loads;
};

ReaderIndex::ReaderIndex(Store *store) noexcept : store_(store), src_(store_index_source(store)) {}

ReaderIndex::~ReaderIndex() {
    {
        std::lock_guard<std::mutex> lk(mu_);
        stop_.store(true, std::memory_order_relaxed);
    }
    wake_cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    store_->vindex.publish_view(nullptr);  // no query runs any more: everything goes now
}

// ---------------------------------------------------------------------------
// A pass's pieces

bool ReaderIndex::list_dir(Listing *out) const noexcept {
    try {
        out->entries.clear();
        DIR *d = opendir(store_->datadir);
        if (d == nullptr) return false;
        while (const dirent *e = readdir(d)) {
            uint64_t page = 0, first = 0, end = 0;
            if (parse_page_name(e->d_name, &page))
                out->entries.push_back({e->d_name, static_cast<uint64_t>(e->d_ino), page, 0, 0});
            else if (parse_run_name(e->d_name, &first, &end))
                out->entries.push_back({e->d_name, static_cast<uint64_t>(e->d_ino), kRunPage, first, end});
        }
        closedir(d);
        return true;
    } catch (...) {
        return false;
    }
}

bool ReaderIndex::dir_changed() noexcept {
    struct stat st;
    if (stat(store_->datadir, &st) != 0) return false;
    const int64_t mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    if (mtime == listed_mtime_ && listed_at_ - mtime >= kRecentNs) return false;
    listed_mtime_ = mtime;
    listed_at_ = wall_ns();
    return true;
}

// The first log of the first page not sealed at `blocks` blocks.
uint64_t ReaderIndex::unsealed_first(uint64_t blocks, uint64_t logs) const noexcept {
    const uint64_t pages = sealed_pages(blocks, kRecentWindow);
    if (pages == 0) return 0;
    const qev_block_t *r = src_.record(src_.ctx, pages * QEV_BLOCKS_PER_PAGE);
    return r != nullptr ? r->offset : logs;
}

// A cut since the View was checked: the files are kept only where the
// directory still lists them under the inode they were loaded from (and
// within the new counters), and the own runs all go.  mu_ held.
void ReaderIndex::revalidate_locked(const StateSnapshot &s) noexcept {
    Listing fresh;
    const bool listed = list_dir(&fresh);
    const uint64_t sealed = sealed_pages(s.blocks, kRecentWindow);
    try {
        dead_segs_.reserve(dead_segs_.size() + held_.size() + own_.size());
        for (auto it = held_.begin(); it != held_.end();) {
            const Held &h = **it;
            bool keep = listed && (h.page == kRunPage ? h.seg->end() <= s.logs : h.page < sealed);
            if (keep) {
                keep = false;
                for (const Listing::Entry &e : fresh.entries) keep |= e.name == h.name && e.ino == h.ino;
            }
            if (keep) {
                ++it;
                continue;
            }
            dead_segs_.push_back(std::move((*it)->seg));
            it = held_.erase(it);
        }
        for (auto &o : own_) dead_segs_.push_back(std::move(o->seg));
        own_.clear();
        if (listed) *listing_ = std::move(fresh);
        publish_locked();
    } catch (...) {
        // No memory for the lists: nothing indexed until the next pass.
        for (auto &h : held_) dead_segs_.emplace_back(std::move(h->seg));
        held_.clear();
        own_.clear();
        store_->vindex.publish_view(nullptr);
    }
    valid_cuts_.store(s.cuts, std::memory_order_release);
}

// The files of the listing worth loading under snapshot s: sealed pages'
// files and run files within its counters, not in use, not refused, and
// reaching past what the files in use cover.  mu_ held.
void ReaderIndex::plan_loads_locked(const StateSnapshot &s, Plan *plan) const {
    const uint64_t sealed = sealed_pages(s.blocks, kRecentWindow);
    std::vector<Candidate> in_use;
    for (const auto &h : held_) in_use.push_back({h->seg->first(), h->seg->end(), h->seg.get(), 0});
    const std::vector<ValueIndex::Piece> covered = greedy_cover(std::move(in_use));
    for (const Listing::Entry &e : listing_->entries) {
        bool skip = false;
        for (const auto &h : held_) skip |= h->name == e.name && h->ino == e.ino;
        for (const auto &r : refused_) skip |= r.first == e.name && r.second == e.ino;
        if (skip) continue;
        uint64_t first = e.first, end = e.end;
        if (e.page != kRunPage) {
            if (e.page >= sealed) continue;
            const qev_block_t *a = src_.record(src_.ctx, e.page * QEV_BLOCKS_PER_PAGE);
            const qev_block_t *b = src_.record(src_.ctx, (e.page + 1) * QEV_BLOCKS_PER_PAGE);
            if (a == nullptr || b == nullptr || b->offset <= a->offset) continue;
            first = a->offset;
            end = b->offset;
        } else if (end > s.logs) {
            continue;
        }
        if (end - first > kMaxSegmentLogs) continue;
        // A run file inside what the files in use cover: nothing to gain (a
        // superseded one the writer has not removed yet, say).  A sealed
        // page's file is always taken: the cover prefers it.
        if (e.page != kRunPage) {
            plan->loads.push_back({e.name, e.ino, e.page, first, end, nullptr, {}});
            continue;
        }
        const auto at = std::find_if(covered.begin(), covered.end(),
                                     [&](const ValueIndex::Piece &p) { return p.first <= first && p.end > first; });
        if (at != covered.end() && reach(covered, first) >= end) continue;
        plan->loads.push_back({e.name, e.ino, e.page, first, end, nullptr, {}});
    }
}

// Loads the planned files, without the mutex.
void ReaderIndex::load(const StateSnapshot &s, Plan *plan) noexcept {
    (void)s;
    for (Plan::Load &l : plan->loads) {
        char path[PATH_MAX + 1];
        if (!file_path(path, store_->datadir, l.name)) continue;
        std::string why;
        std::unique_ptr<Segment> seg = Segment::load(path, l.page, l.first, l.end, &why);
        try {
            if (seg == nullptr) {
                l.why = why;  // empty: gone since the listing
                continue;
            }
            if (!binding_holds(src_, l.page, l.first, l.end, seg->binding())) {
                l.why = "built from other data than the store's (another store, another fork or an older build)";
                continue;
            }
        } catch (...) {
            continue;  // no memory for the reason: tried again later
        }
        l.seg = std::move(seg);
    }
}

// What the loads give, when no cut came since snapshot s (else nothing:
// they may have read the writer's new bytes).  mu_ held.
void ReaderIndex::commit_loads_locked(const StateSnapshot &s, Plan *plan) {
    if (valid_cuts_.load(std::memory_order_relaxed) != s.cuts || reader_cut_since(store_, s)) return;
    bool changed = false;
    for (Plan::Load &l : plan->loads) {
        char path[PATH_MAX + 1];
        if (!file_path(path, store_->datadir, l.name)) path[0] = 0;
        if (l.seg == nullptr) {
            if (l.why.empty()) continue;
            refused_.emplace_back(l.name, l.ino);
            QEV_ERR("value index file %s ignored: %s; its logs are scanned\n", path, l.why.c_str());
            continue;
        }
        std::unique_ptr<Held> h(new Held{l.name, l.ino, l.page, std::move(l.seg)});
        dead_segs_.reserve(dead_segs_.size() + 1);
        held_.reserve(held_.size() + 1);
        // A file replaced by the writer (a damaged one built again): the new one.
        for (auto it = held_.begin(); it != held_.end(); ++it)
            if ((*it)->name == h->name) {
                dead_segs_.push_back(std::move((*it)->seg));
                held_.erase(it);
                break;
            }
        held_.push_back(std::move(h));
        changed = true;
    }
    if (changed) publish_locked();
}

// Files a lookup found damaged leave the View, with one line each, until
// the writer replaces them.  mu_ held.
void ReaderIndex::check_damage_locked() {
    bool changed = false;
    for (auto it = held_.begin(); it != held_.end();) {
        if (!(*it)->seg->damaged()) {
            ++it;
            continue;
        }
        char path[PATH_MAX + 1];
        if (!file_path(path, store_->datadir, (*it)->name)) path[0] = 0;
        QEV_ERR("value index file %s damaged (%s): its logs are scanned until the writer replaces it\n", path,
                (*it)->seg->damage());
        refused_.emplace_back((*it)->name, (*it)->ino);
        dead_segs_.push_back(std::move((*it)->seg));
        it = held_.erase(it);
        changed = true;
    }
    if (changed) publish_locked();
}

// The next run to build under snapshot s: the logs at least one pass old
// that the files leave uncovered past the first unsealed page's first log,
// absorbing the newest own runs of a smaller class, or else a merge of the
// newest kFanIn runs of one class.  Runs the files now cover go first, and
// the oldest ones past the bound.  False when there is none.  mu_ held.
bool ReaderIndex::plan_run_locked(const StateSnapshot &s, uint64_t *start, uint64_t *end, size_t *from) {
    std::vector<Candidate> files;
    for (const auto &h : held_) files.push_back({h->seg->first(), h->seg->end(), h->seg.get(), 0});
    const uint64_t t = reach(greedy_cover(std::move(files)), unsealed_first(s.blocks, s.logs));
    uint64_t own_logs = 0;
    for (const auto &o : own_) own_logs += o->end - o->from;
    bool changed = false;
    while (!own_.empty() && (own_.front()->end <= t || own_logs > kReaderRunLogs)) {
        own_logs -= own_.front()->end - own_.front()->from;
        dead_segs_.push_back(std::move(own_.front()->seg));
        own_.erase(own_.begin());
        changed = true;
    }
    if (!own_.empty() && own_.front()->from < t) {
        own_logs -= t - own_.front()->from;
        own_.front()->from = t;
        changed = true;
    }
    if (changed) publish_locked();
    // A merge first: the newest kFanIn or more runs of one class.
    const size_t n = own_.size();
    if (n >= kFanIn) {
        const unsigned c = size_class(own_[n - 1]->end - own_[n - 1]->from);
        size_t j = n - 1;
        while (j > 0 && own_[j - 1]->end == own_[j]->from && size_class(own_[j - 1]->end - own_[j - 1]->from) == c) j--;
        if (n - j >= kFanIn && own_[n - 1]->end - own_[j]->from <= kMaxSegmentLogs) {
            *start = own_[j]->from;
            *end = own_[n - 1]->end;
            *from = j;
            return true;
        }
    }
    const uint64_t old = std::min(s.logs, own_runs_upto_locked(t));
    uint64_t x = own_.empty() ? std::max(t, old > kReaderRunLogs ? old - kReaderRunLogs : 0) : own_.back()->end;
    if (old <= x) return false;
    *end = old - x > kMaxSegmentLogs ? x + kMaxSegmentLogs : old;
    size_t j = own_.size();
    while (j > 0) {
        const Own &r = *own_[j - 1];
        if (r.end != x || *end - r.from > kMaxSegmentLogs || size_class(r.end - r.from) >= size_class(*end - x)) break;
        x = r.from;
        j--;
    }
    *start = x;
    *from = j;
    return true;
}

// The logs own runs may cover up to, the writer's files reaching t: those
// of the pass before while a wait asks for a complete index; else those
// published kOwnRunAgeNs ago, once the files' reach has stood still that
// long; else none.  mu_ held.
uint64_t ReaderIndex::own_runs_upto_locked(uint64_t t) noexcept {
    const int64_t now = steady_ns();
    if (t != files_reach_) {
        files_reach_ = t;
        files_moved_at_ = now;
    }
    if (waiters_ > 0) return prev_logs_;
    if (now - files_moved_at_ < kOwnRunAgeNs) return 0;
    return !published_.empty() && published_.front().at <= now - kOwnRunAgeNs ? published_.front().logs : 0;
}

// Builds and merges the own runs that are due under snapshot s, one at a
// time, each committed only when no cut came meanwhile.
void ReaderIndex::build_runs(const StateSnapshot &s) noexcept {
    for (int step = 0; step < 8 && !stop_.load(std::memory_order_relaxed); step++) {
        uint64_t start = 0, end = 0;
        size_t from = 0;
        {
            std::lock_guard<std::mutex> lk(mu_);
            if (valid_cuts_.load(std::memory_order_relaxed) != s.cuts) return;
            try {
                if (!plan_run_locked(s, &start, &end, &from)) return;
            } catch (...) {
                return;
            }
            building_ = true;
        }
        const BuildColumns cols{&src_, &stop_, store_, s};
        ColumnSource cs{&cols, &BuildColumns::addresses, &BuildColumns::topics, &BuildColumns::stopped};
        cs.threads = 1;
        std::unique_ptr<Segment> seg = Segment::build(cs, start, end, kRunPage);
        std::lock_guard<std::mutex> lk(mu_);
        building_ = false;
        // A revalidation since (a cut) cleared the runs the plan was made on.
        if (seg == nullptr || valid_cuts_.load(std::memory_order_relaxed) != s.cuts || reader_cut_since(store_, s) ||
            from > own_.size() || (from < own_.size() && own_[from]->from != start))
            return;
        try {
            std::unique_ptr<Own> run(new Own{std::move(seg), start, end});
            dead_segs_.reserve(dead_segs_.size() + (own_.size() - from));
            for (size_t i = from; i < own_.size(); i++) dead_segs_.push_back(std::move(own_[i]->seg));
            own_.resize(from);
            own_.push_back(std::move(run));
            publish_locked();
        } catch (...) {
            return;
        }
    }
}

// Publishes the cover of the files in use and the own runs, clipped to
// nothing: the queries clip it to their counters.  Run files the cover
// leaves unused go.  mu_ held.
void ReaderIndex::publish_locked() {
    std::vector<Candidate> c;
    for (const auto &h : held_)
        c.push_back({h->seg->first(), h->seg->end(), h->seg.get(), h->page == kRunPage ? 1 : 0});
    for (const auto &o : own_) c.push_back({o->from, o->end, o->seg.get(), 2});
    const std::vector<ValueIndex::Piece> pieces = greedy_cover(std::move(c));
    std::unique_ptr<ValueIndex::View> v(new ValueIndex::View);
    v->piece.reset(new ValueIndex::Piece[pieces.size() + 1]);
    std::copy(pieces.begin(), pieces.end(), v->piece.get());
    v->n = pieces.size();
    dead_views_.reserve(dead_views_.size() + 1);
    dead_segs_.reserve(dead_segs_.size() + held_.size());
    store_->vindex.publish_view(v.get());
    if (view_ != nullptr) dead_views_.push_back(std::move(view_));
    view_ = std::move(v);
    // A file nothing of the cover uses goes (the containment check keeps it
    // from being loaded again while the writer keeps it).
    for (auto it = held_.begin(); it != held_.end();) {
        const Segment *seg = (*it)->seg.get();
        if (std::any_of(pieces.begin(), pieces.end(), [&](const ValueIndex::Piece &p) { return p.seg == seg; })) {
            ++it;
            continue;
        }
        dead_segs_.push_back(std::move((*it)->seg));
        it = held_.erase(it);
    }
}

// Advances the grace period over what was unpublished, without waiting.
void ReaderIndex::reclaim() noexcept {
    if (!grace_active_) {
        std::lock_guard<std::mutex> lk(mu_);
        if (dead_views_.empty() && dead_segs_.empty()) return;
        std::swap(dead_views_, freeing_views_);
        std::swap(dead_segs_, freeing_segs_);
        grace_ = ValueIndex::Grace{};
        grace_active_ = true;
    }
    if (!store_->vindex.grace_step(grace_)) return;
    freeing_views_.clear();
    freeing_segs_.clear();
    grace_active_ = false;
}

// ---------------------------------------------------------------------------
// The pass and the thread

void ReaderIndex::pass(bool build) noexcept {
    StateSnapshot s;
    if (reader_load(store_, &s) != QEV_OK) return;
    const bool relist = dir_changed();
    Plan plan;
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (s.cuts > valid_cuts_.load(std::memory_order_relaxed)) revalidate_locked(s);
        if (s.cuts != valid_cuts_.load(std::memory_order_relaxed)) return;  // a query revalidated for a newer one
        try {
            check_damage_locked();
            if (relist) {
                Listing l;
                if (list_dir(&l)) *listing_ = std::move(l);
            }
            if (relist || s.blocks != seen_.blocks || s.logs != seen_.logs) plan_loads_locked(s, &plan);
        } catch (...) {
            return;
        }
    }
    if (!plan.loads.empty()) {
        load(s, &plan);
        std::lock_guard<std::mutex> lk(mu_);
        try {
            commit_loads_locked(s, &plan);
        } catch (...) {}
    }
    if (build) build_runs(s);
    {
        std::lock_guard<std::mutex> lk(mu_);
        prev_logs_ = s.logs;
        note_published_locked(s.logs);
        seen_ = s;
        passes_++;
    }
    idle_cv_.notify_all();
}

// The logs count of a pass, for own_runs_upto_locked: one entry per
// change, at most one per pass, none older than the newest that is
// kOwnRunAgeNs old.  mu_ held.
void ReaderIndex::note_published_locked(uint64_t logs) noexcept {
    const int64_t now = steady_ns();
    size_t old = 0;
    while (old + 1 < published_.size() && published_[old + 1].at <= now - kOwnRunAgeNs) old++;
    published_.erase(published_.begin(), published_.begin() + static_cast<std::ptrdiff_t>(old));
    if (!published_.empty() && published_.back().logs == logs) return;
    try {
        published_.push_back(Published{now, logs});
    } catch (...) {}  // the entry before stands for it, a little older
}

void ReaderIndex::run() noexcept {
    uint64_t idle = kAskedPasses;
    while (!stop_.load(std::memory_order_relaxed)) {
        {
            std::unique_lock<std::mutex> lk(mu_);
            const bool pending = grace_active_ || !dead_views_.empty() || !dead_segs_.empty();
            wake_cv_.wait_for(lk, pending ? kGraceWait : kPassWait,
                              [&] { return stop_.load(std::memory_order_relaxed) || wake_; });
            wake_ = false;
        }
        if (stop_.load(std::memory_order_relaxed)) break;
        idle = asked_.exchange(false, std::memory_order_relaxed) ? 0 : idle + 1;
        pass(idle < kAskedPasses);
        reclaim();
    }
    {
        std::lock_guard<std::mutex> lk(mu_);
        running_ = false;
    }
    idle_cv_.notify_all();
}

void ReaderIndex::start(const StateSnapshot &s) noexcept {
    try {
        listing_.reset(new Listing);
    } catch (...) {
        QEV_ERR_AT("qev_open_reader", "value index not used: out of memory; queries scan\n");
        return;
    }
    Plan plan;
    {
        std::lock_guard<std::mutex> lk(mu_);
        valid_cuts_.store(s.cuts, std::memory_order_release);
        seen_ = s;
        prev_logs_ = s.logs;
        files_moved_at_ = steady_ns();
        note_published_locked(s.logs);
    }
    dir_changed();
    if (list_dir(listing_.get())) {
        try {
            {
                std::lock_guard<std::mutex> lk(mu_);
                plan_loads_locked(s, &plan);
            }
            load(s, &plan);
            std::lock_guard<std::mutex> lk(mu_);
            commit_loads_locked(s, &plan);
        } catch (...) {
            QEV_ERR_AT("qev_open_reader", "value index files not loaded at opening: out of memory\n");
        }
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
        QEV_ERR_AT("qev_open_reader", "value index not followed: no thread; the files loaded stay in use\n");
    }
}

// ---------------------------------------------------------------------------
// The queries' and the handle's calls

void ReaderIndex::follow(const StateSnapshot &s) noexcept {
    if (!asked_.load(std::memory_order_relaxed)) asked_.store(true, std::memory_order_relaxed);
    if (s.cuts <= valid_cuts_.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> lk(mu_);
    if (s.cuts > valid_cuts_.load(std::memory_order_relaxed) && listing_ != nullptr) revalidate_locked(s);
}

ValueIndexCoverage ReaderIndex::coverage_locked() const noexcept {
    ValueIndexCoverage c;
    c.threads = 1;
    const uint64_t sealed = sealed_pages(seen_.blocks, kRecentWindow);
    c.sealed_pages = sealed;
    c.logs = seen_.logs;
    c.building = building_ ? 1 : 0;
    std::vector<ValueIndex::Piece> pieces;
    if (view_ != nullptr) {
        for (uint64_t i = 0; i < view_->n; i++) {
            const ValueIndex::Piece &p = view_->piece[i];
            const uint64_t b = std::min(p.end, seen_.logs);
            if (p.first >= b) continue;
            if (p.seg->page() != kRunPage && p.seg->page() < sealed) {
                c.pages_with_files++;
                c.files_logs += b - p.first;
            } else {
                c.run_logs += b - p.first;
            }
            try {
                pieces.push_back(p);
            } catch (...) {}
        }
    }
    // A sealed page without its file in use is dealt with when it has no
    // logs, or when the directory offers no file for it that is still to be
    // tried (none yet, or one refused): its logs are scanned until the
    // writer makes one, and it lags.
    c.pages_done = c.pages_with_files;
    uint64_t scanned = 0;
    for (uint64_t p = 0; p < sealed; p++) {
        bool in_use = false;
        for (const auto &h : held_) in_use |= h->page == p;
        if (in_use) continue;
        const qev_block_t *a = src_.record(src_.ctx, p * QEV_BLOCKS_PER_PAGE);
        const qev_block_t *b = src_.record(src_.ctx, (p + 1) * QEV_BLOCKS_PER_PAGE);
        if (a != nullptr && b != nullptr && b->offset == a->offset) {
            c.pages_done++;  // no logs: nothing to index
            continue;
        }
        bool pending = false;
        for (const Listing::Entry &e : listing_ != nullptr ? listing_->entries : std::vector<Listing::Entry>{}) {
            if (e.page != p) continue;
            pending = true;
            for (const auto &r : refused_) pending &= !(r.first == e.name && r.second == e.ino);
        }
        if (!pending) c.pages_done++, scanned++;
    }
    c.lagging = scanned > 0;
    // The newest logs: covered from where the files end, or over the most
    // the own runs may cover.
    const uint64_t tail = reach(pieces, unsealed_first(seen_.blocks, seen_.logs));
    const uint64_t from = std::max(tail, seen_.logs > kReaderRunLogs ? seen_.logs - kReaderRunLogs : 0);
    c.complete = c.pages_done >= sealed && reach(pieces, from) >= seen_.logs;
    return c;
}

ValueIndexCoverage ReaderIndex::coverage() noexcept {
    std::lock_guard<std::mutex> lk(mu_);
    return coverage_locked();
}

ValueIndexCoverage ReaderIndex::wait_complete(int64_t ms) noexcept {
    asked_.store(true, std::memory_order_relaxed);
    StateSnapshot now;
    const bool known = reader_load(store_, &now) == QEV_OK;
    std::unique_lock<std::mutex> lk(mu_);
    const uint64_t p0 = passes_;
    wake_ = true;  // a pass now; then one every kPassWait
    waiters_++;    // and runs built without waiting for the writer's files
    wake_cv_.notify_all();
    // Two passes at least: runs are built over logs one pass old.
    const auto done = [&] {
        if (!running_) return true;
        if (passes_ < p0 + 2) return false;
        if (known && (seen_.blocks < now.blocks || seen_.logs < now.logs)) return false;
        return coverage_locked().complete;
    };
    const auto step = std::chrono::milliseconds(kPassWait);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms < 0 ? 0 : ms);
    bool ok = done();
    while (!ok && (ms < 0 || std::chrono::steady_clock::now() < deadline)) {
        idle_cv_.wait_for(lk, step);
        ok = done();
    }
    waiters_--;
    ValueIndexCoverage c = coverage_locked();
    c.complete = ok && running_ && c.complete;
    return c;
}

}  // namespace qev
