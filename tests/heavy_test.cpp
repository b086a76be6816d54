// Heavy-value count files: counts from the files equal the scan's and a
// brute-force count (statuses and the limit included), the files appear when
// a page seals, survive reopening, and a damaged or missing file is ignored
// and built again; a query thread counting while the writer seals a page.
#define QEV_TEST_DEFINE_SANITIZER_OPTIONS
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "heavy.hpp"
#include "logsvandrel.h"
#include "log_model.hpp"
#include "test_util.hpp"

namespace {

using qevtest::Count;
using qevtest::Filter;
using qevtest::StoreHandle;
using qevtest::TempDir;

constexpr uint64_t kPage = QEV_BLOCKS_PER_PAGE;

// These stores hold a few hundred thousand logs, far fewer than a mainnet
// page: the floor on a kept value's logs is lowered so that their pages keep
// values too (one case below restores it).
class NoFloor : public ::testing::Environment {
public:
    void SetUp() override { qev::heavy_set_min_logs(0); }
    void TearDown() override { qev::heavy_set_min_logs(qev::kHeavyMinLogs); }
};
const ::testing::Environment *const kNoFloor = ::testing::AddGlobalTestEnvironment(new NoFloor);

using qevtest::Model;
using qevtest::address_text;
using qevtest::topic_text;
using qevtest::Row;
using qevtest::insert_rows;
using qevtest::random_row;
using qevtest::random_rows;
using qevtest::to_filter;

// Rows for blocks 0 to 100001: page 0 is sealed, page 1 holds the newest block.
Model sealed_page_rows(uint64_t seed) {
    std::mt19937_64 rng(seed);
    Model m;
    m.rows = random_rows(rng, 0, 100002);
    m.rows.push_back(random_row(rng, 100001));
    m.index();
    return m;
}

// Zeroes the fingerprints of data page 0 behind the store's back: from then
// on only counts taken from a heavy-value file still find their logs.
void zero_first_data_page(const TempDir &dir) {
    for (const auto &[name, len] :
         {std::pair{"00.a.qev", 8ull * QEV_LOGS_PER_PAGE}, {"00.t.qev", 32ull * QEV_LOGS_PER_PAGE}}) {
        const int fd = ::open(dir.file(name).c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        void *p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ::close(fd);
        ASSERT_NE(p, MAP_FAILED);
        std::memset(p, 0, len);
        munmap(p, len);
    }
}

// Index on, index off, model.
void expect_counts(qev_t *store, const Model &m, const Model::Query &q, const std::string &what) {
    const Filter f = to_filter(q);
    const Count want = m.count(q);
    qev::heavy_set_enabled(store, true);
    const Count on = qevtest::run_query(store, f);
    qev::heavy_set_enabled(store, false);
    const Count off = qevtest::run_query(store, f);
    qev::heavy_set_enabled(store, true);
    EXPECT_EQ(on, want) << what << " [" << q.from << ", " << q.to << "] limit " << q.limit << " (index on)";
    EXPECT_EQ(off, want) << what << " [" << q.from << ", " << q.to << "] limit " << q.limit << " (index off)";
}

// A store of 250,000 blocks (two sealed pages and the newest), about 150,000
// logs, shared by the cross-checks.
class HeavyStore : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        model_ = new Model;
        std::mt19937_64 rng(7);
        model_->rows = random_rows(rng, 0, 250000);
        model_->rows.push_back(random_row(rng, 249999));
        model_->index();
        store_ = new StoreHandle;
        ASSERT_EQ(store_->open(dir_->path()), QEV_OK);
        insert_rows(*store_, model_->rows, 0, model_->rows.size());
    }
    static void TearDownTestSuite() {
        delete store_;
        delete model_;
        delete dir_;
    }
    static TempDir *dir_;
    static Model *model_;
    static StoreHandle *store_;
};
TempDir *HeavyStore::dir_ = nullptr;
Model *HeavyStore::model_ = nullptr;
StoreHandle *HeavyStore::store_ = nullptr;

