// The tool's own output and the library's diagnostic lines.
//
// While a command runs, the library's diagnostic lines come to LibraryOutput
// through qev_set_log instead of the standard streams, which stay the tool's
// own.
#pragma once

#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "logsvandrel.h"

namespace qevcli {

// One library diagnostic line.
struct LibraryLine {
    bool err;             // an ERR line (else INFO)
    std::string raw;      // the whole line, without the line end
    std::string message;  // text after "]:\t"
};
// Receives the library's diagnostic lines for its lifetime (qev_set_log) and
// hands each one, on the thread that wrote it, to the log file (optional),
// the list of recent ERR lines and an optional handler.  The tool's own
// output goes to out() and err(), the standard streams.
class LibraryOutput {
public:
    using Handler = std::function<void(const LibraryLine &)>;

    LibraryOutput();
    ~LibraryOutput();
    LibraryOutput(const LibraryOutput &) = delete;
    LibraryOutput &operator=(const LibraryOutput &) = delete;

    // Starts receiving the lines.  `log` (may be null) receives every raw
    // line; the handler runs on the thread that writes the line, one line at
    // a time.  Always true (`why` is kept for callers that report a failure).
    bool start(FILE *log, Handler handler, std::string *why);
    // Gives the lines back to the standard streams; once it returns, no
    // line is being handled.  Called by the destructor if not before.
    void finish();

    FILE *out() const { return stdout; }
    FILE *err() const { return stderr; }
    bool err_is_tty() const { return err_tty_; }
    // The most recent ERR messages (at most a few), oldest first.  A line is
    // kept before the library call that wrote it returns.
    std::vector<std::string> recent_errors() const;
    // Serialises writers of the terminal's stderr: the progress bar and the
    // lines shown above it.
    std::mutex &term_mutex() { return term_mu_; }

private:
    static void on_line(int level, const char *text, void *data);
    void take(bool err, const char *text) noexcept;

    bool err_tty_ = false;
    bool started_ = false;
    FILE *log_ = nullptr;
    Handler handler_;
    mutable std::mutex mu_;  // guards errors_
    std::vector<std::string> errors_;
    std::mutex term_mu_;
};

}  // namespace qevcli
