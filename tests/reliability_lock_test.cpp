// One writer per data directory, across processes: a store held by one
// process refuses a second store in another process, by any path that names
// the directory, without touching the directory; the refusal ends when the
// holder frees its store or dies.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>

#include "line_capture.hpp"
#include "reliability_util.hpp"
#include "store_queries.hpp"
#include "temp_files.hpp"
#include "wait_until.hpp"

namespace {

using namespace std::chrono_literals;

// Members are built in declaration order: scratch must stay first because dir and logs are made
// from it, and it is destroyed last.
struct Held {
    qevtest::TempDir scratch;
    std::string dir = scratch.sub("store");
    std::string logs = scratch.sub("logs");
    // Canonical form of dir, which the tests expect in the busy message whatever spelling was used
    // to open the store. It stays empty if realpath fails, and then the message checks fail too.
    std::string real;
    Held() {
        char buf[PATH_MAX];
        if (::realpath(dir.c_str(), buf) != nullptr) real = buf;
    }
};

// Every call gives the same settings, so a test can rebuild the chain to get its expected counts
// instead of keeping the one that fill used.
qevtest::ShapedChain small_chain() {
    qevtest::ShapedChain c;
    c.height = 300;
    return c;
}

// Insert a few logs so that the directory holds counted data the refused
// store could damage.
void fill(qev_t *store) {
    qevtest::ShapedChain c = small_chain();
    std::vector<qev_log_t> logs;
    c.append_logs(0, c.height, logs);
    ASSERT_EQ(qev_insert(store, logs.size(), logs.data()), QEV_OK);
}

struct ProbePath {
    const char *name;
    // Called inside the test body, because the path depends on the scratch directory of that
    // test's Held.
    std::function<std::string(const Held &)> path;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ProbePath; without it a failure would print the raw bytes of the struct.
void PrintTo(const ProbePath &p, std::ostream *os) { *os << p.name; }

class LockProbe : public ::testing::TestWithParam<ProbePath> {};

TEST_P(LockProbe, ChildRefusedWhileHeldAndAdmittedAfterFree) {
    Held h;
    qev_t *store = nullptr;
    ASSERT_EQ(qev_open(h.dir.c_str(), 0, &store), QEV_OK);
    fill(store);
    std::string probe = GetParam().path(h);
    // Taken after fill and after the probe path is made, so any later difference comes from the
    // refused open.
    qevtest::DirSnapshot before = qevtest::snapshot(h.dir);

    qevtest::Child c({"probe", probe}, h.logs, "refused");
    // The probe's exit status carries the result of its open: 10 plus the error code when refused,
    // 0 when admitted, as checked at the end.
    EXPECT_EQ(c.wait(20s), 10 + QEV_ERR_BUSY);
    std::string err = qevtest::read_file(c.err_path);
    EXPECT_NE(err.find("data dir " + h.real + " is in use by another store\n"), std::string::npos) << err;
    EXPECT_NE(err.find("ERR ["), std::string::npos) << err;
    // The refused store created nothing, rewrote nothing.
    EXPECT_EQ(qevtest::snapshot(h.dir), before) << qevtest::describe(qevtest::snapshot(h.dir));

    // The holder is unaffected.
    EXPECT_EQ(qevtest::blocks_of(store), small_chain().blocks_count());
    qev_free(store);

    // The same path is tried again, which shows that the earlier refusal came from the held store
    // and not from the path itself.
    qevtest::Child admitted({"probe", probe}, h.logs, "admitted");
    EXPECT_EQ(admitted.wait(20s), 0) << qevtest::read_file(admitted.err_path);
}

INSTANTIATE_TEST_SUITE_P(Paths, LockProbe,
                         ::testing::Values(ProbePath{"SamePath", [](const Held &h) { return h.dir; }},
                                           ProbePath{"Symlink",
                                                     [](const Held &h) {
                                                         // The link is made beside the store directory, not
                                                         // in it, so it does not show up in the snapshots.
                                                         std::string l = h.scratch.path() + "/link";
                                                         ::symlink(h.dir.c_str(), l.c_str());
                                                         return l;
                                                     }},
                                           ProbePath{"DotDotPath",
                                                     [](const Held &h) { return h.logs + "/../store/."; }}),
                         [](const auto &info) { return std::string(info.param.name); });

struct HolderEnd {
    const char *name;
    int signal;  // SIGTERM: the holder frees its store; SIGKILL: it dies
};

void PrintTo(const HolderEnd &e, std::ostream *os) { *os << e.name; }

class LockHolderEnds : public ::testing::TestWithParam<HolderEnd> {};

TEST_P(LockHolderEnds, ParentRefusedUntilChildHolderEnds) {
    Held h;
    {
        // Filled and freed before the child starts; a store still open here would get the child
        // refused.
        qev_t *store = nullptr;
        ASSERT_EQ(qev_open(h.dir.c_str(), 0, &store), QEV_OK);
        fill(store);
        qev_free(store);
    }
    qevtest::Child c({"hold", h.dir}, h.logs, "holder");
    // Without this wait the parent could open the directory before the child does and be admitted.
    ASSERT_TRUE(
        qevtest::wait_until([&] { return qevtest::read_file(c.out_path).find("ready") != std::string::npos; }, 20s));
    qevtest::DirSnapshot before = qevtest::snapshot(h.dir);

    // A non-null start value, so that the null check below proves that the failed open cleared the
    // pointer.
    qev_t *second = reinterpret_cast<qev_t *>(1);
    {
        qevtest::Capture err(2);
        EXPECT_EQ(qev_open(h.dir.c_str(), 0, &second), QEV_ERR_BUSY);
        EXPECT_EQ(err.count("data dir " + h.real + " is in use by another store\n"), 1u) << err.text();
    }
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(qevtest::snapshot(h.dir), before);

    // The parameter also picks the expected exit status: 0 after SIGTERM, 128 + 9 = 137 after
    // SIGKILL.
    ASSERT_TRUE(c.signal(GetParam().signal));
    // Freed: a clean exit; killed: the end by that signal.
    EXPECT_EQ(c.wait(20s), GetParam().signal == SIGTERM ? 0 : 128 + SIGKILL);

    qev_t *store = nullptr;
    // Opened once with no retry: when the child has been waited for, its hold must already be
    // gone, even if it was killed and ran no cleanup.
    ASSERT_EQ(qev_open(h.dir.c_str(), 0, &store), QEV_OK);
    qevtest::ShapedChain chain = small_chain();
    EXPECT_EQ(qevtest::blocks_of(store), chain.blocks_count());
    EXPECT_EQ(qevtest::logs_of(store), qevtest::ChainIndex(chain).total());
    qev_free(store);
}

INSTANTIATE_TEST_SUITE_P(Ends, LockHolderEnds,
                         ::testing::Values(HolderEnd{"Freed", SIGTERM}, HolderEnd{"Killed", SIGKILL}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