TEST_F(HeavyStore, SealedPagesHaveFiles) {
    EXPECT_EQ(qev::heavy_pages(store_->store), 2u);
    EXPECT_TRUE(qevtest::exists(dir_->file("00.h.qev")));
    EXPECT_TRUE(qevtest::exists(dir_->file("01.h.qev")));
    EXPECT_FALSE(qevtest::exists(dir_->file("02.h.qev"))) << "the newest page is not sealed";
}

// Filters of every kind the index decides about.
std::vector<Model::Query> filter_kinds() {
    std::vector<Model::Query> q;
    auto addrs = [&](std::vector<uint32_t> a) {
        Model::Query x{};
        x.addresses = std::move(a);
        q.push_back(x);
    };
    auto topic = [&](int k, std::vector<uint32_t> t) {
        Model::Query x{};
        x.topics[k] = std::move(t);
        q.push_back(x);
    };
    addrs({1});                    // heavy
    addrs({1, 2, 3});              // heavy, several
    addrs({1, 1, 2, 1});           // repeated values count once
    addrs({4});                    // just over the threshold
    addrs({5});                    // just under it
    addrs({7});                    // heavy in one page only
    addrs({1, 1500});              // mixed
    addrs({1200});                 // rare
    addrs({1, 1500, 1, 2, 1200});  // mixed, repeated
    addrs({100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111, 112, 113, 114, 115, 116, 117,
           118, 119, 120, 121, 122, 123, 124, 125, 126, 127, 128, 129, 130, 131, 132, 133});  // more than a page keeps
    addrs({100});
    addrs({139});
    addrs({999999});  // absent
    topic(0, {11});   // the popular event
    topic(0, {11, 12, 13});
    topic(0, {12, 12});
    topic(0, {10500});
    topic(0, {11, 10500, 11});
    topic(1, {21});
    topic(3, {0});  // the absent topic is a value too
    topic(2, {200001});
    Model::Query both{};
    both.addresses = {1};
    both.topics[0] = {11};
    q.push_back(both);  // several positions: scanned
    Model::Query three{};
    three.addresses = {2};
    three.topics[3] = {0};
    q.push_back(three);
    return q;
}

TEST_F(HeavyStore, RandomFiltersRangesAndLimitsMatchScanAndModel) {
    const std::vector<Model::Query> kinds = filter_kinds();
    std::mt19937_64 rng(11);
    const uint64_t anchors[] = {0, 1, 99999, 100000, 100001, 150000, 199999, 200000, 200001, 249999, 250000, 400000};
    auto point = [&]() -> uint64_t {
        if (rng() % 2 == 0) return anchors[rng() % std::size(anchors)];
        return rng() % 260000;
    };
    for (int iter = 0; iter < 400; iter++) {
        Model::Query q = kinds[rng() % kinds.size()];
        q.from = point();
        q.to = point();
        if (q.from > q.to && rng() % 4 != 0) std::swap(q.from, q.to);
        if (rng() % 8 == 0) q.to = ~0ull;
        // Limits: none, negative, random, and set so that the total first
        // goes over it at a page boundary or in the range's last block.
        Model::Query upto = q;
        switch (rng() % 6) {
        case 0: q.limit = 0; break;
        case 1: q.limit = -1 - static_cast<int64_t>(rng() % 100); break;
        case 2: q.limit = 1 + static_cast<int64_t>(rng() % 20000); break;
        case 3:
        case 4: {
            const uint64_t bounds[] = {99999, 100000, 199999, 200000};
            upto.to = bounds[rng() % 4];
            upto.limit = 0;
            q.limit = model_->count(upto).total - static_cast<int64_t>(rng() % 2);
            break;
        }
        default: {
            upto.limit = 0;
            const int64_t all = model_->count(upto).total;
            q.limit = all - static_cast<int64_t>(rng() % 2);  // over in the last block with a match, or not at all
            break;
        }
        }
        expect_counts(store_->store, *model_, q, "case " + std::to_string(iter));
        if (HasFailure()) return;
    }
}

