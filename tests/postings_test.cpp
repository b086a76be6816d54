// Value index segments: find, rank and each agree with a brute-force map of
// the columns on ranges inside one data page and across data pages, for
// values from one log to every log; an empty range, a missing data page;
// a written file loads back byte-equal, a damaged or foreign header is
// refused with its reason, damage inside is found when first read.
#define QEV_TEST_DEFINE_SANITIZER_OPTIONS
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "file_size_limit.hpp"
#include "fingerprint_columns.hpp"
#include "line_capture.hpp"
#include "logsvandrel.h"
#include "malloc_failure.hpp"
#include "postings.hpp"
#include "sanitized_scale.hpp"
#include "temp_files.hpp"

namespace {

using qev::PostingList;
using qev::Segment;
using qevtest::TempDir;

constexpr uint64_t kLogsPerPage = QEV_LOGS_PER_PAGE;

// Data pages held in memory; a page not in the map is missing.
struct Pages {
    std::map<uint64_t, std::vector<uint64_t>> addr, topic;

    static const uint64_t *addresses(const void *ctx, uint64_t d) {
        const auto &m = static_cast<const Pages *>(ctx)->addr;
        auto it = m.find(d);
        return it == m.end() ? nullptr : it->second.data();
    }
    static const uint64_t *topics(const void *ctx, uint64_t d) {
        const auto &m = static_cast<const Pages *>(ctx)->topic;
        auto it = m.find(d);
        return it == m.end() ? nullptr : it->second.data();
    }
    qev::ColumnSource source() const { return {this, &Pages::addresses, &Pages::topics}; }

