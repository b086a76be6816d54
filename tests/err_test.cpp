// Status messages, the two kinds of diagnostic line, and where lines go.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "diag_lines.hpp"
#include "err.hpp"
#include "line_capture.hpp"
#include "logsvandrel.h"

namespace {

using qevtest::Capture;
using qevtest::LogLines;
using qevtest::parse_line;

// One row of the message table: a status code and the exact text qev_strerror must return for it,
// compared character by character.
struct StrerrorCase {
    int code;
    const char *message;
};

// The first fifteen rows are the defined statuses. The last four lie outside them: one below the
// range, one just past its end (15) and the two extremes of int, so a lookup that indexed by code
// without checking both bounds would show up here. A new status takes the number 15 and needs that
// row changed.
const StrerrorCase kStrerror[] = {
    {QEV_OK, "ok"},
    {QEV_ERR_LIMIT, "there are more logs in the request than the limit"},
    {QEV_ERR_DATADIR, "wrong path to data dir"},
    {QEV_ERR_UPSTREAM, "invalid upstream"},
    {QEV_ERR_QUERY_TOO_LARGE, "too large query"},
    {QEV_ERR_NODE, "error when querying the node for logs"},
    {QEV_ERR_ALLOC, "failed memory allocation"},
    {QEV_ERR_IO, "filesystem io"},
    {QEV_ERR_CURL, "libcurl internal error"},
    {QEV_ERR_UNKNOWN, "unknown"},
    {QEV_ERR_BUSY, "refused: the store has another writer"},
    {QEV_ERR_REFUSED, "refused: the store cannot make this change"},
    {QEV_ERR_ARGUMENT, "refused: an argument is out of its range"},
    {QEV_ERR_READ_ONLY, "refused: the store is open for reading only"},
    {QEV_ERR_NO_TIME, "refused: a block of the range has no timestamp"},
    {-1, "ok"},
    {INT_MIN, "ok"},
    {15, "ok"},
    {INT_MAX, "ok"},
};

// A null return stops the loop at once, while a wrong text is reported and the remaining codes are
// still tried.
TEST(Strerror, GivesEachCodeItsMessageAndOkForEverythingElse) {
    for (const StrerrorCase &c : kStrerror) {
        const char *got = qev_strerror(c.code);
        ASSERT_NE(got, nullptr) << c.code;
        EXPECT_STREQ(got, c.message) << "code " << c.code;
    }
}

// The core nine keep their numbers; the later statuses follow them.
TEST(Strerror, StatusNumbersAreTheInterfaceOnes) {
    // Each status stands at the index equal to its expected number, so QEV_ERR_BUSY, eleventh in
    // the list, must be 10. The order here is therefore the check itself: a new status goes at the
    // end, and the loop bound below grows with it.
    const int codes[] = {QEV_OK,       QEV_ERR_LIMIT,   QEV_ERR_DATADIR,  QEV_ERR_UPSTREAM,  QEV_ERR_QUERY_TOO_LARGE,
                         QEV_ERR_NODE, QEV_ERR_ALLOC,   QEV_ERR_IO,       QEV_ERR_CURL,      QEV_ERR_UNKNOWN,
                         QEV_ERR_BUSY, QEV_ERR_REFUSED, QEV_ERR_ARGUMENT, QEV_ERR_READ_ONLY, QEV_ERR_NO_TIME};
    for (int i = 0; i < 15; i++) EXPECT_EQ(codes[i], i);
}

// The second expectation compares the two pointers, not the characters, so a function that built
// its text in a fresh buffer on each call would fail even with equal contents.
TEST(Strerror, MessagesAreConstantTextsWithoutLineEnd) {
    for (const StrerrorCase &c : kStrerror) {
        const char *a = qev_strerror(c.code);
        EXPECT_EQ(std::strchr(a, '\n'), nullptr) << c.code;
        EXPECT_EQ(a, qev_strerror(c.code)) << "the same text on every call";
    }
}

TEST(DiagLine, ErrLineGoesToStderrWithPrefixAndMessage) {
    // Both streams are captured, so a line that goes to the wrong one is seen as well as a line
    // that is missing.
    Capture err(2), out(1);
    // The expected number is that of the macro call, so the call must stay directly below this
    // declaration; a line put between them makes the comparison fail.
    int line = __LINE__ + 1;
    QEV_ERR("counted %d of %s\n", 3, "logs");
    std::vector<std::string> lines = err.lines();
    EXPECT_EQ(out.stop(), "") << "nothing on standard output";
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "ERR [" + std::string(__FILE__) + ":" + std::to_string(line) + " -> " + __func__ +
                            "]:\tcounted 3 of logs\n");
}

