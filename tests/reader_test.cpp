// A store opened for reading only (qev_open_reader) beside its writer: the
// counts follow what the writer publishes, pages it opens later are mapped,
// a rollback in another process never yields a mix of the two stores, every
// change is refused, and a user who may only read counts a directory nobody
// may write.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "line_capture.hpp"
#include "log_values.hpp"
#include "logsvandrel.h"
#include "store_queries.hpp"
#include "temp_files.hpp"

using namespace qevtest;

namespace {

// The logs of block b in generation g (a rollback starts a new generation,
// so the blocks it replaces hold other logs): 1 + (7b + g) % 5 logs, whose
// addresses alternate between two of four by generation.
std::vector<qev_log_t> block_logs(uint64_t b, uint64_t g) {
    std::vector<qev_log_t> out;
    const uint64_t n = 1 + (7 * b + g) % 5;
    for (uint64_t j = 0; j < n; j++) out.push_back(make_log(b, (g + (j & 1)) % 4, {b % 3}));
    return out;
}

// The model of the store: each block's logs.
using Model = std::vector<std::vector<qev_log_t>>;

int64_t brute_count(const Model &m, uint64_t address) {
    const qev_log_t probe = make_log(0, address);
    int64_t n = 0;
    for (const auto &blk : m)
        for (const qev_log_t &l : blk) n += std::memcmp(l.address, probe.address, 20) == 0;
    return n;
}

uint64_t model_logs(const Model &m) {
    uint64_t n = 0;
    for (const auto &blk : m) n += blk.size();
    return n;
}

LogFilter by_address(uint64_t a) { return LogFilter{"address", 0, ~0ull, {a}, {}}; }

class ReaderTest : public ::testing::Test {
protected:
    TempDir dir;
};

TEST_F(ReaderTest, FollowsTheWritersInsertsNewPagesAndRollbacks) {
    StoreHandle writer;
    ASSERT_EQ(writer.open(dir.path()), QEV_OK);
    Model m;
    auto grow = [&](uint64_t upto, uint64_t g) {
        std::vector<qev_log_t> logs;
        for (uint64_t b = m.size(); b < upto; b++) {
            m.push_back(block_logs(b, g));
            logs.insert(logs.end(), m.back().begin(), m.back().end());
        }
        ASSERT_EQ(writer.insert(logs), QEV_OK);
    };
    grow(200, 0);

    qev_t *reader = nullptr;
    ASSERT_EQ(qev_open_reader(dir.path().c_str(), 0, &reader), QEV_OK);
    auto check = [&](const char *when) {
        SCOPED_TRACE(when);
        EXPECT_EQ(blocks_of(reader), m.size());
        EXPECT_EQ(logs_of(reader), model_logs(m));
        for (uint64_t a = 0; a < 4; a++) EXPECT_EQ(store_count(reader, by_address(a)), brute_count(m, a)) << a;
        EXPECT_EQ(store_count(reader, LogFilter{"all", 0, ~0ull, {}, {}}), static_cast<int64_t>(model_logs(m)));
    };
    check("at the opening");
    grow(500, 0);
    check("after an insert");
    // A cut and a new generation over the same blocks.
    ASSERT_EQ(qev_rollback(writer.store, 399), QEV_OK);
    m.resize(400);
    check("after a rollback");
    grow(650, 1);
    check("after the new generation");
    // A block in the next blocks page: a page file opened after the reader's.
    {
        std::vector<qev_log_t> far = block_logs(QEV_BLOCKS_PER_PAGE + 17, 2);
        while (m.size() < QEV_BLOCKS_PER_PAGE + 17) m.emplace_back();
        m.push_back(far);
        ASSERT_EQ(writer.insert(far), QEV_OK);
    }
    check("after a new blocks page");
    // The writer's qev_free publishes nothing new: the reader still counts.
    writer.close();
    check("after the writer closed");
    qev_free(reader);
}

TEST_F(ReaderTest, RefusesEveryChangeWithItsOwnStatusAndLine) {
    {
        StoreHandle writer;
        ASSERT_EQ(writer.open(dir.path()), QEV_OK);
        ASSERT_EQ(writer.insert(block_logs(3, 0)), QEV_OK);
    }
    qev_t *reader = nullptr;
    ASSERT_EQ(qev_open_reader(dir.path().c_str(), 0, &reader), QEV_OK);
    const qev_log_t log = make_log(10, 1);
    struct Case {
        const char *what;
        std::function<qev_status_t()> call;
    };
    const std::vector<Case> cases = {
        {"insert", [&] { return qev_insert(reader, 1, &log); }},
        {"rollback", [&] { return qev_rollback(reader, 2); }},
        {"upstream", [&] { return qev_set_upstream(reader, "http://127.0.0.1:1"); }},
        {"height", [&] { return qev_update_height(reader, 100); }},
        {"start", [&] { return qev_set_start(reader, 5); }},
        {"chain check", [&] { return qev_check_chain(reader, "http://127.0.0.1:1"); }},
    };
    for (const Case &c : cases) {
        Capture err(2);
        EXPECT_EQ(c.call(), QEV_ERR_READ_ONLY) << c.what;
        const std::string &text = err.stop();
        EXPECT_EQ(count_of(text, "\n"), 1u) << text;
        EXPECT_NE(text.find(std::string(c.what) + " refused: the store is open for reading only"), std::string::npos)
            << text;
    }
    EXPECT_STREQ(qev_strerror(QEV_ERR_READ_ONLY), "refused: the store is open for reading only");
    qev_fetcher_state_t fs;
    ASSERT_EQ(qev_fetcher_state(reader, &fs), QEV_OK);
    EXPECT_FALSE(fs.running);
    qev_chain_state_t cs;
    EXPECT_EQ(qev_chain_state(reader, &cs), QEV_OK);
    EXPECT_EQ(blocks_of(reader), 4u);
    qev_free(reader);
}

TEST_F(ReaderTest, OpeningFailuresNameTheirCause) {
    struct Case {
        const char *name;
        std::function<void(const std::string &)> prepare;
        qev_status_t status;
        const char *line;
    };
    auto make_store = [](const std::string &d) {
        StoreHandle w;
        ASSERT_EQ(w.open(d), QEV_OK);
        ASSERT_EQ(w.insert(block_logs(0, 0)), QEV_OK);
        ASSERT_EQ(w.insert(block_logs(1, 0)), QEV_OK);
    };
    // A store whose state file holds the fields of one publication and the
    // check word (bytes 40..47) of the next one (`newer_check`) or of the
    // one before.
    auto forge_state = [&](const std::string &d, bool newer_check) {
        make_store(d);
        const std::string toc = read_file(d + "/toc.txt"), before = read_file(d + "/state.qev");
        {
            StoreHandle w;
            ASSERT_EQ(w.open(d), QEV_OK);
            ASSERT_EQ(w.insert(block_logs(2, 0)), QEV_OK);
        }
        const std::string after = read_file(d + "/state.qev");
        ASSERT_EQ(before.size(), after.size());
        ASSERT_NE(before.substr(40, 8), after.substr(40, 8));
        if (newer_check) {
            write_file(d + "/state.qev", before.substr(0, 40) + after.substr(40, 8) + before.substr(48));
            write_file(d + "/toc.txt", toc);
        } else {
            write_file(d + "/state.qev", after.substr(0, 40) + before.substr(40, 8) + after.substr(48));
        }
    };
    const std::vector<Case> cases = {
        {"no store", [](const std::string &) {}, QEV_ERR_DATADIR, "no toc.txt"},
        {"page file missing",
         [&](const std::string &d) {
             make_store(d);
             std::filesystem::remove(d + "/00.a.qev");
         },
         QEV_ERR_IO, "missing page file"},
        // A copy whose manifest is newer than its state file.
        {"torn copy",
         [&](const std::string &d) {
             make_store(d);
             std::filesystem::copy_file(d + "/state.qev", d + "/state.old");
             StoreHandle w;
             ASSERT_EQ(w.open(d), QEV_OK);
             ASSERT_EQ(w.insert(block_logs(2, 0)), QEV_OK);
             w.close();
             std::filesystem::rename(d + "/state.old", d + "/state.qev");
         },
         QEV_ERR_IO, "torn copy"},
        // Copies of state.qev taken while the writer published, each a
        // state the store went through but for the one word shown: only its
        // check word tells.  toc.txt level with the fields.
        {"state file with the check word of the next publication", [&](const std::string &d) { forge_state(d, true); },
         QEV_ERR_IO, "check word does not match"},
        {"state file with the check word of the publication before",
         [&](const std::string &d) { forge_state(d, false); }, QEV_ERR_IO, "check word does not match"},
        // Counters ahead of the records: pages older than the counters.
        {"counters ahead of the records",
         [&](const std::string &d) {
             make_store(d);
             std::filesystem::remove(d + "/state.qev");
             write_file(d + "/toc.txt", "2 40");
         },
         QEV_ERR_IO, "disagree with the block records"},
    };
    for (const Case &c : cases) {
        TempDir d;
        c.prepare(d.path());
        qev_t *reader = reinterpret_cast<qev_t *>(1);
        Capture err(2);
        EXPECT_EQ(qev_open_reader(d.path().c_str(), 0, &reader), c.status) << c.name;
        const std::string &text = err.stop();
        EXPECT_EQ(reader, nullptr) << c.name;
        EXPECT_EQ(count_of(text, "ERR"), 1u) << c.name << ": " << text;
        EXPECT_NE(text.find(c.line), std::string::npos) << c.name << ": " << text;
    }
}

// A state file of an earlier version (magic "qevstat1", no check word: zero
// where it never wrote one, stale where it took over a file of this
// version) is read unchecked, by a reader opened before a writer of this
// version makes it checked and by one opened after.
TEST_F(ReaderTest, AStateFileOfAnEarlierVersionIsReadAndMadeChecked) {
    struct Case {
        const char *name;
        uint64_t check;
    };
    const Case cases[] = {{"no check word", 0}, {"a stale check word", 0x0123456789abcdefull}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir d;
        Model m;
        auto grow = [&](StoreHandle &w, uint64_t upto) {
            std::vector<qev_log_t> logs;
            for (uint64_t b = m.size(); b < upto; b++) {
                m.push_back(block_logs(b, 0));
                logs.insert(logs.end(), m.back().begin(), m.back().end());
            }
            ASSERT_EQ(w.insert(logs), QEV_OK);
        };
        {
            StoreHandle w;
            ASSERT_EQ(w.open(d.path()), QEV_OK);
            grow(w, 50);
        }
        const std::string path = d.path() + "/state.qev";
        std::string state = read_file(path);
        ASSERT_EQ(state.compare(0, 8, "qevstat2"), 0);
        state.replace(0, 8, "qevstat1");
        state.replace(40, 8, std::string(reinterpret_cast<const char *>(&c.check), 8));
        write_file(path, state);
        auto check = [&](qev_t *reader, const char *when) {
            SCOPED_TRACE(when);
            EXPECT_EQ(blocks_of(reader), m.size());
            for (uint64_t a = 0; a < 4; a++) EXPECT_EQ(store_count(reader, by_address(a)), brute_count(m, a)) << a;
        };
        qev_t *early = nullptr;
        ASSERT_EQ(qev_open_reader(d.path().c_str(), 0, &early), QEV_OK);
        check(early, "the earlier version's file");
        auto cuts = [&] {
            uint64_t v = 0;
            std::memcpy(&v, read_file(path).data() + 32, 8);
            return v;
        };
        const uint64_t cuts_before = cuts();
        StoreHandle w;
        ASSERT_EQ(w.open(d.path()), QEV_OK);
        EXPECT_EQ(read_file(path).compare(0, 8, "qevstat2"), 0) << "made checked by the writer's opening";
        // Its opening is a cut that readers on the file must see: the count
        // goes on from the earlier version's, never back.
        EXPECT_EQ(cuts(), cuts_before + 1);
        grow(w, 120);
        check(early, "opened before the writer made it checked");
        qev_t *late = nullptr;
        ASSERT_EQ(qev_open_reader(d.path().c_str(), 0, &late), QEV_OK);
        check(late, "opened after");
        qev_free(late);
        qev_free(early);
    }
}

// A directory nobody may write, opened by a user who is not its owner (when
// the suite runs as root; otherwise the owner without write permission):
// the counts are right and no file changed.
TEST_F(ReaderTest, CountsADirectoryNobodyMayWrite) {
    Model m;
    {
        StoreHandle writer;
        ASSERT_EQ(writer.open(dir.path()), QEV_OK);
        std::vector<qev_log_t> logs;
        for (uint64_t b = 0; b < 300; b++) {
            m.push_back(block_logs(b, 0));
            logs.insert(logs.end(), m.back().begin(), m.back().end());
        }
        ASSERT_EQ(writer.insert(logs), QEV_OK);
    }
    std::map<std::string, std::pair<int64_t, uintmax_t>> before;
    for (const auto &e : std::filesystem::directory_iterator(dir.path())) {
        std::filesystem::permissions(e.path(), std::filesystem::perms::owner_read | std::filesystem::perms::group_read |
                                                   std::filesystem::perms::others_read);
        before[e.path().filename()] = {e.last_write_time().time_since_epoch().count(), e.file_size()};
    }
    ::chmod(dir.path().c_str(), 0555);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(10);
        qev_t *reader = nullptr;
        if (qev_open_reader(dir.path().c_str(), 0, &reader) != QEV_OK) _exit(11);
        int bad = 0;
        for (uint64_t a = 0; a < 4; a++) bad += store_count(reader, by_address(a)) != brute_count(m, a);
        bad += logs_of(reader) != model_logs(m);
        qev_log_t log = make_log(400, 1);
        bad += qev_insert(reader, 1, &log) != QEV_ERR_READ_ONLY;
        qev_free(reader);
        _exit(bad == 0 ? 0 : 12);
    }
    int ws = 0;
    ASSERT_EQ(waitpid(pid, &ws, 0), pid);
    ::chmod(dir.path().c_str(), 0755);
    EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << ws;
    std::map<std::string, std::pair<int64_t, uintmax_t>> after;
    for (const auto &e : std::filesystem::directory_iterator(dir.path()))
        after[e.path().filename()] = {e.last_write_time().time_since_epoch().count(), e.file_size()};
    EXPECT_EQ(before, after);
}