    uint64_t &at(uint32_t column, uint64_t n) {
        const uint64_t d = n / kLogsPerPage, s = n % kLogsPerPage;
        if (column == 0) {
            auto &v = addr[d];
            if (v.empty()) v.resize(kLogsPerPage);
            return v[s];
        }
        auto &v = topic[d];
        if (v.empty()) v.resize(4 * kLogsPerPage);
        return v[4 * s + column - 1];
    }
};

// Fingerprint-like values: a value id spread over all 64 bits.
uint64_t fp_of(uint64_t id) {
    uint64_t x = id * 0x9e3779b97f4a7c15ull + 0x632be59bd9b4e019ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

// Fills [first, end) with a mix per column: a dominant value, a few
// popular ones, a long tail of rare ones and singletons; column 4 holds one
// value in every log.
void fill(Pages *p, uint64_t first, uint64_t end, uint64_t seed) {
    std::mt19937_64 rng(seed);
    for (uint64_t n = first; n < end; n++)
        for (uint32_t c = 0; c < qev::kColumns; c++) {
            uint64_t id;
            const uint64_t u = rng() % 1000;
            if (c == 4)
                id = 7;
            else if (u < 300)
                id = c * 1000 + 1;  // dominant
            else if (u < 600)
                id = c * 1000 + 2 + rng() % 20;  // popular
            else if (u < 900)
                id = (c + 1) * 1000000 + rng() % 5000;  // rare
            else
                id = (c + 1) * 100000000 + n;  // one log
            p->at(c, n) = fp_of(id);
        }
}

// Every value of every column: postings from find, rank at random cuts and
// each over random rank ranges equal the brute-force lists, the values come
// out of value() in order; absent values are not found.  at(c, n): the
// fingerprint of column c of global log n.
template <class At>
void expect_matches(const Segment &s, At &&at, uint64_t seed) {
    const uint64_t first = s.first(), end = s.end();
    std::mt19937_64 rng(seed);
    for (uint32_t c = 0; c < qev::kColumns; c++) {
        std::map<uint64_t, std::vector<uint64_t>> want;
        for (uint64_t n = first; n < end; n++) want[at(c, n)].push_back(n - first);
        ASSERT_EQ(s.distinct(c), want.size()) << "column " << c;
        uint64_t i = 0;
        for (const auto &[fp, rels] : want) {
            PostingList l;
            uint64_t vfp = 0;
            ASSERT_TRUE(s.value(c, i++, &vfp, &l));
            ASSERT_EQ(vfp, fp);
            ASSERT_EQ(l.size(), rels.size());
            ASSERT_TRUE(s.find(c, fp, &l)) << "column " << c;
            ASSERT_EQ(l.size(), rels.size());
            std::vector<uint64_t> got;
            s.each(l, 0, l.size(), [&](uint64_t r) { got.push_back(r); });
            ASSERT_EQ(got, rels) << "column " << c;
            // Ranks at the postings themselves, next to them and at the ends.
            std::vector<uint64_t> cuts = {0, end - first, end - first + 1, UINT64_MAX};
            for (int k = 0; k < 4; k++) {
                const uint64_t r = rels[rng() % rels.size()];
                cuts.insert(cuts.end(), {r, r + 1, r > 0 ? r - 1 : 0});
            }
            for (uint64_t cut : cuts) {
                const uint64_t want_rank =
                    static_cast<uint64_t>(std::lower_bound(rels.begin(), rels.end(), cut) - rels.begin());
                ASSERT_EQ(s.rank(l, cut), want_rank) << "column " << c << " cut " << cut;
            }
            const uint64_t r0 = rng() % (rels.size() + 1), r1 = r0 + rng() % (rels.size() + 1 - r0);
            got.clear();
            s.each(l, r0, r1, [&](uint64_t r) { got.push_back(r); });
            ASSERT_EQ(got, std::vector<uint64_t>(rels.begin() + r0, rels.begin() + r1));
        }
        for (int k = 0; k < 100; k++) {
            const uint64_t fp = fp_of(1000000000000ull + k);
            PostingList l;
            EXPECT_FALSE(s.find(c, fp, &l));
        }
        uint64_t fp;
        PostingList l;
        EXPECT_FALSE(s.value(c, i, &fp, &l));
    }
}

auto at_of(Pages &p) {
    return [&p](uint32_t c, uint64_t n) { return p.at(c, n); };
}

struct Range {
    const char *name;
    uint64_t first, end;
};

TEST(Postings, MatchBruteForce) {
    const Range ranges[] = {
        {"one log", 5, 6},
        {"small", 1000, 3500},
        {"page start", 0, 20000},
        {"across pages", 2 * kLogsPerPage - 30000, 3 * kLogsPerPage + 25000},
    };
    for (const Range &r : ranges) {
        SCOPED_TRACE(r.name);
        Pages p;
        fill(&p, r.first, r.end, r.first * 31 + r.end);
        const auto s = Segment::build(p.source(), r.first, r.end, 17);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->first(), r.first);
        EXPECT_EQ(s->end(), r.end);
        EXPECT_EQ(s->page(), 17u);
        expect_matches(*s, at_of(p), r.end);
    }
}

// Mainnet-shaped columns (dominant contracts and signatures, account
// topics, mostly absent fourth topics), the range across a data page's end.
TEST(Postings, MatchBruteForceOnMainnetShape) {
    const qevbench::Workload w(3);
    const qevbench::FingerprintColumns cols(w, kLogsPerPage + 150000);
    const auto s = Segment::build(cols.source(), kLogsPerPage - 250000, kLogsPerPage + 150000, 2);
    ASSERT_NE(s, nullptr);
    expect_matches(
        *s, [&](uint32_t c, uint64_t n) { return cols.at(c, n); }, 4);
}

// A build's sort on several threads (logs counted and distributed in parts,
// buckets sorted in groups) makes the bytes of the build on one, which the
// brute-force cases check; uneven thread counts split parts and the
// popular values' buckets anywhere.  A missing data page in any part fails
// the build.
TEST(Postings, BuildsOnSeveralThreadsAreByteEqual) {
    const qevbench::Workload w(5);
    const qevbench::FingerprintColumns cols(w, kLogsPerPage + 300000);
    Pages p;
    fill(&p, kLogsPerPage - 200000, 2 * kLogsPerPage + 150000, 9);
    struct Case {
        const char *name;
        qev::ColumnSource src;
        uint64_t first, end;
    };
    const Case cases[] = {
        {"mainnet shape across a data page", cols.source(), kLogsPerPage - 500000, kLogsPerPage + 300000},
        {"test mix across two data pages", p.source(), kLogsPerPage - 200000, 2 * kLogsPerPage + 150000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto one = Segment::build(c.src, c.first, c.end, 4);
        ASSERT_NE(one, nullptr);
        // Under the sanitizers an uneven count and the most the range allows.
        const std::vector<unsigned> sweep = qevtest::sanitized_or<std::vector<unsigned>>({2, 3, 7, 16}, {3, 16});
        for (unsigned threads : sweep) {
            SCOPED_TRACE(threads);
            qev::ColumnSource src = c.src;
            src.threads = threads;
            const auto many = Segment::build(src, c.first, c.end, 4);
            ASSERT_NE(many, nullptr);
            ASSERT_EQ(many->bytes(), one->bytes());
            EXPECT_EQ(std::memcmp(many->data(), one->data(), one->bytes()), 0);
        }
    }
    Pages gap = p;
    gap.topic.erase(1);
    qev::ColumnSource src = gap.source();
    src.threads = 4;
    EXPECT_EQ(Segment::build(src, kLogsPerPage - 200000, 2 * kLogsPerPage + 150000, 4), nullptr);
}

TEST(Postings, EmptyRangeAndFailedBuilds) {
    Pages p;
    fill(&p, 0, 100, 1);
    const auto empty = Segment::build(p.source(), 40, 40, 3);
    ASSERT_NE(empty, nullptr);
    for (uint32_t c = 0; c < qev::kColumns; c++) {
        EXPECT_EQ(empty->distinct(c), 0u);
        PostingList l;
        EXPECT_FALSE(empty->find(c, p.at(c, 40), &l));
    }
    // Data page 1 is missing: a range reaching into it fails.
    EXPECT_EQ(Segment::build(p.source(), 0, kLogsPerPage + 1, 3), nullptr);
    EXPECT_EQ(Segment::build(p.source(), 50, 40, 3), nullptr);
    EXPECT_EQ(Segment::build(p.source(), 0, uint64_t{1} << 32, 3), nullptr);
}

std::vector<char> file_bytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}

// A merge of segments over consecutive parts of a range writes the bytes
// a build of the whole range makes, whatever the parts: in memory, in
// unnamed files, loaded from files (their chunks checked as they are read),
// reaching past the range at either end (their logs outside are left out),
// one part or many, some of one log; and the bytes answer as the columns do.
TEST(Postings, MergesWriteTheBytesOfABuild) {
    const qevbench::Workload w(7);
    const qevbench::FingerprintColumns cols(w, kLogsPerPage + 300000);
    Pages p;
    fill(&p, kLogsPerPage - 200000, 2 * kLogsPerPage + 150000, 11);
    TempDir dir;
    enum Kind { kMemory, kTemp, kLoaded };
    struct Case {
        const char *name;
        qev::ColumnSource src;
        uint64_t first, end;
        std::vector<uint64_t> cuts;  // part boundaries inside the range
        uint64_t before, after;      // logs the first and last part's segments reach beyond it
        Kind kind;
        unsigned threads;  // of the merge (a column a thread)
    };
    // The ranges reach this far past the data page boundaries they cross
    // (a tenth under the sanitizers: the same boundaries, parts and clips).
    const uint64_t s = qevtest::sanitized_or(1, 10);
    const uint64_t a = kLogsPerPage - 500000 / s, b = kLogsPerPage + 300000 / s;
    const uint64_t c = kLogsPerPage - 200000 / s, d = 2 * kLogsPerPage + 150000 / s;
    const Case cases[] = {
        {"mainnet shape, one part", cols.source(), a, b, {}, 0, 0, kMemory, 1},
        {"mainnet shape, uneven parts in files",
         cols.source(),
         a,
         b,
         {a + 1, a + 70000 / s, kLogsPerPage, b - 1},
         0,
         0,
         kTemp,
         5},
        {"mainnet shape, clipped ends",
         cols.source(),
         a + 100000 / s,
         b - 100000 / s,
         {a + 300000 / s},
         100000 / s,
         100000 / s,
         kLoaded,
         2},
        {"test mix, seven parts across data pages",
         p.source(),
         c,
         d,
         {c + 4096, c + 50000 / s, c + 150000 / s, kLogsPerPage + 1, 2 * kLogsPerPage - 3, 2 * kLogsPerPage + 100},
         0,
         0,
         kTemp,
         3},
        {"test mix, one clipped part", p.source(), c + 5000, d - 5000, {}, 5000, 5000, kMemory, 16},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        const auto whole = Segment::build(k.src, k.first, k.end, 9);
        ASSERT_NE(whole, nullptr);
        std::vector<uint64_t> at = {k.first};
        at.insert(at.end(), k.cuts.begin(), k.cuts.end());
        at.push_back(k.end);
        std::vector<std::unique_ptr<Segment>> segs;
        std::vector<qev::MergePart> parts;
        for (size_t i = 0; i + 1 < at.size(); i++) {
            const uint64_t lo = at[i] - (i == 0 ? k.before : 0), hi = at[i + 1] + (i + 2 == at.size() ? k.after : 0);
            std::unique_ptr<Segment> s;
            if (k.kind == kTemp) {
                s = Segment::build_temp(k.src, lo, hi, dir.path().c_str());
            } else {
                s = Segment::build(k.src, lo, hi, 3);
                if (s != nullptr && k.kind == kLoaded) {
                    const std::string path = dir.path() + "/part" + std::to_string(i);
                    ASSERT_TRUE(s->write(path.c_str(), dir.path().c_str()));
                    std::string why;
                    s = Segment::load(path.c_str(), 3, lo, hi, &why);
                    ASSERT_NE(s, nullptr) << why;
                }
            }
            ASSERT_NE(s, nullptr);
            parts.push_back({s.get(), at[i], at[i + 1]});
            segs.push_back(std::move(s));
        }
        const std::string out = dir.path() + "/merged";
        qev::ColumnSource merging = k.src;
        merging.threads = k.threads;
        ASSERT_EQ(Segment::merge_file(parts.data(), parts.size(), k.first, k.end, 9, qev::Binding{}, out.c_str(),
                                      dir.path().c_str(), merging),
                  0);
        EXPECT_FALSE(std::filesystem::exists(out + ".tmp"));
        const std::vector<char> got = file_bytes(out);
        ASSERT_EQ(got.size(), whole->bytes());
        EXPECT_EQ(std::memcmp(got.data(), whole->data(), got.size()), 0);
    }
    // The merged file loads and answers as the columns do.
    const std::string out = dir.path() + "/merged";
    std::string why;
    const auto m = Segment::load(out.c_str(), 9, c + 5000, d - 5000, &why);
    ASSERT_NE(m, nullptr) << why;
    expect_matches(*m, at_of(p), 12);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 3) << "no part file is left";
}

