// Status messages and the two kinds of diagnostic line.
//
// qev_strerror maps the ten status codes to their constant texts; the line
// writers below are the whole logging scheme: no levels, no timestamps, no
// settings, and no lock of the library's own (only the stream's locking of
// each write applies).
#include <cerrno>
#include <cstdarg>
#include <cstdio>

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

void err_line(const char *file, int line, const char *func, const char *fmt, ...) noexcept {
    std::fprintf(stderr, "ERR [%s:%d -> %s]:\t", file, line, func);
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fflush(stderr);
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
}

}  // namespace qev
