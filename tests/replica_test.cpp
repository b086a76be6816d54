// Copies of a store read beside the writer that keeps the original: the
// replica kept by scripts/replica.sh with rsync while a writer process
// inserts and rolls back (a reader on each copy and a long-lived
// qev serve --read-only counting one state of the writer, by brute force,
// and moving on with the copies), copies made in a wrong order refused, a
// read-only bind mount, and a user who may only read beside a running writer.
#include <gtest/gtest.h>

#include <curl/curl.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "line_capture.hpp"
#include "log_values.hpp"
#include "logsvandrel.h"
#include "processes.hpp"
#include "store_queries.hpp"
#include "temp_files.hpp"
#include "wait_until.hpp"

using namespace qevtest;

namespace {

constexpr uint64_t kAddresses = 3;

// The logs of block b in generation g (a rollback starts a new one, so the
// blocks it replaces hold other logs): 1 + (7b + g) % 5 logs, from addresses
// (g + j) % 3.
uint64_t logs_in(uint64_t b, uint64_t g) { return 1 + (7 * b + g) % 5; }
uint64_t address_of(uint64_t g, uint64_t j) { return (g + j) % kAddresses; }
void append_block(std::vector<qev_log_t> *out, uint64_t b, uint64_t g) {
    for (uint64_t j = 0; j < logs_in(b, g); j++) out->push_back(make_log(b, address_of(g, j), {b % 3}));
}

// One state the writer published: its counters and the count of each address.
struct State {
    uint64_t blocks = 0, logs = 0;
    std::vector<int64_t> by_address = std::vector<int64_t>(kAddresses, 0);
    bool operator<(const State &o) const {
        return std::tie(blocks, logs, by_address) < std::tie(o.blocks, o.logs, o.by_address);
    }
    bool operator==(const State &o) const = default;
};

std::string text_of(const State &s) {
    std::string t = std::to_string(s.blocks) + " blocks, " + std::to_string(s.logs) + " logs, by address";
    for (int64_t n : s.by_address) t += " " + std::to_string(n);
    return t;
}

// The writer's history, replayed by the test on a model: a first store of
// `first` blocks, then `rounds` rounds that add 40 blocks each, those in
// `cuts` first cutting 25 blocks back and going on with the next generation.
class History {
public:
    History(uint64_t first, int rounds, const std::set<int> &cuts) {
        for (uint64_t b = 0; b < first; b++) add(b, 0);
        states_.insert(now_);
        uint64_t g = 0;
        for (int r = 0; r < rounds; r++) {
            if (cuts.count(r)) {
                g++;
                cut(blocks_.size() - 26);
                states_.insert(now_);
            }
            for (uint64_t b = blocks_.size(), end = b + 40; b < end; b++) add(b, g);
            states_.insert(now_);
        }
    }
    const std::set<State> &states() const { return states_; }
    const State &last() const { return now_; }

private:
    void add(uint64_t b, uint64_t g) {
        blocks_.push_back(g);
        for (uint64_t j = 0; j < logs_in(b, g); j++) now_.by_address[address_of(g, j)]++;
        now_.logs += logs_in(b, g);
        now_.blocks = blocks_.size();
    }
    void cut(uint64_t keep_last) {
        while (blocks_.size() > keep_last + 1) {
            const uint64_t b = blocks_.size() - 1, g = blocks_.back();
            for (uint64_t j = 0; j < logs_in(b, g); j++) now_.by_address[address_of(g, j)]--;
            now_.logs -= logs_in(b, g);
            blocks_.pop_back();
        }
        now_.blocks = blocks_.size();
    }
    std::vector<uint64_t> blocks_;  // each block's generation
    State now_;
    std::set<State> states_;
};

LogFilter by_address(uint64_t a) { return LogFilter{"address", 0, ~0ull, {a}, {}}; }

// What a reader counts: its counters and each address's count.
State state_of(qev_t *reader) {
    State s;
    s.blocks = blocks_of(reader);
    s.logs = logs_of(reader);
    for (uint64_t a = 0; a < kAddresses; a++) s.by_address[a] = store_count(reader, by_address(a));
    return s;
}

int run_script(const std::vector<std::string> &args, const std::string &log) {
    std::string cmd = "bash " + std::string(QEV_REPLICA_SCRIPT);
    for (const std::string &a : args) cmd += " '" + a + "'";
    cmd += " >>'" + log + "' 2>&1";
    return exit_status(std::system(cmd.c_str()));
}

size_t collect(char *data, size_t size, size_t items, void *sink) {
    static_cast<std::string *>(sink)->append(data, size * items);
    return size * items;
}

std::string http_get(const std::string &url) {
    std::string body;
    CURL *curl = curl_easy_init();
    if (curl == nullptr) return body;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    if (curl_easy_perform(curl) != CURLE_OK) body.clear();
    curl_easy_cleanup(curl);
    return body;
}

// The number after "name": in a flat JSON object, or -1.
int64_t json_number(const std::string &body, const std::string &name) {
    const size_t at = body.find("\"" + name + "\":");
    return at == std::string::npos ? -1 : std::strtoll(body.c_str() + at + name.size() + 3, nullptr, 10);
}

// A server's answer for one address: the blocks it covered and the count.
std::pair<int64_t, int64_t> served(const std::string &url, uint64_t address) {
    const std::string body = http_get(url + "/v1/count?address=" + address_hex(address));
    const int64_t to = json_number(body, "to");
    return {to < 0 ? -1 : to + 1, json_number(body, "count")};
}

// A writer process over `dir` that adds 40 blocks every two milliseconds
// after its first store of `first` blocks, until told to stop ('s' on its
// pipe); told to pause ('p'), it waits for the next word, and 'c' cuts 25
// blocks back before the next round.  It waits for its index files before
// it closes the store, and reports its rounds and the rounds that began
// with a cut.
class WriterProcess {
public:
    WriterProcess(const std::string &dir, uint64_t first) : report_(dir + ".rounds") {
        int go[2], ask[2];
        if (pipe(go) != 0 || pipe(ask) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(go[0]);
            close(ask[1]);
            fcntl(ask[0], F_SETFL, O_NONBLOCK);
            _exit(run(dir, first, go[1], ask[0], report_));
        }
        close(go[1]);
        close(ask[0]);
        ask_ = ask[1];
        char c = 0;
        started_ = pid_ > 0 && read(go[0], &c, 1) == 1;
        close(go[0]);
    }
    ~WriterProcess() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (ask_ >= 0) close(ask_);
    }
    bool started() const { return started_; }
    bool pause() const { return write(ask_, "p", 1) == 1; }
    bool cut() const { return write(ask_, "c", 1) == 1; }
    // Stops it; false when it failed.
    bool finish(int *rounds, std::set<int> *cuts) {
        if (write(ask_, "s", 1) != 1) return false;
        int ws = 0;
        if (waitpid(pid_, &ws, 0) != pid_) return false;
        pid_ = -1;
        if (!WIFEXITED(ws) || WEXITSTATUS(ws) != 0) return false;
        std::istringstream in(read_file(report_));
        in >> *rounds;
        for (int r; in >> r;) cuts->insert(r);
        return *rounds > 0;
    }

private:
    static int run(const std::string &dir, uint64_t first, int go, int ask, const std::string &report) {
        qev_t *w = nullptr;
        if (qev_open(dir.c_str(), 0, &w) != QEV_OK) return 10;
        if (write(go, "g", 1) != 1) return 11;
        uint64_t g = 0, have = first;
        int r = 0;
        std::vector<int> cuts;
        for (bool stop = false, paused = false; !stop; r++) {
            for (char c; !stop;) {
                if (read(ask, &c, 1) != 1) {
                    if (!paused) break;
                    usleep(200);
                    continue;
                }
                if (c == 's') stop = true;
                paused = c == 'p';
                if (c == 'c') {
                    g++;
                    if (qev_rollback(w, have - 26) != QEV_OK) return 12;
                    have -= 25;
                    cuts.push_back(r);
                    break;
                }
            }
            std::vector<qev_log_t> logs;
            for (uint64_t b = have; b < have + 40; b++) append_block(&logs, b, g);
            if (qev_insert(w, logs.size(), logs.data()) != QEV_OK) return 13;
            have += 40;
            usleep(2000);
        }
        qev_index_state_t s;
        qev_index_wait(w, 20000, &s);
        qev_free(w);
        FILE *f = std::fopen(report.c_str(), "w");
        if (f == nullptr) return 14;
        std::fprintf(f, "%d", r);
        for (int c : cuts) std::fprintf(f, " %d", c);
        std::fclose(f);
        return 0;
    }