// A merge split into ranges of values on several threads writes the bytes
// of a build whatever the split: values at the ranges' edges (a popular one
// at a split point, one just below it, the lowest and highest
// fingerprints), ranges left empty, entries that share a byte with the next
// range's first, long lists starting at each offset modulo 4.
TEST(Postings, MergesSplitByValueWriteTheBytesOfABuild) {
    constexpr uint64_t kLogs = 90000;
    Pages p;
    std::mt19937_64 rng(21);
    for (uint64_t n = 0; n < kLogs; n++)
        for (uint32_t c = 0; c < qev::kColumns; c++) {
            const uint64_t u = rng() % 100;
            uint64_t fp;
            if (c == 4)
                fp = uint64_t{1} << 63;  // one value, at the split point of every split
            else if (u < 20)
                fp = uint64_t{1} << 63;  // popular, at a split point
            else if (u < 30)
                fp = (uint64_t{1} << 63) - 1;  // popular, the last value below it
            else if (u < 35)
                fp = uint64_t{1} << 58;  // the first split point of 64 ranges
            else if (u < 37)
                fp = (uint64_t{1} << 58) - c;
            else if (u < 38)
                fp = u % 2 == 0 ? 0 : UINT64_MAX;
            else if (u < 60)
                fp = fp_of(c * 1000 + rng() % 1000);  // lists of every length
            else
                fp = fp_of((c + 1) * 10000000 + n);  // one log
            p.at(c, n) = fp;
        }
    const qevbench::Workload w(9);
    const qevbench::FingerprintColumns cols(w, kLogs);
    TempDir dir;
    struct Case {
        const char *name;
        qev::ColumnSource src;
        unsigned threads, ranges;  // ranges 0: as the merge chooses
    };
    const Case cases[] = {
        {"edges, one thread, one range", p.source(), 1, 1},
        {"edges, one thread, 64 ranges", p.source(), 1, 64},
        {"edges, two threads, two ranges", p.source(), 2, 2},
        {"edges, three threads, 5 ranges (8)", p.source(), 3, 5},
        {"edges, eight threads, 16 ranges", p.source(), 8, 16},
        {"edges, 16 threads, 64 ranges", p.source(), 16, 64},
        {"mainnet shape, 14 threads, chosen ranges", cols.source(), 14, 0},
        {"mainnet shape, 4 threads, 32 ranges", cols.source(), 4, 32},
    };
    const std::vector<uint64_t> at = {0, 1, 4096, 30000, 30001, 70000, kLogs};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        const auto whole = Segment::build(k.src, 0, kLogs, 9);
        ASSERT_NE(whole, nullptr);
        std::vector<std::unique_ptr<Segment>> segs;
        std::vector<qev::MergePart> parts;
        for (size_t i = 0; i + 1 < at.size(); i++) {
            segs.push_back(Segment::build(k.src, at[i], at[i + 1], 3));
            ASSERT_NE(segs.back(), nullptr);
            parts.push_back({segs.back().get(), at[i], at[i + 1]});
        }
        const std::string out = dir.path() + "/merged";
        qev::ColumnSource merging = k.src;
        merging.threads = k.threads;
        merging.merge_ranges = k.ranges;
        ASSERT_EQ(Segment::merge_file(parts.data(), parts.size(), 0, kLogs, 9, qev::Binding{}, out.c_str(),
                                      dir.path().c_str(), merging),
                  0);
        const std::vector<char> got = file_bytes(out);
        ASSERT_EQ(got.size(), whole->bytes());
        EXPECT_EQ(std::memcmp(got.data(), whole->data(), got.size()), 0);
    }
    // The edge values' lists come back whole from the last merge's file of
    // the test's columns (64 ranges on 16 threads, merged once more).
    std::vector<std::unique_ptr<Segment>> segs;
    std::vector<qev::MergePart> parts;
    for (size_t i = 0; i + 1 < at.size(); i++) {
        segs.push_back(Segment::build(p.source(), at[i], at[i + 1], 3));
        parts.push_back({segs.back().get(), at[i], at[i + 1]});
    }
    qev::ColumnSource merging = p.source();
    merging.threads = 16;
    merging.merge_ranges = 64;
    const std::string out = dir.path() + "/edges";
    ASSERT_EQ(Segment::merge_file(parts.data(), parts.size(), 0, kLogs, 9, qev::Binding{}, out.c_str(),
                                  dir.path().c_str(), merging),
              0);
    std::string why;
    const auto m = Segment::load(out.c_str(), 9, 0, kLogs, &why);
    ASSERT_NE(m, nullptr) << why;
    expect_matches(*m, at_of(p), 22);
}

