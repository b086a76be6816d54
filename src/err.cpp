// Status messages, the two kinds of diagnostic line, and where lines go.
//
// qev_strerror maps the twelve status codes to their constant texts.  A line is
// formatted whole into one buffer and then handed on under one process-wide
// lock: to the host's function (qev_set_log), or with a single write and a
// flush to standard error (ERR) or standard output (INFO).  The lock makes
// each line one unit against every other line and against qev_set_log, so
// that once qev_set_log returns no thread is still inside the previous
// function.  A pthread mutex, not std::mutex: locking it cannot throw.
#include <pthread.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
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
    case QEV_ERR_BUSY: return "refused: the store has another writer";
    case QEV_ERR_REFUSED: return "refused: the store cannot make this change";
    case QEV_ERR_ARGUMENT: return "refused: an argument is out of its range";
    case QEV_ERR_READ_ONLY: return "refused: the store is open for reading only";
    case QEV_ERR_NO_TIME: return "refused: a block of the range has no timestamp";
    default: return "ok";
    }
}

namespace {

// Where lines go.  Guarded by g_lock.
struct Sink {
    qev_log_fn_t fn = nullptr;  // null: the standard streams
    void *data = nullptr;
    int levels = QEV_LOG_ALL;
};

pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
Sink g_sink;
// True while this thread runs the host's function, and so holds g_lock: a
// line the function causes (by calling into the library) must not take the
// lock again, and qev_set_log from inside it changes the sink directly.
thread_local bool t_in_sink = false;

// The message of the last ERR line this thread wrote, without its line end:
// a thread that wants to tell what went wrong (the fetcher, after a failed
// poll cycle) reads it instead of parsing its own output.
thread_local char t_last[qev::kErrLastMax];

void remember(const char *line) noexcept {
    const char *m = std::strstr(line, "]:\t");
    std::snprintf(t_last, sizeof t_last, "%s", m != nullptr ? m + 3 : line);
    const size_t n = std::strlen(t_last);
    if (n > 0 && t_last[n - 1] == '\n') t_last[n - 1] = '\0';
}

// The system's text for an error number; both strerror_r flavours.
[[maybe_unused]] const char *error_text(int rc, const char *buf) noexcept { return rc == 0 ? buf : "Unknown error"; }
[[maybe_unused]] const char *error_text(const char *text, const char *) noexcept { return text; }

// One line of text, on the stack when it is short.  When a long line's
// storage cannot be allocated the line is cut to the stack buffer, still
// ending with a line end.
class LineText {
public:
    LineText() = default;
    ~LineText() {
        if (text_ != small_) std::free(text_);
    }
    LineText(const LineText &) = delete;
    LineText &operator=(const LineText &) = delete;

    // Formats the prefix and the message: fmt with *ap, or, when ap is null,
    // the perror form of `label` with error number `err`.
    void format(const char *kind, const char *file, int line, const char *func, const char *label, int err,
                const char *fmt, va_list *ap) noexcept {
        char ebuf[256] = "";
        const char *etext = ap == nullptr ? error_text(strerror_r(err, ebuf, sizeof ebuf), ebuf) : nullptr;
        va_list again;
        if (ap != nullptr) va_copy(again, *ap);
        int n = write(small_, sizeof small_, kind, file, line, func, label, etext, fmt, ap);
        if (n >= 0 && static_cast<size_t>(n) >= sizeof small_) {
            char *big = static_cast<char *>(std::malloc(static_cast<size_t>(n) + 1));
            if (big != nullptr) {
                write(big, static_cast<size_t>(n) + 1, kind, file, line, func, label, etext, fmt,
                      ap != nullptr ? &again : nullptr);
                text_ = big;
                len_ = static_cast<size_t>(n);
            } else {
                len_ = sizeof small_ - 1;
                small_[len_ - 1] = '\n';
            }
        } else {
            len_ = n > 0 ? static_cast<size_t>(n) : 0;
            small_[len_] = '\0';
        }
        if (ap != nullptr) va_end(again);
    }
    const char *text() const { return text_; }
    size_t len() const { return len_; }

private:
    // snprintf-style: the length the whole line needs, the line cut to cap.
    static int write(char *out, size_t cap, const char *kind, const char *file, int line, const char *func,
                     const char *label, const char *etext, const char *fmt, va_list *ap) noexcept {
        int p = std::snprintf(out, cap, "%s [%s:%d -> %s]:\t", kind, file, line, func);
        if (p < 0) return -1;
        size_t at = static_cast<size_t>(p) < cap ? static_cast<size_t>(p) : cap;
        char *rest = out + at;
        size_t room = cap - at;
        int m;
        if (ap != nullptr) {
            m = std::vsnprintf(rest, room, fmt, *ap);
        } else if (label != nullptr && label[0] != '\0') {
            m = std::snprintf(rest, room, "%s: %s\n", label, etext);
        } else {
            m = std::snprintf(rest, room, "%s\n", etext);  // perror of an empty label
        }
        return m < 0 ? -1 : p + m;
    }

