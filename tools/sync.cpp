// `qev sync`: keep a store in step with a node, with a progress display.
//
// Three threads take part.  The library's fetcher downloads and inserts,
// and hands its own diagnostic lines to LibraryOutput, which writes them to
// the log file (and, with --verbose, to the terminal).  The main thread owns
// the store handle, waits for signals, reads the fetcher's state
// (qev_fetcher_state) at every tick, judges progress and draws the display.
// A poller thread asks the node for its height every few seconds and passes
// it on with qev_update_height.
//
// How far the fetcher has come cannot be read from the store alone: its
// blocks_count is one past the highest block that has logs, and trailing
// blocks without logs never show in it.  The fetcher's state says more: its
// `next` is the first block not yet delivered.  The sync is complete when
// the fetcher has delivered the target block.
//
// SIGINT and SIGTERM are blocked in every thread and taken by the main
// thread with sigtimedwait, which doubles as the display's clock; the store
// is then freed, which stops the fetcher between two inserts, and the
// manifest written by each insert is where the next sync resumes.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <system_error>

#include "poller.hpp"
#include "commands.hpp"
#include "exit_status.hpp"
#include "library_output.hpp"
#include "rpc.hpp"
#include "store.hpp"
#include "values.hpp"
#include "stop_signals.hpp"

namespace qevcli {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kTick = std::chrono::milliseconds(100);
constexpr auto kBarEvery = std::chrono::milliseconds(200);
constexpr auto kLineEvery = std::chrono::seconds(10);
constexpr auto kRateWindow = std::chrono::seconds(10);
constexpr uint64_t kDefaultMaxFailures = 10;

std::string rate(double per_second) {
    char buf[32];
    if (per_second >= 1e6) {
        std::snprintf(buf, sizeof buf, "%.1fM", per_second / 1e6);
    } else if (per_second >= 1e4) {
        std::snprintf(buf, sizeof buf, "%.1fk", per_second / 1e3);
    } else {
        std::snprintf(buf, sizeof buf, "%.0f", per_second);
    }
    return buf;
}

std::string now_text() { return local_time("%Y-%m-%d %H:%M:%S %z"); }

// The terminal's stderr, shared by the progress bar (main thread) and the
// lines printed above it (all threads).
class Terminal {
public:
    explicit Terminal(LibraryOutput &lib) : lib_(lib) {}

    bool tty() const { return lib_.err_is_tty(); }
    // A whole line; on a terminal the bar is cleared first and redrawn at
    // the next tick.
    void line(const std::string &text) {
        std::lock_guard<std::mutex> lock(lib_.term_mutex());
        if (bar_shown_) std::fputs("\r\033[K", lib_.err());
        bar_shown_ = false;
        std::fprintf(lib_.err(), "%s\n", text.c_str());
        std::fflush(lib_.err());
    }
    void bar(const std::string &text) {
        std::lock_guard<std::mutex> lock(lib_.term_mutex());
        std::fprintf(lib_.err(), "\r%s\033[K", text.c_str());
        std::fflush(lib_.err());
        bar_shown_ = true;
    }
    void end_bar() {
        std::lock_guard<std::mutex> lock(lib_.term_mutex());
        if (bar_shown_) std::fputs("\n", lib_.err());
        bar_shown_ = false;
        std::fflush(lib_.err());
    }
    size_t width() const {
        winsize ws;
        if (ioctl(fileno(lib_.err()), TIOCGWINSZ, &ws) == 0 && ws.ws_col >= 20) return ws.ws_col;
        return 80;
    }

private:
    LibraryOutput &lib_;
    bool bar_shown_ = false;  // guarded by the terminal mutex
};

// What the fetcher's state says, as the display counts it; the main thread's
// alone.  Failures are counted since the last progress: a lowered range
// size or number of requests in flight means the fetcher is adapting to the
// node's caps and retries at once, and the refusal that caused it is no
// failing node; nor is one that the fetcher got past by catching up.
struct FetcherNews {
    uint64_t delivered = 0;    // every block below this has been delivered
    uint64_t failures = 0;     // failed poll cycles since the last progress
    uint64_t failed_seen = 0;  // the fetcher's failed cycles counted so far
    uint64_t range_size = 129;
    uint64_t in_flight = 32;
    std::string detail;  // the message of the last failed cycle's last ERR line