// Merges that cannot be made write nothing: parts that leave a gap, overlap
// or reach outside their segments, a part found damaged, a stop.
TEST(Postings, MergesRefuseBadParts) {
    Pages p;
    fill(&p, 0, 60000, 13);
    TempDir dir;
    const auto s0 = Segment::build(p.source(), 0, 30000, 3);
    const auto s1 = Segment::build(p.source(), 30000, 60000, 3);
    ASSERT_NE(s0, nullptr);
    ASSERT_NE(s1, nullptr);
    // A copy of s1's file whose first area byte is flipped behind a good
    // header: found by the chunk check before its bytes are used.
    const std::string bad = dir.path() + "/bad";
    ASSERT_TRUE(s1->write(bad.c_str(), dir.path().c_str()));
    std::vector<char> bytes = file_bytes(bad);
    bytes[bytes.size() / 2] ^= 0x5a;
    std::ofstream(bad, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    std::string why;
    const auto damaged = Segment::load(bad.c_str(), 3, 30000, 60000, &why);
    ASSERT_NE(damaged, nullptr) << why;
    struct Stop {
        static bool yes(const void *) { return true; }
    };
    qev::ColumnSource stop = p.source();
    stop.stopped = &Stop::yes;
    qev::ColumnSource split = p.source();
    split.threads = 4;
    split.merge_ranges = 8;
    qev::ColumnSource split_stop = stop;
    split_stop.threads = 4;
    split_stop.merge_ranges = 8;
    struct Case {
        const char *name;
        std::vector<qev::MergePart> parts;
        qev::ColumnSource src;
    };
    const Case cases[] = {
        {"a gap", {{s0.get(), 0, 30000}, {s1.get(), 30001, 60000}}, p.source()},
        {"an overlap", {{s0.get(), 0, 30000}, {s1.get(), 29999, 60000}}, p.source()},
        {"outside its segment", {{s0.get(), 0, 30001}, {s1.get(), 30001, 60000}}, p.source()},
        {"short of the end", {{s0.get(), 0, 30000}, {s1.get(), 30000, 59999}}, p.source()},
        {"damaged", {{s0.get(), 0, 30000}, {damaged.get(), 30000, 60000}}, p.source()},
        {"stopped", {{s0.get(), 0, 30000}, {s1.get(), 30000, 60000}}, stop},
        {"damaged, in ranges on threads", {{s0.get(), 0, 30000}, {damaged.get(), 30000, 60000}}, split},
        {"stopped, in ranges on threads", {{s0.get(), 0, 30000}, {s1.get(), 30000, 60000}}, split_stop},
    };
    const std::string out = dir.path() + "/merged";
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(Segment::merge_file(k.parts.data(), k.parts.size(), 0, 60000, 1, qev::Binding{}, out.c_str(),
                                      dir.path().c_str(), k.src),
                  -2);
        EXPECT_FALSE(std::filesystem::exists(out));
        EXPECT_FALSE(std::filesystem::exists(out + ".tmp"));
    }
}

