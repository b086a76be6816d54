// The library's diagnostic lines, received through qev_set_log.
//
// While a command runs, every line the library writes comes to on_line on
// the thread that writes it (a command's own thread inside a library call,
// or the store's fetcher thread); the library hands over one line at a time.
// Each line is appended to the log file (when there is one), kept among the
// last few ERR messages for failure reports, and passed to the command's
// handler.  Nothing reaches the terminal unless the handler puts it there.
#include <unistd.h>

#include <cstring>

#include "library_output.hpp"

namespace qevcli {
namespace {

constexpr size_t kKeptErrors = 8;

}  // namespace

LibraryOutput::LibraryOutput() = default;

LibraryOutput::~LibraryOutput() { finish(); }

bool LibraryOutput::start(FILE *log, Handler handler, std::string *) {
    finish();
    log_ = log;
    handler_ = std::move(handler);
    err_tty_ = isatty(fileno(stderr)) == 1;
    started_ = true;
    qev_set_log(&LibraryOutput::on_line, this, QEV_LOG_ALL);
    return true;
}

void LibraryOutput::finish() {
    if (!started_) return;
    started_ = false;
    // Once this returns, the library no longer calls on_line.
    qev_set_log(nullptr, nullptr, QEV_LOG_ALL);
    if (log_ != nullptr) std::fflush(log_);
}

std::vector<std::string> LibraryOutput::recent_errors() const {
    std::lock_guard<std::mutex> lock(mu_);
    return errors_;
}

void LibraryOutput::on_line(int level, const char *text, void *data) {
    static_cast<LibraryOutput *>(data)->take(level == QEV_LOG_ERR, text);
}

void LibraryOutput::take(bool err, const char *text) noexcept {
    try {
        std::string line(text);
        if (!line.empty() && line.back() == '\n') line.pop_back();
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
    } catch (...) {
        // A line that cannot be kept (no memory) is lost; the library's call
        // goes on.
    }
}

}  // namespace qevcli