TEST(DiagLine, InfoLineGoesToStdout) {
    Capture err(2), out(1);
    int line = __LINE__ + 1;
    QEV_INFO("fixed text\n");
    EXPECT_EQ(err.stop(), "");
    EXPECT_EQ(out.stop(),
              "INFO [" + std::string(__FILE__) + ":" + std::to_string(line) + " -> " + __func__ + "]:\tfixed text\n");
}

// Without the explicit name, a line written here would carry the name of the test's own body
// function. The _AT forms take the name as an argument instead, and parse_line accepts it because
// it holds only letters, digits and underscores.
TEST(DiagLine, ExplicitFunctionNameIsCarried) {
    Capture err(2), out(1);
    QEV_ERR_AT("req_parse", "bad\n");
    QEV_INFO_AT("req_process", "good\n");
    qevtest::DiagLine e = parse_line(err.stop());
    qevtest::DiagLine i = parse_line(out.stop());
    ASSERT_TRUE(e.ok);
    ASSERT_TRUE(i.ok);
    EXPECT_EQ(e.func, "req_parse");
    EXPECT_EQ(e.message, "bad\n");
    EXPECT_EQ(i.kind, "INFO");
    EXPECT_EQ(i.func, "req_process");
}

// An errno value and the label put before its text. For ENOENT the message is the label, a colon
// and a space, strerror's text for ENOENT and a line end, as perror_text builds it.
struct PerrorCase {
    int err;
    const char *label;
};

TEST(DiagLine, PerrorFormAppendsTheSystemTextOfErrno) {
    const PerrorCase cases[] = {{ENOENT, "datadir's realpath"}, {EACCES, "open file_t"}, {ENOMEM, "malloc qev_t"}};
    for (const PerrorCase &c : cases) {
        Capture err(2), out(1);
        // errno is set after the captures are in place and immediately before the macro, because
        // any library call in between could overwrite the value the macro reads.
        errno = c.err;
        QEV_PERROR(c.label);
        std::vector<std::string> lines = err.lines();
        EXPECT_EQ(out.stop(), "");
        ASSERT_EQ(lines.size(), 1u) << c.label;
        qevtest::DiagLine d = parse_line(lines[0]);
        ASSERT_TRUE(d.ok) << lines[0];
        EXPECT_EQ(d.kind, "ERR");
        EXPECT_EQ(d.func, __func__);
        EXPECT_EQ(d.message, qevtest::perror_text(c.label, c.err));
    }
}

TEST(DiagLine, AFailedAllocationIsThePerrorFormOfOutOfMemoryAndItsStatus) {
    Capture err(2), out(1);
    // Clearing errno first proves that the ENOMEM seen afterwards was set by the macro and is not
    // left over from an earlier call.
    errno = 0;
    const qev_status_t s = QEV_ALLOC_FAILED_AT("qev_open", "grow blocks pages");
    // Saved before anything else runs, since reading the captured output may change errno.
    const int after = errno;
    std::vector<std::string> lines = err.lines();
    EXPECT_EQ(out.stop(), "");
    EXPECT_EQ(s, QEV_ERR_ALLOC);
    EXPECT_EQ(after, ENOMEM) << "a caller that reads errno after the line finds the allocation's error";
    ASSERT_EQ(lines.size(), 1u);
    qevtest::DiagLine d = parse_line(lines[0]);
    ASSERT_TRUE(d.ok) << lines[0];
    EXPECT_EQ(d.kind, "ERR");
    EXPECT_EQ(d.func, "qev_open");
    EXPECT_EQ(d.message, qevtest::perror_text("grow blocks pages", ENOMEM));
}

TEST(DiagLine, EachLineIsFlushedAtOnce) {
    // A line must reach the descriptor before the next library call, even
    // when standard output is fully buffered (as it is on a pipe or a file,
    // where test runners put it).
    Capture out(1);
    QEV_INFO("one\n");
    // A zero seek from the current position only reports the descriptor's offset. Bytes still held
    // in the stdio buffer have not moved it, so a positive offset means the line was really
    // written. It has to be read before the capture is stopped.
    off_t written = ::lseek(1, 0, SEEK_CUR);
    std::string text = out.stop();
    EXPECT_GT(written, 0) << "the INFO line stayed in the stream's buffer";
    EXPECT_TRUE(qevtest::ends_with(text, "]:\tone\n")) << text;
}

// ---------------------------------------------------------------------------
// Lines through a host function (qev_set_log)

std::string prefix(const char *kind, int line, const char *func) {
    return std::string(kind) + " [" + __FILE__ + ":" + std::to_string(line) + " -> " + func + "]:\t";
}