class PostingsFile : public ::testing::Test {
protected:
    void SetUp() override {
        fill(&pages_, kFirst, kEnd, 5);
        seg_ = Segment::build(pages_.source(), kFirst, kEnd, kPage);
        ASSERT_NE(seg_, nullptr);
        path_ = dir_.path() + "/07.p.qev";
        ASSERT_TRUE(seg_->write(path_.c_str(), dir_.path().c_str()));
    }
    std::vector<char> bytes() {
        std::ifstream in(path_, std::ios::binary);
        return std::vector<char>(std::istreambuf_iterator<char>(in), {});
    }
    void put(const std::vector<char> &b) {
        std::ofstream out(path_, std::ios::binary | std::ios::trunc);
        out.write(b.data(), static_cast<std::streamsize>(b.size()));
    }
    std::string refused(uint64_t page, uint64_t first, uint64_t end) {
        std::string why;
        const auto s = Segment::load(path_.c_str(), page, first, end, &why);
        EXPECT_EQ(s, nullptr);
        return why;
    }

    static constexpr uint64_t kFirst = kLogsPerPage - 7000, kEnd = kLogsPerPage + 9000, kPage = 7;
    TempDir dir_;
    Pages pages_;
    std::unique_ptr<Segment> seg_;
    std::string path_;
};

