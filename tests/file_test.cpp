// The mapped file: creation, reuse of existing files, failures, RAM locking
// and closing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "diag_lines.hpp"
#include "file_size_limit.hpp"
#include "line_capture.hpp"
#include "logsvandrel.h"
#include "mlock_control.hpp"
#include "process_maps.hpp"
#include "temp_files.hpp"

namespace {

using qevtest::Capture;
using qevtest::TempDir;

// Drives file_open, file_close, file_lock and file_unlock on real files and compares the file_t
// record with what the system reports: file contents and sizes, mappings, descriptors and locked
// memory. A record goes from file_open through stores or locks to file_close. The locked flag ties
// the calls together: file_open clears it, file_lock sets it before its attempt, and file_unlock
// acts only if it is set. Failures are provoked with bad paths, a file size limit or refused
// locking; the tests then check the -1, the diagnostic or its absence, and the state the record is
// left in.
class File : public ::testing::Test {
protected:
    TempDir dir;
};

// An empty range counts as zero, which the callers need: a file that was not extended has a tail
// of length 0.
bool all_zero(const void *p, size_t n) {
    const uint8_t *b = static_cast<const uint8_t *>(p);
    for (size_t i = 0; i < n; i++)
        if (b[i] != 0) return false;
    return true;
}

// The one ERR line a failed file_open writes.
void expect_file_open_error(const std::string &err_text, const char *label, int err) {
    qevtest::DiagLine d = qevtest::parse_line(err_text);
    // A fatal failure here returns from this helper only, so the calling test goes on with its own
    // checks.
    ASSERT_TRUE(d.ok) << "not one ERR line: " << err_text;
    EXPECT_EQ(d.kind, "ERR");
    EXPECT_EQ(d.func, "file_open");
    EXPECT_TRUE(qevtest::ends_with(d.file, "file.cpp")) << d.file;
    EXPECT_EQ(d.message, qevtest::perror_text(label, err));
}

// The state of a record after a failed file_open. The descriptor must be -1 and not 0, since 0 is
// a valid descriptor that a later file_close could close.
void expect_holds_nothing(const file_t &f) {
    EXPECT_EQ(f.fd, -1);
    EXPECT_EQ(f.locked, 0);
    EXPECT_EQ(f.len, 0u);
    EXPECT_EQ(f.addr, nullptr);
}

TEST_F(File, OpenCreatesAZeroFileOfExactlyLen) {
    // 1 and 5000 are no multiples of a 4096-byte page, so rounding the file up to whole pages
    // would show in its size: 5000 must stay 5000, not become 8192.
    const uint64_t lens[] = {1, 4096, 5000, 8000000};
    for (uint64_t len : lens) {
        std::string path = dir.file("new." + std::to_string(len));
        file_t f;
        // Filled with a non-zero pattern, so that locked reads 0 below only if file_open itself
        // wrote it.
        std::memset(&f, 0xab, sizeof f);
        ASSERT_EQ(file_open(&f, path.c_str(), len), 0) << len;
        EXPECT_GE(f.fd, 0);
        EXPECT_EQ(f.locked, 0);
        EXPECT_EQ(f.len, len);
        ASSERT_NE(f.addr, nullptr);
        EXPECT_EQ(qevtest::file_size(path), static_cast<int64_t>(len));
        EXPECT_TRUE(all_zero(f.addr, len));
        EXPECT_EQ(file_close(&f), 0);
    }
}

TEST_F(File, NewFileModeIs0600LessTheCreationMask) {
    struct Case {
        mode_t mask, mode;
    };
    // The result is 0600 & ~mask. Only the owner's bits matter: 0200 takes the write bit and
    // leaves 0400, while 0177 and 0066 clear nothing that 0600 has. With 0400 the opening must
    // still succeed, because the mode of a new file does not restrict the descriptor that creates
    // it.
    const Case cases[] = {{0022, 0600}, {0077, 0600}, {0, 0600}, {0200, 0400}, {0177, 0600}, {0066, 0600}};
    for (const Case &c : cases) {
        std::string path = dir.file("mode." + std::to_string(c.mask));
        mode_t old = umask(c.mask);
        file_t f;
        int rc = file_open(&f, path.c_str(), 4096);
        // The mask belongs to the whole process, so it is put back before an assertion can leave
        // the test.
        umask(old);
        ASSERT_EQ(rc, 0);
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.mode) << "umask " << std::oct << c.mask;
        file_close(&f);
    }
}

