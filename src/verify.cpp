// qev_verify: the whole check of a store on demand (what opening and the
// first reads check cheaply, done in full).  Each problem is one ERR line.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "binding.hpp"
#include "err.hpp"
#include "postings.hpp"
#include "store.hpp"

namespace {

constexpr uint64_t kBlocksPerPage = QEV_BLOCKS_PER_PAGE;
constexpr uint64_t kLogsPerPage = QEV_LOGS_PER_PAGE;

struct Check {
    qev::Store *store;
    qev::IndexSource src;
    uint64_t blocks, logs;
    uint64_t problems = 0;
    // A reader's check keeps its lines until it knows that no rollback of
    // the writer overlapped it (a problem seen then may be the writer's
    // overwrite, not the store's); null: written at once.
    std::vector<std::string> *held = nullptr;
};

void problem(Check &c, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void problem(Check &c, const char *fmt, ...) {
    c.problems++;
    char line[PATH_MAX + 512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    if (c.held == nullptr) {
        QEV_ERR_AT("qev_verify", "%s", line);
        return;
    }
    try {
        c.held->emplace_back(line);
    } catch (...) {
        QEV_ERR_AT("qev_verify", "%s", line);
    }
}

#define PROBLEM(c, ...) problem(c, __VA_ARGS__)

// A page file of the kind: present with its size.
void check_page_file(Check &c, uint64_t page, char kind, uint64_t size) {
    char path[PATH_MAX + 1];
    if (!qev::page_name(path, c.store, page, kind)) return;
    struct stat st;
    if (lstat(path, &st) != 0) {
        PROBLEM(c, "page file %s: %s\n", path, std::strerror(errno));
    } else if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != size) {
        PROBLEM(c, "page file %s: %s, %" PRIu64 " bytes where %" PRIu64 " are due\n", path,
                S_ISREG(st.st_mode) ? "a regular file" : "not a regular file", static_cast<uint64_t>(st.st_size), size);
    }
}

// The block records: present, each offset the sum of the counts below, the
// last one's end the manifest's log count; the page files there.
void check_records(Check &c) {
    uint64_t expect = 0;
    for (uint64_t p = 0; p * kBlocksPerPage < c.blocks; p++) {
        check_page_file(c, p, 'b', qev::kBlocksPageSize);
        const qev_block_t *page = c.store->blocks_table.get(p);
        if (page == nullptr) {
            PROBLEM(c, "blocks page %02" PRIx64 " is not mapped\n", p);
            return;
        }
        const uint64_t n = std::min(kBlocksPerPage, c.blocks - p * kBlocksPerPage);
        for (uint64_t i = 0; i < n; i++) {
            uint64_t count = qev::load_count(page + i);
            // The newest block may have grown since the counters were loaded
            // (the writer appends to it before it publishes them).
            if (p * kBlocksPerPage + i == c.blocks - 1 && page[i].offset <= c.logs)
                count = std::min(count, c.logs - page[i].offset);
            if (page[i].offset != expect || count > c.logs || expect > c.logs - count) {
                PROBLEM(c,
                        "block %" PRIu64 ": record says %" PRIu64 " logs from log %" PRIu64
                        ", where its logs begin at %" PRIu64 " of %" PRIu64 "\n",
                        p * kBlocksPerPage + i, count, page[i].offset, expect, c.logs);
                return;
            }
            expect += count;
        }
    }
    // Inserts may have gone on since the counters were loaded (logs_count
    // is loaded after blocks_count, so it covers at least the records').
    if (expect > c.logs ||
        (expect != c.logs && (c.store->reader || (c.store->logs_count.load(std::memory_order_seq_cst) == c.logs &&
                                                  c.store->blocks_count.load(std::memory_order_seq_cst) == c.blocks))))
        PROBLEM(c, "the store counts %" PRIu64 " logs, its block records %" PRIu64 "\n", c.logs, expect);
    for (uint64_t d = 0; d * kLogsPerPage < c.logs; d++) {
        check_page_file(c, d, 'a', qev::kAddressPageSize);
        check_page_file(c, d, 't', qev::kTopicPageSize);
        if (qev::data_addresses(c.store, d) == nullptr || qev::data_topics(c.store, d) == nullptr)
            PROBLEM(c, "data page %02" PRIx64 " is not mapped\n", d);
    }
}

// One value index file, read whole: absent (removed or replaced meanwhile)
// is no problem; anything else the whole check or the binding refuses is.
void check_index_file(Check &c, const char *path, uint64_t page, uint64_t first, uint64_t end) {
    const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT) PROBLEM(c, "value index file %s: %s\n", path, std::strerror(errno));
        return;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 16) {
        close(fd);
        PROBLEM(c, "value index file %s: not a postings file\n", path);
        return;
    }
    const uint64_t len = static_cast<uint64_t>(st.st_size);
    void *m = mmap(nullptr, len, PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    if (m == MAP_FAILED) {
        PROBLEM(c, "value index file %s: %s\n", path, std::strerror(errno));
        return;
    }
    const uint8_t *b = static_cast<const uint8_t *>(m);
    const char *why = "";
    const uint64_t tag = page == qev::kRunPage ? UINT64_MAX : page;
    if (!qev::Segment::valid(b, len, tag, first, end, &why)) {
        PROBLEM(c, "value index file %s: %s\n", path, why);
    } else if (const auto s = qev::Segment::view(b, len, tag, first, end, &why)) {
        const qev::Binding bind = s->binding();
        if (bind.sample != qev::binding_sample(c.src, page, first, end) ||
            bind.digest != qev::binding_digest(c.src, page, first, end) ||
            (page != qev::kRunPage && bind.records != 0 &&
             bind.records != qev::binding_records(c.src, page, first, end)))
            PROBLEM(c, "value index file %s: built from other data than the store's\n", path);
    }
    munmap(m, len);
}

// Every sealed page's file (a missing one is still to be built: no
// problem), and every run file over logs the store holds (one past them was
// left by a kill and goes at the next opening).
void check_index(Check &c) {
    const uint64_t sealed = qev::sealed_pages(c.blocks, qev::kRecentWindow);
    for (uint64_t p = 0; p < sealed; p++) {
        const qev_block_t *a = c.src.record(c.src.ctx, p * kBlocksPerPage);
        const qev_block_t *b = c.src.record(c.src.ctx, (p + 1) * kBlocksPerPage);
        if (a == nullptr || b == nullptr || b->offset <= a->offset) continue;
        char path[PATH_MAX + 1];
        const int rc = std::snprintf(path, sizeof path, "%s/%02" PRIx64 ".v.qev", c.store->datadir, p);
        if (rc > 0 && rc < PATH_MAX) check_index_file(c, path, p, a->offset, b->offset);
    }
    DIR *d = opendir(c.store->datadir);
    if (d == nullptr) return;
    while (const dirent *e = readdir(d)) {
        uint64_t first = 0, end = 0;
        if (!qev::parse_run_name(e->d_name, &first, &end) || end > c.logs) continue;
        char path[PATH_MAX + 1];
        const int rc = std::snprintf(path, sizeof path, "%s/%s", c.store->datadir, e->d_name);
        if (rc > 0 && rc < PATH_MAX) check_index_file(c, path, qev::kRunPage, first, end);
    }
    closedir(d);
}

}  // namespace