TEST_F(HeavyStore, WholePagesAndTheirEdges) {
    const std::vector<Model::Query> kinds = filter_kinds();
    const uint64_t ranges[][2] = {{0, ~0ull},  {0, 99999}, {100000, 199999}, {99999, 100000},
                                  {0, 200000}, {5, 99998}, {199999, 249999}, {100000, 100000}};
    for (const Model::Query &k : kinds)
        for (const auto &r : ranges) {
            Model::Query q = k;
            q.from = r[0];
            q.to = r[1];
            const int64_t all = model_->count(q).total;
            for (int64_t limit : {int64_t{0}, all - 1, all / 2}) {
                q.limit = limit;
                expect_counts(store_->store, *model_, q, "whole pages");
            }
        }
}

// The index must answer without the scan: with the first data page's
// fingerprints zeroed behind the store's back, the scan finds nothing there
// while the counts of heavy values still come from the file.
TEST(HeavyFiles, SealedPageIsCountedFromItsFile) {
    TempDir dir;
    const Model m = sealed_page_rows(3);
    StoreHandle s;
    ASSERT_EQ(s.open(dir.path()), QEV_OK);
    insert_rows(s, m.rows, 0, m.rows.size());
    ASSERT_EQ(qev::heavy_pages(s.store), 1u);
    Model::Query q{};
    q.addresses = {1};
    q.from = 0;
    q.to = 99999;
    const int64_t want = m.count(q).total;
    ASSERT_GT(want, 0);
    ASSERT_NO_FATAL_FAILURE(zero_first_data_page(dir));
    qev::heavy_set_enabled(s.store, false);
    EXPECT_EQ(qevtest::run_query(s.store, to_filter(q)).total, 0);
    qev::heavy_set_enabled(s.store, true);
    EXPECT_EQ(qevtest::run_query(s.store, to_filter(q)).total, want);

    // Which values the file keeps: those with at least 0.25% of the page's
    // logs (topic 13 has 0.3%, topic 14 0.2%), the 32 largest of a column:
    // addresses 1 to 3 and 29 of the 40 addresses with 1% each, not address
    // 4 with 0.3%.
    auto from_file = [&](Model::Query one) {
        one.from = 0;
        one.to = 99999;
        return qevtest::run_query(s.store, to_filter(one)).total > 0;
    };
    auto address = [](uint32_t a) {
        Model::Query x{};
        x.addresses = {a};
        return x;
    };
    auto topic0 = [](uint32_t t) {
        Model::Query x{};
        x.topics[0] = {t};
        return x;
    };
    EXPECT_TRUE(from_file(address(1)) && from_file(address(2)) && from_file(address(3)));
    EXPECT_FALSE(from_file(address(4)));
    int kept = 0;
    for (uint32_t a = 100; a < 140; a++) kept += from_file(address(a));
    EXPECT_EQ(kept, 29);
    EXPECT_TRUE(from_file(topic0(11)) && from_file(topic0(12)) && from_file(topic0(13)));
    EXPECT_FALSE(from_file(topic0(14)));

    // A list only partly heavy: without a limit its heavy part comes from
    // the file and the rest is scanned (and found nowhere now); with a limit
    // the whole page is scanned.
    Model::Query mixed = q;
    mixed.addresses = {1, 1500, 1};
    EXPECT_EQ(qevtest::run_query(s.store, to_filter(mixed)).total, want);
    mixed.limit = 1000000000;
    EXPECT_EQ(qevtest::run_query(s.store, to_filter(mixed)).total, 0);
}