TEST_F(File, StoresThroughTheMappingReachTheFile) {
    std::string path = dir.file("shared");
    file_t f;
    ASSERT_EQ(file_open(&f, path.c_str(), 8192), 0);
    // Offset 5000 lies in the second 4096-byte page, so the store also shows that the mapping
    // reaches past the first one.
    std::memcpy(static_cast<char *>(f.addr) + 5000, "mapped", 6);
    // Another reader of the file sees the store while the mapping is open.
    std::vector<uint8_t> seen = qevtest::read_bytes(path, 5000, 6);
    EXPECT_EQ(std::string(seen.begin(), seen.end()), "mapped");
    ASSERT_EQ(file_close(&f), 0);
    EXPECT_EQ(qevtest::read_bytes(path, 5000, 6), seen);
}

// One row of the test below. The length afterwards is the larger of size and len: 20000 against
// 8192 stays 20000, 3000 against 8192 becomes 8192.
struct ExistingCase {
    const char *name;
    uint64_t size;   // length of the file before file_open
    uint64_t len;    // length asked for
    uint64_t after;  // length of the file afterwards
};

const ExistingCase kExisting[] = {
    {"same length", 8192, 8192, 8192},
    {"longer than asked", 20000, 8192, 20000},  // never shrunk
    {"shorter than asked", 3000, 8192, 8192},   // extended, contents kept
    {"empty", 0, 8192, 8192},                   // created earlier, never sized
};

TEST_F(File, OpenOfAnExistingFileKeepsItsContents) {
    for (const ExistingCase &c : kExisting) {
        std::string path = dir.file(std::string("existing.") + std::to_string(c.size));
        std::string content(c.size, '\0');
        // Letters only, never a zero byte, so kept contents cannot be mistaken for the zeros of an
        // extended part.
        for (uint64_t i = 0; i < c.size; i++) content[i] = static_cast<char>('a' + i % 26);
        qevtest::write_file(path, content);
        // Differs from the 0600 a new file gets, so a mode reset by file_open would show in the
        // check after closing.
        chmod(path.c_str(), 0644);

        file_t f;
        ASSERT_EQ(file_open(&f, path.c_str(), c.len), 0) << c.name;
        EXPECT_EQ(f.len, c.len);
        EXPECT_EQ(qevtest::file_size(path), static_cast<int64_t>(c.after)) << c.name;
        const char *m = static_cast<const char *>(f.addr);
        // The part of the mapping that held data before: 8192 of 20000 bytes for the longer file,
        // all 3000 for the shorter, none for the empty one.
        uint64_t kept = std::min(c.size, c.len);
        EXPECT_EQ(std::memcmp(m, content.data(), kept), 0) << c.name;
        // An extended part reads as zeros and can be touched without a fault.
        EXPECT_TRUE(all_zero(m + kept, c.len - kept)) << c.name;
        if (c.len > 0) const_cast<char *>(m)[c.len - 1] = 'z';
        ASSERT_EQ(file_close(&f), 0);

        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0644u) << "an existing file keeps its mode";
        std::string now = qevtest::read_file(path);
        ASSERT_EQ(now.size(), c.after);
        // Leaves out the byte overwritten with 'z'. For equal lengths of 8192 that compares 8191
        // bytes; for the 3000-byte file all 3000, as its last mapped byte lies in the extension.
        uint64_t same = std::min(kept, c.len - 1);  // the last mapped byte was written
        EXPECT_EQ(now.compare(0, same, content, 0, same), 0) << c.name;
        EXPECT_EQ(now[c.len - 1], 'z');
        if (c.size > c.len) {
            EXPECT_EQ(now.substr(c.len), content.substr(c.len)) << "bytes past len untouched";
        }
    }
}