namespace {

// How often a reader checks again when a rollback of the writer overlapped
// the check, before it gives up.
constexpr int kReaderTries = 8;

// A reader checks under one snapshot of the writer's counters, its pages
// mapped, reading nothing it could write; when a cut was published
// meanwhile it checks again, and writes the problems of a check no cut
// overlapped.
qev_status_t reader_verify(qev::Store *store, uint64_t *problems) noexcept {
    *problems = 0;
    for (int tries = 0; tries < kReaderTries; tries++) {
        qev::StateSnapshot s;
        if (const qev_status_t rc = qev::reader_load(store, &s); rc != QEV_OK) {
            QEV_ERR_AT("qev_verify", "the counters of %s cannot be had: %s\n", store->datadir, qev_strerror(rc));
            return rc;
        }
        std::vector<std::string> held;
        Check c{store, qev::store_index_source(store), s.blocks, s.logs};
        c.held = &held;
        check_records(c);
        check_index(c);
        if (qev::reader_cut_since(store, s)) continue;
        for (const std::string &line : held) QEV_ERR_AT("qev_verify", "%s", line.c_str());
        *problems = c.problems;
        return QEV_OK;
    }
    QEV_ERR_AT("qev_verify", "the writer of %s rolled the store back during each of %d checks\n", store->datadir,
               kReaderTries);
    return QEV_ERR_BUSY;
}

}  // namespace

qev_status_t qev::store_verify(Store *store, uint64_t *problems) noexcept {
    if (store->reader) return reader_verify(store, problems);
    Check c{store, qev::store_index_source(store), 0, 0};
    // The counters are loaded inside a read section, so that a rollback
    // meanwhile waits before it overwrites what the check reads.
    qev::ValueIndex::Reader section(store->vindex);
    c.blocks = store->blocks_count.load(std::memory_order_seq_cst);
    c.logs = store->logs_count.load(std::memory_order_seq_cst);
    check_records(c);
    check_index(c);
    *problems = c.problems;
    return QEV_OK;
}
