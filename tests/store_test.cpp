// The store handle: opening new and existing data directories, the manifest,
// page files and their names, the RAM-locking policy, the directory lock and
// closing.
#define QEV_TEST_DEFINE_MALLOC_FAILURE
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "diag_lines.hpp"
#include "file_size_limit.hpp"
#include "handle.hpp"
#include "line_capture.hpp"
#include "log_values.hpp"
#include "logsvandrel.h"
#include "malloc_failure.hpp"
#include "mlock_control.hpp"
#include "page_files.hpp"
#include "process_maps.hpp"
#include "store_queries.hpp"
#include "temp_files.hpp"

namespace {

using qevtest::Capture;
using qevtest::page_name;
using qevtest::StoreHandle;
using qevtest::TempDir;

// A blocks page covers 100000 block numbers, so this size comes to 272 bytes per block. The
// locking tests also count their RAM budgets in this unit.
constexpr uint64_t kBlocksPageSize = 27200000;
// A data page covers 1000000 logs and is a pair of files: 8 bytes per log in the address file and
// 32 per log in the topic file.
constexpr uint64_t kAddressPageSize = 8000000;
constexpr uint64_t kTopicPageSize = 32000000;

// An address that no store test ever inserts, for filters that must fail to
// decode or must match nothing.
const std::string kShortAddress = "0x" + std::string(39, '1');

// Gives each test its own temporary data directory and the names of the files the store keeps
// there. SetUp resolves the directory to its canonical path, as qev_open does with its argument,
// so names built by file() and page() can be compared with the names of the process's mappings.
class Store : public ::testing::Test {
protected:
    void SetUp() override { path = qevtest::real(dir.path()); }
    std::string file(const std::string &name) const { return path + "/" + name; }
    std::string page(uint64_t n, char kind) const { return file(page_name(n, kind)); }
    bool mapped(uint64_t n, char kind) const { return qevtest::mapping_count(page(n, kind)) > 0; }

    // A file of `size` bytes that takes no disk space.
    void sparse(const std::string &p, uint64_t size) const {
        // The file is opened without O_TRUNC, so what an existing file holds up to the new size is
        // kept. A failed ASSERT here returns from this helper and not from the test that called
        // it.
        int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0) << p;
        ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
        ::close(fd);
    }
    // Blocks pages and data pages are counted apart because the block counter and the log counter
    // fill them independently. Tests that write a manifest by hand call this first, since a reload
    // refuses a directory that lacks a page its counters need. make_pages(1, 1) makes three files:
    // 00.b, 00.a and 00.t.
    void make_pages(uint64_t blocks_pages, uint64_t data_pages) const {
        for (uint64_t i = 0; i < blocks_pages; i++) sparse(page(i, 'b'), kBlocksPageSize);
        for (uint64_t i = 0; i < data_pages; i++) {
            sparse(page(i, 'a'), kAddressPageSize);
            sparse(page(i, 't'), kTopicPageSize);
        }
    }

    // A StoreHandle local to a test body is destroyed before the fixture's members, so the store
    // is closed before this directory's destructor runs.
    TempDir dir;
    std::string path;
};

// Reads the file in chunks of 1 MiB (2^17 words of 8 bytes) and compares whole words, which covers
// every byte because the three page sizes are multiples of 8. A file that cannot be opened gives
// false. A read error ends the loop just as the end of the file does, and the comparison of `seen`
// with `size` then turns it into false.
bool all_zero_file(const std::string &p, uint64_t size) {
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::vector<uint64_t> buf(1 << 17);
    uint64_t seen = 0;
    bool zero = true;
    for (;;) {
        ssize_t got = ::read(fd, buf.data(), buf.size() * 8);
        if (got <= 0) break;
        for (ssize_t i = 0; i < got / 8; i++) zero = zero && buf[i] == 0;
        seen += static_cast<uint64_t>(got);
    }
    ::close(fd);
    return zero && seen == size;
}

