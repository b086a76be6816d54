// Data pages mapped at their first use (see lazy_pages.hpp).
#include "lazy_pages.hpp"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "err.hpp"

namespace qev {

namespace {

thread_local bool t_query = false;   // a LazyQuery lives on this thread
thread_local bool t_failed = false;  // a map() failed inside it

}  // namespace

LazyQuery::LazyQuery() noexcept : outer_(!t_query) {
    if (outer_) t_query = true, t_failed = false;
}
LazyQuery::~LazyQuery() {
    if (outer_) t_query = false, t_failed = false;
}
bool LazyQuery::failed() const noexcept { return t_failed; }

bool page_present(const char *path, uint64_t need, const char *func) noexcept {
    if (need == 0) return true;
    struct stat st;
    if (lstat(path, &st) != 0) {
        if (func != nullptr) QEV_ERR_AT(func, "missing page file %s\n", path);
        return false;
    }
    if (S_ISLNK(st.st_mode)) {
        errno = ELOOP;
        if (func != nullptr) QEV_OPEN_FAILED_AT(func, path, "");
        return false;
    }
    if (static_cast<uint64_t>(st.st_size) < need) {
        if (func != nullptr) QEV_ERR_AT(func, "page file %s is shorter than the data it must hold\n", path);
        return false;
    }
    return true;
}

bool LazyPages::init(const char *datadir, uint64_t n, uint64_t logs, PageTable<uint64_t> *addresses,
                     PageTable<uint64_t> *topics, bool read_only) noexcept {
    datadir_ = datadir;
    read_only_ = read_only;
    logs_ = logs;
    addresses_ = addresses;
    topics_ = topics;
    if (n == 0) return true;
    slot_.reset(new (std::nothrow) Slot[n]);
    if (slot_ == nullptr) {
        QEV_ALLOC_FAILED_AT("qev_open", "alloc data pages");
        return false;
    }
    // Every chunk the pages' entries lie in, made now by the opening thread:
    // a null entry is what the table holds for an unmapped page anyway.
    for (uint64_t d = 0; d < n; d += PageTable<uint64_t>::kChunkEntries)
        if (!addresses->set(d, nullptr) || !topics->set(d, nullptr)) {
            QEV_ALLOC_FAILED_AT("qev_open", "alloc page table");
            slot_.reset();
            return false;
        }
    if (!addresses->set(n - 1, nullptr) || !topics->set(n - 1, nullptr)) {
        QEV_ALLOC_FAILED_AT("qev_open", "alloc page table");
        slot_.reset();
        return false;
    }
    n_ = n;
    return true;
}

bool LazyPages::map(uint64_t d, bool topics) const noexcept {
    if (d >= n_) return false;
    PageTable<uint64_t> *table = topics ? topics_ : addresses_;
    std::lock_guard<std::mutex> lk(mu_);
    if (table->get(d) != nullptr) return true;  // mapped by another thread meanwhile
    Slot &s = slot_[d];
    const uint64_t held = std::min<uint64_t>(logs_ - d * QEV_LOGS_PER_PAGE, QEV_LOGS_PER_PAGE);
    const uint64_t width = topics ? 32 : 8;
    char path[PATH_MAX + 1];
    const int rc = std::snprintf(path, sizeof path, "%s/%02" PRIx64 ".%c.qev", datadir_, d, topics ? 't' : 'a');
    // Its lines only at the page's first failure: a host that counts again
    // and again over a lost page gets its status each time, and one line.
    const char *func = s.reported || t_query ? nullptr : "qev_open_data_page";
    file_t *f = topics ? &s.topics : &s.addresses;
    if (rc < 0 || rc >= PATH_MAX || !page_present(path, held * width, func) ||
        !open(f, path, QEV_LOGS_PER_PAGE * width)) {
        if (func != nullptr) {
            QEV_ERR_AT(func, "data page %02" PRIx64 " cannot be mapped\n", d);
            s.reported = true;
        }
        if (t_query) t_failed = true;
        return false;
    }
    // A release store: the mapping is complete before a reader's acquire
    // load finds it.
    table->set(d, static_cast<uint64_t *>(f->addr));
    return true;
}

// The writer's mapping is file_open's (read-write, the length reserved: a
// rollback may write into the page again); a reader's is read-only.  Either
// way the descriptor is closed at once: the mapping needs none, and
// descriptors kept open would grow the process's table while other threads
// run, each growth waiting for an RCU grace period in the kernel (about
// 10 ms a time, measured in a first count that mapped 200 pages).
bool LazyPages::open(file_t *f, const char *path, uint64_t len) const noexcept {
    if (!read_only_) {
        if (file_open(f, path, len) != 0) return false;
        close(f->fd);
        f->fd = -1;
        return true;
    }
    const int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    void *a = mmap(nullptr, len, PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    if (a == MAP_FAILED) return false;
    *f = file_t{-1, 0, len, a};
    return true;
}

void LazyPages::release() noexcept {
    for (uint64_t d = 0; d < n_; d++) {
        Slot &s = slot_[d];
        for (file_t *f : {&s.addresses, &s.topics})
            if (f->addr != nullptr) munmap(f->addr, f->len);
        if (addresses_->get(d) != nullptr) addresses_->set(d, nullptr);
        if (topics_->get(d) != nullptr) topics_->set(d, nullptr);
        s.addresses = s.topics = file_t{-1, 0, 0, nullptr};
    }
    slot_.reset();
    n_ = 0;
}

}  // namespace qev