TEST_F(PostingsFile, RoundTripEqual) {
    EXPECT_FALSE(std::filesystem::exists(path_ + ".tmp"));
    std::string why = "stale";
    const auto s = Segment::load(path_.c_str(), kPage, kFirst, kEnd, &why);
    ASSERT_NE(s, nullptr) << why;
    ASSERT_EQ(s->bytes(), seg_->bytes());
    EXPECT_EQ(std::memcmp(s->data(), seg_->data(), s->bytes()), 0);
    expect_matches(*s, at_of(pages_), 9);

    errno = 0;
    why = "stale";
    EXPECT_EQ(Segment::load((path_ + "x").c_str(), kPage, kFirst, kEnd, &why), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(why, "");
}

// A write that the disk refuses (here a file size limit) fails with one
// line that names the file, and leaves no file.
TEST_F(PostingsFile, AFailedWriteNamesItsFile) {
    const std::string other = dir_.path() + "/08.p.qev";
    const auto build_file = [&] {
        return Segment::build_file(pages_.source(), kFirst, kEnd, kPage, seg_->binding(), other.c_str(),
                                   dir_.path().c_str()) == 0;
    };
    const auto write = [&] { return seg_->write(other.c_str(), dir_.path().c_str()); };
    for (const auto &attempt : {std::function<bool()>(write), std::function<bool()>(build_file)}) {
        qevtest::Capture err(2);
        {
            qevtest::FileSizeLimit limit(4096);
            ASSERT_TRUE(limit.ok());
            EXPECT_FALSE(attempt());
        }
        const std::vector<std::string> lines = err.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("write postings file " + other + ".tmp: " + std::strerror(EFBIG)), std::string::npos)
            << lines[0];
        EXPECT_FALSE(std::filesystem::exists(other));
        EXPECT_FALSE(std::filesystem::exists(other + ".tmp"));
    }
}

