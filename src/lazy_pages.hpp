// The data pages of a reopened store mapped at their first use instead of
// at opening, so that opening costs the same whatever the store's size: a
// one-shot count that the value index answers maps none of them.
//
// Pages [0, size()) are the store's older data pages (every one but the
// newest, which the opening maps as before).  Their page table entries stay
// null until map() sets them: a query, a scan, the indexer, qev verify or
// the inserting thread (after a rollback into such a page) that finds an
// entry null calls map(), which opens, checks and maps that one file (a
// count that reads only topics maps no address file) under a mutex, sets
// its entry (release), and keeps it mapped until release().  A page whose file is missing,
// shorter than the logs it holds, or cannot be mapped gets an ERR line (once
// per page) and stays unmapped; the calling thread's failure flag is set, so
// that its query returns QEV_ERR_IO instead of counting without the page.
// The next use tries again.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "logsvandrel.h"
#include "page_table.hpp"

namespace qev {

class LazyPages {
public:
    LazyPages() = default;
    LazyPages(const LazyPages &) = delete;
    LazyPages &operator=(const LazyPages &) = delete;
    ~LazyPages() { release(); }

    // Pages [0, n) of directory `datadir` (the store's; it outlives this),
    // of a store of `logs` logs, mapped at first use into the two tables,
    // whose chunks for those pages are made here: map() then only stores
    // into existing chunks, beside the inserting thread's own stores.  False
    // after an ERR line when memory runs out.  Once, before any map().
    // With `read_only` (a store opened for reading only) the files are
    // opened O_RDONLY and mapped PROT_READ, nothing reserved or written.
    bool init(const char *datadir, uint64_t n, uint64_t logs, PageTable<uint64_t> *addresses,
              PageTable<uint64_t> *topics, bool read_only = false) noexcept;
    uint64_t size() const noexcept { return n_; }
    // Maps the topic or address file of page d (d < size()) unless mapped
    // already; any thread.  False
    // after its ERR line (at the page's first failure; none inside a
    // LazyQuery, which notes the failure instead).
    bool map(uint64_t d, bool topics) const noexcept;
    // Unmaps every page mapped; no thread may read them any more.
    void release() noexcept;

private:
    struct Slot {
        file_t addresses{-1, 0, 0, nullptr};
        file_t topics{-1, 0, 0, nullptr};
        bool reported = false;  // its failure has had its line
    };
    bool open(file_t *f, const char *path, uint64_t len) const noexcept;

    const char *datadir_ = nullptr;
    bool read_only_ = false;
    uint64_t n_ = 0, logs_ = 0;
    PageTable<uint64_t> *addresses_ = nullptr, *topics_ = nullptr;
    std::unique_ptr<Slot[]> slot_;
    mutable std::mutex mu_;  // guards slot_'s entries
};

// Whether page file `path` holds at least `need` bytes (need 0: it need
// not exist), and is no symbolic link; otherwise false after an ERR line
// from `func` (none when func is null).  On reload and at a first use alike,
// a page file must hold the bytes the counters cover: creating it, or
// extending it with zeros, would answer queries from zeros in place of the
// lost data.
bool page_present(const char *path, uint64_t need, const char *func) noexcept;

// A query's watch over the mappings it makes: while it lives, a failed
// map() on this thread writes no line (a query writes none) and is noted.
class LazyQuery {
public:
    LazyQuery() noexcept;
    ~LazyQuery();
    LazyQuery(const LazyQuery &) = delete;
    LazyQuery &operator=(const LazyQuery &) = delete;
    // Whether a map() on this thread failed since construction.
    bool failed() const noexcept;

private:
    bool outer_;  // the query's watch, not one nested inside it
};

}  // namespace qev