    // Takes a new state; calls `failed` once for every failed cycle since
    // the last one, with the count of failures in a row it makes.
    template <typename F>
    void take(const qev_fetcher_state_t &s, F failed) {
        if (s.next > delivered) delivered = s.next;
        if (s.range_size < range_size || static_cast<uint64_t>(s.max_in_flight) < in_flight || s.caught_up)
            failures = 0;
        range_size = s.range_size;
        in_flight = static_cast<uint64_t>(s.max_in_flight);
        if (s.last_failure[0] != '\0') detail = s.last_failure;
        for (; failed_seen < s.failed_cycles; failed_seen++) failed(++failures, s.last_status);
    }
};

// Rates over the last few seconds.
class Rates {
public:
    void add(Clock::time_point t, uint64_t blocks, uint64_t logs) {
        samples_.push_back({t, blocks, logs});
        while (samples_.size() > 2 && t - samples_[1].t >= kRateWindow) samples_.pop_front();
    }
    double blocks_per_s() const { return per_s(&Sample::blocks); }
    double logs_per_s() const { return per_s(&Sample::logs); }

private:
    struct Sample {
        Clock::time_point t;
        uint64_t blocks;
        uint64_t logs;
    };
    double per_s(uint64_t Sample::*field) const {
        if (samples_.size() < 2) return 0;
        double dt = std::chrono::duration<double>(samples_.back().t - samples_.front().t).count();
        if (dt <= 0) return 0;
        return static_cast<double>(samples_.back().*field - samples_.front().*field) / dt;
    }
    std::deque<Sample> samples_;
};

// Tells of a failed poll cycle, unless the library's own lines are shown.
void tell_failure(Terminal &term, const std::string &shown_url, const FetcherNews &news, uint64_t n,
                  qev_status_t status) {
    term.line("qev sync: node " + shown_url + " failed: " + (news.detail.empty() ? "" : news.detail + ": ") +
              qev_strerror(status) + "; retrying (" + std::to_string(n) +
              (n == 1 ? " failure)" : " failures in a row)"));
}

// The progress display: a bar and its fields on a terminal, a plain line
// otherwise.  On a narrow terminal the rates go first, then the bar.
// The number of blocks 0 to `target`, which for the highest block number
// does not fit in 64 bits.
std::string blocks_through(uint64_t target) {
    return target < UINT64_MAX ? number(target + 1) : "18,446,744,073,709,551,616";
}

// `target` is the last block to reach; blocks 0 to target make the whole.
std::string progress_text(bool bar, size_t width, bool follow, uint64_t done, uint64_t target, uint64_t logs,
                          const Rates &rates, uint64_t node_height, uint64_t fetcher_height, uint64_t failures,
                          const FetcherNews &news) {
    const double bps = rates.blocks_per_s();
    struct Field {
        std::string text;
        int drop;  // 0: always shown; higher numbers are dropped first
    };
    std::vector<Field> fields;
    double fraction = 0;
    if (follow) {
        fields.push_back({done > fetcher_height ? "following: up to date at block " + number(done == 0 ? 0 : done - 1)
                                                : "following: block " + number(done) + " of " + number(fetcher_height),
                          0});
    } else {
        fraction = std::min(1.0, static_cast<double>(done) / (static_cast<double>(target) + 1.0));
        char pct[16];
        std::snprintf(pct, sizeof pct, "%5.1f%%", fraction * 100.0);
        fields.push_back({std::string(pct) + " " + number(done) + "/" + blocks_through(target) + " blocks", 0});
    }
    fields.push_back({number(logs) + " logs", 0});
    fields.push_back({rate(rates.logs_per_s()) + " logs/s", 1});
    fields.push_back({rate(bps) + " blocks/s", 2});
    fields.push_back({number(news.range_size) + "-block ranges, " + number(news.in_flight) + " in flight", 2});
    if (!follow) {
        if (done > target) {
            fields.push_back({"done", 0});
        } else if (fetcher_height < target && done > fetcher_height) {
            fields.push_back({"waiting for the node (at block " + number(node_height) + ")", 0});
        } else {
            fields.push_back({"ETA " + (bps > 0 ? human_duration((static_cast<double>(target - done) + 1.0) / bps)
                                                : std::string("--")),
                              0});
        }
    }
    if (failures > 0) fields.push_back({"node failing (" + std::to_string(failures) + ")", 0});

    auto join = [&](int max_drop, const char *sep) {
        std::string text;
        for (const Field &f : fields) {
            if (f.drop > max_drop) continue;
            if (!text.empty()) text += sep;
            text += f.text;
        }
        return text;
    };
    if (!bar) return "qev sync: " + join(2, ", ");
    // The bar's width steps rather than follows the text, so that it does
    // not jitter as the numbers change length.
    for (int max_drop = 2; max_drop >= 0; max_drop--) {
        std::string text = join(max_drop, "  ");
        if (follow && text.size() < width) return text;
        for (size_t cells : {size_t{30}, size_t{20}, size_t{10}}) {
            if (text.size() + cells + 4 > width) continue;
            const size_t full = static_cast<size_t>(fraction * static_cast<double>(cells));
            return "[" + std::string(full, '#') + std::string(cells - full, '-') + "] " + text;
        }
    }
    std::string text = join(0, "  ");
    return text.substr(0, width - 1);
}

}  // namespace