TEST_F(PostingsFile, RefusesForeignAndDamagedHeaders) {
    EXPECT_EQ(refused(kPage + 1, kFirst, kEnd), "wrong page number");
    EXPECT_EQ(refused(kPage, kFirst + 1, kEnd), "wrong log range");
    EXPECT_EQ(refused(kPage, kFirst, kEnd - 1), "wrong log range");

    const std::vector<char> good = bytes();
    struct Damage {
        const char *name;
        uint64_t at;  // byte flipped, or the new length when truncating
        bool truncate;
        const char *why;
    };
    const Damage cases[] = {
        {"magic", 0, false, "not a postings file"},
        {"version", 8, false, "unknown format version"},
        {"header only", 352, true, "wrong size"},
        {"last word gone", good.size() - 8, true, "wrong size"},
        {"too short", 10, true, "too short"},
        {"binding", 321, false, "checksum mismatch"},
        {"records binding", 337, false, "checksum mismatch"},
        {"header's own checksum", 345, false, "checksum mismatch"},
    };
    for (const Damage &d : cases) {
        SCOPED_TRACE(d.name);
        std::vector<char> b = good;
        if (d.truncate)
            b.resize(d.at);
        else
            b[d.at] ^= 0x20;
        put(b);
        EXPECT_EQ(refused(kPage, kFirst, kEnd), d.why);
    }
    // A damaged chunk table: the load checks the header alone, so the file
    // loads, and the chunk whose entry is damaged fails its check (the
    // segment is then damaged); the whole check refuses it.  A file made
    // before the header had a checksum of its own is checked with its chunk
    // table at load, as then.
    {
        std::vector<char> b = good;
        b[good.size() - 1] ^= 0x20;
        put(b);
        std::string why;
        const auto s = Segment::load(path_.c_str(), kPage, kFirst, kEnd, &why);
        ASSERT_NE(s, nullptr) << why;
        EXPECT_FALSE(s->damaged());
        EXPECT_FALSE(s->verify_chunks());
        EXPECT_TRUE(s->damaged());
        const char *whole = "";
        EXPECT_FALSE(
            Segment::valid(reinterpret_cast<const uint8_t *>(b.data()), b.size(), kPage, kFirst, kEnd, &whole));
        EXPECT_STREQ(whole, "checksum mismatch");

        std::vector<char> earlier = good;
        std::memset(earlier.data() + 344, 0, 8);
        Segment::reseal(reinterpret_cast<uint8_t *>(earlier.data()), earlier.size());
        put(earlier);
        const auto e = Segment::load(path_.c_str(), kPage, kFirst, kEnd, &why);
        ASSERT_NE(e, nullptr) << why;
        EXPECT_TRUE(e->verify_chunks());
        earlier[good.size() - 1] ^= 0x20;
        put(earlier);
        EXPECT_EQ(refused(kPage, kFirst, kEnd), "checksum mismatch");
    }
    // A file of the format before chunk checks is refused as such, to be
    // built again.
    std::vector<char> old = good;
    old[8] = 2;
    put(old);
    EXPECT_EQ(refused(kPage, kFirst, kEnd), "an older format (built again in the current one)");

    // The layout is checked at load behind checksums made to match.
    const Damage resealed[] = {
        {"distinct count", 64 + 2 * 48, false, "section offsets out of bounds"},
        {"payload bits", 64 + 48 + 12, false, "section offsets out of bounds"},
        {"table offset", 304, false, "wrong size"},
    };
    for (const Damage &d : resealed) {
        SCOPED_TRACE(d.name);
        std::vector<char> b = good;
        b[d.at] ^= 0x01;
        Segment::reseal(reinterpret_cast<uint8_t *>(b.data()), b.size());
        put(b);
        EXPECT_EQ(refused(kPage, kFirst, kEnd), d.why);
    }
}