TEST(HeavyFiles, SparsePageKeepsOnlyValuesWorthTheirArrays) {
    // With the floor in force, a page of about 120,000 logs keeps only the
    // values with at least 50,000 logs (and 0.25% of the page): a 400 KB
    // array for fewer logs would outweigh the fingerprints it saves reading.
    qev::heavy_set_min_logs(qev::kHeavyMinLogs);
    struct Restore {
        ~Restore() { qev::heavy_set_min_logs(0); }
    } restore;
    TempDir dir;
    const Model m = sealed_page_rows(11);
    StoreHandle s;
    ASSERT_EQ(s.open(dir.path()), QEV_OK);
    insert_rows(s, m.rows, 0, m.rows.size());
    ASSERT_EQ(qev::heavy_pages(s.store), 1u);

    // The values the page must keep, from the rows.
    std::map<std::pair<int, uint32_t>, uint64_t> totals;
    uint64_t logs = 0;
    for (const Row &r : m.rows) {
        if (r.block >= kPage) continue;
        logs++;
        totals[{0, r.address}]++;
        for (int k = 0; k < 4; k++) totals[{1 + k, r.topic[k]}]++;
    }
    std::vector<std::pair<int, uint32_t>> kept;
    for (const auto &[key, n] : totals)
        if (n >= qev::kHeavyMinLogs && n * 400 >= logs) kept.push_back(key);
    ASSERT_FALSE(kept.empty()) << "topic 3 is absent from 70% of the logs";
    ASSERT_LT(kept.size(), 5u) << "the fixture must leave heavy-by-share values out";
    const uint64_t header = 64, entry = 16, array = 4 * qev::kHeavyStride;
    EXPECT_EQ(std::filesystem::file_size(dir.file("00.h.qev")), header + kept.size() * (entry + array));

    // Kept values are counted from the file, the others by the scan: with
    // the page's columns zeroed behind the store's back only the former
    // still find their logs.
    ASSERT_NO_FATAL_FAILURE(zero_first_data_page(dir));
    for (const auto &[key, n] : totals) {
        if (n < 1000) continue;  // the tails
        Model::Query q{};
        q.from = 0;
        q.to = kPage - 1;
        if (key.first == 0)
            q.addresses = {key.second};
        else
            q.topics[key.first - 1] = {key.second};
        const bool in_file = std::find(kept.begin(), kept.end(), key) != kept.end();
        EXPECT_EQ(qevtest::run_query(s.store, to_filter(q)).total, in_file ? static_cast<int64_t>(n) : 0)
            << "column " << key.first << " value " << key.second << " with " << n << " logs";
    }
}

TEST(HeavyFiles, AppearWhenAPageSealsAndSurviveReopening) {
    TempDir dir;
    std::mt19937_64 rng(5);
    Model m;
    m.rows = random_rows(rng, 0, 100000);
    m.rows.push_back(random_row(rng, 99999));  // blocks_count 100000: page 0 holds the newest block
    const size_t before = m.rows.size();
    m.rows.push_back(random_row(rng, 100000));  // seals page 0
    m.index();
    StoreHandle s;
    ASSERT_EQ(s.open(dir.path()), QEV_OK);
    insert_rows(s, m.rows, 0, before);
    EXPECT_FALSE(qevtest::exists(dir.file("00.h.qev")));
    EXPECT_EQ(qev::heavy_pages(s.store), 0u);
    insert_rows(s, m.rows, before, m.rows.size());
    EXPECT_TRUE(qevtest::exists(dir.file("00.h.qev")));
    EXPECT_FALSE(qevtest::exists(dir.file("00.h.qev.tmp")));
    EXPECT_EQ(qev::heavy_pages(s.store), 1u);
    s.close();
    ASSERT_EQ(s.open(dir.path()), QEV_OK);
    EXPECT_EQ(qev::heavy_pages(s.store), 1u);
    for (const Model::Query &k : filter_kinds()) {
        Model::Query q = k;
        q.from = 0;
        q.to = ~0ull;
        expect_counts(s.store, m, q, "after reopening");
    }
}

