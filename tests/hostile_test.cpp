// Hostile nodes, prepared directories and a full disk.  Each case is what an
// outside probe did to the library; each ends with an exact outcome: the
// status, the line that names the cause, and what the store (and anything
// outside it) holds afterwards.
//
// Directories: a sparse copy of a store on a nearly full tmpfs, symbolic
// links put in place of store files, manifests that say other than the
// block records.  Nodes (scripted, on 127.0.0.1): answers that drip, never
// end, expand without end, fill every slot at once, are not JSON, or come
// from a URL of another scheme; ranges at the top of the 64-bit block
// numbers.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <spawn.h>

#include "diag_lines.hpp"
#include "fetcher.hpp"
#include "handle.hpp"
#include "http_node.hpp"
#include "line_capture.hpp"
#include "log_values.hpp"
#include "postings.hpp"
#include "reliability_util.hpp"
#include "store_queries.hpp"
#include "sync_util.hpp"
#include "temp_files.hpp"

extern char **environ;

namespace {

using namespace std::chrono_literals;
using qevtest::HttpNode;
using qevtest::Recorder;
using qevtest::Reply;
using qevtest::RpcRequest;

constexpr uint64_t kMiB = 1 << 20;

// The message of the ERR line of `func` is in `text`, whole.
bool has_line(const std::string &text, const std::string &func, const std::string &message) {
    return text.find("-> " + func + "]:\t" + message) != std::string::npos;
}

#define REQUIRE_TMPFS(fs) \
    if (!(fs).ok()) GTEST_SKIP() << "no size-limited file system: " << (fs).why()

// A small chain, inserted in batches; the store's counts checked against it.
qevtest::ShapedChain small_chain(uint64_t height) {
    qevtest::ShapedChain c;
    c.seed = 14;
    c.height = height;
    return c;
}

qev_status_t insert_range(qev_t *store, const qevtest::ShapedChain &c, uint64_t from, uint64_t to) {
    std::vector<qev_log_t> batch;
    c.append_logs(from, to, batch);
    return qev_insert(store, batch.size(), batch.data());
}

void expect_exact(qev_t *store, const qevtest::ShapedChain &c, uint64_t through) {
    const uint64_t blocks = c.blocks_count(through + 1);
    ASSERT_EQ(qevtest::blocks_of(store), blocks);
    qevtest::ChainIndex index(c);
    EXPECT_EQ(qevtest::logs_of(store), index.logs(0, through));
    for (const qevtest::LogFilter &f : qevtest::sample_filters(0, blocks - 1))
        EXPECT_EQ(qevtest::store_count(store, f), qevtest::brute_count(c, f)) << f.name;
}

// A store of the chain's blocks 0..through in `dir`, closed.
void make_store(const std::string &dir, const qevtest::ShapedChain &c, uint64_t through) {
    qev_t *store = nullptr;
    ASSERT_EQ(qev_open(dir.c_str(), 0, &store), QEV_OK);
    ASSERT_EQ(insert_range(store, c, 0, through), QEV_OK);
    qev_free(store);
}

// ---------------------------------------------------------------------------
// A sparse copy on a nearly full disk

// Copies every file of `from` into `to` the way cp --sparse=always does:
// full length, blocks of zeros left as holes.  The bytes of the holes.
uint64_t sparse_copy(const std::string &from, const std::string &to) {
    uint64_t holes = 0;
    std::vector<char> buf(1 << 16);
    const std::vector<char> zeros(4096, 0);
    for (auto &e : std::filesystem::directory_iterator(from)) {
        const std::string name = e.path().filename().string();
        const int in = ::open(e.path().c_str(), O_RDONLY | O_CLOEXEC);
        const int out = ::open((to + "/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        EXPECT_GE(in, 0);
        EXPECT_GE(out, 0);
        struct stat st;
        ::fstat(in, &st);
        EXPECT_EQ(::ftruncate(out, st.st_size), 0);
        off_t at = 0;
        ssize_t got;
        while ((got = ::pread(in, buf.data(), buf.size(), at)) > 0) {
            for (ssize_t b = 0; b < got; b += 4096) {
                const size_t n = std::min<size_t>(4096, static_cast<size_t>(got - b));
                if (std::memcmp(buf.data() + b, zeros.data(), n) == 0) continue;
                EXPECT_EQ(::pwrite(out, buf.data() + b, n, at + b), static_cast<ssize_t>(n));
            }
            at += got;
        }
        ::fsync(out);
        struct stat ost;
        ::fstat(out, &ost);
        holes += static_cast<uint64_t>(ost.st_size) - std::min<uint64_t>(ost.st_size, ost.st_blocks * 512ull);
        ::close(in);
        ::close(out);
    }
    return holes;
}

TEST(SparseCopy, HolesAreReservedAtOpeningSoAFullDiskIsAStatusNotASignal) {
    qevtest::TempDir scratch;
    const qevtest::ShapedChain c = small_chain(3000);
    const std::string original = scratch.sub("store");
    make_store(original, c, 2000);

    qevtest::Tmpfs fs(200 * kMiB);
    REQUIRE_TMPFS(fs);
    const std::string dir = fs.sub("copy");
    const uint64_t holes = sparse_copy(original, dir);
    ASSERT_GT(holes, 60 * kMiB) << "the copy has holes where the pages hold zeros";
    const qevtest::DirSnapshot copied = qevtest::snapshot(dir);

    // Less free space than the holes need: the opening fails with its
    // status and the reason, and the copy is as it was.
    ASSERT_TRUE(fs.leave_free(holes / 2));
    {
        qevtest::Capture err(2);
        qev_t *store = reinterpret_cast<qev_t *>(0x1);
        EXPECT_EQ(qev_open(dir.c_str(), 0, &store), QEV_ERR_IO);
        EXPECT_EQ(store, nullptr);
        EXPECT_TRUE(has_line(err.text(), "file_open", qevtest::perror_text("posix_fallocate file_t", ENOSPC)))
            << err.text();
    }
    EXPECT_EQ(qevtest::snapshot(dir), copied) << qevtest::describe(qevtest::snapshot(dir));

    // Room for the holes and no more: the opening takes it, and inserts
    // write into reserved blocks only.
    ASSERT_TRUE(fs.leave_free(holes + 2 * kMiB));
    qev_t *store = nullptr;
    ASSERT_EQ(qev_open(dir.c_str(), 0, &store), QEV_OK);
    ASSERT_TRUE(fs.leave_free(0));
    EXPECT_EQ(insert_range(store, c, 2001, 3000), QEV_OK);
    expect_exact(store, c, 3000);
    qev_free(store);
    ASSERT_EQ(qev_open(dir.c_str(), 0, &store), QEV_OK);
    expect_exact(store, c, 3000);
    qev_free(store);
}

// ---------------------------------------------------------------------------
// Symbolic links in the store

struct LinkCase {
    const char *name;
    const char *file;  // the store file replaced by a link
    bool dangling;     // the link points to a path that does not exist
};

void PrintTo(const LinkCase &c, std::ostream *os) { *os << c.name; }

class LinkInStore : public ::testing::TestWithParam<LinkCase> {};

TEST_P(LinkInStore, IsRefusedByNameAndNothingOutsideChanges) {
    const LinkCase &lc = GetParam();
    qevtest::TempDir scratch;
    const qevtest::ShapedChain c = small_chain(500);
    const std::string dir = scratch.sub("store");
    const std::string outside = scratch.sub("outside");
    make_store(dir, c, 500);

    const std::string victim = outside + "/victim";
    const std::string text = "a file of someone else's\n";
    const std::string link = std::filesystem::canonical(dir).string() + "/" + lc.file;
    ASSERT_EQ(::unlink(link.c_str()), 0);
    if (!lc.dangling) qevtest::write_file(victim, text);
    ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
    const qevtest::DirSnapshot before = qevtest::snapshot(dir);

    qevtest::Capture err(2);
    qev_t *store = reinterpret_cast<qev_t *>(0x1);
    EXPECT_EQ(qev_open(dir.c_str(), 0, &store), QEV_ERR_IO);
    EXPECT_EQ(store, nullptr);
    const std::string lines = err.text();
    err.stop();
    EXPECT_EQ(qevtest::count_of(lines, "ERR ["), 1u) << lines;
    EXPECT_NE(lines.find("]:\t" + link + " is a symbolic link: refused\n"), std::string::npos) << lines;
    if (lc.dangling) {
        EXPECT_FALSE(qevtest::exists(victim)) << "nothing is created through the link";
    } else {
        EXPECT_EQ(qevtest::read_file(victim), text);
    }
    EXPECT_EQ(qevtest::snapshot(dir), before);
    struct stat st;
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link itself stays";
}

INSTANTIATE_TEST_SUITE_P(
    Files, LinkInStore,
    ::testing::Values(LinkCase{"BlocksPage", "00.b.qev", false}, LinkCase{"AddressPage", "00.a.qev", false},
                      LinkCase{"TopicPage", "00.t.qev", false}, LinkCase{"Manifest", "toc.txt", false},
                      LinkCase{"DanglingManifest", "toc.txt", true}, LinkCase{"DanglingTopicPage", "00.t.qev", true}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(LinkInStore, ANewPageInPlaceOfALinkIsRefusedAndTheStoreKeepsItsCounts) {
    qevtest::TempDir scratch;
    const qevtest::ShapedChain c = small_chain(500);
    const std::string dir = scratch.sub("store");
    const std::string target = scratch.sub("outside") + "/made";
    make_store(dir, c, 500);
    const std::string link = std::filesystem::canonical(dir).string() + "/01.b.qev";
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);

    qev_t *store = nullptr;
    ASSERT_EQ(qev_open(dir.c_str(), 0, &store), QEV_OK);
    const uint64_t blocks = qevtest::blocks_of(store), logs = qevtest::logs_of(store);
    qev_log_t far = qevtest::make_log(100000, 1);
    std::string lines;
    {
        qevtest::Capture err(2);
        EXPECT_EQ(qev_insert(store, 1, &far), QEV_ERR_UNKNOWN);
        lines = err.text();
    }
    EXPECT_TRUE(has_line(lines, "file_open", link + " is a symbolic link: refused\n")) << lines;
    EXPECT_FALSE(qevtest::exists(target));
    EXPECT_EQ(qevtest::blocks_of(store), blocks);
    EXPECT_EQ(qevtest::logs_of(store), logs);
    expect_exact(store, c, 500);
    qev_free(store);
}

// A link met part way through the openings of one group: the pages the
// group made before it (new blocks pages, of holes or not, and the address
// file of a new data page) are taken back, the link stays, and the store
// reopens with its counts and goes on once the link is gone.
TEST(LinkInStore, APageRefusedPartWayTakesBackWhatItsGroupMade) {
    struct Case {
        const char *name;
        uint64_t logs_before;  // logs of block 5 inserted first
        const char *link;      // the page file replaced by a link
        uint64_t block;        // the block of the insert that meets it
    };
    const Case cases[] = {
        // Blocks page 01 is made, then data page 01's address file; its
        // topic file is the link.
        {"TopicFileOfANewDataPage", QEV_LOGS_PER_PAGE, "01.t.qev", QEV_BLOCKS_PER_PAGE},
        // Before the first log: blocks pages 01 and 02 are files of holes,
        // 03 is the link.
        {"BlocksPageAfterPagesOfHoles", 0, "03.b.qev", 3 * QEV_BLOCKS_PER_PAGE + 10},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        qevtest::TempDir scratch;
        const std::string dir = scratch.sub("store");
        const std::string target = scratch.sub("outside") + "/made";
        qev_t *store = nullptr;
        ASSERT_EQ(qev_open(dir.c_str(), 0, &store), QEV_OK);
        if (c.logs_before > 0) {
            std::vector<qev_log_t> logs(c.logs_before);
            for (uint64_t i = 0; i < c.logs_before; i++) logs[i] = qevtest::make_log(5, i % 7);
            ASSERT_EQ(qev_insert(store, logs.size(), logs.data()), QEV_OK);
        }
        // The index's run file over those logs is made before the directory
        // is taken as it was.
        ASSERT_EQ(qev_index_wait(store, -1, nullptr), QEV_OK);
        const uint64_t blocks = qevtest::blocks_of(store), logs = qevtest::logs_of(store);
        const std::string link = std::filesystem::canonical(dir).string() + "/" + c.link;
        ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
        const qevtest::DirSnapshot before = qevtest::snapshot(dir);

        const qev_log_t log = qevtest::make_log(c.block, 1);
        std::vector<std::string> lines;
        {
            qevtest::Capture err(2);
            EXPECT_EQ(qev_insert(store, 1, &log), QEV_ERR_UNKNOWN);
            lines = err.lines();
        }
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(has_line(lines[0], "file_open", link + " is a symbolic link: refused\n")) << lines[0];
        EXPECT_EQ(qevtest::describe(qevtest::snapshot(dir)), qevtest::describe(before));
        struct stat st;
        ASSERT_EQ(::lstat(link.c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link stays: the insert did not make it";
        EXPECT_FALSE(qevtest::exists(target));
        EXPECT_EQ(qevtest::blocks_of(store), blocks);
        EXPECT_EQ(qevtest::logs_of(store), logs);
        qev_free(store);

        ASSERT_EQ(qev_open(dir.c_str(), 0, &store), QEV_OK);
        EXPECT_EQ(qevtest::blocks_of(store), blocks);
        EXPECT_EQ(qevtest::logs_of(store), logs);
        ASSERT_EQ(::unlink(link.c_str()), 0);
        EXPECT_EQ(qev_insert(store, 1, &log), QEV_OK);
        EXPECT_EQ(qevtest::blocks_of(store), c.block + 1);
        EXPECT_EQ(qevtest::logs_of(store), logs + 1);
        qev_free(store);
        ASSERT_EQ(qev_open(dir.c_str(), 0, &store), QEV_OK);
        EXPECT_EQ(qevtest::logs_of(store), logs + 1);
        qev_free(store);
    }
}

TEST(LinkInStore, TheDataDirectoryItselfMayBeALink) {
    qevtest::TempDir scratch;
    const qevtest::ShapedChain c = small_chain(800);
    const std::string dir = scratch.sub("store");
    make_store(dir, c, 400);
    const std::string alias = scratch.path() + "/alias";
    ASSERT_EQ(::symlink(dir.c_str(), alias.c_str()), 0);
    qev_t *store = nullptr;
    ASSERT_EQ(qev_open(alias.c_str(), 0, &store), QEV_OK);
    EXPECT_EQ(insert_range(store, c, 401, 800), QEV_OK);
    expect_exact(store, c, 800);
    qev_free(store);
}

// Value index files are written to NAME.tmp and renamed: a link put at
// either name is never written through, and one loaded is refused by name.
TEST(LinkInStore, ValueIndexFilesAreNeverWrittenOrReadThroughALink) {
    qevtest::TempDir scratch;
    const std::string dir = scratch.sub("store");
    const std::string victim = scratch.sub("outside") + "/victim";
    const std::string text = "a file of someone else's\n";
    qevtest::write_file(victim, text);
    const std::string path = dir + "/03.v.qev";
    ASSERT_EQ(::symlink(victim.c_str(), (path + ".tmp").c_str()), 0);
    ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);

    std::string why;
    EXPECT_EQ(qev::Segment::load(path.c_str(), 3, 40, 40, &why), nullptr);
    EXPECT_EQ(why, "a symbolic link: refused");

    qev::ColumnSource none{nullptr, [](const void *, uint64_t) -> const uint64_t * { return nullptr; },
                           [](const void *, uint64_t) -> const uint64_t * { return nullptr; }};
    const auto empty = qev::Segment::build(none, 40, 40, 3);
    ASSERT_NE(empty, nullptr);
    ASSERT_TRUE(empty->write(path.c_str(), dir.c_str()));
    EXPECT_EQ(qevtest::read_file(victim), text);
    struct stat st;
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << "the link was replaced, not followed";
    EXPECT_FALSE(qevtest::exists(path + ".tmp"));
    EXPECT_NE(qev::Segment::load(path.c_str(), 3, 40, 40, &why), nullptr) << why;
}

// ---------------------------------------------------------------------------
// The manifest

// Logs at block 3 (two) and block 7 (three): 8 blocks, 5 logs, the newest
// block's first log is log 2.
std::vector<qev_log_t> two_blocks() {
    return {qevtest::make_log(3, 1), qevtest::make_log(3, 2), qevtest::make_log(7, 1), qevtest::make_log(7, 2),
            qevtest::make_log(7, 3)};
}

struct ManifestCase {
    const char *name;
    const char *text;       // written over the manifest of the store above
    qev_status_t status;    // of the reopening
    const char *message;    // its ERR line's message from qev_open, or null
    uint64_t blocks, logs;  // counters after a successful reopening
};

void PrintTo(const ManifestCase &c, std::ostream *os) { *os << c.name; }

class ManifestAgainstRecords : public ::testing::TestWithParam<ManifestCase> {};

TEST_P(ManifestAgainstRecords, ReopeningAcceptsOnlyCountersTheRecordsBear) {
    const ManifestCase &mc = GetParam();
    qevtest::TempDir scratch;
    const std::string dir = scratch.sub("store");
    {
        qev_t *store = nullptr;
        ASSERT_EQ(qev_open(dir.c_str(), 0, &store), QEV_OK);
        std::vector<qev_log_t> logs = two_blocks();
        ASSERT_EQ(qev_insert(store, logs.size(), logs.data()), QEV_OK);
        qev_free(store);
    }
    qevtest::write_file(dir + "/toc.txt", mc.text);
    const qevtest::DirSnapshot before = qevtest::snapshot(dir);
    qevtest::Capture err(2);
    qev_t *store = reinterpret_cast<qev_t *>(0x1);
    EXPECT_EQ(qev_open(dir.c_str(), 0, &store), mc.status);
    const std::string lines = err.text();
    err.stop();
    if (mc.status != QEV_OK) {
        EXPECT_EQ(store, nullptr);
        EXPECT_TRUE(has_line(lines, "qev_open", mc.message)) << lines;
        EXPECT_EQ(qevtest::snapshot(dir), before) << "a refused store is left as it is";
        return;
    }
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(qevtest::blocks_of(store), mc.blocks);
    EXPECT_EQ(qevtest::logs_of(store), mc.logs);
    // The next insert rewrites the manifest whole: nothing of a longer old
    // text is left after the new one.
    qev_log_t next = qevtest::make_log(9, 4);
    ASSERT_EQ(qev_insert(store, 1, &next), QEV_OK);
    EXPECT_EQ(qevtest::read_file(dir + "/toc.txt"), "10 " + std::to_string(mc.logs + 1));
    qev_free(store);
    ASSERT_EQ(qev_open(dir.c_str(), 0, &store), QEV_OK);
    EXPECT_EQ(qevtest::blocks_of(store), 10u);
    EXPECT_EQ(qevtest::logs_of(store), mc.logs + 1);
    EXPECT_EQ(qevtest::store_block_logs(store, 9), 1);
    qev_free(store);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ManifestAgainstRecords,
    ::testing::Values(ManifestCase{"Exact", "8 5", QEV_OK, nullptr, 8, 5},
                      // Padding: the rewrite is shorter than the text it replaces.
                      ManifestCase{"Padded", "8        5         ", QEV_OK, nullptr, 8, 5},
                      // A crash after an append to the newest block, before the manifest:
                      // the block is cut back to the counter.
                      ManifestCase{"NewestBlockAhead", "8 3", QEV_OK, nullptr, 8, 3},
                      ManifestCase{"MoreLogsThanTheRecords", "8 6", QEV_ERR_IO,
                                   "manifest counters 8 6 disagree with the block records\n", 0, 0},
                      ManifestCase{"FewerLogsThanTheNewestBlockStartsAt", "8 1", QEV_ERR_IO,
                                   "manifest counters 8 1 disagree with the block records\n", 0, 0},
                      ManifestCase{"BlocksBeyondTheRecords", "100000 666", QEV_ERR_IO,
                                   "manifest counters 100000 666 disagree with the block records\n", 0, 0},
                      ManifestCase{"LogsWithoutBlocks", "0 5", QEV_ERR_IO,
                                   "manifest counters 0 5 disagree with the block records\n", 0, 0}),
    [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Hostile nodes

// Restores the library's transfer bounds after a test that changed them.
class Limits {
public:
    explicit Limits(const qev::UpstreamLimits &l) : saved_(qev::upstream_limits()) { qev::upstream_set_limits(l); }
    ~Limits() { qev::upstream_set_limits(saved_); }
    Limits(const Limits &) = delete;
    Limits &operator=(const Limits &) = delete;

private:
    qev::UpstreamLimits saved_;
};

std::string empty_answer(long long id) {
    return "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) + ",\"result\":[]}";
}

// A bare upstream (recording callback) against a scripted node serving a
// chain; cycles run on the test thread.
class Node : public ::testing::Test {
protected:
    void SetUp() override { start(0); }
    void TearDown() override { qev_upstream_free(u); }
    void start(uint64_t last) {
        if (u != nullptr) qev_upstream_free(u);
        u = nullptr;
        ASSERT_EQ(qev_upstream_init(&u, last, Recorder::callback, &rec), QEV_OK);
        rec.upstream = u;
        ASSERT_EQ(qev::upstream_accept_url(u, node.url().c_str()), QEV_OK);
    }
    // The node serves `first` for the first request of the range at block
    // 0, the chain for every other.
    void first_reply(std::function<Reply(const RpcRequest &)> first) {
        node.set_handler([this, first](const RpcRequest &r) {
            if (r.from == 0 && firsts.fetch_add(1) == 0) return first(r);
            return chain.reply(r);
        });
    }
    // The chain's logs of blocks 0..to have all been delivered, in order.
    void expect_delivered(uint64_t to) {
        std::vector<qev_log_t> got = rec.all();
        std::vector<qev_log_t> want = chain.logs(0, to);
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); i++) EXPECT_EQ(got[i].block_number, want[i].block_number) << i;
    }
    uint64_t held_by_slots() {
        uint64_t n = 0;
        for (int i = 0; i < qev::kSlots; i++) n += qev::upstream_slot(u, i)->response_len;
        return n;
    }

    qevtest::Chain chain{400};
    HttpNode node{[this](const RpcRequest &r) { return chain.reply(r); }};
    Recorder rec;
    qev_upstream_t *u = nullptr;
    std::atomic<int> firsts{0};
};

// One case of an answer that must fail its transfer: the reply, the bounds
// in force, the status and line of the failed cycle.  The range is then
// asked again and delivered like any failed one.
struct TransferCase {
    const char *name;
    std::function<Reply(const RpcRequest &)> reply;
    qev::UpstreamLimits limits;
    qev_status_t status;
    const char *func;
    std::string message;  // the start of the ERR line's message
};

void PrintTo(const TransferCase &c, std::ostream *os) { *os << c.name; }

// A gzip body that inflates to `prefix` and then `spaces` spaces, written
// by hand with deflate's fixed codes: each run of 258 spaces is one length
// code and one distance code, 13 bits.  No trailer: a client that bounds
// what it inflates stops long before the end.
std::string gzip_bomb(const std::string &prefix, uint64_t spaces) {
    std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
    uint32_t acc = 0;
    int bits = 0;
    auto put = [&](uint32_t value, int n) {  // value's n low bits, first bit first
        for (int i = 0; i < n; i++) {
            acc |= ((value >> i) & 1u) << bits;
            if (++bits == 8) {
                out.push_back(static_cast<char>(acc));
                acc = 0;
                bits = 0;
            }
        }
    };
    auto code = [&](uint32_t c, int n) {  // a Huffman code goes most significant bit first
        for (int i = n - 1; i >= 0; i--) put((c >> i) & 1u, 1);
    };
    auto literal = [&](unsigned char ch) {
        if (ch < 144) {
            code(0x30u + ch, 8);
        } else {
            code(0x190u + (ch - 144u), 9);
        }
    };
    put(1, 1);  // the last block
    put(1, 2);  // fixed codes
    for (unsigned char ch : prefix) literal(ch);
    literal(' ');
    for (uint64_t n = 1; n + 258 <= spaces; n += 258) {
        code(0xC5, 8);  // length 258 (code 285)
        code(0, 5);     // distance 1
    }
    code(0, 7);  // end of block
    if (bits > 0) out.push_back(static_cast<char>(acc));
    return out;
}

// 64 MiB of white space after the start of an answer, some 400 KiB on the
// wire.
const std::string &bomb() {
    static const std::string b = gzip_bomb("{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":[", 64 * kMiB);
    return b;
}

qev::UpstreamLimits limits(long window_s, uint64_t body, long min_rate, long ceiling_s) {
    qev::UpstreamLimits l = qev::kUpstreamLimits;
    l.stall_time_s = window_s;
    l.response_max = body;
    l.min_rate = min_rate;
    l.transfer_max_s = ceiling_s;
    return l;
}

const std::string kTimeout = std::string("curl_perform failed: ") + curl_easy_strerror(CURLE_OPERATION_TIMEDOUT);

class HostileAnswer : public Node, public ::testing::WithParamInterface<TransferCase> {};

TEST_P(HostileAnswer, FailsItsCycleReleasesItsBufferAndIsAskedAgain) {
    const TransferCase &tc = GetParam();
    Limits bounds(tc.limits);
    first_reply(tc.reply);
    qev_upstream_set_height(u, 128);
    std::string lines;
    {
        qevtest::LiveCapture cap;
        EXPECT_EQ(qevtest::poll_cycle(u, 60s), tc.status);
        cap.stop();
        lines = cap.text();
    }
    EXPECT_TRUE(has_line(lines, tc.func, tc.message)) << lines.substr(0, 4096);
    EXPECT_TRUE(rec.all().empty());
    EXPECT_EQ(u->next.load(), 0u);
    for (int i = 0; i < qev::kSlots; i++) {
        EXPECT_EQ(qev::upstream_slot(u, i)->logs.len, 0u) << "slot " << i << " gave its records back";
        EXPECT_EQ(qev::upstream_slot(u, i)->response_len, 0u);
    }
    EXPECT_EQ(u->held, 0u);

    // The same range, asked again, is served.
    qev_upstream_set_height(u, 128);
    for (int cycle = 0; cycle < 4 && u->next.load() <= 128; cycle++) EXPECT_EQ(qevtest::poll_cycle(u, 60s), QEV_OK);
    EXPECT_EQ(u->next.load(), 129u);
    expect_delivered(128);
    EXPECT_EQ(u->held, held_by_slots());
}

INSTANTIATE_TEST_SUITE_P(
    Transfers, HostileAnswer,
    ::testing::Values(
        // 20 bytes/s of a 4 KiB answer: far below 1 KiB/s over the 2 s
        // window (it would take more than three minutes).
        TransferCase{"Drip",
                     [](const RpcRequest &r) {
                         const std::string a = empty_answer(r.id);
                         return Reply::stream(a.substr(0, a.size() - 1) + std::string(4096, ' ') + "}", 2, 100, false);
                     },
                     limits(2, qev::kUpstreamLimits.response_max, 1024, 0), QEV_ERR_CURL, "req_process", kTimeout},
        // Some 400 KB/s, never ending: the ceiling on the whole
        // transfer ends it.
        TransferCase{"EndlessAboveTheRate",
                     [](const RpcRequest &) { return Reply::stream(std::string(4096, ' '), 4096, 10, true); },
                     limits(30, qev::kUpstreamLimits.response_max, 1024, 2), QEV_ERR_CURL, "req_process", kTimeout},
        // As fast as it goes, never ending: the body bound ends it.
        TransferCase{"EndlessStream",
                     [](const RpcRequest &) { return Reply::stream(std::string(65536, ' '), 65536, 0, true); },
                     limits(30, 1 * kMiB, 1024, 0), QEV_ERR_CURL, "req_onsend", "too big response, size: "},
        // 400 KiB on the wire, 64 MiB once decompressed.
        TransferCase{"GzipBomb",
                     [](const RpcRequest &) {
                         Reply r = Reply::json(bomb());
                         r.extra_headers.push_back("Content-Encoding: gzip");
                         return r;
                     },
                     limits(30, 4 * kMiB, 1024, 0), QEV_ERR_CURL, "req_onsend", "too big response, size: "}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Node, AnswersHeldTogetherAreBoundedAcrossSlots) {
    // Three ranges, each answered with 700 KiB of valid JSON: each is under
    // the 1 MiB body bound, the three together over the 2 MiB the slots may
    // hold at once (the first two stay held in their slots: no range
    // follows to reuse them).
    qev::UpstreamLimits l = limits(30, 1 * kMiB, 1024, 0);
    l.held_max = 2 * kMiB;
    Limits bounds(l);
    node.set_handler([](const RpcRequest &r) {
        std::string s = empty_answer(r.id);
        return Reply::json(s.substr(0, s.size() - 1) + std::string(700 * 1024, ' ') + "}");
    });
    qev_upstream_set_height(u, 3 * 129 - 1);
    std::string lines;
    {
        qevtest::LiveCapture cap;
        EXPECT_EQ(qevtest::poll_cycle(u, 60s), QEV_ERR_CURL);
        cap.stop();
        lines = cap.text();
    }
    EXPECT_TRUE(has_line(lines, "req_onsend", "responses held together too big, size: ")) << lines;
    EXPECT_LE(u->held, 2 * kMiB);
    EXPECT_EQ(u->held, held_by_slots());
}

TEST_F(Node, ABadAnswerIsQuotedShortWithItsLength) {
    struct Case {
        const char *name;
        std::string body;
        std::string message;  // of req_parse's line
    };
    const std::string html = "<html>" + std::string(kMiB - 6, 'a');
    const std::string quoted = html.substr(0, 256) + "... (" + std::to_string(kMiB) + " bytes)";
    const std::string long_message(kMiB, 'm');
    const Case cases[] = {
        // Short answers are quoted whole, as always.
        {"ShortNonJson", "<html>", "couldn't parse requset, error: <html>, req: <html>\n"},
        {"LargeNonJson", html, "couldn't parse requset, error: " + quoted + ", req: " + quoted + "\n"},
        {"LargeRpcErrorMessage",
         "{\"jsonrpc\":\"2.0\",\"id\":1,\"error\":{\"code\":-32000,\"message\":\"" + long_message + "\"}}",
         "RPC error: [message] " + long_message.substr(0, 256) + "... (" + std::to_string(kMiB) +
             " bytes), [code] -32000\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        node.set_handler([&c](const RpcRequest &) { return Reply::json(c.body); });
        qev_upstream_set_height(u, 128);
        std::string lines;
        {
            qevtest::LiveCapture cap;
            EXPECT_EQ(qevtest::poll_cycle(u), QEV_ERR_NODE);
            cap.stop();
            lines = cap.text();
        }
        EXPECT_TRUE(has_line(lines, "req_parse", c.message)) << lines.substr(0, 2048);
        EXPECT_LT(lines.size(), 4096u) << "the answer is not echoed";
        qev_fetcher_state_t state;
        ASSERT_EQ(qev_upstream_state(u, &state), QEV_OK);
        EXPECT_EQ(state.last_status, QEV_ERR_NODE);
    }
}

// ---------------------------------------------------------------------------
// The top of the block numbers

TEST_F(Node, RangesUpToTheHighestBlockNeitherWrapNorRepeat) {
    const uint64_t first = UINT64_MAX - 199;
    start(first - 1);
    node.set_handler([](const RpcRequest &r) { return Reply::json(empty_answer(r.id)); });
    qev_upstream_set_height(u, UINT64_MAX);
    ASSERT_EQ(qevtest::poll_cycle(u), QEV_OK);
    const std::vector<std::pair<uint64_t, uint64_t>> want = {{first, first + 128}, {first + 129, UINT64_MAX}};
    {
        std::lock_guard<std::mutex> lock(rec.mu);
        EXPECT_EQ(rec.ranges, want);
    }
    for (const RpcRequest &r : node.requests()) EXPECT_GE(r.from, first) << "no range after the top wraps to 0";
    qev_fetcher_state_t state;
    ASSERT_EQ(qev_upstream_state(u, &state), QEV_OK);
    EXPECT_EQ(state.next, UINT64_MAX);
    EXPECT_TRUE(state.caught_up);
    EXPECT_EQ(state.blocks_delivered, 200u);

    // Nothing is left to fetch: another cycle asks for nothing.
    const size_t asked = node.requests().size();
    ASSERT_EQ(qevtest::poll_cycle(u), QEV_OK);
    EXPECT_EQ(node.requests().size(), asked);

    // An upstream whose last delivered block is the highest has nothing to
    // fetch either.
    start(UINT64_MAX);
    qev_upstream_set_height(u, UINT64_MAX);
    ASSERT_EQ(qevtest::poll_cycle(u), QEV_OK);
    EXPECT_EQ(node.requests().size(), asked);
    ASSERT_EQ(qev_upstream_state(u, &state), QEV_OK);
    EXPECT_TRUE(state.caught_up);
}

#ifdef QEV_BINARY
// Runs the qev binary with `args`; its exit status (-1 when it did not
// exit) and its standard output and error.
int run_qev(std::vector<std::string> args, const std::string &scratch, std::string *out, std::string *err) {
    args.insert(args.begin(), QEV_BINARY);
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string out_path = scratch + "/qev.out", err_path = scratch + "/qev.err";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, QEV_BINARY, &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {}
    *out = qevtest::read_file(out_path);
    *err = qevtest::read_file(err_path);
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
}

// qev import meets the disk's file limit part way: the inserts before the
// failure hold whole blocks (a block whose logs went in two inserts would
// be cut when the second failed, and skipped as held by the next import),
// no new page file is left, and --skip-stored completes the store exactly.
TEST(ImportOnAFullDisk, StoresWholeBlocksAndAnImportWithSkipStoredCompletesIt) {
    qevtest::Tmpfs fs(200 * kMiB, 64);
    REQUIRE_TMPFS(fs);
    qevtest::TempDir scratch;
    const std::string dir = fs.sub("store");
    // Enough logs that data page 01 is needed 10 logs into the import's
    // second batch of 65,536: inside block 946, its 937th block.
    const uint64_t before = QEV_LOGS_PER_PAGE - 65536 - 10;
    {
        qev_t *store = nullptr;
        ASSERT_EQ(qev_open(dir.c_str(), 0, &store), QEV_OK);
        std::vector<qev_log_t> logs(before);
        for (uint64_t i = 0; i < before; i++) logs[i] = qevtest::make_log(i * 10 / before, i % 5);
        ASSERT_EQ(qev_insert(store, logs.size(), logs.data()), QEV_OK);
        // The index's run file over these logs is made now, before the
        // directory is taken as held and its last file is left free.
        store->vindex.wait_idle();
        qev_free(store);
    }
    // Blocks 10 to 2009, 70 logs each.
    const std::string input = scratch.path() + "/logs.json";
    {
        std::string text = "[";
        char buf[256];
        for (uint64_t b = 10; b < 2010; b++) {
            for (uint64_t i = 0; i < 70; i++) {
                std::snprintf(buf, sizeof buf,
                              "%s{\"address\":\"0x%040" PRIx64 "\",\"topics\":[\"0x%064" PRIx64
                              "\"],\"blockNumber\":\"0x%" PRIx64 "\",\"logIndex\":\"0x%" PRIx64 "\"}",
                              text.size() > 1 ? "," : "", i % 3, i, b, i);
                text += buf;
            }
        }
        qevtest::write_file(input, text + "]");
    }
    ASSERT_TRUE(fs.leave_files(1));  // the address file of data page 01, not its topic file
    const qevtest::DirSnapshot held = qevtest::snapshot(dir);
    std::string out, err;
    EXPECT_EQ(run_qev({"import", dir, input}, scratch.path(), &out, &err), 1);
    EXPECT_EQ(err.rfind("qev import: insert failed: ", 0), 0u) << err;
    EXPECT_NE(err.find("(open file_t: " + std::string(std::strerror(ENOSPC)) +
                       "); 65520 of 140000 logs were stored, the store holds 946 blocks\n"),
              std::string::npos)
        << err;
    std::vector<std::string> names, held_names;
    for (const auto &[name, st] : qevtest::snapshot(dir)) names.push_back(name);
    for (const auto &[name, st] : held) held_names.push_back(name);
    EXPECT_EQ(names, held_names) << "no new page file";

    fs.drop_ballast();
    EXPECT_EQ(run_qev({"import", "--skip-stored", dir, input}, scratch.path(), &out, &err), 0) << err;
    EXPECT_EQ(out,
              "imported 74480 logs of 1064 blocks (946 to 2009); the store holds 2010 blocks and 1074454 logs\n"
              "left out 0 removed logs, 0 repeated logs and 65520 logs of blocks the store holds\n");
    qev_t *store = nullptr;
    ASSERT_EQ(qev_open(dir.c_str(), 0, &store), QEV_OK);
    EXPECT_EQ(qevtest::logs_of(store), before + 140000);
    for (uint64_t b : {945, 946, 947, 2009}) EXPECT_EQ(qevtest::store_block_logs(store, b), 70) << "block " << b;
    qev_free(store);
}

// qev sync to the highest block against a node at block 4096 whose every
// eth_getLogs fails: the sync works (and fails) instead of saying "done".
TEST(SyncToTheTop, NeitherWrapsNorFinishesEarly) {
    HttpNode node([](const RpcRequest &r) {
        if (r.body.find("eth_blockNumber") != std::string::npos)
            return Reply::json("{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":\"0x1000\"}");
        return Reply::code(500, "{}");
    });
    qevtest::TempDir scratch;
    const std::string dir = scratch.path() + "/store";
    const std::string out = scratch.path() + "/out", err = scratch.path() + "/err";
    std::vector<std::string> args = {
        QEV_BINARY,        "sync", dir, "--rpc", node.url(), "--to", "18446744073709551615", "--max-failures", "1",
        "--confirmations", "0"};
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, QEV_BINARY, &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    int wstatus = 0;
    ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
    const std::string text = qevtest::read_file(out) + qevtest::read_file(err);
    ASSERT_TRUE(WIFEXITED(wstatus)) << text;
    EXPECT_EQ(WEXITSTATUS(wstatus), 1) << text;
    EXPECT_EQ(text.find("done"), std::string::npos) << text;
    EXPECT_NE(text.find("blocks 0 to 18,446,744,073,709,551,615 from"), std::string::npos) << text;
    EXPECT_NE(text.find("qev sync: giving up: the node failed 1 times in a row"), std::string::npos) << text;
}
#endif

// ---------------------------------------------------------------------------
// URL schemes

TEST(UrlScheme, OnlyWebSchemesAreAccepted) {
    struct Case {
        const char *url;
        qev_status_t status;
    };
    const Case cases[] = {
        {"file:///etc/passwd", QEV_ERR_UPSTREAM},
        {"gopher://127.0.0.1:70/", QEV_ERR_UPSTREAM},
        {"dict://127.0.0.1:2628/d:x", QEV_ERR_UPSTREAM},
        {"ftp://127.0.0.1/", QEV_ERR_UPSTREAM},
        {"http://127.0.0.1:9/", QEV_OK},
        {"HTTPS://127.0.0.1:9/", QEV_OK},
    };
    const std::string refused = std::string("url error: ") + curl_url_strerror(CURLUE_UNSUPPORTED_SCHEME) + "\n";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        Recorder rec;
        qev_upstream_t *u = nullptr;
        ASSERT_EQ(qev_upstream_init(&u, 0, Recorder::callback, &rec), QEV_OK);
        std::string lines;
        {
            qevtest::Capture err(2);
            EXPECT_EQ(qev::upstream_accept_url(u, c.url), c.status);
            lines = err.text();
        }
        if (c.status != QEV_OK) {
            EXPECT_TRUE(has_line(lines, "qev_upstream_set_url", refused)) << lines;
            EXPECT_EQ(u->url.load(), nullptr) << "no URL is kept";
        } else {
            EXPECT_EQ(lines, "");
        }
        qev_upstream_free(u);
    }
}

}  // namespace
