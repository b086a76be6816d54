// The value index of a store opened for reading only: a reader counts from
// the sealed pages' files and the open page's run files its writer made,
// picks up the files the writer makes later without reopening, never uses a
// file a rollback of the writer took back, skips a damaged file with one
// line and leaves it as it is, and checks the store (qev_verify) without
// changing anything.  Every count is compared with the brute force of the
// state the writer published.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "line_capture.hpp"
#include "log_values.hpp"
#include "logsvandrel.h"
#include "store_queries.hpp"
#include "temp_files.hpp"
#include "wait_until.hpp"

using namespace qevtest;

namespace {

constexpr uint64_t kPage = QEV_BLOCKS_PER_PAGE;
constexpr uint64_t kDenseFirst = 2 * kPage;  // the open page's dense blocks start here
constexpr uint64_t kDenseLogs = 250;         // logs in each dense block
// Logs in each of the large blocks: a pass of the writer's indexer sees a
// block whole, so the run over the newest one is never shorter than this,
// and it is written to a run file.
constexpr uint64_t kLargeLogs = 100000;

// One log of the model: its block, address id and topic 0 id.
struct Log {
    uint64_t block, address, topic;
};

// Sparse blocks (per 0: one log in every 25th): popular addresses 0..6;
// dense blocks of generation g (`per` logs each): addresses 10g + 10..14,
// and a rare address 50 + g in every tenth block.
void add_block(std::vector<Log> *m, uint64_t b, uint64_t g, uint64_t per = 0) {
    if (per == 0) {
        if (b % 25 == 0) m->push_back({b, (b / 25) % 7, b % 3});
        return;
    }
    for (uint64_t j = 0; j < per; j++) {
        const uint64_t a = j == 0 && b % 10 == 0 ? 50 + g : 10 * g + 10 + j % 5;
        m->push_back({b, a, (b + j) % 4});
    }
}

std::vector<qev_log_t> to_qev(const std::vector<Log> &m, size_t from) {
    std::vector<qev_log_t> out;
    for (size_t i = from; i < m.size(); i++) out.push_back(make_log(m[i].block, m[i].address, {m[i].topic}));
    return out;
}

int64_t brute(const std::vector<Log> &m, const LogFilter &f) {
    int64_t n = 0;
    for (const Log &l : m) {
        if (l.block < f.from || l.block > f.to) continue;
        if (!f.addresses.empty() && std::find(f.addresses.begin(), f.addresses.end(), l.address) == f.addresses.end())
            continue;
        if (!f.topics[0].empty() && std::find(f.topics[0].begin(), f.topics[0].end(), l.topic) == f.topics[0].end())
            continue;
        n++;
    }
    return n;
}

const std::vector<LogFilter> &filters() {
    static const std::vector<LogFilter> f = {
        {"all", 0, ~0ull, {}, {}},
        {"popular sparse address", 0, ~0ull, {3}, {}},
        {"dense address, generation 0", 0, ~0ull, {11}, {}},
        {"dense address, generation 1", 0, ~0ull, {22}, {}},
        {"rare addresses", 0, ~0ull, {50, 51}, {}},
        {"topic", 0, ~0ull, {}, {{1}}},
        {"address and topic", 0, ~0ull, {12, 23}, {{2}}},
        {"range across pages", kPage - 500, kDenseFirst + 1100, {0, 13, 24}, {}},
    };
    return f;
}

// The writer's steps, the model of the store after each and the counts of
// every filter in each state.
struct Step {
    const char *name;
    bool cut;
    uint64_t cut_to;  // the block a cut keeps last
    uint64_t gen;     // the generation of the blocks it adds
    uint64_t upto;    // the blocks it adds end here
    uint64_t per;     // logs in each of its blocks from kDenseFirst on (0: sparse)
};

const std::vector<Step> &steps() {
    // 1. pages 00 and 01 sealed, dense logs in the open page;
    // 2. three large blocks: a run file over the newest logs;
    // 3. a cut below that file's end, and fewer other logs over the block
    //    cut, so that the file would still reach past the store's end;
    // 4. the open page sealed too: its file made after the reader opened.
    static const std::vector<Step> s = {
        {"two sealed pages and dense logs", false, 0, 0, kDenseFirst + 300, kDenseLogs},
        {"a run file over the newest logs", false, 0, 0, kDenseFirst + 303, kLargeLogs},
        {"a cut below the newest run file's end", true, kDenseFirst + 301, 1, kDenseFirst + 400, kDenseLogs},
        {"a third page sealed", false, 0, 1, 3 * kPage + 500, 0},
    };
    return s;
}

std::vector<Log> grow(std::vector<Log> m, uint64_t have, const Step &s) {
    for (uint64_t b = have; b < s.upto; b++) add_block(&m, b, s.gen, b >= kDenseFirst ? s.per : 0);
    return m;
}

void cut(std::vector<Log> *m, uint64_t keep_last) {
    while (!m->empty() && m->back().block > keep_last) m->pop_back();
}

qev_index_state_t index_state(qev_t *store, int64_t wait_ms) {
    qev_index_state_t s{};
    qev_index_wait(store, wait_ms, &s);
    return s;
}

// The run files of the directory that end past `logs`.
std::set<std::string> run_files_past(const std::string &dir, uint64_t logs) {
    std::set<std::string> out;
    for (const auto &e : std::filesystem::directory_iterator(dir)) {
        const std::string n = e.path().filename();
        if (n.size() != 39 || n.compare(33, 6, ".r.qev") != 0) continue;
        if (std::stoull(n.substr(17, 16), nullptr, 16) > logs) out.insert(n);
    }
    return out;
}

bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
}

