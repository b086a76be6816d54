// Diagnostic lines and the internal helpers every module shares.
//
// Every report of the library is one line: an ERR line or an INFO line, each
// a prefix naming the source file, the line and the reporting function, then
// the message.  A line is formatted whole before it leaves, and goes either to
// the host's function set with qev_set_log or, by default, ERR lines to
// standard error and INFO lines to standard output, flushed at once.  The
// macros take the function name explicitly where a step merged into a larger
// function still reports under its own name.  The build names source files
// relative to the source tree, so a line never carries the build machine's
// paths.
#pragma once

#include <cerrno>
#include <cstdio>

#include "logsvandrel.h"

namespace qev {

// Writes the ERR line "ERR [file:line -> func]:\t" and the formatted message.
void err_line(const char *file, int line, const char *func, const char *fmt, ...) noexcept
    __attribute__((format(printf, 4, 5)));
// Writes the INFO line "INFO [file:line -> func]:\t" and the formatted message.
void info_line(const char *file, int line, const char *func, const char *fmt, ...) noexcept
    __attribute__((format(printf, 4, 5)));
// Writes the ERR prefix followed by what perror would write for `label`:
// label, ": ", the text of the current errno, line end.  errno is kept.
void err_perror(const char *file, int line, const char *func, const char *label) noexcept;
// A failed allocation: errno set to ENOMEM, then the perror form of `label`
// ("label: Cannot allocate memory").  Gives QEV_ERR_ALLOC; errno stays ENOMEM.
qev_status_t alloc_failed(const char *file, int line, const char *func, const char *label) noexcept;

// Bytes kept of the last ERR message, its NUL included.
inline constexpr unsigned kErrLastMax = 256;
// The message of the last ERR line the calling thread wrote since its last
// err_forget (a perror line as "label: error text"), without its line end and
// cut to kErrLastMax - 1 bytes; empty when none.  Valid until the thread's
// next ERR line or err_forget.
const char *err_last() noexcept;
void err_forget() noexcept;
// Makes `message` the calling thread's last: the message of a step another
// thread ran on its behalf (the store's insert on the inserting thread).
void err_adopt(const char *message) noexcept;

}  // namespace qev

#define QEV_ERR_AT(func, ...) ::qev::err_line(__FILE__, __LINE__, func, __VA_ARGS__)
#define QEV_INFO_AT(func, ...) ::qev::info_line(__FILE__, __LINE__, func, __VA_ARGS__)
#define QEV_PERROR_AT(func, label) ::qev::err_perror(__FILE__, __LINE__, func, label)
#define QEV_ALLOC_FAILED_AT(func, label) ::qev::alloc_failed(__FILE__, __LINE__, func, label)
// A failed open of a file of the data directory.  The directory's own path
// is resolved, so the only link such an open meets (O_NOFOLLOW gives ELOOP)
// is a file of the directory that is a symbolic link: the line names it.
// Any other failure is the perror form of `label`.
#define QEV_OPEN_FAILED_AT(func, path, label) \
    (errno == ELOOP ? QEV_ERR_AT(func, "%s is a symbolic link: refused\n", path) : QEV_PERROR_AT(func, label))
#define QEV_OPEN_FAILED(path, label) QEV_OPEN_FAILED_AT(__func__, path, label)
#define QEV_ERR(...) QEV_ERR_AT(__func__, __VA_ARGS__)
#define QEV_INFO(...) QEV_INFO_AT(__func__, __VA_ARGS__)
#define QEV_PERROR(label) QEV_PERROR_AT(__func__, label)
#define QEV_ALLOC_FAILED(label) QEV_ALLOC_FAILED_AT(__func__, label)