TEST(LogSink, ReceivesEachLineWithItsLevelAndExactTextAndNothingReachesTheStreams) {
    Capture err(2), out(1);
    std::vector<LogLines::Line> got;
    // The three macros below are expected at this number, at one more and at three more, the errno
    // assignment taking the line between the last two. Adding or removing a line anywhere from
    // here to the last macro breaks the expectations.
    const int line = __LINE__ + 3;
    {
        LogLines log;
        QEV_ERR("counted %d of %s\n", 3, "logs");
        QEV_INFO("fixed text\n");
        errno = EACCES;
        QEV_PERROR("open file_t");
        got = log.lines();
    }
    EXPECT_EQ(err.stop(), "");
    EXPECT_EQ(out.stop(), "");
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].level, QEV_LOG_ERR);
    EXPECT_EQ(got[0].text, prefix("ERR", line, __func__) + "counted 3 of logs\n");
    EXPECT_EQ(got[1].level, QEV_LOG_INFO);
    EXPECT_EQ(got[1].text, prefix("INFO", line + 1, __func__) + "fixed text\n");
    EXPECT_EQ(got[2].level, QEV_LOG_ERR);
    EXPECT_EQ(got[2].text, prefix("ERR", line + 3, __func__) + qevtest::perror_text("open file_t", EACCES));
}

// The same 5000-character message is sent once to a host function and once to standard error,
// because the two destinations could cut it at different places.
TEST(LogSink, LinesLongerThanAnyFixedBufferArriveWhole) {
    const std::string body(5000, 'x');
    std::vector<LogLines::Line> got;
    std::string streamed;
    // This number is the first macro's line; the second macro is expected five lines after it, so
    // the spacing of both blocks is part of the test.
    const int line = __LINE__ + 3;
    {
        LogLines log;
        QEV_ERR("%s\n", body.c_str());
        got = log.lines();
    }
    {
        Capture err(2);
        QEV_ERR("%s\n", body.c_str());
        streamed = err.stop();
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].text, prefix("ERR", line, __func__) + body + "\n");
    EXPECT_EQ(streamed, prefix("ERR", line + 5, __func__) + body + "\n");
}

// QEV_PERROR reads errno to build its text and must still leave it as it was, so that a caller can
// report a failure first and act on errno afterwards.
TEST(LogSink, ALineKeepsErrnoAsItWas) {
    LogLines log;
    errno = EACCES;
    QEV_INFO("one\n");
    EXPECT_EQ(errno, EACCES);
    QEV_PERROR("two");
    EXPECT_EQ(errno, EACCES);
}

// A level mask with the lines it should let through; the same rows serve the host function and the
// standard streams.
struct MaskCase {
    const char *name;
    int levels;
    bool err, info;  // which lines pass
};

// A mask of 0 lets neither kind through, while ~0 has both level bits set along with undefined
// ones and must act like QEV_LOG_ALL.
const MaskCase kMasks[] = {
    {"all", QEV_LOG_ALL, true, true},
    {"errors only (INFO silenced)", QEV_LOG_ERR, true, false},
    {"info only", QEV_LOG_INFO, false, true},
    {"nothing", 0, false, false},
    {"unknown bits are ignored", ~0, true, true},
};

TEST(LogSink, LevelMaskChoosesTheLinesForAHostFunction) {
    for (const MaskCase &c : kMasks) {
        std::vector<std::string> errs, infos;
        {
            LogLines log(c.levels);
            QEV_ERR("e\n");
            QEV_INFO("i\n");
            // The lines are copied out inside the block, since the LogLines object and its records
            // are gone after it.
            errs = log.texts(QEV_LOG_ERR);
            infos = log.texts(QEV_LOG_INFO);
        }
        EXPECT_EQ(errs.size(), c.err ? 1u : 0u) << c.name;
        EXPECT_EQ(infos.size(), c.info ? 1u : 0u) << c.name;
    }
}

TEST(LogSink, LevelMaskChoosesTheLinesForTheStandardStreams) {
    for (const MaskCase &c : kMasks) {
        std::string err_text, out_text;
        {
            Capture err(2), out(1);
            // With a null function the standard streams remain the destination, but the mask still
            // applies to them.
            qev_set_log(nullptr, nullptr, c.levels);
            QEV_ERR("e\n");
            QEV_INFO("i\n");
            // The setting is global to the library, so all levels are restored before the next
            // case; a leftover mask of 0 would also silence later tests.
            qev_set_log(nullptr, nullptr, QEV_LOG_ALL);
            err_text = err.stop();
            out_text = out.stop();
        }
        // A silenced line leaves the captured text empty, so ends_with gives false and matches the
        // false in the table; one comparison covers both outcomes.
        EXPECT_EQ(qevtest::ends_with(err_text, "]:\te\n"), c.err) << c.name << ": " << err_text;
        EXPECT_EQ(qevtest::ends_with(out_text, "]:\ti\n"), c.info) << c.name << ": " << out_text;
        EXPECT_EQ(err_text.find("]:\ti"), std::string::npos) << "INFO never goes to standard error";
    }
}