// A writer process takes the steps one by one, each when this process asks
// and answered once its index is complete; meanwhile this process counts as
// a reader without pause.  Every answer must be the count of a state the
// writer published (the one before the step, the cut of the step, the one
// after), and once the writer's index is complete the reader's index must
// use every file, with counts exactly the step's.
TEST(ReaderIndex, CountsExactlyFromTheWritersFilesWhileItSealsAndRollsBack) {
    TempDir dir;
    {
        StoreHandle w;  // the store exists before the reader opens it
        ASSERT_EQ(w.open(dir.path()), QEV_OK);
    }
    // The models: before step i (states[i]), its cut, after it (states[i + 1]).
    std::vector<std::vector<Log>> states = {{}}, cuts = {{}};
    uint64_t have = 0;
    for (const Step &s : steps()) {
        std::vector<Log> m = states.back();
        if (s.cut) {
            cut(&m, s.cut_to);
            have = s.cut_to + 1;
        }
        cuts.push_back(m);
        m = grow(std::move(m), have, s);
        have = s.upto;
        states.push_back(std::move(m));
    }
    int go[2], done[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(done), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(go[1]);
        close(done[0]);
        qev_t *w = nullptr;
        if (qev_open(dir.path().c_str(), 0, &w) != QEV_OK) _exit(10);
        for (size_t i = 0; i < steps().size(); i++) {
            char c = 0;
            if (read(go[0], &c, 1) != 1) _exit(11);
            const Step &s = steps()[i];
            if (s.cut && qev_rollback(w, s.cut_to) != QEV_OK) _exit(12);
            const size_t from = cuts[i + 1].size();
            const std::vector<qev_log_t> logs = to_qev(states[i + 1], from);
            if (qev_insert(w, logs.size(), logs.data()) != QEV_OK) _exit(13);
            qev_index_state_t st{};
            qev_index_wait(w, 60000, &st);
            if (!st.complete) _exit(14);
            if (write(done[1], "d", 1) != 1) _exit(15);
        }
        qev_free(w);
        _exit(0);
    }
    close(go[0]);
    close(done[1]);
    qev_t *reader = nullptr;
    ASSERT_EQ(qev_open_reader(dir.path().c_str(), 0, &reader), QEV_OK);
    int bad = 0;
    std::set<std::string> cut_files;
    for (size_t i = 0; i < steps().size(); i++) {
        SCOPED_TRACE(steps()[i].name);
        std::vector<std::set<int64_t>> allowed;
        for (const LogFilter &f : filters())
            allowed.push_back({brute(states[i], f), brute(cuts[i + 1], f), brute(states[i + 1], f)});
        ASSERT_EQ(write(go[1], "g", 1), 1);
        int answered = 0;
        for (bool finished = false; !finished;) {
            finished = readable(done[0]);
            for (size_t k = 0; k < filters().size(); k++) {
                const Count c = run_query(reader, texts_of(filters()[k]));
                if (c.status == QEV_ERR_BUSY) continue;
                answered++;
                if ((c.status != QEV_OK || !allowed[k].count(c.total)) && bad++ < 5)
                    ADD_FAILURE() << filters()[k].name << ": " << c;
            }
        }
        char c = 0;
        ASSERT_EQ(read(done[0], &c, 1), 1);
        EXPECT_GT(answered, 0);
        // The writer's index is complete: the reader's uses every file.
        const qev_index_state_t st = index_state(reader, 20000);
        EXPECT_TRUE(st.complete);
        const uint64_t sealed = i == 3 ? 3 : 2;
        EXPECT_EQ(st.sealed_pages, sealed);
        EXPECT_EQ(st.pages_with_files, sealed);
        EXPECT_EQ(st.unindexed_logs, 0u);
        // The run files the cut of the next step reaches into, in use by
        // the reader (no log is left unindexed), and gone with the cut.
        if (i == 1) {
            cut_files = run_files_past(dir.path(), cuts[3].size());
            ASSERT_FALSE(cut_files.empty()) << "no run file ends past " << cuts[3].size();
        }
        if (i == 2) {
            for (const std::string &n : cut_files) EXPECT_FALSE(exists(dir.path() + "/" + n)) << n;
        }
        for (const LogFilter &f : filters())
            EXPECT_EQ(run_query(reader, texts_of(f)), (Count{QEV_OK, brute(states[i + 1], f)})) << f.name;
    }
    EXPECT_EQ(bad, 0);
    int ws = 0;
    ASSERT_EQ(waitpid(pid, &ws, 0), pid);
    EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << ws;
    close(go[1]);
    close(done[0]);
    // The writer gone, the last state still counts exactly from the files.
    for (const LogFilter &f : filters())
        EXPECT_EQ(run_query(reader, texts_of(f)), (Count{QEV_OK, brute(states.back(), f)})) << f.name;
    qev_free(reader);
}

