// Status messages and the two kinds of diagnostic line.
//
// qev_strerror maps the ten status codes to their constant texts; the line
// writers below are the whole logging scheme: no levels, no timestamps, no
// settings, and no lock of the library's own (only the stream's locking of
// each write applies).
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "err.hpp"
#include "logsvandrel.h"

extern "C" QEV_API const char *qev_strerror(int code) noexcept {
    switch (code) {
    case QEV_ERR_LIMIT: return "there are more logs in the request than the limit";
    case QEV_ERR_DATADIR: return "wrong path to data dir";
    case QEV_ERR_UPSTREAM: return "invalid upstream";
    case QEV_ERR_QUERY_TOO_LARGE: return "too large query";
    case QEV_ERR_NODE: return "error when querying the node for logs";
    case QEV_ERR_ALLOC: return "failed memory allocation";
    case QEV_ERR_IO: return "filesystem io";
    case QEV_ERR_CURL: return "libcurl internal error";
    case QEV_ERR_UNKNOWN: return "unknown";
    default: return "ok";
    }
}

namespace qev {
namespace {

// The message of the last ERR line this thread wrote, without its line end:
// a thread that wants to tell what went wrong (the fetcher, after a failed
// poll cycle) reads it instead of parsing its own output.
thread_local char t_last[kErrLastMax];

void remember(const char *text) noexcept {
    std::snprintf(t_last, sizeof t_last, "%s", text);
    const size_t n = std::strlen(t_last);
    if (n > 0 && t_last[n - 1] == '\n') t_last[n - 1] = '\0';
}

// strerror_r comes in two kinds: the GNU one returns the text, the POSIX one
// fills the buffer and returns 0.
[[maybe_unused]] const char *error_text(int rc, const char *buf) noexcept { return rc == 0 ? buf : "unknown error"; }
[[maybe_unused]] const char *error_text(const char *text, const char *) noexcept { return text; }

}  // namespace

void err_line(const char *file, int line, const char *func, const char *fmt, ...) noexcept {
    std::fprintf(stderr, "ERR [%s:%d -> %s]:\t", file, line, func);
    va_list ap;
    va_start(ap, fmt);
    va_list again;
    va_copy(again, ap);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fflush(stderr);
    char text[kErrLastMax];
    std::vsnprintf(text, sizeof text, fmt, again);
    va_end(again);
    remember(text);
}

void info_line(const char *file, int line, const char *func, const char *fmt, ...) noexcept {
    std::fprintf(stdout, "INFO [%s:%d -> %s]:\t", file, line, func);
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stdout, fmt, ap);
    va_end(ap);
    std::fflush(stdout);
}

void err_perror(const char *file, int line, const char *func, const char *label) noexcept {
    int saved = errno;  // the prefix write may clobber errno
    std::fprintf(stderr, "ERR [%s:%d -> %s]:\t", file, line, func);
    errno = saved;
    std::perror(label);
    std::fflush(stderr);
    char buf[128];
    char text[kErrLastMax];
    std::snprintf(text, sizeof text, "%s: %s", label, error_text(strerror_r(saved, buf, sizeof buf), buf));
    remember(text);
    errno = saved;
}

const char *err_last() noexcept { return t_last; }

void err_forget() noexcept { t_last[0] = '\0'; }

}  // namespace qev