    const std::string report_;
    pid_t pid_ = -1;
    int ask_ = -1;
    bool started_ = false;
};

void insert_blocks(StoreHandle &w, uint64_t from, uint64_t to, uint64_t g = 0) {
    std::vector<qev_log_t> logs;
    for (uint64_t b = from; b < to; b++) append_block(&logs, b, g);
    ASSERT_EQ(w.insert(logs), QEV_OK);
}

// The replica recipe run again and again while a writer process inserts,
// and rolls back under some of the copies: each copy a reader opens counts
// one state the writer published (blocks, logs and the count of every
// address, against the writer's history replayed), and so does a
// long-lived read-only server on REPLICA/current at every answer, moving on
// to the newer copies and reaching the writer's last state.  The first
// store fills a blocks page past its seal, so that the later copies link
// the sealed page instead of copying it.
TEST(Replica, RecipeWithRsyncKeepsACopyOfOneStateWhileTheWriterRuns) {
    constexpr uint64_t kFirst = QEV_BLOCKS_PER_PAGE + 300;
    TempDir work;
    const std::string src = work.sub("store"), replica = work.file("replica"), log = work.file("replica.log");
    {
        StoreHandle w;
        ASSERT_EQ(w.open(src), QEV_OK);
        insert_blocks(w, 0, kFirst);
    }
    WriterProcess writer(src, kFirst);
    ASSERT_TRUE(writer.started());
    ASSERT_EQ(run_script({src, replica}, log), 0) << read_file(log);
    const std::string current = replica + "/current";
    Background serve(QEV_BINARY, {"serve", current, "--read-only", "--listen", "127.0.0.1:0"}, work.file("serve.out"),
                     work.file("serve.err"));
    int port = 0;
    ASSERT_TRUE(wait_until(
        [&] {
            const std::string text = read_file(work.file("serve.err")), mark = "serving on http://127.0.0.1:";
            const size_t at = text.find(mark);
            port = at == std::string::npos ? 0 : std::atoi(text.c_str() + at + mark.size());
            return port != 0;
        },
        std::chrono::seconds(30)))
        << read_file(work.file("serve.err"));
    const std::string url = "http://127.0.0.1:" + std::to_string(port);

    // What the copies and the server counted, checked once the writer's
    // history is known.
    std::vector<State> copies;
    std::vector<std::tuple<uint64_t, int64_t, int64_t>> answers;  // address, blocks, count
    for (int pass = 0; pass < 6; pass++) {
        if (pass % 3 == 2) {
            // A rollback below the counters the copy took first, before it
            // copies the pages: the writer paused while they are copied.
            ASSERT_TRUE(writer.pause());
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            Background script("/bin/bash", {QEV_REPLICA_SCRIPT, src, replica}, work.file("pass.out"),
                              work.file("pass.err"));
            ASSERT_TRUE(wait_until(
                [&] {
                    std::error_code ec;
                    for (const auto &e : std::filesystem::directory_iterator(replica, ec))
                        if (e.path().filename().string().rfind(".gen.", 0) == 0 &&
                            exists(e.path().string() + "/state.qev"))
                            return true;
                    return false;
                },
                std::chrono::seconds(30)));
            ASSERT_TRUE(writer.cut());
            ASSERT_EQ(script.wait(), 0) << read_file(work.file("pass.err"));
        } else {
            ASSERT_EQ(run_script({src, replica}, log), 0) << read_file(log);
        }
        qev_t *reader = nullptr;
        ASSERT_EQ(qev_open_reader(current.c_str(), 0, &reader), QEV_OK) << read_file(log);
        copies.push_back(state_of(reader));
        qev_free(reader);
        for (uint64_t a = 0; a < kAddresses; a++) {
            const auto [blocks, count] = served(url, a);
            answers.emplace_back(a, blocks, count);
        }
    }
    int rounds = 0;
    std::set<int> cuts;
    ASSERT_TRUE(writer.finish(&rounds, &cuts));
    EXPECT_EQ(cuts.size(), 2u);
    const History history(kFirst, rounds, cuts);
    for (const State &s : copies) EXPECT_TRUE(history.states().count(s)) << "a copy of no state: " << text_of(s);
    std::set<int64_t> served_blocks;
    for (const auto &[a, blocks, count] : answers) {
        bool found = false;
        for (const State &t : history.states())
            found = found || (static_cast<int64_t>(t.blocks) == blocks && t.by_address[a] == count);
        EXPECT_TRUE(found) << "served for address " << a << ": " << count << " in " << blocks << " blocks";
        served_blocks.insert(blocks);
    }
    EXPECT_GE(served_blocks.size(), 3u) << "the server did not move on with the copies";

    // Two more passes: the last copy holds the writer's last state exactly,
    // and the server moves to it.
    ASSERT_EQ(run_script({src, replica}, log), 0) << read_file(log);
    ASSERT_EQ(run_script({src, replica}, log), 0) << read_file(log);
    const State &last = history.last();
    qev_t *reader = nullptr;
    ASSERT_EQ(qev_open_reader(current.c_str(), 0, &reader), QEV_OK);
    EXPECT_EQ(text_of(state_of(reader)), text_of(last));
    qev_free(reader);
    EXPECT_TRUE(wait_until(
        [&] {
            return served(url, 0) == std::pair<int64_t, int64_t>(static_cast<int64_t>(last.blocks), last.by_address[0]);
        },
        std::chrono::seconds(10)))
        << read_file(work.file("serve.err"));
    // The sealed page is a link to the copy before, not a copy of its own;
    // the open pages are copies.
    char newest[16];
    std::snprintf(newest, sizeof newest, "%02x.b.qev", static_cast<unsigned>((last.blocks - 1) / QEV_BLOCKS_PER_PAGE));
    struct stat sealed, open_page;
    ASSERT_EQ(::stat((current + "/00.b.qev").c_str(), &sealed), 0);
    ASSERT_EQ(::stat((current + "/" + newest).c_str(), &open_page), 0);
    EXPECT_TRUE(exists(current + "/00.v.qev"));
    EXPECT_GE(sealed.st_nlink, 2u);
    EXPECT_EQ(open_page.st_nlink, 1u);
    // At most --keep (3) copies are kept.
    int kept = 0;
    for (const auto &e : std::filesystem::directory_iterator(replica))
        kept += e.path().filename().string().rfind("gen.", 0) == 0;
    EXPECT_EQ(kept, 3);
    serve.signal(SIGTERM);
    EXPECT_EQ(serve.wait(std::chrono::seconds(20)), 0) << read_file(work.file("serve.err"));
}

