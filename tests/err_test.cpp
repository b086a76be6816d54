// Status messages and the two kinds of diagnostic line.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "err.hpp"
#include "logsvandrel.h"
#include "test_util.hpp"

namespace {

using qevtest::Capture;
using qevtest::parse_line;

struct StrerrorCase {
    int code;
    const char *message;
};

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
    {-1, "ok"},
    {INT_MIN, "ok"},
    {10, "ok"},
    {11, "ok"},
    {INT_MAX, "ok"},
};

TEST(Strerror, GivesEachCodeItsMessageAndOkForEverythingElse) {
    for (const StrerrorCase &c : kStrerror) {
        const char *got = qev_strerror(c.code);
        ASSERT_NE(got, nullptr) << c.code;
        EXPECT_STREQ(got, c.message) << "code " << c.code;
    }
}

TEST(Strerror, StatusNumbersAreTheInterfaceOnes) {
    const int codes[] = {QEV_OK,       QEV_ERR_LIMIT, QEV_ERR_DATADIR, QEV_ERR_UPSTREAM, QEV_ERR_QUERY_TOO_LARGE,
                         QEV_ERR_NODE, QEV_ERR_ALLOC, QEV_ERR_IO,      QEV_ERR_CURL,     QEV_ERR_UNKNOWN};
    for (int i = 0; i < 10; i++) EXPECT_EQ(codes[i], i);
}

TEST(Strerror, MessagesAreConstantTextsWithoutLineEnd) {
    for (const StrerrorCase &c : kStrerror) {
        const char *a = qev_strerror(c.code);
        EXPECT_EQ(std::strchr(a, '\n'), nullptr) << c.code;
        EXPECT_EQ(a, qev_strerror(c.code)) << "the same text on every call";
    }
}

TEST(DiagLine, ErrLineGoesToStderrWithPrefixAndMessage) {
    Capture err(2), out(1);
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

struct PerrorCase {
    int err;
    const char *label;
};

TEST(DiagLine, PerrorFormAppendsTheSystemTextOfErrno) {
    const PerrorCase cases[] = {{ENOENT, "datadir's realpath"}, {EACCES, "open file_t"}, {ENOMEM, "malloc qev_t"}};
    for (const PerrorCase &c : cases) {
        Capture err(2), out(1);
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

TEST(DiagLine, EachLineIsFlushedAtOnce) {
    // A line must reach the descriptor before the next library call, even
    // when standard output is fully buffered (as it is on a pipe or a file,
    // where test runners put it).
    Capture out(1);
    QEV_INFO("one\n");
    off_t written = ::lseek(1, 0, SEEK_CUR);
    std::string text = out.stop();
    EXPECT_GT(written, 0) << "the INFO line stayed in the stream's buffer";
    EXPECT_TRUE(qevtest::ends_with(text, "]:\tone\n")) << text;
}

}  // namespace