// The reservation at opening: a file stored whole is left as it is (its
// times unchanged: no journal write at each opening), one with a hole below
// the length or shorter than it gets every block of the length.
TEST_F(File, OpenReservesWhatAFileLacksAndLeavesAWholeOneAsItIs) {
    constexpr uint64_t kLen = 1 << 20;
    struct Case {
        const char *name;
        uint64_t size;     // bytes written
        uint64_t hole_at;  // a 64 KiB hole punched there (0: none)
        bool times_kept;
    };
    // The holes start at 524288 and at 983040, the latter ending exactly at the 1 MiB length, so a
    // check that stopped early would miss it. The short file holds 262144 bytes.
    const Case cases[] = {
        {"whole", kLen, 0, true},
        {"a hole inside", kLen, kLen / 2, false},
        {"a hole at the end", kLen, kLen - 65536, false},
        {"short", kLen / 4, 0, false},
    };
    for (const Case &c : cases) {
        const std::string path = dir.file(std::string("reserve.") + c.name);
        qevtest::write_file(path, std::string(c.size, 'q'));
        if (c.hole_at != 0) {
            const int fd = open(path.c_str(), O_RDWR);
            ASSERT_GE(fd, 0);
            // KEEP_SIZE leaves the length at 1 MiB while the blocks go, so the hole cannot be
            // found from the file's size alone.
            if (fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(c.hole_at), 65536) != 0) {
                close(fd);
                GTEST_SKIP() << "the file system punches no holes";
            }
            close(fd);
        }
        // Times a second in the past, so that any change shows.
        const timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
        // Must come after the writing and the punching, which both set the modification time anew.
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), past, 0), 0);
        struct stat before;
        ASSERT_EQ(stat(path.c_str(), &before), 0);

        file_t f;
        ASSERT_EQ(file_open(&f, path.c_str(), kLen), 0) << c.name;
        ASSERT_EQ(file_close(&f), 0);

        struct stat after;
        ASSERT_EQ(stat(path.c_str(), &after), 0);
        EXPECT_EQ(static_cast<uint64_t>(after.st_size), kLen) << c.name;
        // st_blocks counts units of 512 bytes, so 1 MiB needs at least 2048. More is allowed, as a
        // file system may count blocks of its own.
        EXPECT_GE(static_cast<uint64_t>(after.st_blocks) * 512, kLen) << c.name << ": every block reserved";
        // Checks both directions: the whole file must keep its time, and the other cases must show
        // a new one, the sign that file_open did reserve something.
        EXPECT_EQ(after.st_mtim.tv_sec == before.st_mtim.tv_sec, c.times_kept) << c.name;
    }
}

TEST_F(File, OpenFailureReportsAndHoldsNothing) {
    struct Case {
        const char *name;
        std::string path;
        uint64_t len;
        const char *label;
        int err;
        bool left_on_disk;  // the path exists afterwards
    };
    std::string sub = dir.file("sub");
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    // A missing directory is not created. The directory fails with EISDIR because it is opened for
    // writing. Length 0 gets as far as mmap, after the file has been created, which is why that
    // path is left on disk.
    const Case cases[] = {
        {"missing directory", dir.file("nowhere/file"), 4096, "open file_t", ENOENT, false},
        {"a directory", sub, 4096, "open file_t", EISDIR, true},
        {"length 0 cannot be mapped", dir.file("zero"), 0, "mmap file_t", EINVAL, true},
    };
    for (const Case &c : cases) {
        file_t f;
        // Garbage in the record beforehand shows that a failed file_open resets the fields itself
        // and does not rely on a cleared record.
        std::memset(&f, 0x5a, sizeof f);
        int rc;
        std::string text;
        {
            Capture err(2);
            rc = file_open(&f, c.path.c_str(), c.len);
            text = err.stop();
        }
        EXPECT_EQ(rc, -1) << c.name;
        expect_file_open_error(text, c.label, c.err);
        expect_holds_nothing(f);
        EXPECT_EQ(qevtest::exists(c.path), c.left_on_disk) << c.name;
    }
}