    char small_[1024];
    char *text_ = small_;
    size_t len_ = 0;
};

void deliver(int level, const LineText &line) noexcept {
    if (g_sink.fn != nullptr) {
        t_in_sink = true;
        g_sink.fn(level, line.text(), g_sink.data);
        t_in_sink = false;
        return;
    }
    std::FILE *stream = level == QEV_LOG_ERR ? stderr : stdout;
    std::fwrite(line.text(), 1, line.len(), stream);
    std::fflush(stream);
}

// fmt with *ap, or (ap null) the perror form of `label`.
void emit(int level, const char *file, int line, const char *func, const char *label, const char *fmt,
          va_list *ap) noexcept {
    const int saved = errno;
    const bool nested = t_in_sink;
    if (!nested) pthread_mutex_lock(&g_lock);
    // ERR lines are formatted even when silenced: the thread's last message
    // is kept for err_last().
    if ((g_sink.levels & level) != 0 || level == QEV_LOG_ERR) {
        LineText text;
        text.format(level == QEV_LOG_ERR ? "ERR" : "INFO", file, line, func, label, saved, fmt, ap);
        if (level == QEV_LOG_ERR) remember(text.text());
        if ((g_sink.levels & level) != 0 && nested) {
            // A line the host's function caused goes to the standard stream:
            // handing it to that function again could recurse without end.
            std::FILE *stream = level == QEV_LOG_ERR ? stderr : stdout;
            std::fwrite(text.text(), 1, text.len(), stream);
            std::fflush(stream);
        } else if ((g_sink.levels & level) != 0) {
            deliver(level, text);
        }
    }
    if (!nested) pthread_mutex_unlock(&g_lock);
    errno = saved;
}

}  // namespace

extern "C" QEV_API void qev_set_log(qev_log_fn_t fn, void *data, int levels) noexcept {
    const bool nested = t_in_sink;
    if (!nested) pthread_mutex_lock(&g_lock);
    g_sink.fn = fn;
    g_sink.data = fn != nullptr ? data : nullptr;
    g_sink.levels = levels & QEV_LOG_ALL;
    if (!nested) pthread_mutex_unlock(&g_lock);
}

namespace qev {

void err_line(const char *file, int line, const char *func, const char *fmt, ...) noexcept {
    va_list ap;
    va_start(ap, fmt);
    emit(QEV_LOG_ERR, file, line, func, nullptr, fmt, &ap);
    va_end(ap);
}

void info_line(const char *file, int line, const char *func, const char *fmt, ...) noexcept {
    va_list ap;
    va_start(ap, fmt);
    emit(QEV_LOG_INFO, file, line, func, nullptr, fmt, &ap);
    va_end(ap);
}

void err_perror(const char *file, int line, const char *func, const char *label) noexcept {
    emit(QEV_LOG_ERR, file, line, func, label, nullptr, nullptr);
}

qev_status_t alloc_failed(const char *file, int line, const char *func, const char *label) noexcept {
    errno = ENOMEM;
    err_perror(file, line, func, label);
    return QEV_ERR_ALLOC;
}

const char *err_last() noexcept { return t_last; }

void err_forget() noexcept { t_last[0] = '\0'; }

void err_adopt(const char *message) noexcept { std::snprintf(t_last, sizeof t_last, "%s", message); }

}  // namespace qev