TEST(LogSink, TheDefaultComesBackAndTheOldFunctionHearsNoMore) {
    std::vector<LogLines::Line> before;
    std::string err_text, out_text;
    {
        // The object stays alive after the default is restored by hand, so it would still record
        // any line wrongly sent to it. Its records are read before it is destroyed.
        auto log = std::make_unique<LogLines>();
        QEV_ERR("to the function\n");
        qev_set_log(nullptr, nullptr, QEV_LOG_ALL);
        {
            Capture err(2), out(1);
            QEV_ERR("to stderr\n");
            QEV_INFO("to stdout\n");
            err_text = err.stop();
            out_text = out.stop();
        }
        before = log->lines();
    }
    ASSERT_EQ(before.size(), 1u);
    EXPECT_TRUE(qevtest::ends_with(before[0].text, "]:\tto the function\n"));
    EXPECT_TRUE(qevtest::ends_with(err_text, "]:\tto stderr\n")) << err_text;
    EXPECT_TRUE(qevtest::ends_with(out_text, "]:\tto stdout\n")) << out_text;
}

// Lines of the form "thread T line I <padding>", the padding long for odd
// I so that both short and heap-built lines are written.
std::string concurrent_message(int t, int i) {
    return "thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
           std::string(i % 2 == 1 ? 3000 : 10, static_cast<char>('a' + t)) + "\n";
}

constexpr int kLinesPerThread = 300;

void write_lines(int t) {
    for (int i = 0; i < kLinesPerThread; i++) QEV_ERR_AT("writer", "%s", concurrent_message(t, i).c_str());
}

// Every line of `lines` is one of the lines written, whole, and each
// written line is there once.
void expect_whole(const std::vector<std::string> &lines) {
    // The 2 stands for the two writer threads, numbered 0 and 1, that both callers start; 600
    // lines are expected.
    ASSERT_EQ(lines.size(), 2u * kLinesPerThread);
    std::vector<int> seen(2 * kLinesPerThread, 0);
    for (const std::string &text : lines) {
        qevtest::DiagLine d = parse_line(text);
        ASSERT_TRUE(d.ok) << text.substr(0, 200);
        EXPECT_EQ(d.func, "writer");
        int t = -1, i = -1;
        ASSERT_EQ(std::sscanf(d.message.c_str(), "thread %d line %d", &t, &i), 2) << text.substr(0, 200);
        // The numbers come from received text, so they are checked before they are used as an
        // index into the counters.
        ASSERT_TRUE(t >= 0 && t < 2 && i >= 0 && i < kLinesPerThread);
        // The message is built again from its two numbers and compared in full, padding included,
        // which catches a line that is cut or mixed with another.
        EXPECT_EQ(d.message, concurrent_message(t, i)) << "line " << t << "/" << i << " is not whole";
        seen[t * kLinesPerThread + i]++;
    }
    // The total alone would not notice one line lost and another delivered twice; the separate
    // counters do.
    for (int n : seen) EXPECT_EQ(n, 1);
}

TEST(LogSink, LinesOfTwoThreadsEachArriveWhole) {
    std::vector<std::string> lines;
    {
        LogLines log;
        std::thread a(write_lines, 0), b(write_lines, 1);
        a.join();
        b.join();
        // Read only after both threads are joined, when no further line can arrive.
        lines = log.texts(QEV_LOG_ERR);
    }
    expect_whole(lines);
}

TEST(LogSink, LinesOfTwoThreadsOnStandardErrorEachArriveWhole) {
    std::vector<std::string> lines;
    {
        Capture err(2);
        std::thread a(write_lines, 0), b(write_lines, 1);
        a.join();
        b.join();
        lines = err.lines();
    }
    expect_whole(lines);
}

// Counts the lines it receives; `busy` is raised inside a call, which the
// library never makes on two threads at once.
struct Counter {
    std::atomic<int> lines{0};
    std::atomic<bool> busy{false};
    std::atomic<bool> overlapped{false};
    static void take(int, const char *, void *data) {
        auto *self = static_cast<Counter *>(data);
        // exchange returns the earlier value, so true means another call was still inside. The
        // overlap is kept in a flag of its own because busy is cleared again at the end of each
        // call.
        if (self->busy.exchange(true)) self->overlapped.store(true);
        self->lines.fetch_add(1);
        self->busy.store(false);
    }
};