// Ways a file can be damaged; each is ignored with a diagnostic line at
// opening, counts stay exact, and the next insert builds the file again.
struct Damage {
    const char *name;
    void (*apply)(const std::string &path);
};

void flip_byte(const std::string &path, uint64_t at) {
    std::vector<uint8_t> b = qevtest::read_bytes(path, at, 1);
    ASSERT_EQ(b.size(), 1u);
    b[0] ^= 0x40;
    const int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, b.data(), 1, static_cast<off_t>(at)), 1);
    ::close(fd);
}

const Damage kDamages[] = {
    {"truncated", [](const std::string &p) { std::filesystem::resize_file(p, std::filesystem::file_size(p) - 8); }},
    {"empty", [](const std::string &p) { std::filesystem::resize_file(p, 0); }},
    {"wrong version", [](const std::string &p) { flip_byte(p, 8); }},
    {"wrong page number", [](const std::string &p) { flip_byte(p, 24); }},
    {"flipped count", [](const std::string &p) { flip_byte(p, std::filesystem::file_size(p) - 400); }},
    {"flipped fingerprint", [](const std::string &p) { flip_byte(p, 64 + 9); }},
};

TEST(HeavyFiles, DamagedOrMissingFilesAreIgnoredAndBuiltAgain) {
    for (const Damage &d : kDamages) {
        SCOPED_TRACE(d.name);
        TempDir dir;
        std::mt19937_64 rng(9);
        Model m;
        m.rows = random_rows(rng, 0, 100002);
        m.rows.push_back(random_row(rng, 100001));
        const size_t first = m.rows.size();
        Model before = m;
        before.index();
        m.rows.push_back(random_row(rng, 100002));
        m.index();
        StoreHandle s;
        ASSERT_EQ(s.open(dir.path()), QEV_OK);
        insert_rows(s, m.rows, 0, first);
        s.close();
        const std::string path = dir.file("00.h.qev");
        ASSERT_TRUE(qevtest::exists(path));
        d.apply(path);
        std::string err;
        {
            qevtest::Capture cap(2);
            ASSERT_EQ(s.open(dir.path()), QEV_OK);
            err = cap.stop();
        }
        EXPECT_NE(err.find("heavy-value file"), std::string::npos) << err;
        EXPECT_EQ(qev::heavy_pages(s.store), 0u);
        Model::Query q{};
        q.addresses = {1, 2};
        q.to = ~0ull;
        expect_counts(s.store, before, q, "damaged");
        insert_rows(s, m.rows, first, m.rows.size());
        EXPECT_EQ(qev::heavy_pages(s.store), 1u);
        s.close();
        ASSERT_EQ(s.open(dir.path()), QEV_OK);
        EXPECT_EQ(qev::heavy_pages(s.store), 1u) << "the rebuilt file is valid";
        expect_counts(s.store, m, q, "rebuilt");
    }
}

// A file that cannot be written (here its temporary name is taken by a
// directory) costs one diagnostic line; the insert that sealed the page
// succeeds, the page is scanned, and a later opening builds the file.
TEST(HeavyFiles, FailedWriteIsReportedAndTheInsertSucceeds) {
    TempDir dir;
    std::mt19937_64 rng(21);
    Model m;
    m.rows = random_rows(rng, 0, 100000);
    m.rows.push_back(random_row(rng, 99999));
    const size_t unsealed = m.rows.size();
    m.rows.push_back(random_row(rng, 100000));
    const size_t sealed = m.rows.size();
    m.rows.push_back(random_row(rng, 100001));
    m.index();
    StoreHandle s;
    ASSERT_EQ(s.open(dir.path()), QEV_OK);
    insert_rows(s, m.rows, 0, unsealed);
    ASSERT_TRUE(std::filesystem::create_directory(dir.file("00.h.qev.tmp")));
    std::string err;
    {
        qevtest::Capture cap(2);
        EXPECT_EQ(s.insert({to_log(m.rows[unsealed])}), QEV_OK);
        err = cap.stop();
    }
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(qevtest::parse_line(err).kind, "ERR") << err;
    EXPECT_FALSE(qevtest::exists(dir.file("00.h.qev")));
    EXPECT_EQ(qev::heavy_pages(s.store), 0u);
    Model::Query q{};
    q.addresses = {1};
    q.to = ~0ull;
    Model before = m;
    before.rows.resize(sealed);
    before.index();
    expect_counts(s.store, before, q, "unwritten file");
    s.close();
    std::filesystem::remove(dir.file("00.h.qev.tmp"));
    ASSERT_EQ(s.open(dir.path()), QEV_OK);
    insert_rows(s, m.rows, sealed, m.rows.size());
    EXPECT_EQ(qev::heavy_pages(s.store), 1u);
    expect_counts(s.store, m, q, "written later");
}