TEST_F(File, FailedSizingReportsFtruncateAndLeavesNewFileEmpty) {
    // A file size limit makes reserving the space fail the way a full disk
    // does (EFBIG instead of ENOSPC); the signal it raises is ignored here.
    std::string path = dir.file("big");
    // 1 MiB, against the 8 MiB asked for below.
    qevtest::FileSizeLimit limit(1 << 20);
    ASSERT_TRUE(limit.ok());
    file_t f;
    int rc;
    std::string text;
    {
        Capture err(2);
        rc = file_open(&f, path.c_str(), 8 << 20);
        text = err.stop();
    }
    // The limit holds for the whole process and would make the second file_open fail too.
    limit.lift();

    EXPECT_EQ(rc, -1);
    expect_file_open_error(text, "posix_fallocate file_t", EFBIG);
    expect_holds_nothing(f);
    EXPECT_EQ(qevtest::file_size(path), 0) << "a new file stays on disk, unsized";

    // Once space can be had the same path opens at full size.
    ASSERT_EQ(file_open(&f, path.c_str(), 8 << 20), 0);
    EXPECT_EQ(qevtest::file_size(path), 8 << 20);
    file_close(&f);
}

TEST_F(File, FailedExtensionOfAnExistingFileKeepsIt) {
    std::string path = dir.file("short");
    qevtest::write_file(path, "header");
    // Room for the six bytes already there but not for the 1 MiB asked for, so only the extension
    // fails.
    qevtest::FileSizeLimit limit(4096);
    ASSERT_TRUE(limit.ok());
    file_t f;
    int rc;
    {
        Capture err(2);
        rc = file_open(&f, path.c_str(), 1 << 20);
    }
    limit.lift();
    EXPECT_EQ(rc, -1);
    expect_holds_nothing(f);
    // Only the old bytes are compared; the length after a failed extension is left open.
    EXPECT_EQ(qevtest::read_file(path).substr(0, 6), "header");
}

TEST_F(File, CloseOfAFailedRecordClosesNoOtherDescriptor) {
    int sentinel = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(sentinel, 0);
    file_t f;
    {
        Capture err(2);
        ASSERT_EQ(file_open(&f, dir.file("no/such").c_str(), 4096), -1);
    }
    // Counted after the capture has ended, so that a difference can come only from file_close.
    int before = qevtest::open_fd_count();
    EXPECT_EQ(file_close(&f), -1);
    EXPECT_EQ(qevtest::open_fd_count(), before);
    // F_GETFD gives -1 only for a descriptor that is not open, which makes it a test without side
    // effects.
    EXPECT_NE(fcntl(sentinel, F_GETFD), -1) << "an unrelated descriptor was closed";
    ::close(sentinel);
}