TEST(LogSink, ReplacingTheFunctionWhileAThreadWritesLeavesNoCallToTheOldOne) {
    Counter a, b;
    std::atomic<bool> stop{false};
    qev_set_log(&Counter::take, &a, QEV_LOG_ALL);
    std::thread writer([&] {
        while (!stop.load()) QEV_INFO("tick\n");
    });
    while (a.lines.load() == 0) std::this_thread::yield();
    // The writer is known to be running by now, so the switch happens among live calls. Once it
    // returns, no call to the old function may be in progress or still to come, which is what lets
    // a host free the old data.
    qev_set_log(&Counter::take, &b, QEV_LOG_ALL);
    // Taken right after the switch and compared once the writer has ended, so even one late call
    // to the old function changes the count.
    const int a_after_switch = a.lines.load();
    while (b.lines.load() == 0) std::this_thread::yield();
    stop.store(true);
    writer.join();
    // Both counters are local to this test, so the library must let go of its pointer to the
    // second before they go out of scope.
    qev_set_log(nullptr, nullptr, QEV_LOG_ALL);
    EXPECT_EQ(a.lines.load(), a_after_switch) << "the old function was called after qev_set_log returned";
    EXPECT_FALSE(a.overlapped.load());
    EXPECT_FALSE(b.overlapped.load());
}

// A function that, on its first line, writes a line of its own and then
// hands the following lines to `next`.
struct Reentrant {
    LogLines::Line first{0, ""};
    bool called = false;
    Counter *next = nullptr;
    static void take(int level, const char *line, void *data) {
        auto *self = static_cast<Reentrant *>(data);
        // Set before the function writes its own line, the flag stops a second entry from
        // repeating the steps below and recursing without end.
        if (self->called) return;
        self->called = true;
        self->first = {level, line};
        QEV_ERR_AT("inside", "written from the host's function\n");
        qev_set_log(&Counter::take, self->next, QEV_LOG_ALL);
    }
};

// "first" reaches Reentrant::take, which writes its own line to the captured standard error and
// installs the counter; "second" then goes to the counter, giving a count of 1. A lock held in a
// way that blocked the nested calls would hang the test here.
TEST(LogSink, AFunctionMayWriteLinesAndReplaceItselfWithoutDeadlock) {
    Counter next;
    Reentrant r;
    r.next = &next;
    std::string err_text;
    {
        Capture err(2);
        qev_set_log(&Reentrant::take, &r, QEV_LOG_ALL);
        QEV_INFO("first\n");
        QEV_INFO("second\n");
        qev_set_log(nullptr, nullptr, QEV_LOG_ALL);
        err_text = err.stop();
    }
    EXPECT_TRUE(qevtest::ends_with(r.first.text, "]:\tfirst\n"));
    EXPECT_EQ(next.lines.load(), 1) << "the line after the change goes to the new function";
    qevtest::DiagLine d = parse_line(err_text);
    ASSERT_TRUE(d.ok) << err_text;
    EXPECT_EQ(d.func, "inside") << "the function's own line goes to the standard stream";
    EXPECT_EQ(d.message, "written from the host's function\n");
}

TEST(LogSink, LibraryLinesNameSourceFilesInsideTheSourceTree) {
    std::vector<std::string> errs;
    {
        LogLines log;
        file_t f;
        // The directory does not exist, so the open fails and the library itself writes the line;
        // the macros used elsewhere in these tests would name this test file instead.
        EXPECT_EQ(file_open(&f, "/nonexistent-qev-dir/page", 4096), -1);
        errs = log.texts(QEV_LOG_ERR);
    }
    ASSERT_EQ(errs.size(), 1u);
    qevtest::DiagLine d = parse_line(errs[0]);
    ASSERT_TRUE(d.ok) << errs[0];
    EXPECT_EQ(d.file, "src/file.cpp");
    EXPECT_EQ(d.func, "file_open");
    // The test sources' directory: the source tree's absolute path must
    // appear nowhere in the line.
    const char *tests_dir = std::getenv("QEV_TEST_SOURCE_DIR");
    // The check on the absolute path runs only when the environment names the tests directory; its
    // parent is taken as the root of the source tree.
    if (tests_dir != nullptr) {
        const std::string root = std::filesystem::path(tests_dir).parent_path().string();
        EXPECT_EQ(errs[0].find(root), std::string::npos) << errs[0];
    }
}

}  // namespace