// A writer process that grows the store and cuts it back again and again,
// each cut followed by other logs over the same blocks, and a reader in this
// process counting meanwhile: every count is that of one state the writer
// published, by brute force over the model of every state.
TEST_F(ReaderTest, CountsInAnotherProcessAreNeverAMixOfRollbackStates) {
    constexpr int kRounds = 600;
    // The writer's steps, replayed here on the model.
    struct Step {
        bool cut;
        uint64_t to;  // cut: the block kept last; grow: blocks after it
    };
    std::vector<Step> steps;
    for (int r = 0; r < kRounds; r++) {
        steps.push_back({false, 0});
        if (r % 3 == 2) steps.push_back({true, 0});
    }
    std::set<int64_t> counts_a0, counts_all;
    int64_t last_a0 = 0;
    {
        Model m;
        uint64_t g = 0;
        counts_a0.insert(0);
        counts_all.insert(0);
        for (Step &s : steps) {
            if (s.cut) {
                s.to = m.size() - 31;
                m.resize(s.to + 1);
                g++;
            } else {
                s.to = m.size() + 50;
                for (uint64_t b = m.size(); b < s.to; b++) m.push_back(block_logs(b, g));
            }
            counts_a0.insert(brute_count(m, 0));
            counts_all.insert(static_cast<int64_t>(model_logs(m)));
        }
        last_a0 = brute_count(m, 0);
    }
    {
        StoreHandle w;  // the store exists before the reader opens it
        ASSERT_EQ(w.open(dir.path()), QEV_OK);
    }
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(go[0]);
        qev_t *w = nullptr;
        if (qev_open(dir.path().c_str(), 0, &w) != QEV_OK) _exit(10);
        if (write(go[1], "g", 1) != 1) _exit(11);
        uint64_t g = 0, have = 0;
        for (const Step &s : steps) {
            if (s.cut) {
                if (qev_rollback(w, s.to) != QEV_OK) _exit(12);
                have = s.to + 1;
                g++;
            } else {
                std::vector<qev_log_t> logs;
                for (uint64_t b = have; b < s.to; b++) {
                    std::vector<qev_log_t> l = block_logs(b, g);
                    logs.insert(logs.end(), l.begin(), l.end());
                }
                if (qev_insert(w, logs.size(), logs.data()) != QEV_OK) _exit(13);
                have = s.to;
            }
        }
        qev_free(w);
        _exit(0);
    }
    close(go[1]);
    char c = 0;
    ASSERT_EQ(read(go[0], &c, 1), 1);
    close(go[0]);
    qev_t *reader = nullptr;
    ASSERT_EQ(qev_open_reader(dir.path().c_str(), 0, &reader), QEV_OK);
    // A count that overlapped a cut is taken again; QEV_ERR_BUSY says the
    // writer cut it back on every try (this writer cuts every few hundred
    // microseconds, far more often than a chain reorganises).
    int ws = 0, queries = 0, answered = 0, bad = 0;
    for (bool done = false; !done;) {
        done = waitpid(pid, &ws, WNOHANG) == pid;
        const Count a0 = run_query(reader, texts_of(by_address(0)));
        const Count all = run_query(reader, texts_of(LogFilter{"all", 0, ~0ull, {}, {}}));
        queries++;
        for (const auto &[c, states] : {std::pair{a0, &counts_a0}, std::pair{all, &counts_all}}) {
            if (c.status == QEV_ERR_BUSY) continue;
            answered++;
            if (c.status != QEV_OK || !states->count(c.total)) {
                if (bad++ < 5) ADD_FAILURE() << "address 0: " << a0 << ", all: " << all;
            }
        }
    }
    EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << ws;
    EXPECT_EQ(bad, 0) << "of " << queries << " queries";
    EXPECT_GT(answered, 0);
    // The last state, exactly.
    EXPECT_EQ(store_count(reader, by_address(0)), last_a0);
    qev_free(reader);
}

}  // namespace
