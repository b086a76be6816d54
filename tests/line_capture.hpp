// Capture of what the process writes to a standard stream, and the texts
// tests look for in it.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace qevtest {

// Occurrences of `needle` in `hay`, not overlapping.
inline size_t count_of(const std::string &hay, const std::string &needle) {
    size_t n = 0;
    for (size_t pos = hay.find(needle); pos != std::string::npos; pos = hay.find(needle, pos + needle.size())) n++;
    return n;
}

// A text split after each line end (a last line without one is kept as it
// is).
inline std::vector<std::string> split_lines(const std::string &text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) {
            out.push_back(text.substr(start));
            break;
        }
        out.push_back(text.substr(start, nl - start + 1));
        start = nl + 1;
    }
    return out;
}

// Redirects descriptor `fd` (1 or 2) into a temporary file from construction
// to stop() (or destruction) and returns what was written.  The matching
// stdio stream is flushed on both edges so that buffered bytes land on the
// right side.  With `through_pipe` the text goes through a pipe instead,
// which a file size limit does not affect (at most a pipe's buffer, 64 KiB).
class Capture {
public:
    explicit Capture(int fd, bool through_pipe = false) : fd_(fd) {
        flush();
        if (through_pipe) {
            int p[2];
            if (::pipe(p) == 0) {
                tmp_ = p[0];
                pipe_write_ = p[1];
            }
        } else {
            char tmpl[] = "/tmp/qevcap.XXXXXX";
            tmp_ = ::mkstemp(tmpl);
            ::unlink(tmpl);
        }
        saved_ = ::dup(fd_);
        ::dup2(pipe_write_ >= 0 ? pipe_write_ : tmp_, fd_);
    }
    ~Capture() { stop(); }
    Capture(const Capture &) = delete;
    Capture &operator=(const Capture &) = delete;

    const std::string &stop() {
        if (saved_ >= 0) {
            flush();
            ::dup2(saved_, fd_);
            ::close(saved_);
            saved_ = -1;
            if (pipe_write_ >= 0) {
                ::close(pipe_write_);
                pipe_write_ = -1;
                char buf[4096];
                ssize_t got;
                while ((got = ::read(tmp_, buf, sizeof buf)) > 0) text_.append(buf, static_cast<size_t>(got));
                ::close(tmp_);
                return text_;
            }
            off_t end = ::lseek(tmp_, 0, SEEK_END);
            text_.assign(static_cast<size_t>(end > 0 ? end : 0), '\0');
            if (end > 0) {
                ssize_t got = ::pread(tmp_, text_.data(), text_.size(), 0);
                text_.resize(got > 0 ? static_cast<size_t>(got) : 0);
            }
            ::close(tmp_);
        }
        return text_;
    }

    // What was written so far, while capturing too (through a pipe: only
    // once stopped).
    std::string text() const {
        if (saved_ < 0 || pipe_write_ >= 0) return text_;
        flush();
        std::string out;
        char buf[4096];
        ssize_t got;
        for (off_t at = 0; (got = ::pread(tmp_, buf, sizeof buf, at)) > 0; at += got)
            out.append(buf, static_cast<size_t>(got));
        return out;
    }
    size_t count(const std::string &needle) const { return count_of(text(), needle); }

    // The captured text split after each line end.
    std::vector<std::string> lines() { return split_lines(stop()); }

private:
    void flush() const { std::fflush(fd_ == 1 ? stdout : stderr); }
    int fd_;
    int tmp_ = -1;
    int pipe_write_ = -1;
    int saved_ = -1;
    std::string text_;
};

inline bool ends_with(const std::string &s, const std::string &tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace qevtest