// Damage inside the parts loads (the load reads only the header and the
// chunk table) and is found by the first lookup that reads it, by a check
// of every chunk, and by the whole check.
TEST_F(PostingsFile, DamageInsideIsFoundWhenRead) {
    const std::vector<char> good = bytes();
    uint64_t table = 0;  // where the chunk table starts (the header's field): the parts end there
    std::memcpy(&table, good.data() + 304, 8);
    ASSERT_LT(table, good.size());
    uint32_t shift = 0;  // chunk bits (the header's field)
    std::memcpy(&shift, good.data() + 312, 4);
    // The first byte of the second chunk: reads that start in the first
    // (checked good by then) and run into it must still check it.
    const uint64_t second = qev::kSegmentHeaderBytes + (uint64_t{1} << shift);
    ASSERT_LT(second, table);
    for (const uint64_t at : {uint64_t{400}, second, uint64_t{good.size() / 2}, table - 9}) {
        SCOPED_TRACE(at);
        std::vector<char> b = good;
        b[at] ^= 0x04;
        put(b);
        std::string why;
        const auto s = Segment::load(path_.c_str(), kPage, kFirst, kEnd, &why);
        ASSERT_NE(s, nullptr) << why;
        EXPECT_FALSE(s->damaged());
        // Every lookup of every value: one of them reads the chunk.
        for (uint32_t c = 0; c < qev::kColumns && !s->damaged(); c++)
            for (uint64_t i = 0; i < s->distinct(c) && !s->damaged(); i++) {
                uint64_t fp;
                PostingList l;
                if (s->value(c, i, &fp, &l)) s->each(l, 0, l.size(), [](uint64_t) {});
            }
        EXPECT_TRUE(s->damaged());
        EXPECT_STREQ(s->damage(), "a chunk's checksum differs");
        const auto again = Segment::load(path_.c_str(), kPage, kFirst, kEnd, &why);
        ASSERT_NE(again, nullptr);
        EXPECT_FALSE(again->verify_chunks());
        const char *whole = "";
        EXPECT_FALSE(
            Segment::valid(reinterpret_cast<const uint8_t *>(b.data()), b.size(), kPage, kFirst, kEnd, &whole));
        EXPECT_STREQ(whole, "checksum mismatch");
    }
    put(good);
    std::string why;
    const auto s = Segment::load(path_.c_str(), kPage, kFirst, kEnd, &why);
    ASSERT_NE(s, nullptr) << why;
    EXPECT_FALSE(s->checked());
    EXPECT_TRUE(s->verify_chunks());
    EXPECT_TRUE(s->checked());
    expect_matches(*s, at_of(pages_), 3);
    EXPECT_FALSE(s->damaged());
}

// Damage behind checksums made to match: the whole check finds it in the
// structure; a lookup never reads outside the parts, never hands out a
// posting outside the range, and marks the segment damaged where it meets
// what no build makes.
TEST_F(PostingsFile, ResealedDamageNeverReadsOutOfBounds) {
    const std::vector<char> good = bytes();
    {
        std::vector<char> b = good;
        b[64 + 3 * 48 + 40] ^= 0x01;  // area length
        Segment::reseal(reinterpret_cast<uint8_t *>(b.data()), b.size());
        const char *why = "";
        EXPECT_FALSE(Segment::valid(reinterpret_cast<const uint8_t *>(b.data()), b.size(), kPage, kFirst, kEnd, &why));
        EXPECT_STREQ(why, "area length differs from its lists");
    }
    std::mt19937_64 rng(13);
    uint64_t marked = 0;
    for (int round = 0; round < 200; round++) {
        std::vector<uint64_t> words((good.size() + 7) / 8);
        auto *b = reinterpret_cast<uint8_t *>(words.data());
        std::memcpy(b, good.data(), good.size());
        for (int k = 0; k < 8; k++)
            b[352 + rng() % (good.size() - 352 - 600)] ^= static_cast<uint8_t>(1u << (rng() % 8));
        Segment::reseal(b, good.size());
        const char *why = "";
        const auto s = Segment::view(b, good.size(), kPage, kFirst, kEnd, &why);
        ASSERT_NE(s, nullptr) << why;
        for (uint32_t c = 0; c < qev::kColumns; c++)
            for (uint64_t i = 0; i < s->distinct(c); i++) {
                uint64_t fp;
                PostingList l;
                if (!s->value(c, i, &fp, &l)) continue;
                s->find(c, fp, &l);
                s->each(l, 0, l.size(), [&](uint64_t r) { ASSERT_LT(r, kEnd - kFirst); });
                (void)s->rank(l, rng() % (kEnd - kFirst));
            }
        marked += s->damaged();
    }
    EXPECT_GT(marked, 0u) << "some damage is of a kind no build makes";
}

}  // namespace