// Returns the permission bits without the file type. A missing file gives 0, which fails a
// comparison with 0644 or 0600 instead of ending the test.
mode_t mode_of(const std::string &p) {
    struct stat st;
    if (stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// Counts the direct entries, subdirectories included but not their contents; the iterator leaves
// out "." and "..". It throws when the directory does not exist.
size_t entries_in(const std::string &d) {
    size_t n = 0;
    for (auto &e : std::filesystem::directory_iterator(d)) {
        (void)e;
        n++;
    }
    return n;
}

// ---------------------------------------------------------------------------
// Opening a new data directory

TEST_F(Store, OpenOfAnEmptyDirectoryCreatesManifestAndFirstPages) {
    // Fixes the process-wide mask so that the expected modes do not depend on who runs the test: a
    // stream creates a file with 0666, and 0666 without 022 is 0644. The pages are expected at
    // 0600, which this mask leaves as it is.
    mode_t old = umask(022);
    StoreHandle s;
    ASSERT_EQ(s.open(path), QEV_OK);
    umask(old);
    ASSERT_NE(s.store, nullptr);
    EXPECT_EQ(s.blocks(), 0u);
    EXPECT_EQ(s.logs(), 0u);
    EXPECT_EQ(qevtest::read_file(file("toc.txt")), "0 0");
    EXPECT_EQ(mode_of(file("toc.txt")), 0644u) << "the manifest has the stream library's default mode";
    const struct {
        char kind;
        uint64_t size;
    } pages[] = {{'b', kBlocksPageSize}, {'a', kAddressPageSize}, {'t', kTopicPageSize}};
    for (auto p : pages) {
        std::string f = page(0, p.kind);
        EXPECT_EQ(qevtest::file_size(f), static_cast<int64_t>(p.size)) << f;
        EXPECT_TRUE(all_zero_file(f, p.size)) << f;
        EXPECT_EQ(mode_of(f), 0600u) << f;
        EXPECT_TRUE(mapped(0, p.kind)) << f;
    }
    EXPECT_EQ(qevtest::file_size(path + "/state.qev"), 4096) << "the counters for other processes";
    EXPECT_EQ(entries_in(path), 5u) << "manifest, state file and three page files, nothing else";
}

TEST_F(Store, OpenOfAMissingDirectoryFailsWithoutCreatingAnything) {
    std::string missing = path + "/absent";
    // The value 0x1 is a marker that is compared but not dereferenced. It tells an output pointer
    // that the call set to nullptr from one that the call did not touch, which a variable starting
    // as nullptr could not show. Later tests use it the same way.
    qev_t *out = reinterpret_cast<qev_t *>(0x1);
    qev_status_t rc;
    std::vector<std::string> lines;
    {
        Capture err(2);
        rc = qev_open(missing.c_str(), 0, &out);
        lines = err.lines();
    }
    EXPECT_EQ(rc, QEV_ERR_DATADIR);
    EXPECT_EQ(out, nullptr);
    ASSERT_EQ(lines.size(), 1u);
    qevtest::DiagLine d = qevtest::parse_line(lines[0]);
    ASSERT_TRUE(d.ok) << lines[0];
    EXPECT_EQ(d.kind, "ERR");
    EXPECT_EQ(d.func, "qev_open");
    EXPECT_TRUE(qevtest::ends_with(d.file, "store.cpp")) << d.file;
    // The message places the failure at resolving the path, the step before any file name in the
    // directory can be built. That is why the missing directory is not created either.
    EXPECT_EQ(d.message, qevtest::perror_text("datadir's realpath", ENOENT));
    EXPECT_FALSE(qevtest::exists(missing));
    EXPECT_EQ(entries_in(path), 0u);
}

TEST_F(Store, FailedHandleAllocationIsReported) {
    if (!qevtest::kCanFailMalloc) GTEST_SKIP() << "allocations cannot be made to fail in this build";
    qev_t *out = reinterpret_cast<qev_t *>(0x1);
    qev_status_t rc;
    std::vector<std::string> lines;
    {
        Capture err(2);
        // The failure is armed after the capture is set up and disarmed before lines() builds its
        // strings. Otherwise an allocation of the test's own could use up the failure or be hit by
        // it.
        qevtest::fail_next_mallocs(1);
        rc = qev_open(path.c_str(), 0, &out);
        qevtest::fail_next_mallocs(0);
        lines = err.lines();
    }
    EXPECT_EQ(rc, QEV_ERR_ALLOC);
    // This differs from the missing directory, where out becomes nullptr: with no handle the call
    // returns before it writes to out or creates a file.
    EXPECT_EQ(out, reinterpret_cast<qev_t *>(0x1)) << "out is not written";
    ASSERT_EQ(lines.size(), 1u);
    qevtest::DiagLine d = qevtest::parse_line(lines[0]);
    ASSERT_TRUE(d.ok) << lines[0];
    EXPECT_EQ(d.func, "qev_open");
    EXPECT_EQ(d.message, qevtest::perror_text("malloc qev_t", ENOMEM));
    EXPECT_EQ(entries_in(path), 0u) << "nothing is created";
}

TEST_F(Store, OpenOfARegularFileIsUnknown) {
    std::string f = file("plain");
    qevtest::write_file(f, "not a directory");
    qev_t *out = reinterpret_cast<qev_t *>(0x1);
    // A regular file has a canonical path, so resolving it succeeds and the status is not
    // QEV_ERR_DATADIR. The open fails one step later, when toc.txt is to be created beneath a name
    // that is no directory.
    EXPECT_EQ(qev_open(f.c_str(), 0, &out), QEV_ERR_UNKNOWN);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(qevtest::read_file(f), "not a directory");
}

TEST_F(Store, RelativePathIsResolvedOnce) {
    ASSERT_EQ(mkdir(file("data").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(file("elsewhere").c_str(), 0700), 0);
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(path.c_str()), 0);
    StoreHandle s;
    qev_status_t rc = s.open("data");
    ASSERT_EQ(chdir(file("elsewhere").c_str()), 0);
    // A block of blocks page 01 creates its page file after the change of
    // directory: it must land beside the others.
    qev_status_t ins = QEV_ERR_UNKNOWN;
    if (rc == QEV_OK) ins = s.insert({qevtest::make_log(QEV_BLOCKS_PER_PAGE, 1)});
    // The store is closed while the process is still in the other directory, so the closing too
    // has to work from the path resolved at the open.
    s.close();
    ASSERT_EQ(chdir(cwd), 0);
    // The two statuses are checked after the working directory is restored. An ASSERT on rc right
    // after the open would return from the test and leave the whole process in the temporary
    // directory.
    ASSERT_EQ(rc, QEV_OK);
    EXPECT_EQ(ins, QEV_OK);
    EXPECT_TRUE(qevtest::exists(file("data/01.b.qev")));
    // The block counter is the highest stored block number plus one, not the number of blocks with
    // logs: one log in block 100000 gives "100001 1".
    EXPECT_EQ(qevtest::read_file(file("data/toc.txt")), "100001 1");
    EXPECT_EQ(entries_in(file("elsewhere")), 0u);
}

// Builds a directory whose canonical path has exactly `len` characters below
// `base`, component by component (each at most 255 characters).
std::string deep_dir(const std::string &base, size_t len) {
    // `len` is the length of the whole result, `base` included. For a base of 20 characters and
    // len 423, the first component takes 200 and the path has 221. Now 202 characters remain, and
    // another 200 with its slash would leave one character, too few for a slash and a name. So the
    // component takes 199, the path has 421, and "/d" completes 423.
    std::string p = base;
    while (p.size() < len) {
        size_t r = len - p.size();  // still to add, slashes included
        size_t comp = r - 1;
        if (comp > 200) {
            comp = 200;
            if (r - 1 - comp == 1) comp = 199;  // a lone slash cannot follow
        }
        // One missing character cannot be filled, which happens when `base` is itself one short of
        // `len`. The empty result, like a base that is already too long, fails the caller's check
        // of the size.
        if (comp == 0) return "";
        p += "/" + std::string(comp, 'd');
        if (mkdir(p.c_str(), 0700) != 0) return "";
    }
    return p;
}

TEST_F(Store, PathsOfPathMaxCharactersAreRefused) {
    // With a PATH_MAX of 4096 the first directory has 4088 characters, and 4088 + 8 = 4096 leaves
    // no room for the terminating null of the manifest path. The second has 4087: its manifest
    // path of 4095 fits, and the page name of 4096 is the first that does not. The two statuses
    // tell how far the opening came.
    struct Case {
        size_t dir_len;
        qev_status_t status;
        const char *what;
    };
    // "/toc.txt" adds 8 characters and "/00.b.qev" 9: the manifest path or
    // the first page name reaches PATH_MAX.
    const Case cases[] = {
        {PATH_MAX - 8, QEV_ERR_UNKNOWN, "manifest path of PATH_MAX characters"},
        {PATH_MAX - 9, QEV_ERR_IO, "page name of PATH_MAX characters"},
    };
    for (const Case &c : cases) {
        TempDir base;
        std::string d = deep_dir(qevtest::real(base.path()), c.dir_len);
        ASSERT_EQ(d.size(), c.dir_len) << c.what;
        char cwd[PATH_MAX];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        // The store is opened as "." from inside the directory. The argument is one character
        // long, so what reaches the limit is the path after resolution.
        ASSERT_EQ(chdir(d.c_str()), 0) << c.what;
        qev_t *out = reinterpret_cast<qev_t *>(0x1);
        qev_status_t rc;
        {
            Capture err(2);
            rc = qev_open(".", 0, &out);
        }
        ASSERT_EQ(chdir(cwd), 0);
        EXPECT_EQ(rc, c.status) << c.what;
        EXPECT_EQ(out, nullptr) << c.what;
        // If an open succeeds against expectation, the handle is freed here so that its pages and
        // its lock do not stay behind for the next case.
        if (out != nullptr && rc == QEV_OK) qev_free(out);
    }
}

// ---------------------------------------------------------------------------
// Reloading an existing directory

struct ManifestCase {
    const char *text;
    qev_status_t status;
    // The counters expected after a successful open. Refused manifests carry zeros, for which
    // records_agree writes nothing.
    uint64_t blocks, logs;
};

// The accepted rows show that white space may come before and between the two numbers and that
// text after them is ignored. The negative rows matter because the scanf family accepts a minus
// sign for unsigned conversions and wraps the value, so the store has to refuse it itself. "100000
// 1000000" is the largest pair that one blocks page and one data page hold.
const ManifestCase kManifests[] = {
    {"0 0", QEV_OK, 0, 0},
    {"5 7", QEV_OK, 5, 7},
    {"5 7 and text after the numbers", QEV_OK, 5, 7},
    {"  5\n7\n", QEV_OK, 5, 7},
    {"100000 1000000", QEV_OK, 100000, 1000000},
    {"5", QEV_ERR_IO, 0, 0},
    {"5 ", QEV_ERR_IO, 0, 0},
    {"", QEV_ERR_IO, 0, 0},
    {"blocks logs", QEV_ERR_IO, 0, 0},
    {"5 x", QEV_ERR_IO, 0, 0},
    {"-1 5", QEV_ERR_IO, 0, 0},
    {"5 -1", QEV_ERR_IO, 0, 0},
};

// Makes the newest block's record end at the log counter, as a reload
// requires of the records beneath a manifest.
void records_agree(const std::string &dir, uint64_t blocks, uint64_t logs) {
    // With no blocks there is no newest record to adjust. Otherwise the record gets a count of 0
    // and the log counter as its offset, so offset plus count equals the counter: "5 7" writes
    // block 4 with offset 7.
    if (blocks == 0) return;
    qev_block_t rec = {};
    rec.offset = logs;
    qevtest::write_record(dir, blocks - 1, rec);
}

TEST_F(Store, ReloadReadsTheTwoCountersOfTheManifest) {
    make_pages(1, 1);
    for (const ManifestCase &c : kManifests) {
        qevtest::write_file(file("toc.txt"), c.text);
        records_agree(path, c.blocks, c.logs);
        qev_t *out = reinterpret_cast<qev_t *>(0x1);
        qev_status_t rc;
        {
            Capture err(2);
            rc = qev_open(path.c_str(), 0, &out);
        }
        EXPECT_EQ(rc, c.status) << "manifest \"" << c.text << "\"";
        if (rc != QEV_OK) {
            EXPECT_EQ(out, nullptr);
            continue;
        }
        uint64_t b = 0, l = 0;
        EXPECT_EQ(qev_blocks_count(out, &b), QEV_OK);
        EXPECT_EQ(qev_logs_count(out, &l), QEV_OK);
        EXPECT_EQ(b, c.blocks) << c.text;
        EXPECT_EQ(l, c.logs) << c.text;
        // The text is compared before qev_free, so the check concerns the opening alone. The rows
        // with extra text or white space would show a manifest that was written again in its plain
        // form.
        EXPECT_EQ(qevtest::read_file(file("toc.txt")), c.text) << "a reload does not rewrite the manifest";
        qev_free(out);
    }
}

TEST_F(Store, ManifestIsRewrittenWholeWithNothingOfTheOldText) {
    make_pages(1, 1);
    // The old text is longer than the new one: seven characters against the four of "11 8".
    // Remains of it would show if the file were overwritten in place without being cut. Block 10
    // moves the block counter to 11, and one log is added to the 7.
    qevtest::write_file(file("toc.txt"), "5 7 xyz");
    records_agree(path, 5, 7);
    StoreHandle s;
    ASSERT_EQ(s.open(path), QEV_OK);
    ASSERT_EQ(s.insert({qevtest::make_log(10, 1)}), QEV_OK);
    EXPECT_EQ(qevtest::read_file(file("toc.txt")), "11 8");
    s.close();
    StoreHandle again;
    ASSERT_EQ(again.open(path), QEV_OK);
    EXPECT_EQ(again.blocks(), 11u);
    EXPECT_EQ(again.logs(), 8u);
}

struct PageCountCase {
    const char *manifest;
    uint64_t blocks_pages, data_pages;  // mapped after the reload
};

// Each count is the counter divided by the page's capacity and rounded up, but at least one. For
// 200001 blocks that is three pages of 100000, and for 2000001 logs three pages of 1000000. The
// rows in pairs sit on both sides of a page boundary.
const PageCountCase kPageCounts[] = {
    {"0 0", 1, 1},
    {"1 1", 1, 1},
    {"100000 1000000", 1, 1},
    {"100001 1000000", 2, 1},
    {"100000 1000001", 1, 2},
    {"200001 2000001", 3, 3},
};

TEST_F(Store, ReloadMapsThePagesTheCountersNeed) {
    // Four pages of each kind are one more than the largest case needs, so mapping a page too many
    // would be seen as well as mapping too few.
    make_pages(4, 4);
    for (const PageCountCase &c : kPageCounts) {
        qevtest::write_file(file("toc.txt"), c.manifest);
        uint64_t blocks = 0, logs = 0;
        ASSERT_EQ(std::sscanf(c.manifest, "%" SCNu64 " %" SCNu64, &blocks, &logs), 2);
        records_agree(path, blocks, logs);
        StoreHandle s;
        ASSERT_EQ(s.open(path), QEV_OK) << c.manifest;
        // The newest data page at once, the older ones at their first use
        // (the index's thread may read them meanwhile: lazy_pages_test
        // shows a reopened store that maps none of them).
        EXPECT_EQ(s.store->lazy.size(), c.data_pages - 1) << c.manifest;
        // Asking for a page's data maps it if it is still pending. The checks of the address and
        // topic mappings below rely on this loop having touched each data page the counters need.
        for (uint64_t d = 0; d < c.data_pages; d++) {
            EXPECT_NE(qev::data_addresses(s.store, d), nullptr) << c.manifest << " " << d;
            EXPECT_NE(qev::data_topics(s.store, d), nullptr) << c.manifest << " " << d;
        }
        for (uint64_t i = 0; i < 4; i++) {
            EXPECT_EQ(mapped(i, 'b'), i < c.blocks_pages) << c.manifest << " blocks page " << i;
            EXPECT_EQ(mapped(i, 'a'), i < c.data_pages) << c.manifest << " address page " << i;
            EXPECT_EQ(mapped(i, 't'), i < c.data_pages) << c.manifest << " topic page " << i;
        }
    }
}

TEST_F(Store, NextBlockBeyondAFullPageOpensTheNextPage) {
    // Blocks page 00 full, data page 00 full: the next log opens both 01s.
    make_pages(1, 1);
    // Block 99999 holds the log with index 999999, so it ends at 1000000, the log counter in the
    // manifest. The offset of the next block is worked out from this record, which lies in another
    // page than the block itself.
    qev_block_t last = {};
    last.count = 1;
    last.offset = 999999;
    qevtest::write_record(path, 99999, last);
    qevtest::write_file(file("toc.txt"), "100000 1000000");
    StoreHandle s;
    ASSERT_EQ(s.open(path), QEV_OK);
    // An exactly full page does not make the opening create its successor; the insert below does
    // that.
    EXPECT_FALSE(qevtest::exists(page(1, 'b')));
    EXPECT_FALSE(qevtest::exists(page(1, 'a')));
    qev_log_t log = qevtest::make_log(100000, 3, {4});
    ASSERT_EQ(s.insert({log}), QEV_OK);
    EXPECT_TRUE(mapped(1, 'b'));
    EXPECT_TRUE(mapped(1, 'a'));
    EXPECT_TRUE(mapped(1, 't'));
    s.close();
    qev_block_t rec = qevtest::read_record(path, 100000);
    EXPECT_EQ(rec.count, 1u);
    EXPECT_EQ(rec.offset, 1000000u) << "offset from slot 99999 of page 00";
    // Log index 1000000 is the first slot of data page 01, so this also shows that the fingerprint
    // went to the new file.
    EXPECT_EQ(qevtest::address_fp(path, 1000000), qevtest::fp_address(log));
    EXPECT_EQ(qevtest::read_file(file("toc.txt")), "100001 1000001");
}

TEST_F(Store, ReloadRefusesMissingPagesAndCreatesNothing) {
    struct Case {
        const char *manifest;
        uint64_t blocks_pages, data_pages;  // present before the reload
        std::string missing;
    };
    const Case cases[] = {
        {"100001 5", 2, 1, "01.b.qev"}, {"5 5", 1, 1, "00.b.qev"},       {"5 5", 1, 1, "00.a.qev"},
        {"5 5", 1, 1, "00.t.qev"},      {"5 1000001", 1, 2, "01.a.qev"}, {"5 1000001", 1, 2, "01.t.qev"},
    };
    for (const Case &c : cases) {
        TempDir d;
        std::string p = qevtest::real(d.path());
        for (uint64_t i = 0; i < c.blocks_pages; i++) sparse(p + "/" + page_name(i, 'b'), kBlocksPageSize);
        for (uint64_t i = 0; i < c.data_pages; i++) {
            sparse(p + "/" + page_name(i, 'a'), kAddressPageSize);
            sparse(p + "/" + page_name(i, 't'), kTopicPageSize);
        }
        // The full set of pages the counters call for is made first and one file is then removed.
        // Each case so names the one page whose absence it is about, among them both halves of a
        // data page.
        ASSERT_EQ(::unlink((p + "/" + c.missing).c_str()), 0);
        qevtest::write_file(p + "/toc.txt", c.manifest);
        size_t before = entries_in(p);
        // Counted right before the open, so that any descriptor a refused open leaves behind
        // changes the number. The entry count above does the same for files.
        int fds = qevtest::open_fd_count();
        qev_t *out = reinterpret_cast<qev_t *>(0x1);
        qev_status_t rc;
        std::string text;
        {
            Capture err(2);
            rc = qev_open(p.c_str(), 0, &out);
            text = err.stop();
        }
        EXPECT_EQ(rc, QEV_ERR_IO) << c.missing;
        EXPECT_EQ(out, nullptr);
        EXPECT_NE(text.find("ERR ["), std::string::npos) << "the refusal is reported";
        EXPECT_EQ(entries_in(p), before) << c.missing << ": nothing is created";
        EXPECT_FALSE(qevtest::exists(p + "/" + c.missing));
        EXPECT_EQ(qevtest::open_fd_count(), fds) << "everything acquired is released";
        EXPECT_EQ(qevtest::mapping_count(p + "/00.b.qev"), 0);
        EXPECT_EQ(qevtest::read_file(p + "/toc.txt"), c.manifest);
    }
}

TEST_F(Store, ReloadOfAnUnreadableManifestIsIo) {
    make_pages(1, 1);
    // A directory in the manifest's place fails to open for writing whoever runs the test, whereas
    // permission bits would not stop root.
    ASSERT_EQ(mkdir(file("toc.txt").c_str(), 0700), 0);  // exists, cannot be opened as a file
    qev_t *out = reinterpret_cast<qev_t *>(0x1);
    EXPECT_EQ(qev_open(path.c_str(), 0, &out), QEV_ERR_IO);
    EXPECT_EQ(out, nullptr);
}

TEST_F(Store, ExistingShortPageFilesAreExtended) {
    // A page file that was created and never sized (a crash, a full disk) is
    // extended to its page size with its contents kept.
    qevtest::write_file(page(0, 'b'), "");
    // There is no toc.txt, so this is the opening of a new store that finds page files already
    // there, and not a reload.
    qevtest::write_file(page(0, 'a'), "");
    qevtest::write_file(page(0, 't'), "");
    StoreHandle s;
    ASSERT_EQ(s.open(path), QEV_OK);
    EXPECT_EQ(qevtest::file_size(page(0, 'b')), static_cast<int64_t>(kBlocksPageSize));
    EXPECT_EQ(qevtest::file_size(page(0, 'a')), static_cast<int64_t>(kAddressPageSize));
    EXPECT_EQ(qevtest::file_size(page(0, 't')), static_cast<int64_t>(kTopicPageSize));
    // The last slot of the blocks page can be written (no fault past the old
    // end).
    ASSERT_EQ(s.insert({qevtest::make_log(QEV_BLOCKS_PER_PAGE - 1, 2)}), QEV_OK);
    // An empty Filter names no address and no topic and spans all block numbers, so it counts
    // every log in the store. Later tests use it as the total.
    EXPECT_EQ(qevtest::run_query(s.store, {}), (qevtest::Count{QEV_OK, 1}));
}

TEST_F(Store, DeletedManifestOpensANewStoreOverOldPages) {
    qev_log_t a = qevtest::make_log(3, 1, {2});
    {
        StoreHandle s;
        ASSERT_EQ(s.open(path), QEV_OK);
        ASSERT_EQ(s.insert({a, a, a}), QEV_OK);
    }
    // The store has to be closed first: the manifest belongs to the open handle, which may write
    // it again when it is freed.
    ASSERT_EQ(::unlink(file("toc.txt").c_str()), 0);
    StoreHandle s;
    ASSERT_EQ(s.open(path), QEV_OK);
    EXPECT_EQ(s.blocks(), 0u);
    EXPECT_EQ(s.logs(), 0u);
    EXPECT_EQ(qevtest::read_file(file("toc.txt")), "0 0");
    EXPECT_EQ(qevtest::run_query(s.store, {}), (qevtest::Count{QEV_OK, 0}));
    // Old records are cleared as blocks are written again; old fingerprints
    // are overwritten.
    qev_log_t b = qevtest::make_log(3, 9);
    // The new log takes index 0 and replaces the first of the three old fingerprints. Those at
    // indices 1 and 2 are still in the page, but the new record of block 3 counts one log, so the
    // query for the old address does not reach them.
    ASSERT_EQ(s.insert({b}), QEV_OK);
    qevtest::Filter old_address;
    old_address.addresses = {qevtest::address_hex(1)};
    qevtest::Filter new_address;
    new_address.addresses = {qevtest::address_hex(9)};
    EXPECT_EQ(qevtest::run_query(s.store, {}), (qevtest::Count{QEV_OK, 1}));
    EXPECT_EQ(qevtest::run_query(s.store, old_address), (qevtest::Count{QEV_OK, 0}));
    EXPECT_EQ(qevtest::run_query(s.store, new_address), (qevtest::Count{QEV_OK, 1}));
    EXPECT_EQ(qevtest::address_fp(path, 0), qevtest::fp_address(b));
}

TEST_F(Store, ContentsSurviveCloseAndReopen) {
    // Block b gets b % 4 logs, so some blocks are empty. Blocks 0 to 47 give twelve groups of 0 +
    // 1 + 2 + 3, that is 72, and block 49 gives one more: 73 logs in 50 blocks.
    std::vector<qev_log_t> logs;
    for (uint64_t b = 0; b < 50; b++)
        for (uint64_t k = 0; k < b % 4; k++) logs.push_back(qevtest::make_log(b, b % 3, {k}));
    // The filter joins an address, two alternatives for the first topic and a range that cuts both
    // ends. It matches 12 logs: blocks 7, 10 and 13 give 2, 1 and 1, and the pattern repeats every
    // 12 blocks up to block 37.
    qevtest::Filter f;
    f.addresses = {qevtest::address_hex(1)};
    f.topics[0] = {qevtest::topic_hex(0), qevtest::topic_hex(2)};
    f.from = 3;
    f.to = 40;
    qevtest::Count before;
    {
        StoreHandle s;
        ASSERT_EQ(s.open(path), QEV_OK);
        ASSERT_EQ(s.insert(logs), QEV_OK);
        before = qevtest::run_query(s.store, f);
    }
    EXPECT_EQ(qevtest::read_file(file("toc.txt")), "50 " + std::to_string(logs.size()));
    StoreHandle s;
    ASSERT_EQ(s.open(path), QEV_OK);
    EXPECT_EQ(s.blocks(), 50u);
    EXPECT_EQ(s.logs(), logs.size());
    EXPECT_EQ(qevtest::run_query(s.store, f), before);
    // Guards the comparison above, which two failed queries or two empty results would also pass.
    EXPECT_GT(before.total, 0);
    EXPECT_EQ(qevtest::run_query(s.store, {}), (qevtest::Count{QEV_OK, static_cast<int64_t>(logs.size())}));
}

TEST_F(Store, ReloadCutsBackANewestBlockAheadOfTheManifest) {
    // A crash after an append was published in the pages but before the
    // manifest caught up: block 5 says 5 logs, the manifest 3.
    qev_log_t kept = qevtest::make_log(5, 1);
    qev_log_t lost = qevtest::make_log(5, 2);
    {
        StoreHandle s;
        ASSERT_EQ(s.open(path), QEV_OK);
        ASSERT_EQ(s.insert({kept, kept, kept}), QEV_OK);
        // A second insert may continue the newest block. These logs take indices 3 and 4, and the
        // count of block 5 grows from 3 to 5.
        ASSERT_EQ(s.insert({lost, lost}), QEV_OK);
    }
    // Written after the handle is closed, in place of the "6 5" that the closed store left. The
    // manifest is now behind the pages by the two logs of the second insert.
    qevtest::write_file(file("toc.txt"), "6 3");
    StoreHandle s;
    ASSERT_EQ(s.open(path), QEV_OK);
    // Block 5 starts at index 0, so a log counter of 3 leaves it 3 logs. The correction is made in
    // the page file itself and not just in what queries return.
    EXPECT_EQ(qevtest::read_record(path, 5).count, 3u);
    qevtest::Filter lost_address;
    lost_address.addresses = {qevtest::address_hex(2)};
    EXPECT_EQ(qevtest::run_query(s.store, {}), (qevtest::Count{QEV_OK, 3}));
    EXPECT_EQ(qevtest::run_query(s.store, lost_address), (qevtest::Count{QEV_OK, 0}));
    // New logs take the global indices after the manifest's count.
    qev_log_t next = qevtest::make_log(6, 3);
    ASSERT_EQ(s.insert({next}), QEV_OK);
    EXPECT_EQ(qevtest::read_record(path, 6).offset, 3u);
    // Slot 3 held the fingerprint of the first lost log. The new log overwrites it, so the cut
    // slots are used again and leave no gap.
    EXPECT_EQ(qevtest::address_fp(path, 3), qevtest::fp_address(next));
    EXPECT_EQ(qevtest::run_query(s.store, {}), (qevtest::Count{QEV_OK, 4}));
}

TEST_F(Store, PageNumbersAreLowerCaseHexOfAtLeastTwoDigits) {
    // 257 sparse blocks pages: the reload maps 00 to ff and 100.
    for (uint64_t i = 0; i <= 256; i++) sparse(page(i, 'b'), kBlocksPageSize);
    make_pages(0, 1);
    // 25600001 blocks are 256 full pages and one block more, so the newest page is number 256,
    // which is 100 in hex. With a log counter of 0 the zeroed record of the newest block already
    // agrees, and no record has to be written.
    qevtest::write_file(file("toc.txt"), "25600001 0");
    StoreHandle s;
    ASSERT_EQ(s.open(path), QEV_OK);
    // The names sit where the spelling changes: from the digit 9 to the letter a, from one
    // significant digit to two, and from two digits to three.
    const char *names[] = {"00.b.qev", "09.b.qev", "0a.b.qev", "0f.b.qev", "10.b.qev", "ff.b.qev", "100.b.qev"};
    for (const char *n : names) EXPECT_EQ(qevtest::mapping_count(file(n)), 1) << n;
    EXPECT_EQ(page_name(255, 'b'), "ff.b.qev");
    EXPECT_EQ(page_name(256, 'b'), "100.b.qev");
    EXPECT_FALSE(qevtest::exists(file("101.b.qev")));
    EXPECT_FALSE(qevtest::exists(file("100.a.qev")));
}

TEST_F(Store, LogsCountOfZeroAnswersNothing) {
    // A manifest with blocks but no logs: queries return QEV_OK with 0 and
    // do not even look at the filter texts.
    make_pages(1, 1);
    qevtest::write_file(file("toc.txt"), "5 0");
    StoreHandle s;
    ASSERT_EQ(s.open(path), QEV_OK);
    qevtest::Filter f;
    // The text has 39 hex digits, one short of an address. Reading it would make the query fail,
    // so the status QEV_OK shows that it was not read.
    f.addresses = {kShortAddress};
    EXPECT_EQ(qevtest::run_query(s.store, f), (qevtest::Count{QEV_OK, 0}));
}

// ---------------------------------------------------------------------------
// Closing

TEST_F(Store, FreeRewritesTheManifestAfterAFailedWrite) {
    // The manifest write of an insert fails (a file size limit stands in for
    // a full disk); the pages still hold the logs, and qev_free brings the
    // manifest up to date once writing works again.
    StoreHandle s;
    ASSERT_EQ(s.open(path), QEV_OK);
    // The limit is set after the open, which has to size page files of many megabytes. The insert
    // stays within pages that exist, since block 11 lies in blocks page 00, and its stores through
    // the mapping do not make a file longer. So the manifest is the write that the limit hits.
    qevtest::FileSizeLimit limit(3);  // "0 0" fits, "12 2" does not
    ASSERT_TRUE(limit.ok());
    qev_status_t rc;
    std::vector<std::string> lines;
    {
        Capture err(2, true);  // a file would be cut by the size limit too
        rc = s.insert({qevtest::make_log(11, 1), qevtest::make_log(11, 2)});
        lines = err.lines();
    }
    limit.lift();
    EXPECT_EQ(rc, QEV_ERR_IO);
    ASSERT_EQ(lines.size(), 1u);
    qevtest::DiagLine d = qevtest::parse_line(lines[0]);
    ASSERT_TRUE(d.ok) << lines[0];
    EXPECT_EQ(d.func, "qev_state_write");
    // The stream buffers the text, so the system's refusal comes to light at the flush and not at
    // the formatted write.
    EXPECT_EQ(d.message, qevtest::perror_text("state fflush", EFBIG));
    EXPECT_EQ(s.blocks(), 12u) << "the logs are stored all the same";
    EXPECT_EQ(s.logs(), 2u);
    EXPECT_EQ(qevtest::run_query(s.store, {}), (qevtest::Count{QEV_OK, 2}));
    s.close();
    EXPECT_EQ(qevtest::read_file(file("toc.txt")), "12 2");
}

TEST_F(Store, FreeClosesEveryPageAndDescriptor) {
    int fds = qevtest::open_fd_count();
    {
        StoreHandle s;
        ASSERT_EQ(s.open(path), QEV_OK);
        // Block 200000 lies in blocks page 02, so this one log opens pages 01 and 02 as well. The
        // single log stays in data page 00.
        ASSERT_EQ(s.insert({qevtest::make_log(2 * QEV_BLOCKS_PER_PAGE, 1)}), QEV_OK);
        // The indexer holds a descriptor only while it writes or loads an
        // index file of the two pages the insert sealed.
        s.store->vindex.wait_idle();
        EXPECT_EQ(qevtest::open_fd_count(), fds + 6) << "manifest, three blocks pages, two data files";
    }
    EXPECT_EQ(qevtest::open_fd_count(), fds);
    for (uint64_t i = 0; i < 3; i++) EXPECT_FALSE(mapped(i, 'b')) << i;
    EXPECT_FALSE(mapped(0, 'a'));
    EXPECT_FALSE(mapped(0, 't'));
}

TEST_F(Store, PageDestroyClosesBothFiles) {
    // The page is built by hand, without a store, to test qev_page_destroy alone. The files are
    // 4096 bytes long, as the call does not depend on the real page sizes.
    qev_page_t p;
    p.index = 0;
    ASSERT_EQ(file_open(&p.addresses, page(0, 'a').c_str(), 4096), 0);
    ASSERT_EQ(file_open(&p.topics, page(0, 't').c_str(), 4096), 0);
    EXPECT_EQ(qev_page_destroy(&p), 0);
    EXPECT_FALSE(mapped(0, 'a'));
    EXPECT_FALSE(mapped(0, 't'));
    // The structure still holds the old descriptor numbers after the call. fcntl answers -1 for a
    // number that is no longer open, and this works because nothing has opened a file in between
    // that could take the number again.
    EXPECT_EQ(fcntl(p.addresses.fd, F_GETFD), -1);
    EXPECT_EQ(fcntl(p.topics.fd, F_GETFD), -1);

    // The result is that of closing the topic file.
    ASSERT_EQ(file_open(&p.addresses, page(0, 'a').c_str(), 4096), 0);
    ASSERT_EQ(file_open(&p.topics, page(0, 't').c_str(), 4096), 0);
    ::close(p.topics.fd);
    // The topic descriptor was closed behind the page's back, so closing it again fails and gives
    // -1. Both files must be unmapped all the same: the failure does not cut the cleanup short.
    EXPECT_EQ(qev_page_destroy(&p), -1);
    EXPECT_FALSE(mapped(0, 'a'));
    EXPECT_FALSE(mapped(0, 't'));
}

// ---------------------------------------------------------------------------
// One store per directory

TEST_F(Store, SecondOpenOfTheSameDirectoryIsRefused) {
    StoreHandle first;
    ASSERT_EQ(first.open(path), QEV_OK);
    ASSERT_EQ(first.insert({qevtest::make_log(1, 1)}), QEV_OK);
    // The second round shows that a refused attempt does not release the lock of the first store.
    // If it did, the second attempt would succeed.
    for (int round = 0; round < 2; round++) {
        qev_t *out = reinterpret_cast<qev_t *>(0x1);
        qev_status_t rc;
        std::vector<std::string> lines;
        {
            Capture err(2);
            rc = qev_open(path.c_str(), 0, &out);
            lines = err.lines();
        }
        EXPECT_EQ(rc, QEV_ERR_BUSY);
        EXPECT_EQ(out, nullptr);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(qevtest::parse_line(lines[0]).kind, "ERR") << lines[0];
        EXPECT_EQ(qevtest::parse_line(lines[0]).func, "qev_open") << lines[0];
    }
    // The refused open took nothing from the first store.
    EXPECT_EQ(qevtest::read_file(file("toc.txt")), "2 1");
    ASSERT_EQ(first.insert({qevtest::make_log(4, 1)}), QEV_OK);
    EXPECT_EQ(qevtest::run_query(first.store, {}), (qevtest::Count{QEV_OK, 2}));
    first.close();
    StoreHandle again;
    EXPECT_EQ(again.open(path), QEV_OK);
    EXPECT_EQ(again.logs(), 2u);
}

// Runs qev_open on `dir` in a child process and returns its status (or -1).
int open_in_child(const std::string &dir) {
    // Flushes the streams before the fork, since the child gets a copy of any buffered text and
    // could print it a second time. The child leaves through _exit for the same reason, which also
    // keeps it out of the test program's own teardown.
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // Sends the child's error line to /dev/null, because a refused open is an expected result
        // here.
        int devnull = ::open("/dev/null", O_WRONLY);
        dup2(devnull, 2);
        qev_t *s = nullptr;
        qev_status_t rc = qev_open(dir.c_str(), 0, &s);
        if (rc == QEV_OK) qev_free(s);
        _exit(rc);
    }
    int status = 0;
    // A failed fork, a failed wait and a child killed by a signal all give -1, which is kept apart
    // from the statuses because an exit status is not negative.
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

TEST_F(Store, OpenInAnotherProcessIsRefusedWhileTheStoreIsOpen) {
    {
        StoreHandle s;
        ASSERT_EQ(s.open(path), QEV_OK);
        EXPECT_EQ(open_in_child(path), QEV_ERR_BUSY);
    }
    EXPECT_EQ(open_in_child(path), QEV_OK);
    // And the other way round: a directory another process holds.
    std::fflush(nullptr);
    // Two pipes put the processes in step: `ready` tells the parent that the lock is held, and
    // `done` tells the child to give it up. Without the first, the parent could try the open
    // before the child has the lock.
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    pid_t pid = fork();
    if (pid == 0) {
        int fd = ::open(file("toc.txt").c_str(), O_RDWR);
        // The child locks toc.txt itself, without the library, which shows that the store's lock
        // is an flock on the manifest. The byte it sends is 1 if it got the lock, and the parent
        // insists on that before going on.
        char c = flock(fd, LOCK_EX) == 0 ? 1 : 0;
        if (write(ready[1], &c, 1) != 1) _exit(1);
        if (read(done[0], &c, 1) != 1) _exit(1);  // hold the lock until told
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 1);
    qev_t *out = reinterpret_cast<qev_t *>(0x1);
    {
        Capture err(2);
        EXPECT_EQ(qev_open(path.c_str(), 0, &out), QEV_ERR_BUSY);
    }
    EXPECT_EQ(out, nullptr);
    ASSERT_EQ(write(done[1], &c, 1), 1);
    int status = 0;
    // The child's exit closes its descriptor and with it drops the lock. Without this wait the
    // last open could still come too early and be refused.
    waitpid(pid, &status, 0);
    for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
    StoreHandle s;
    EXPECT_EQ(s.open(path), QEV_OK);
}

// ---------------------------------------------------------------------------
// Keeping the newest blocks pages in RAM

class StoreLocking : public Store {
protected:
    // Three blocks pages, 81600000 bytes, are the most that a test of this fixture has to hold
    // locked at once. A skip in SetUp keeps the test body from running.
    void SetUp() override {
        Store::SetUp();
        if (!qevtest::mlock_possible(3 * kBlocksPageSize)) GTEST_SKIP() << "this process may not lock memory";
    }
    bool locked(uint64_t n) const { return qevtest::locked_kib(page(n, 'b')) > 0; }
    // Element i stands for blocks page i, oldest first, so {false, true, true} means that the two
    // newest of three pages are locked.
    std::vector<bool> pattern(uint64_t pages) const {
        std::vector<bool> v;
        for (uint64_t i = 0; i < pages; i++) v.push_back(locked(i));
        return v;
    }
};

TEST_F(StoreLocking, BudgetBelowOnePageLocksNothing) {
    // The largest of these limits is one byte short of a page. A page is locked whole or not at
    // all, so even that budget is worth nothing.
    const uint64_t limits[] = {0, 1, kBlocksPageSize - 1};
    for (uint64_t limit : limits) {
        StoreHandle s;
        ASSERT_EQ(s.open(path, limit), QEV_OK);
        ASSERT_EQ(s.insert({qevtest::make_log(QEV_BLOCKS_PER_PAGE, 1)}), QEV_OK);
        EXPECT_EQ(pattern(2), (std::vector<bool>{false, false})) << limit;
        EXPECT_FALSE(qevtest::locked_kib(page(0, 'a')) > 0) << "data pages are never locked";
    }
}

TEST_F(StoreLocking, NewestPagesWithinTheBudgetStayLocked) {
    StoreHandle s;
    // The budget is counted in whole pages: 54400005 bytes hold two, and the 5 bytes left over
    // have no effect. When page 02 arrives it takes a place from page 00, the oldest.
    ASSERT_EQ(s.open(path, 2 * kBlocksPageSize + 5), QEV_OK);
    EXPECT_EQ(pattern(1), (std::vector<bool>{true}));
    ASSERT_EQ(s.insert({qevtest::make_log(QEV_BLOCKS_PER_PAGE, 1)}), QEV_OK);
    EXPECT_EQ(pattern(2), (std::vector<bool>{true, true}));
    ASSERT_EQ(s.insert({qevtest::make_log(2 * QEV_BLOCKS_PER_PAGE, 1)}), QEV_OK);
    EXPECT_EQ(pattern(3), (std::vector<bool>{false, true, true}));
    EXPECT_EQ(qevtest::locked_kib(page(0, 'a')), 0) << "data pages are never locked";
    EXPECT_EQ(qevtest::locked_kib(page(0, 't')), 0);
}

TEST_F(StoreLocking, ReloadLocksOnlyTheNewestPagesOfTheBudget) {
    {
        StoreHandle s;
        // The three pages are created with the default limit of 0, so the locks seen in the cases
        // below come from the reload alone.
        ASSERT_EQ(s.open(path), QEV_OK);
        ASSERT_EQ(s.insert({qevtest::make_log(2 * QEV_BLOCKS_PER_PAGE, 1)}), QEV_OK);
    }
    struct Case {
        uint64_t limit;
        std::vector<bool> locked;
    };
    const Case cases[] = {
        {kBlocksPageSize, {false, false, true}},
        {2 * kBlocksPageSize, {false, true, true}},
        {100 * kBlocksPageSize, {true, true, true}},
        {0, {false, false, false}},
    };
    for (const Case &c : cases) {
        StoreHandle s;
        ASSERT_EQ(s.open(path, c.limit), QEV_OK);
        EXPECT_EQ(pattern(3), c.locked) << c.limit;
    }
}

TEST_F(StoreLocking, FailedLocksAreReportedAndSpendTheBudget) {
    // Budget of two pages.  Page 00 locks; then locking is refused, so pages
    // 01 and 02 fail.  Adding page 02 must still unlock page 00: its place in
    // the budget went to the failed page 01.
    StoreHandle s;
    ASSERT_EQ(s.open(path, 2 * kBlocksPageSize), QEV_OK);
    EXPECT_TRUE(locked(0));
    // Created after the open, so that page 00 is already locked, and in force until the test ends.
    qevtest::MlockRefused refuse;
    if (!qevtest::MlockRefused::effective()) GTEST_SKIP() << "mlock cannot be made to fail here";
    std::vector<std::string> lines;
    {
        Capture err(2);
        ASSERT_EQ(s.insert({qevtest::make_log(QEV_BLOCKS_PER_PAGE, 1)}), QEV_OK);
        lines = err.lines();
    }
    ASSERT_EQ(lines.size(), 1u);
    qevtest::DiagLine d = qevtest::parse_line(lines[0]);
    EXPECT_EQ(d.kind, "ERR");
    EXPECT_EQ(d.func, "qev_open_blocks_page");
    EXPECT_EQ(d.message, "failed to lock the file with index\n");
    EXPECT_EQ(pattern(2), (std::vector<bool>{true, false}));
    {
        Capture err(2);
        ASSERT_EQ(s.insert({qevtest::make_log(2 * QEV_BLOCKS_PER_PAGE, 1)}), QEV_OK);
        lines = err.lines();
    }
    ASSERT_EQ(lines.size(), 1u) << "page 02 fails; page 01 is not tried again";
    EXPECT_EQ(qevtest::parse_line(lines[0]).message, "failed to lock the file with index\n");
    // The budget now belongs to pages 01 and 02, neither of which could be locked, while page 00
    // had to make room for them. So no page is locked at all.
    EXPECT_EQ(pattern(3), (std::vector<bool>{false, false, false}));
    EXPECT_EQ(s.logs(), 2u) << "lock failures never fail the store";
}

TEST_F(Store, LockFailureOnOpenIsReportedAndTheOpenSucceeds) {
    // Here the refusal comes before the open, so the very first page fails to lock. The budget of
    // exactly one page makes the store try it.
    qevtest::MlockRefused refuse;
    if (!qevtest::MlockRefused::effective()) GTEST_SKIP() << "mlock cannot be made to fail here";
    StoreHandle s;
    std::vector<std::string> lines;
    {
        Capture err(2);
        ASSERT_EQ(s.open(path, kBlocksPageSize), QEV_OK);
        lines = err.lines();
    }
    ASSERT_EQ(lines.size(), 1u);
    qevtest::DiagLine d = qevtest::parse_line(lines[0]);
    ASSERT_TRUE(d.ok) << lines[0];
    EXPECT_EQ(d.kind, "ERR");
    EXPECT_EQ(d.func, "qev_open_blocks_page");
    EXPECT_EQ(d.message, "failed to lock the file with index\n");
    EXPECT_EQ(qevtest::locked_kib(page(0, 'b')), 0);
    ASSERT_EQ(s.insert({qevtest::make_log(0, 1)}), QEV_OK);
}

}  // namespace

// ---------------------------------------------------------------------------
// Every failure of an opening names its cause in one ERR line.

namespace {

struct UnopenedManifest {
    const char *name;
    bool root_bypasses;  // skipped when running as root
    // Builds the faulty state in `datadir` and names the path to open, which is not the directory
    // itself in every case. It returns nothing, as ASSERT macros need a void function, and hands
    // the path back through the pointer.
    void (*prepare)(const std::string &datadir, std::string *open_path);
    qev_status_t status;
    const char *label;
    int err;
};

const UnopenedManifest kUnopened[] = {
    {"a manifest without read and write permission", true,
     [](const std::string &d, std::string *open_path) {
         {
             // The scope closes the store, so the later open meets the changed permission and not
             // a held lock.
             StoreHandle h;
             ASSERT_EQ(h.open(d), QEV_OK);
         }
         ASSERT_EQ(::chmod((d + "/toc.txt").c_str(), 0), 0);
         *open_path = d;
     },
     QEV_ERR_IO, "open manifest", EACCES},
    {"a read-only manifest (a reader cannot even count)", true,
     [](const std::string &d, std::string *open_path) {
         {
             StoreHandle h;
             ASSERT_EQ(h.open(d), QEV_OK);
         }
         // The owner may still read the manifest, but the store opens it for reading and writing,
         // so this fails just like no permission at all.
         ASSERT_EQ(::chmod((d + "/toc.txt").c_str(), 0400), 0);
         *open_path = d;
     },
     QEV_ERR_IO, "open manifest", EACCES},
    {"toc.txt is a directory", false,
     [](const std::string &d, std::string *open_path) {
         ASSERT_EQ(::mkdir((d + "/toc.txt").c_str(), 0700), 0);
         *open_path = d;
     },
     QEV_ERR_IO, "open manifest", EISDIR},
    {"the data directory is a regular file", false,
     [](const std::string &d, std::string *open_path) {
         // No manifest exists beneath a regular file, so the open goes the way of a new store.
         // This is why the label is that of creating and the status is QEV_ERR_UNKNOWN, unlike the
         // three cases above.
         qevtest::write_file(d + "/plain", "not a directory");
         *open_path = d + "/plain";
     },
     QEV_ERR_UNKNOWN, "create manifest", ENOTDIR},
};

void expect_manifest_failure(const UnopenedManifest &c) {
    SCOPED_TRACE(c.name);
    // Each case gets a directory of its own because `prepare` leaves it in a state that cannot be
    // opened.
    TempDir d;
    const std::string datadir = qevtest::real(d.path());
    std::string open_path;
    c.prepare(datadir, &open_path);
    qev_t *out = reinterpret_cast<qev_t *>(0x1);
    qev_status_t rc;
    std::vector<std::string> lines;
    {
        qevtest::LogLines log;
        rc = qev_open(open_path.c_str(), 0, &out);
        lines = log.texts(QEV_LOG_ERR);
    }
    EXPECT_EQ(rc, c.status);
    EXPECT_EQ(out, nullptr);
    ASSERT_EQ(lines.size(), 1u);
    qevtest::DiagLine line = qevtest::parse_line(lines[0]);
    ASSERT_TRUE(line.ok) << lines[0];
    EXPECT_EQ(line.func, "qev_open");
    EXPECT_EQ(line.message, qevtest::perror_text(c.label, c.err));
}

TEST_F(Store, AManifestThatCannotBeOpenedIsNamedWithTheSystemsText) {
    // The table is split by root_bypasses so that these cases also run as root, while the test
    // below skips its share there.
    for (const UnopenedManifest &c : kUnopened)
        if (!c.root_bypasses) expect_manifest_failure(c);
}

TEST_F(Store, AManifestWithoutPermissionIsNamedWithTheSystemsText) {
    if (geteuid() == 0)
        GTEST_SKIP() << "root opens a manifest whatever its permission (a directory toc.txt covers root)";
    for (const UnopenedManifest &c : kUnopened)
        if (c.root_bypasses) expect_manifest_failure(c);
}

// Opens `datadir` with the k-th allocation failing.  *consumed tells
// whether the opening made that many allocations at all.
qev_status_t open_failing(const std::string &datadir, int k, qev_t **out, std::vector<std::string> *lines,
                          bool *consumed) {
    Capture err(2);  // the standard stream: the library writes it without allocating
    // k allocations succeed and the next one fails, so k = 0 hits the first. This is armed after
    // the capture is set up, whose own allocations must not count.
    qevtest::fail_malloc_after(k);
    qev_status_t rc = qev_open(datadir.c_str(), 0, out);
    *consumed = !qevtest::malloc_failure_pending();
    // Takes back a failure that was not reached, so that it cannot hit the strings built by
    // lines(). `consumed` has to be read before this call, which clears what it asks about.
    qevtest::fail_next_mallocs(0);
    *lines = err.lines();
    return rc;
}

// Every allocation of an opening, new store and reload, is made to fail in
// turn: the opening either copes (QEV_OK) or fails with QEV_ERR_ALLOC and one
// line naming the allocation.  The one exception is libcurl's handle
// creation, which gives no reason and is QEV_ERR_UNKNOWN.  A new store's
// failed opening leaves a directory that opens afterwards.
TEST_F(Store, EveryFailedAllocationOfAnOpeningIsAllocWithALine) {
    if (!qevtest::kCanFailMalloc) GTEST_SKIP() << "allocations cannot be made to fail in this build";
    for (bool reload : {false, true}) {
        SCOPED_TRACE(reload ? "reload" : "new store");
        TempDir base;
        const std::string prepared = qevtest::real(base.path());
        // The reload rounds share this one directory, so they also show that a failed reload
        // leaves its single log in place. The new-store rounds need an unused directory for each
        // k, since an open that copes creates the store.
        if (reload) {
            StoreHandle h;
            ASSERT_EQ(h.open(prepared), QEV_OK);
            ASSERT_EQ(h.insert({qevtest::make_log(3, 1, {2})}), QEV_OK);
        }
        int failures = 0;
        bool consumed = true;
        // The sweep ends at the first k that the opening does not reach, so the number of
        // allocations need not be known here.
        for (int k = 0; consumed; k++) {
            SCOPED_TRACE("allocation " + std::to_string(k));
            TempDir fresh;
            const std::string datadir = reload ? prepared : qevtest::real(fresh.path());
            qev_t *out = nullptr;
            std::vector<std::string> lines;
            const qev_status_t rc = open_failing(datadir, k, &out, &lines, &consumed);
            if (rc == QEV_OK) {
                qev_free(out);
                continue;
            }
            failures++;
            // An opening may fail only because of the failure it was given; an error while that is
            // still pending would have another cause.
            EXPECT_TRUE(consumed);
            EXPECT_EQ(out, nullptr);
            ASSERT_EQ(lines.size(), 1u);
            qevtest::DiagLine line = qevtest::parse_line(lines[0]);
            ASSERT_TRUE(line.ok) << lines[0];
            if (rc == QEV_ERR_UNKNOWN) {
                EXPECT_EQ(line.message, "curl_easy_init failed\n");
            } else {
                EXPECT_EQ(rc, QEV_ERR_ALLOC) << lines[0];
                // The label in the line differs from one allocation to the next, so just its end
                // is compared: the system's text for ENOMEM.
                EXPECT_TRUE(qevtest::ends_with(line.message, std::string(": ") + std::strerror(ENOMEM) + "\n"))
                    << lines[0];
            }
            // Opening again in the same process also shows that the failed attempt holds no lock
            // on the directory.
            StoreHandle again;
            EXPECT_EQ(again.open(datadir), QEV_OK) << "the directory opens once memory is there";
            if (reload) {
                EXPECT_EQ(again.logs(), 1u);
            }
        }
        // A lower bound, so that the sweep cannot pass without having tested anything, as it would
        // if the injected failures had no effect.
        EXPECT_GT(failures, 10) << "the sweep reached the allocations of the opening";
    }
}

// A store that grows into a second blocks page with each allocation of the
// insert failing in turn: QEV_OK, or QEV_ERR_ALLOC with the line of the page array.
TEST_F(Store, AFailedAllocationOfAnInsertIsAllocWithALine) {
    if (!qevtest::kCanFailMalloc) GTEST_SKIP() << "allocations cannot be made to fail in this build";
    bool consumed = true;
    int allocs = 0;
    for (int k = 0; consumed; k++) {
        SCOPED_TRACE("allocation " + std::to_string(k));
        TempDir d;
        StoreHandle h;
        ASSERT_EQ(h.open(d.path()), QEV_OK);
        // Block 5 fits the page that the open made, while block 100000 needs blocks page 01. The
        // insert so stores one block before it comes to the allocation that can fail it.
        const std::vector<qev_log_t> logs = {qevtest::make_log(5, 1), qevtest::make_log(QEV_BLOCKS_PER_PAGE, 2)};
        std::vector<std::string> lines;
        qev_status_t rc;
        {
            Capture err(2);
            qevtest::fail_malloc_after(k);
            rc = h.insert(logs);
            consumed = !qevtest::malloc_failure_pending();
            qevtest::fail_next_mallocs(0);
            lines = err.lines();
        }
        if (rc == QEV_OK) continue;
        allocs++;
        EXPECT_EQ(rc, QEV_ERR_ALLOC);
        ASSERT_EQ(lines.size(), 1u);
        qevtest::DiagLine line = qevtest::parse_line(lines[0]);
        EXPECT_EQ(line.func, "qev_open_blocks_page");
        EXPECT_EQ(line.message, qevtest::perror_text("grow blocks pages", ENOMEM));
        // Block 5 was stored before the failure, so the block counter is 6. The retry below
        // therefore passes just the second log.
        EXPECT_EQ(h.blocks(), 6u) << "the group before the failure stays stored";
        EXPECT_EQ(h.insert({qevtest::make_log(QEV_BLOCKS_PER_PAGE, 2)}), QEV_OK) << "the insert succeeds again";
    }
    // The other allocations the sweep makes fail are ones the insert copes with, so they end in
    // QEV_OK and are not counted.
    EXPECT_EQ(allocs, 1) << "the page array's growth is the insert's one allocation that fails it";
}

}  // namespace