// Copies made in a wrong order while the writer goes on: files copied
// before an insert beside files copied after it.  A reader refuses each,
// naming it a torn copy, and opens the same files copied in the recipe's order.
TEST(Replica, CopiesInAWrongOrderAreRefusedAsTorn) {
    struct Case {
        const char *name;
        std::vector<std::string> before;  // rsync filters of the files copied before the insert
        std::vector<std::string> after;
    };
    const std::vector<Case> cases = {
        {"pages, then toc.txt and state.qev",
         {"--exclude=toc.txt", "--exclude=state.qev"},
         {"--include=toc.txt", "--include=state.qev", "--exclude=*"}},
        {"state.qev, then toc.txt", {"--exclude=toc.txt"}, {"--include=toc.txt", "--exclude=*"}},
        {"data pages, then blocks pages and the counters",
         {"--include=*.a.qev", "--include=*.t.qev", "--exclude=*"},
         {"--exclude=*.a.qev", "--exclude=*.t.qev"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir src, dst;
        StoreHandle w;
        ASSERT_EQ(w.open(src.path()), QEV_OK);
        insert_blocks(w, 0, 300);
        auto rsync = [&](const std::vector<std::string> &filters) {
            std::string cmd = "rsync -a";
            for (const std::string &f : filters) cmd += " '" + f + "'";
            cmd += " " + src.path() + "/ " + dst.path() + "/";
            ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        };
        rsync(c.before);
        insert_blocks(w, 300, 400);
        rsync(c.after);
        qev_t *reader = reinterpret_cast<qev_t *>(1);
        Capture err(2);
        EXPECT_EQ(qev_open_reader(dst.c_str(), 0, &reader), QEV_ERR_IO);
        const std::string text = err.stop();
        EXPECT_EQ(reader, nullptr);
        EXPECT_EQ(count_of(text, "\n"), 1u) << text;
        EXPECT_NE(text.find("torn copy in " + real(dst.path())), std::string::npos) << text;
    }
    // The recipe's order over the same kind of store, its writer open.
    TempDir src, replica;
    StoreHandle w;
    ASSERT_EQ(w.open(src.path()), QEV_OK);
    insert_blocks(w, 0, 400);
    ASSERT_EQ(run_script({src.path(), replica.path()}, replica.file("log")), 0) << read_file(replica.file("log"));
    qev_t *reader = nullptr;
    ASSERT_EQ(qev_open_reader((replica.path() + "/current").c_str(), 0, &reader), QEV_OK);
    EXPECT_EQ(blocks_of(reader), 400u);
    EXPECT_EQ(logs_of(reader), w.logs());
    qev_free(reader);
}

// A source whose state file holds fields of two publications (a check word
// that does not match, as a copy taken mid-publication would): every pass
// is made again, and after the last one no replica is made current.
TEST(Replica, ASourceWithATornStateFileIsNeverMadeCurrent) {
    TempDir src, replica;
    {
        StoreHandle w;
        ASSERT_EQ(w.open(src.path()), QEV_OK);
        insert_blocks(w, 0, 300);
    }
    std::string state = read_file(src.path() + "/state.qev");
    ASSERT_EQ(state.compare(0, 8, "qevstat2"), 0);
    state[40] = static_cast<char>(state[40] ^ 1);
    write_file(src.path() + "/state.qev", state);
    EXPECT_EQ(run_script({src.path(), replica.path()}, replica.file("log")), 1);
    EXPECT_NE(read_file(replica.file("log")).find("a torn state.qev?"), std::string::npos)
        << read_file(replica.file("log"));
    EXPECT_FALSE(exists(replica.path() + "/current"));
}

// A store behind a read-only bind mount, in a mount namespace of a child
// process of its own (nothing outlives it): counted exactly, every change
// refused, a writer's opening refused with nothing written.
TEST(Replica, CountsThroughAReadOnlyBindMount) {
    TempDir work;
    const std::string dir = work.sub("store"), mnt = work.sub("mnt");
    State want;
    {
        StoreHandle w;
        ASSERT_EQ(w.open(dir), QEV_OK);
        insert_blocks(w, 0, 500);
        want = History(500, 0, {}).last();
    }
    auto listing = [&] {
        std::set<std::tuple<std::string, uintmax_t, int64_t>> files;
        for (const auto &e : std::filesystem::directory_iterator(dir))
            files.insert({e.path().filename(), e.file_size(), e.last_write_time().time_since_epoch().count()});
        return files;
    };
    const auto before = listing();
    int msg[2];
    ASSERT_EQ(pipe(msg), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(msg[0]);
        auto say = [&](const std::string &t) { (void)!write(msg[1], t.data(), t.size()); };
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(dir.c_str(), mnt.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            mount(nullptr, mnt.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
            say(std::strerror(errno));
            _exit(77);
        }
        if (open((mnt + "/probe").c_str(), O_CREAT | O_WRONLY, 0600) >= 0 || errno != EROFS) {
            say("the mount is writable");
            _exit(1);
        }
        qev_t *reader = nullptr;
        if (qev_open_reader(mnt.c_str(), 0, &reader) != QEV_OK) {
            say("qev_open_reader failed");
            _exit(1);
        }
        const State got = state_of(reader);
        const qev_log_t log = make_log(600, 1);
        const bool refused = qev_insert(reader, 1, &log) == QEV_ERR_READ_ONLY;
        qev_free(reader);
        qev_t *writer = nullptr;
        const qev_status_t as_writer = qev_open(mnt.c_str(), 0, &writer);
        if (!(got == want) || !refused || as_writer == QEV_OK) {
            say("counted " + text_of(got) + ", insert refused " + std::to_string(refused) + ", writer's opening " +
                qev_strerror(as_writer));
            _exit(1);
        }
        _exit(0);
    }
    close(msg[1]);
    std::string said;
    char buf[256];
    for (ssize_t n; (n = read(msg[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<size_t>(n));
    close(msg[0]);
    int ws = 0;
    ASSERT_EQ(waitpid(pid, &ws, 0), pid);
    ASSERT_TRUE(WIFEXITED(ws));
    if (WEXITSTATUS(ws) == 77) GTEST_SKIP() << "a read-only bind mount is not permitted here: " << said;
    EXPECT_EQ(WEXITSTATUS(ws), 0) << said;
    // Nothing was written through the mount (the writer's opening included).
    EXPECT_EQ(listing(), before);
}

// A user who may only read (uid 65534, when the suite runs as root) beside
// the store's running writer, files made readable by their owner: the
// counts follow the writer's inserts and rollback within the pages the
// reader may open.  The reader's process is forked before the writer starts
// its threads: a child forked beside them may find one of their locks held
// for good (ThreadSanitizer refuses outright the threads such a child
// starts), so it opens its reader only when first asked.
TEST(Replica, AUserWhoMayOnlyReadFollowsTheRunningWriter) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to count as another user";
    TempDir work;
    const std::string dir = work.sub("store");
    int chan[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, chan), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(chan[0]);
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
        qev_t *reader = nullptr;
        // One state per byte asked: blocks, logs and address 0's count.
        for (char c; read(chan[1], &c, 1) == 1;) {
            if (reader == nullptr && qev_open_reader(dir.c_str(), 0, &reader) != QEV_OK) _exit(11);
            const State s = state_of(reader);
            const uint64_t out[3] = {s.blocks, s.logs, static_cast<uint64_t>(s.by_address[0])};
            if (write(chan[1], out, sizeof out) != sizeof out) _exit(12);
        }
        if (reader != nullptr) qev_free(reader);
        _exit(0);
    }
    close(chan[1]);
    // The child ends when its end of the channel closes, however the test
    // ends; its status, once.
    struct Child {
        int fd;
        pid_t pid;
        int status = -1;
        int end() {
            if (fd >= 0) close(fd);
            fd = -1;
            if (status == -1 && waitpid(pid, &status, 0) != pid) status = -2;
            return status;
        }
        ~Child() { end(); }
    } child{chan[0], pid};
    auto seen = [&] {
        uint64_t in[3] = {};
        if (send(child.fd, "?", 1, MSG_NOSIGNAL) != 1 || recv(child.fd, in, sizeof in, MSG_WAITALL) != sizeof in)
            return std::string("no answer");
        return std::to_string(in[0]) + " " + std::to_string(in[1]) + " " + std::to_string(in[2]);
    };
    StoreHandle w;
    ASSERT_EQ(w.open(dir), QEV_OK);
    insert_blocks(w, 0, 200);
    ::chmod(work.c_str(), 0755);
    ::chmod(dir.c_str(), 0755);
    for (const auto &e : std::filesystem::directory_iterator(dir)) ::chmod(e.path().c_str(), 0644);
    auto mine = [&] {
        return std::to_string(w.blocks()) + " " + std::to_string(w.logs()) + " " +
               std::to_string(store_count(w.store, by_address(0)));
    };
    EXPECT_EQ(seen(), mine());
    insert_blocks(w, 200, 900);
    EXPECT_EQ(seen(), mine());
    ASSERT_EQ(qev_rollback(w.store, 700), QEV_OK);
    EXPECT_EQ(seen(), mine());
    insert_blocks(w, 701, 800, 1);
    EXPECT_EQ(seen(), mine());
    const int status = child.end();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