int run_sync(const SyncOptions &o) {
    const sigset_t signals = block_stop_signals();

    const std::string shown_url = redact_url(o.rpc);
    if (!http_url_option("sync", "--rpc", o.rpc)) return kExitUsage;
    if (!make_datadir("sync", o.datadir)) return kExitFailure;
    const std::string log_path = o.log.empty() ? o.datadir + "/qev.log" : o.log;
    // The default log is a file of the data directory: like the store's
    // own files it is never written through a link put in its place.  A
    // path given with --log is the user's to choose.
    const int log_fd =
        ::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | (o.log.empty() ? O_NOFOLLOW : 0), 0666);
    FILE *log = log_fd >= 0 ? fdopen(log_fd, "a") : nullptr;
    if (log == nullptr) {
        const int e = errno;
        if (log_fd >= 0) ::close(log_fd);
        errno = e;
        std::fprintf(stderr, "qev sync: cannot open the log file %s: %s\n", log_path.c_str(), std::strerror(errno));
        return kExitFailure;
    }
    std::unique_ptr<FILE, int (*)(FILE *)> log_owner(log, std::fclose);

    // Read the node's height first: a node that cannot be reached ends the
    // command before the store is touched.
    std::string why;
    std::optional<uint64_t> start_height;
    {
        RpcClient rpc(o.rpc);
        start_height = rpc.height(o.finalized, &why);
    }
    if (!start_height) {
        std::fprintf(stderr, "qev sync: cannot read the height of %s: %s\n", shown_url.c_str(), why.c_str());
        return kExitFailure;
    }
    const uint64_t usable_start = usable_height(o.finalized, o.confirmations, *start_height);
    const uint64_t target = o.to ? *o.to : usable_start;
    const uint64_t max_failures = o.max_failures_set ? o.max_failures : (o.follow ? 0 : kDefaultMaxFailures);

    std::fprintf(log, "# qev sync %s: node %s, %s\n", now_text().c_str(), shown_url.c_str(),
                 o.follow ? "following the node" : ("to block " + std::to_string(target)).c_str());
    std::fflush(log);

    LibraryOutput lib;
    FetcherNews news;
    Terminal term(lib);
    // The line handler uses `term`: whatever way this function returns, the
    // lines are given back before it goes away.
    const FinishAtEnd reader_ends{lib};
    auto echo = [&](const LibraryLine &line) {
        if (o.verbose) term.line(line.raw);
    };
    Store store;
    if (!open_store("sync", o.datadir, true, lib, &store, log, echo)) return kExitFailure;
    const uint64_t logs_at_start = store.logs();
    uint64_t blocks_at_start = 0;
    if (!store.start_at(o.from, &blocks_at_start, &why)) {
        term.line("qev sync: " + why);
        return kExitFailure;
    }
    news.delivered = blocks_at_start;
    // The node must serve the store's chain (a new store takes the node's)
    // before anything of it is inserted.
    if (qev_check_chain(store.get(), o.rpc.c_str()) != QEV_OK) {
        const std::vector<std::string> errors = lib.recent_errors();
        term.line("qev sync: " + (errors.empty() ? std::string("the node's chain cannot be checked") : errors.back()));
        return kExitFailure;
    }
    if (!o.follow && o.from && *o.from > target && store.blocks() == 0) {
        term.line("qev sync: --from " + number(*o.from) + " is above the last block " + number(target));
        return kExitFailure;
    }
    if (!o.follow && blocks_at_start > target) {
        term.line("qev sync: the store already holds block " + number(target) + " (it holds " +
                  number(blocks_at_start) + " blocks)");
        return kExitOk;
    }
    if (!o.follow && target == 0) {
        // The fetcher reads a height of 0 as "not known yet"; block 0 of a
        // chain has no transactions and so no logs.
        term.line("qev sync: nothing to do up to block 0");
        return kExitOk;
    }

    term.line("qev sync: " + o.datadir + ": " +
              (o.follow ? "from block " + number(blocks_at_start) + ", following "
                        : "blocks " + number(blocks_at_start) + " to " + number(target) + " from ") +
              shown_url + " (library log: " + log_path + ")");
    PollerOptions polling{o.rpc, o.finalized, o.confirmations, o.interval, std::nullopt, false};
    if (!o.follow) polling.cap = target;
    HeightPoller poller(polling, store.get(), [&](uint64_t n, const std::string &failure) {
        term.line("qev sync: cannot read the height of " + shown_url + ": " + failure + " (" + std::to_string(n) +
                  (n == 1 ? " failure)" : " failures in a row)"));
    });
    poller.start(*start_height);
    qev_status_t status = qev_set_upstream(store.get(), o.rpc.c_str());
    if (status != QEV_OK) {
        poller.stop();
        term.line(std::string("qev sync: the library refused the node URL: ") + qev_strerror(status));
        return kExitFailure;
    }

    const auto started = Clock::now();
    Rates rates;
    // The start is the rates' first sample: a sync shorter than the rate
    // window still shows what it did.
    rates.add(started, blocks_at_start, logs_at_start);
    auto next_draw = started;
    auto next_line = started + kLineEvery;
    uint64_t last_blocks = blocks_at_start;
    // Done once block `target` is delivered: done > target.  No "target + 1":
    // for the highest block number it wraps to 0 and every count is done.
    enum { kRunning, kDone, kStopped, kGaveUp, kHalted } outcome = kRunning;
    int signal_seen = 0;
    std::string gave_up_why;
    while (outcome == kRunning) {
        timespec wait{0, std::chrono::duration_cast<std::chrono::nanoseconds>(kTick).count()};
        int sig = sigtimedwait(&signals, nullptr, &wait);
        if (sig == SIGINT || sig == SIGTERM) {
            signal_seen = sig;
            outcome = kStopped;
            break;
        }
        const auto now = Clock::now();
        const uint64_t blocks = store.blocks();
        const uint64_t logs = store.logs();
        if (blocks > last_blocks) {
            last_blocks = blocks;
            news.failures = 0;
        }
        qev_fetcher_state_t state;
        qev_fetcher_state(store.get(), &state);
        news.take(state, [&](uint64_t n, qev_status_t why_failed) {
            if (!o.verbose) tell_failure(term, shown_url, news, n, why_failed);
        });
        const uint64_t done = std::max(news.delivered, blocks);
        rates.add(now, done, logs);
        qev_chain_state_t chain;
        qev_chain_state(store.get(), &chain);
        if (chain.halted) {
            gave_up_why = state.last_failure;
            outcome = kHalted;
            break;
        }
        if (!o.follow && done > target) {
            outcome = kDone;
            break;
        }
        if (max_failures > 0 && news.failures >= max_failures) {
            gave_up_why = "the node failed " + std::to_string(news.failures) + " times in a row" +
                          (news.detail.empty() ? "" : " (last: " + news.detail + ")");
            outcome = kGaveUp;
            break;
        }
        if (max_failures > 0 && poller.failures() >= max_failures) {
            gave_up_why = "the node's height could not be read " + std::to_string(poller.failures()) +
                          " times in a row (last: " + poller.last_error() + ")";
            outcome = kGaveUp;
            break;
        }
        const uint64_t failures = news.failures;
        if (term.tty() && now >= next_draw) {
            next_draw = now + kBarEvery;
            term.bar(progress_text(true, term.width(), o.follow, done, target, logs, rates, poller.node_height(),
                                   poller.fetcher_height(), failures, news));
        } else if (!term.tty() && now >= next_line) {
            next_line = now + kLineEvery;
            term.line(progress_text(false, 0, o.follow, done, target, logs, rates, poller.node_height(),
                                    poller.fetcher_height(), failures, news));
        }
    }

    if (term.tty()) {
        const uint64_t blocks = store.blocks();
        const uint64_t done = std::max(news.delivered, blocks);
        rates.add(Clock::now(), done, store.logs());
        term.bar(progress_text(true, term.width(), o.follow, done, target, store.logs(), rates, poller.node_height(),
                               poller.fetcher_height(), news.failures, news));
        term.end_bar();
    }
    if (outcome == kStopped) term.line("qev sync: stopping...");
    poller.stop();
    const uint64_t delivered = std::max(news.delivered, store.blocks());
    store.close();  // stops and joins the fetcher; the manifest is current
    lib.finish();
    uint64_t blocks_now = 0, logs_now = 0;
    {
        // The counters as the closed store left them, for the summary.
        LibraryOutput quiet;
        std::string ignored;
        if (quiet.start(nullptr, {}, &ignored)) {
            Store reopened;
            if (reopened.open(o.datadir, false, quiet, &ignored)) {
                blocks_now = reopened.blocks();
                logs_now = reopened.logs();
            }
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    const std::string counts = number(logs_now - std::min(logs_now, logs_at_start)) + " new logs in " +
                               human_duration(seconds) + "; the store holds " + number(blocks_now) + " blocks and " +
                               number(logs_now) + " logs";
    std::fprintf(log, "# qev sync %s: ended, %s\n", now_text().c_str(), counts.c_str());
    switch (outcome) {
    case kDone: term.line("qev sync: done up to block " + number(target) + ": " + counts); return kExitOk;
    case kGaveUp: term.line("qev sync: giving up: " + gave_up_why + "; " + counts); return kExitFailure;
    case kHalted: term.line("qev sync: stopped: " + gave_up_why + "; " + counts); return kExitFailure;
    default:
        if (o.follow) {
            term.line("qev sync: stopped (" + std::string(strsignal(signal_seen)) + "): " + counts);
            return kExitOk;
        }
        term.line("qev sync: interrupted at block " + number(delivered) + " of " + number(target) + ": " + counts +
                  "; run qev sync again to resume");
        return kExitFailure;
    }
}

}  // namespace qevcli
