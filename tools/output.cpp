// Capture of the library's diagnostic lines.
//
// The library writes INFO lines to descriptor 1 and ERR lines to descriptor
// 2 and offers no other channel, so the tool moves both descriptors onto
// pipes and keeps copies of the originals for its own output.  A reader
// thread splits what arrives into lines, appends them to the log file (when
// there is one), keeps the last few ERR messages for failure reports, and
// hands each line to the command's handler.  Giving the descriptors back
// closes the pipes' only write ends, so the reader sees the end of both
// streams after the last line written before, and finish() joins it.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "qev.hpp"

namespace qevcli {
namespace {

constexpr size_t kKeptErrors = 8;
// A line no library message starts with; see LibraryOutput::sync.
constexpr char kSyncMarker[] = "\x1eqev-sync";

}  // namespace

LibraryOutput::LibraryOutput() = default;

LibraryOutput::~LibraryOutput() {
    finish();
    if (out_ != stdout) std::fclose(out_);
    if (err_ != stderr) std::fclose(err_);
}

bool LibraryOutput::start(FILE *log, Handler handler, std::string *why) {
    std::fflush(stdout);
    std::fflush(stderr);
    int pipes[2][2] = {{-1, -1}, {-1, -1}};
    auto fail = [&](const char *what) {
        *why = std::string(what) + ": " + std::strerror(errno);
        for (auto &p : pipes) {
            for (int fd : p) {
                if (fd >= 0) ::close(fd);
            }
        }
        for (int &fd : saved_) {
            if (fd >= 0) ::close(fd);
            fd = -1;
        }
        return false;
    };
    for (int i = 0; i < 2; i++) {
        saved_[i] = fcntl(i + 1, F_DUPFD_CLOEXEC, 3);
        if (saved_[i] < 0) return fail("cannot copy the standard descriptors");
    }
    for (auto &p : pipes) {
        if (pipe2(p, O_CLOEXEC) != 0) return fail("cannot create a pipe");
    }
    FILE *out = fdopen(saved_[0], "w");
    FILE *err = out == nullptr ? nullptr : fdopen(saved_[1], "w");
    if (err == nullptr) {
        if (out != nullptr) {
            std::fclose(out);  // closes saved_[0]
            saved_[0] = -1;
        }
        return fail("cannot open the terminal streams");
    }
    std::setvbuf(err, nullptr, _IOLBF, 0);
    for (int i = 0; i < 2; i++) {
        if (dup2(pipes[i][1], i + 1) < 0) {
            int e = errno;
            dup2(saved_[0], 1);
            std::fclose(out);
            std::fclose(err);
            saved_[0] = saved_[1] = -1;
            errno = e;
            return fail("cannot redirect the library's output");
        }
        ::close(pipes[i][1]);
        pipes[i][1] = -1;
        read_[i] = pipes[i][0];
        pipes[i][0] = -1;
    }
    out_ = out;
    err_ = err;
    err_tty_ = isatty(saved_[1]) == 1;
    log_ = log;
    handler_ = std::move(handler);
    started_ = true;
    reader_ = std::thread([this] { read_loop(); });
    return true;
}

void LibraryOutput::finish() {
    if (!started_) return;
    started_ = false;
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(saved_[0], 1);
    dup2(saved_[1], 2);
    reader_.join();
    for (int &fd : read_) {
        ::close(fd);
        fd = -1;
    }
    if (log_ != nullptr) std::fflush(log_);
    std::fflush(out_);
    std::fflush(err_);
}

void LibraryOutput::sync() {
    if (!started_) return;
    std::fflush(stderr);
    std::unique_lock<std::mutex> lock(mu_);
    const uint64_t ticket = ++syncs_sent_;
    std::string line = std::string(kSyncMarker) + "\n";
    if (::write(2, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return;
    synced_.wait(lock, [&] { return syncs_seen_ >= ticket; });
}

std::vector<std::string> LibraryOutput::recent_errors() const {
    std::lock_guard<std::mutex> lock(mu_);
    return errors_;
}

void LibraryOutput::read_loop() {
    bool open[2] = {true, true};
    char buf[8192];
    while (open[0] || open[1]) {
        pollfd fds[2];
        nfds_t n = 0;
        int which[2];
        for (int i = 0; i < 2; i++) {
            if (!open[i]) continue;
            fds[n] = {read_[i], POLLIN, 0};
            which[n++] = i;
        }
        if (poll(fds, n, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (nfds_t k = 0; k < n; k++) {
            if ((fds[k].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            ssize_t got = ::read(fds[k].fd, buf, sizeof buf);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                open[which[k]] = false;
                if (!partial_[which[k]].empty()) take(which[k] == 1, "\n", 1);
                continue;
            }
            take(which[k] == 1, buf, static_cast<size_t>(got));
        }
    }
}

void LibraryOutput::take(bool err, const char *data, size_t len) {
    std::string &pending = partial_[err ? 1 : 0];
    pending.append(data, len);
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
        std::string line = pending.substr(start, nl - start);
        if (err && line == kSyncMarker) {
            std::lock_guard<std::mutex> lock(mu_);
            syncs_seen_++;
            synced_.notify_all();
            continue;
        }
        if (log_ != nullptr) {
            std::fwrite(line.data(), 1, line.size(), log_);
            std::fputc('\n', log_);
            std::fflush(log_);
        }
        LibraryLine parsed{err, line, line};
        size_t mark = line.find("]:\t");
        if (mark != std::string::npos) parsed.message = line.substr(mark + 3);
        if (err) {
            std::lock_guard<std::mutex> lock(mu_);
            if (errors_.size() == kKeptErrors) errors_.erase(errors_.begin());
            errors_.push_back(parsed.message);
        }
        if (handler_) handler_(parsed);
    }
    pending.erase(0, start);
}

}  // namespace qevcli