// A store of two sealed pages with their files, its writer closed.
std::vector<Log> make_sealed_store(const std::string &dir) {
    std::vector<Log> m;
    for (uint64_t b = 0; b < kDenseFirst + 300; b++) add_block(&m, b, 0, b >= kDenseFirst ? kDenseLogs : 0);
    StoreHandle w;
    EXPECT_EQ(w.open(dir), QEV_OK);
    const std::vector<qev_log_t> logs = to_qev(m, 0);
    EXPECT_EQ(w.insert(logs), QEV_OK);
    EXPECT_TRUE(index_state(w.store, 60000).complete);
    return m;
}

std::map<std::string, std::pair<int64_t, std::string>> files_of(const std::string &dir) {
    std::map<std::string, std::pair<int64_t, std::string>> out;
    for (const auto &e : std::filesystem::directory_iterator(dir)) {
        struct stat st;
        ::stat(e.path().c_str(), &st);
        const std::string name = e.path().filename();
        out[name] = {static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                     name.find(".v.qev") != std::string::npos ? read_file(e.path()) : std::to_string(st.st_size)};
    }
    return out;
}

// A damaged index file in a reader: refused at loading (truncated, another
// page's file) or found damaged by the first lookup that reads it (a byte
// changed behind a good header): one ERR line naming it, counts exact (its
// page scanned), nothing in the directory changed, and the good file the
// writer puts in its place (renamed over it) is used without reopening.
// qev_verify on the reader finds the damage and repairs nothing.
TEST(ReaderIndex, ADamagedFileIsSkippedWithOneLineUntilTheWriterReplacesIt) {
    struct Case {
        const char *name;
        void (*damage)(const std::string &file, const std::string &other);
        uint64_t lines;  // the index's ERR lines
    };
    const Case cases[] = {
        {"truncated", [](const std::string &f, const std::string &) { (void)::truncate(f.c_str(), file_size(f) / 2); },
         1},
        {"another page's file", [](const std::string &f, const std::string &o) { write_file(f, read_file(o)); }, 1},
        {"a byte changed behind a good header",
         [](const std::string &f, const std::string &) {
             std::string b = read_file(f);
             b[360] = static_cast<char>(b[360] ^ 0x10);  // the address column's directory, first chunk
             write_file(f, b);
         },
         1},
        // Not made yet (a writer behind, or none): no line, the page scanned.
        {"missing", [](const std::string &f, const std::string &) { std::filesystem::remove(f); }, 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        TempDir dir;
        const std::vector<Log> m = make_sealed_store(dir.path());
        const std::string file = dir.path() + "/01.v.qev";
        const std::string good = read_file(file);
        k.damage(file, dir.path() + "/00.v.qev");
        const auto before = files_of(dir.path());
        Capture err(2);
        qev_t *reader = nullptr;
        ASSERT_EQ(qev_open_reader(dir.path().c_str(), 0, &reader), QEV_OK);
        for (int round = 0; round < 2; round++)
            for (const LogFilter &f : filters())
                EXPECT_EQ(run_query(reader, texts_of(f)), (Count{QEV_OK, brute(m, f)})) << f.name;
        // The wait ends (with no limit): the page is dealt with (scanned, or
        // counted from a run file of the writer's over its logs).
        qev_index_state_t st = index_state(reader, -1);
        EXPECT_TRUE(st.complete);
        EXPECT_EQ(st.lagging, 1);
        EXPECT_EQ(st.sealed_pages, 2u);
        EXPECT_EQ(st.pages_with_files, 1u);
        uint64_t problems = 0;
        EXPECT_EQ(qev_verify(reader, &problems), QEV_OK);
        EXPECT_EQ(problems, k.lines);
        const std::string text = err.stop();
        // The index's line, and the check's own.
        EXPECT_EQ(count_of(text, "ERR"), k.lines + problems) << text;
        EXPECT_EQ(count_of(text, "01.v.qev"), k.lines + problems) << text;
        EXPECT_EQ(files_of(dir.path()), before);
        // The writer's replacement: a new file renamed over the damaged one.
        write_file(file + ".tmp", good);
        std::filesystem::rename(file + ".tmp", file);
        Capture quiet(2);
        st = index_state(reader, 20000);
        EXPECT_EQ(st.pages_with_files, 2u);
        EXPECT_TRUE(st.complete);
        EXPECT_EQ(st.lagging, 0);
        for (const LogFilter &f : filters())
            EXPECT_EQ(run_query(reader, texts_of(f)), (Count{QEV_OK, brute(m, f)})) << f.name;
        problems = 9;
        EXPECT_EQ(qev_verify(reader, &problems), QEV_OK);
        EXPECT_EQ(problems, 0u);
        qev_free(reader);
        EXPECT_EQ(count_of(quiet.stop(), "ERR"), 0u);
    }
}

// The newest logs in the writer's runs in memory only (too few for a run
// file), its files standing still: a reader that is only asked for counts,
// never waited on, covers them with runs of its own after a while, and
// counts them exactly.
TEST(ReaderIndex, TheNewestLogsNoFileCoversAreIndexedByTheReaderWhenTheFilesStandStill) {
    TempDir dir;
    std::vector<Log> m = make_sealed_store(dir.path());
    StoreHandle w;
    ASSERT_EQ(w.open(dir.path()), QEV_OK);
    ASSERT_TRUE(index_state(w.store, 60000).complete);
    const size_t from = m.size();
    for (uint64_t b = kDenseFirst + 300; b < kDenseFirst + 340; b++) add_block(&m, b, 1, kDenseLogs);
    ASSERT_EQ(w.insert(to_qev(m, from)), QEV_OK);
    ASSERT_TRUE(index_state(w.store, 60000).complete);
    ASSERT_TRUE(run_files_past(dir.path(), from).empty()) << "the newest logs are in a run file";
    qev_t *reader = nullptr;
    ASSERT_EQ(qev_open_reader(dir.path().c_str(), 0, &reader), QEV_OK);
    qev_index_state_t st{};
    const bool covered = wait_until(
        [&] {
            EXPECT_EQ(run_query(reader, texts_of(filters()[0])), (Count{QEV_OK, brute(m, filters()[0])}));
            qev_index_state(reader, &st);
            return st.unindexed_logs == 0;
        },
        std::chrono::seconds(30), std::chrono::milliseconds(20));
    EXPECT_TRUE(covered) << st.unindexed_logs << " logs left unindexed";
    EXPECT_GE(st.run_logs, m.size() - from);
    for (const LogFilter &f : filters())
        EXPECT_EQ(run_query(reader, texts_of(f)), (Count{QEV_OK, brute(m, f)})) << f.name;
    qev_free(reader);
}

// qev_verify on a reader beside a writer that goes on inserting: no problem
// is reported for the blocks the writer appends meanwhile, and nothing in
// the directory is written by the check.
TEST(ReaderIndex, VerifyOnAReaderChecksBesideAnInsertingWriter) {
    TempDir dir;
    std::vector<Log> m = make_sealed_store(dir.path());
    StoreHandle w;
    ASSERT_EQ(w.open(dir.path()), QEV_OK);
    qev_t *reader = nullptr;
    ASSERT_EQ(qev_open_reader(dir.path().c_str(), 0, &reader), QEV_OK);
    const auto before = files_of(dir.path());
    std::atomic<bool> inserting{true};
    std::atomic<int> checks{0};
    // Inserts until three checks have run beside it (or the open page is
    // nearly full).
    std::thread writer([&] {
        for (uint64_t next = kDenseFirst + 300; checks < 3 && next < 3 * kPage - 1000; next += 3) {
            const size_t from = m.size();
            for (uint64_t b = next; b < next + 3; b++) add_block(&m, b, 0, kDenseLogs);
            if (w.insert(to_qev(m, from)) != QEV_OK) break;
        }
        inserting = false;
    });
    while (inserting || checks == 0) {
        Capture err(2);
        uint64_t problems = 9;
        EXPECT_EQ(qev_verify(reader, &problems), QEV_OK);
        EXPECT_EQ(problems, 0u) << err.stop();
        checks++;
    }
    writer.join();
    EXPECT_GE(checks, 3);
    EXPECT_EQ(store_count(reader, LogFilter{"all", 0, ~0ull, {}, {}}), static_cast<int64_t>(m.size()));
    // The check is of the store as published now, not at the opening: a
    // record the writer added since, damaged behind its back, is found.
    const uint64_t b = m.back().block - 1;
    {
        std::fstream f(dir.path() + "/02.b.qev", std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(static_cast<std::streamoff>((b % kPage) * 272 + 8));  // its offset
        f.put(7);
    }
    Capture err(2);
    uint64_t problems = 0;
    EXPECT_EQ(qev_verify(reader, &problems), QEV_OK);
    const std::string text = err.stop();
    EXPECT_EQ(problems, 1u) << text;
    EXPECT_NE(text.find("block " + std::to_string(b) + ": record says"), std::string::npos) << text;
    qev_free(reader);
    // The check wrote nothing: the page files the writer had are as they were.
    for (const auto &[name, f] : before)
        if (name.find(".v.qev") != std::string::npos) {
            EXPECT_EQ(files_of(dir.path())[name], f) << name;
        }
}

}  // namespace