// A store without files (one from before them) counts the same, and gains
// one file per insert as it grows.
TEST_F(HeavyStore, StoreWithoutFilesCountsTheSameAndGainsThem) {
    TempDir copy;
    store_->close();
    for (const auto &e : std::filesystem::directory_iterator(dir_->path()))
        if (e.path().string().find(".h.qev") == std::string::npos)
            std::filesystem::copy_file(e.path(), copy.file(e.path().filename().string()));
    ASSERT_EQ(store_->open(dir_->path()), QEV_OK);
    StoreHandle s;
    ASSERT_EQ(s.open(copy.path()), QEV_OK);
    EXPECT_EQ(qev::heavy_pages(s.store), 0u);
    for (const Model::Query &k : filter_kinds()) {
        Model::Query q = k;
        q.to = ~0ull;
        q.limit = 0;
        const Count a = qevtest::run_query(s.store, to_filter(q));
        const Count b = qevtest::run_query(store_->store, to_filter(q));
        EXPECT_EQ(a, b);
        EXPECT_EQ(a, model_->count(q));
    }
    Model grown = *model_;
    std::mt19937_64 rng(13);
    for (uint64_t b = 250000; b < 250002; b++) {
        Row r = random_row(rng, b);
        grown.rows.push_back(r);
        ASSERT_EQ(s.insert({to_log(r)}), QEV_OK);
        EXPECT_EQ(qev::heavy_pages(s.store), b - 250000 + 1);
    }
    grown.index();
    Model::Query q{};
    q.topics[0] = {11};
    q.to = ~0ull;
    expect_counts(s.store, grown, q, "gained files");
}

// A query thread counts a heavy address over the whole store while the
// writer seals a page and builds its file: every total is one the store held
// at some point (never below an earlier one), and the last is exact.
TEST(HeavyThreads, QueryWhileTheWriterSealsAPage) {
    TempDir dir;
    std::mt19937_64 rng(17);
    Model m;
    m.rows = random_rows(rng, 0, 100500);
    m.index();
    StoreHandle s;
    ASSERT_EQ(s.open(dir.path()), QEV_OK);
    size_t split = 0;
    while (split < m.rows.size() && m.rows[split].block < 99000) split++;
    insert_rows(s, m.rows, 0, split);
    std::atomic<bool> stop{false};  // set by the writer when done; read by the query thread
    std::atomic<int> bad{0};        // counted by the query thread, read after join
    std::thread reader([&] {
        Filter f;
        f.addresses = {address_text(1)};
        int64_t prev = 0;
        while (!stop.load()) {
            const Count c = qevtest::run_query(s.store, f);
            if (c.status != QEV_OK || c.total < prev) bad.fetch_add(1);
            prev = c.total;
        }
    });
    insert_rows(s, m.rows, split, m.rows.size(), 50);
    stop.store(true);
    reader.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(qev::heavy_pages(s.store), 1u);
    Model::Query q{};
    q.addresses = {1};
    q.to = ~0ull;
    expect_counts(s.store, m, q, "after the writer");
}

}  // namespace