TEST_F(File, CloseUnmapsAndClosesTheDescriptor) {
    std::string path = dir.file("closed");
    file_t f;
    ASSERT_EQ(file_open(&f, path.c_str(), 8192), 0);
    EXPECT_EQ(qevtest::mapping_count(path), 1);
    // Saved before closing, so that the check does not depend on what file_close leaves in the
    // record.
    int fd = f.fd;
    EXPECT_EQ(file_close(&f), 0);
    EXPECT_EQ(qevtest::mapping_count(path), 0);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST_F(File, OpenAfterCloseReusesTheRecord) {
    std::string path = dir.file("again");
    file_t f;
    ASSERT_EQ(file_open(&f, path.c_str(), 4096), 0);
    static_cast<char *>(f.addr)[0] = 'x';
    // Set by hand, so the test needs no right to lock memory. Were the flag to survive the next
    // file_open, file_lock would take the new mapping for one already tried and return 0 without
    // locking it.
    f.locked = 1;
    ASSERT_EQ(file_close(&f), 0);
    ASSERT_EQ(file_open(&f, path.c_str(), 4096), 0);
    EXPECT_EQ(f.locked, 0) << "only file_open clears the flag";
    EXPECT_EQ(static_cast<char *>(f.addr)[0], 'x');
    file_close(&f);
}

// Locking is observed in the process's own memory map: the Locked figure of
// the file's mapping.
class FileLock : public File {
protected:
    // If the opening fails, gtest skips the test body but still runs TearDown, so file_close then
    // gets a record that holds nothing and returns -1.
    void SetUp() override {
        path = dir.file("lockme");
        ASSERT_EQ(file_open(&f, path.c_str(), kLen), 0);
    }
    void TearDown() override { file_close(&f); }
    long locked() const { return qevtest::locked_kib(path); }

    // A multiple of the page size, so the locked figure comes out as exactly 64 KiB; locking works
    // on whole pages.
    static constexpr uint64_t kLen = 64 * 1024;
    std::string path;
    file_t f;
};

TEST_F(FileLock, LockLocksOnceAndUnlockReleases) {
    if (!qevtest::mlock_possible(kLen)) GTEST_SKIP() << "this process may not lock memory";
    EXPECT_EQ(locked(), 0);
    EXPECT_EQ(file_lock(&f), 0);
    EXPECT_EQ(f.locked, 1);
    EXPECT_EQ(locked(), static_cast<long>(kLen / 1024));
    EXPECT_EQ(file_lock(&f), 0) << "a second lock does nothing";
    EXPECT_EQ(locked(), static_cast<long>(kLen / 1024));
    EXPECT_EQ(file_unlock(&f), 0);
    EXPECT_EQ(f.locked, 1) << "the flag records the attempt for good";
    EXPECT_EQ(locked(), 0);
    // The return value 0 does not mean that the pages are locked: the flag is still set from the
    // first call, so nothing is attempted and the locked figure stays 0.
    EXPECT_EQ(file_lock(&f), 0) << "a mapping is locked at most once";
    EXPECT_EQ(locked(), 0);
}

TEST_F(FileLock, UnlockOfANeverLockedRecordDoesNothing) {
    if (!qevtest::mlock_possible(kLen)) GTEST_SKIP() << "this process may not lock memory";
    // Lock the pages behind the record's back: an unlock that ran munlock
    // would release them.
    ASSERT_EQ(mlock(f.addr, kLen), 0);
    // With the flag at 0 the call returns success without reaching munlock, so the 64 KiB locked
    // directly stay locked.
    EXPECT_EQ(file_unlock(&f), 0);
    EXPECT_EQ(f.locked, 0);
    EXPECT_EQ(locked(), static_cast<long>(kLen / 1024));
    munlock(f.addr, kLen);
}

TEST_F(FileLock, FailedLockSetsTheFlagAndUnlockStillRuns) {
    int rc;
    {
        // Refuses mlock for this block only; the real mlock further down needs the refusal to be
        // over.
        qevtest::MlockRefused refuse;
        if (!qevtest::MlockRefused::effective()) GTEST_SKIP() << "mlock cannot be made to fail here";
        Capture err(2), out(1);
        rc = file_lock(&f);
        EXPECT_EQ(err.stop(), "") << "file_lock writes no diagnostic";
        EXPECT_EQ(out.stop(), "");
    }
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(f.locked, 1);
    EXPECT_EQ(locked(), 0);
    EXPECT_EQ(file_lock(&f), 0) << "no second attempt";
    if (qevtest::mlock_possible(kLen)) {
        // file_unlock of that record calls munlock all the same.
        ASSERT_EQ(mlock(f.addr, kLen), 0);
        EXPECT_EQ(file_unlock(&f), 0);
        EXPECT_EQ(locked(), 0);
    }
}

TEST(FileLockFailure, LockAndUnlockOfAnUnmappedRangeFail) {
    // A record whose range is not mapped makes mlock and munlock fail: -1,
    // no diagnostic, and the flag set before the attempt.
    if (!qevtest::mlock_is_real()) GTEST_SKIP() << "mlock is replaced in this build";
    // Mapping and then unmapping yields a page-aligned address, so the calls fail for the missing
    // mapping and not for a malformed address.
    void *p = mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    munmap(p, 8192);
    // Filled by position as fd, locked, len, addr; a change to the order of file_t's fields must
    // be followed here.
    file_t f = {-1, 0, 8192, p};
    Capture err(2);
    EXPECT_EQ(file_lock(&f), -1);
    EXPECT_EQ(f.locked, 1);
    // Reaches munlock only because the failed file_lock above set the flag; with locked at 0 it
    // would return 0.
    EXPECT_EQ(file_unlock(&f), -1);
    EXPECT_EQ(err.stop(), "");
}

}  // namespace
