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
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstring>
#include <deque>

#include "commands.hpp"
#include "exit_status.hpp"
#include "follow.hpp"
#include "library_output.hpp"
#include "poller.hpp"
#include "rpc.hpp"
#include "stop_signals.hpp"
#include "store.hpp"
#include "values.hpp"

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

// A field of the display.
struct Field {
    std::string text;
    int drop;  // 0: always shown; higher numbers are dropped first
};

std::string join(const std::vector<Field> &fields, int max_drop, const char *sep) {
    std::string text;
    for (const Field &f : fields) {
        if (f.drop > max_drop) continue;
        if (!text.empty()) text += sep;
        text += f.text;
    }
    return text;
}

// The fields on one terminal line of `width`, after a bar of `fraction`
// done (none when following).  The bar's width steps rather than follows
// the text, so that it does not jitter as the numbers change length.
std::string fit_bar(const std::vector<Field> &fields, double fraction, bool follow, size_t width) {
    for (int max_drop = 2; max_drop >= 0; max_drop--) {
        std::string text = join(fields, max_drop, "  ");
        if (follow && text.size() < width) return text;
        for (size_t cells : {size_t{30}, size_t{20}, size_t{10}}) {
            if (text.size() + cells + 4 > width) continue;
            const size_t full = static_cast<size_t>(fraction * static_cast<double>(cells));
            return "[" + std::string(full, '#') + std::string(cells - full, '-') + "] " + text;
        }
    }
    return join(fields, 0, "  ").substr(0, width - 1);
}

// `target` is the last block to reach; blocks 0 to target make the whole.
std::string progress_text(bool bar, size_t width, bool follow, uint64_t done, uint64_t target, uint64_t logs,
                          const Rates &rates, uint64_t node_height, uint64_t fetcher_height, uint64_t failures,
                          const FetcherNews &news) {
    const double bps = rates.blocks_per_s();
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
    return bar ? fit_bar(fields, fraction, follow, width) : "qev sync: " + join(fields, 2, ", ");
}

void log_start(Follow &follow, const SyncOptions &o, uint64_t target) {
    std::fprintf(follow.log(), "# qev sync %s: node %s, %s\n", now_text().c_str(), follow.shown_url().c_str(),
                 o.follow ? "following the node" : ("to block " + std::to_string(target)).c_str());
    std::fflush(follow.log());
}

// Whether a sync to `target` of a new store is refused for a --from above
// it (a store that holds blocks has its own answer to --from).
bool from_above(const SyncOptions &o, uint64_t target, Follow &follow) {
    if (o.follow || !o.from || *o.from <= target) return false;
    follow.say("--from " + number(*o.from) + " is above the last block " + number(target));
    return true;
}

// A sync up to a block that has nothing to do ends here, with its status.
std::optional<int> nothing_to_do(const SyncOptions &o, Follow &follow, uint64_t target) {
    if (o.follow) return std::nullopt;
    const uint64_t first = follow.first_block();
    if (follow.store().blocks() == 0 && from_above(o, target, follow)) return kExitFailure;
    if (first > target) {
        follow.say("the store already holds block " + number(target) + " (it holds " + number(first) + " blocks)");
        return kExitOk;
    }
    if (target == 0) {
        // The fetcher reads a height of 0 as "not known yet"; block 0 of a
        // chain has no transactions and so no logs.
        follow.say("nothing to do up to block 0");
        return kExitOk;
    }
    return std::nullopt;
}

void announce(Follow &follow, const SyncOptions &o, uint64_t target) {
    const std::string first = number(follow.first_block());
    follow.say(
        o.datadir + ": " +
        (o.follow ? "from block " + first + ", following " : "blocks " + first + " to " + number(target) + " from ") +
        follow.shown_url() + " (library log: " + follow.log_path() + ")");
}

enum class Outcome { kRunning, kDone, kStopped, kGaveUp, kHalted };

// The sync under way: every tick reads the fetcher's state, judges how it
// stands and draws the display, until it is done, stopped or gives up.
class Watch {
public:
    Watch(const SyncOptions &o, uint64_t target, uint64_t logs_at_start, Follow &follow, HeightPoller &poller,
          Terminal &term)
        : o_(o),
          target_(target),
          max_failures_(o.max_failures_set ? o.max_failures : (o.follow ? 0 : kDefaultMaxFailures)),
          store_(follow.store()),
          poller_(poller),
          term_(term),
          started_(Clock::now()),
          next_draw_(started_),
          next_line_(started_ + kLineEvery),
          last_blocks_(follow.first_block()) {
        news_.delivered = follow.first_block();
        // The start is the rates' first sample: a sync shorter than the
        // rate window still shows what it did.
        rates_.add(started_, follow.first_block(), logs_at_start);
    }

    Outcome run(const sigset_t &signals) {
        for (;;) {
            timespec wait{0, std::chrono::duration_cast<std::chrono::nanoseconds>(kTick).count()};
            const int sig = sigtimedwait(&signals, nullptr, &wait);
            if (sig == SIGINT || sig == SIGTERM) {
                signal_ = sig;
                return Outcome::kStopped;
            }
            const Outcome outcome = tick();
            if (outcome != Outcome::kRunning) return outcome;
        }
    }

    // The display's last state; the poller stopped and the store closed.
    void end(Outcome outcome, Follow &follow, const sigset_t &signals) {
        if (term_.tty()) {
            const uint64_t done = std::max(news_.delivered, store_.blocks());
            rates_.add(Clock::now(), done, store_.logs());
            draw_bar(done, store_.logs());
            term_.end_bar();
        }
        if (outcome == Outcome::kStopped) term_.line("qev sync: stopping...");
        poller_.stop();
        delivered_ = std::max(news_.delivered, store_.blocks());
        if (outcome == Outcome::kDone) finish(signals);
        follow.close();  // stops and joins the fetcher; the manifest is current
    }

    uint64_t delivered() const { return delivered_; }
    const std::string &why() const { return why_; }
    int signal() const { return signal_; }
    Clock::time_point started() const { return started_; }

private:
    // The index files of the pages this sync sealed are made before the
    // store closes, so that the next process finds them; a signal stops the
    // wait (the next opening builds what is missing).
    void finish(const sigset_t &signals) {
        const timespec no_wait{0, 0};
        const bool finished = finish_index(
            store_.get(),
            [&](const qev_index_state_t &s, bool done) {
                const std::string text = std::string("qev sync: ") +
                                         (done ? "index complete: " : "finishing the index: ") + index_coverage_text(s);
                if (term_.tty() && !done)
                    term_.bar(text);
                else
                    term_.line(text);
            },
            [&] { return sigtimedwait(&signals, nullptr, &no_wait) > 0; });
        if (!finished) term_.line("qev sync: index left unfinished; the next opening of the store completes it");
    }

    Outcome tick() {
        const auto now = Clock::now();
        const uint64_t blocks = store_.blocks();
        const uint64_t logs = store_.logs();
        if (blocks > last_blocks_) {
            last_blocks_ = blocks;
            news_.failures = 0;
        }
        qev_fetcher_state_t state;
        qev_fetcher_state(store_.get(), &state);
        news_.take(state, [&](uint64_t n, qev_status_t why_failed) {
            if (!o_.verbose) tell_failure(term_, shown_url_, news_, n, why_failed);
        });
        const uint64_t done = std::max(news_.delivered, blocks);
        rates_.add(now, done, logs);
        const Outcome outcome = verdict(done, state);
        if (outcome == Outcome::kRunning) draw(now, done, logs);
        return outcome;
    }

    Outcome verdict(uint64_t done, const qev_fetcher_state_t &state) {
        qev_chain_state_t chain;
        qev_chain_state(store_.get(), &chain);
        if (chain.halted) {
            why_ = state.last_failure;
            return Outcome::kHalted;
        }
        // Done once block `target` is delivered: done > target.  No "target
        // + 1": for the highest block number it wraps to 0 and every count
        // is done.
        if (!o_.follow && done > target_) return Outcome::kDone;
        if (max_failures_ > 0 && news_.failures >= max_failures_) {
            why_ = "the node failed " + std::to_string(news_.failures) + " times in a row" +
                   (news_.detail.empty() ? "" : " (last: " + news_.detail + ")");
            return Outcome::kGaveUp;
        }
        if (max_failures_ > 0 && poller_.failures() >= max_failures_) {
            why_ = "the node's height could not be read " + std::to_string(poller_.failures()) +
                   " times in a row (last: " + poller_.last_error() + ")";
            return Outcome::kGaveUp;
        }
        return Outcome::kRunning;
    }

    void draw(Clock::time_point now, uint64_t done, uint64_t logs) {
        if (term_.tty() && now >= next_draw_) {
            next_draw_ = now + kBarEvery;
            draw_bar(done, logs);
        } else if (!term_.tty() && now >= next_line_) {
            next_line_ = now + kLineEvery;
            term_.line(progress_text(false, 0, o_.follow, done, target_, logs, rates_, poller_.node_height(),
                                     poller_.fetcher_height(), news_.failures, news_));
        }
    }

    void draw_bar(uint64_t done, uint64_t logs) {
        term_.bar(progress_text(true, term_.width(), o_.follow, done, target_, logs, rates_, poller_.node_height(),
                                poller_.fetcher_height(), news_.failures, news_));
    }

    const SyncOptions &o_;
    const uint64_t target_;
    const uint64_t max_failures_;
    Store &store_;
    HeightPoller &poller_;
    Terminal &term_;
    const std::string shown_url_ = redact_url(o_.rpc);
    const Clock::time_point started_;
    Clock::time_point next_draw_, next_line_;
    uint64_t last_blocks_;
    FetcherNews news_;
    Rates rates_;
    uint64_t delivered_ = 0;
    std::string why_;
    int signal_ = 0;
};

// What the sync did, from the counters as the closed store left them.
std::string summary(const SyncOptions &o, uint64_t logs_at_start, Clock::time_point started) {
    uint64_t blocks_now = 0, logs_now = 0;
    LibraryOutput quiet;
    std::string ignored;
    if (quiet.start(nullptr, {}, &ignored)) {
        Store reopened;
        if (reopened.open(o.datadir, false, quiet, &ignored)) {
            blocks_now = reopened.blocks();
            logs_now = reopened.logs();
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    return number(logs_now - std::min(logs_now, logs_at_start)) + " new logs in " + human_duration(seconds) +
           "; the store holds " + number(blocks_now) + " blocks and " + number(logs_now) + " logs";
}

int report(const SyncOptions &o, Outcome outcome, const Watch &watch, uint64_t target, const std::string &counts,
           Terminal &term) {
    switch (outcome) {
    case Outcome::kDone: term.line("qev sync: done up to block " + number(target) + ": " + counts); return kExitOk;
    case Outcome::kGaveUp: term.line("qev sync: giving up: " + watch.why() + "; " + counts); return kExitFailure;
    case Outcome::kHalted: term.line("qev sync: stopped: " + watch.why() + "; " + counts); return kExitFailure;
    default:
        if (o.follow) {
            term.line("qev sync: stopped (" + std::string(strsignal(watch.signal())) + "): " + counts);
            return kExitOk;
        }
        term.line("qev sync: interrupted at block " + number(watch.delivered()) + " of " + number(target) + ": " +
                  counts + "; run qev sync again to resume");
        return kExitFailure;
    }
}

}  // namespace

int run_sync(const SyncOptions &o) {
    const sigset_t signals = block_stop_signals();
    if (!http_url_option("sync", "--rpc", o.rpc)) return kExitUsage;
    Follow follow(FollowOptions::of("sync", o));
    const auto target_of = [&] {
        return o.to ? *o.to : usable_height(o.finalized, o.confirmations, follow.start_height());
    };
    // A new store to start at --from: the node is read before DATADIR is
    // touched, so that a --from above the last block leaves nothing there.
    const bool starts_new = o.from && !o.follow && ::access((o.datadir + "/toc.txt").c_str(), F_OK) != 0;
    if (starts_new && (!follow.read_node(false) || from_above(o, target_of(), follow))) return kExitFailure;
    if (!follow.open_log() || (!starts_new && !follow.read_node(false))) return kExitFailure;
    const uint64_t target = target_of();
    log_start(follow, o, target);

    Terminal term(follow.lib());
    // The line handler uses `term`: whatever way this function returns, the
    // lines are given back before it goes away.
    const Follow::CloseAtEnd closes{follow};
    if (!follow.open_store([&](const LibraryLine &line) {
            if (o.verbose) term.line(line.raw);
        }))
        return kExitFailure;
    const uint64_t logs_at_start = follow.store().logs();
    if (const std::optional<int> status = nothing_to_do(o, follow, target)) return *status;
    announce(follow, o, target);

    HeightPoller poller(follow.polling(o.follow ? std::nullopt : std::optional<uint64_t>(target), false),
                        follow.store().get(), [&](uint64_t n, const std::string &failure) {
                            term.line("qev sync: cannot read the height of " + follow.shown_url() + ": " + failure +
                                      " (" + std::to_string(n) + (n == 1 ? " failure)" : " failures in a row)"));
                        });
    if (!follow.start(poller)) return kExitFailure;
    Watch watch(o, target, logs_at_start, follow, poller, term);
    const Outcome outcome = watch.run(signals);
    watch.end(outcome, follow, signals);

    const std::string counts = summary(o, logs_at_start, watch.started());
    std::fprintf(follow.log(), "# qev sync %s: ended, %s\n", now_text().c_str(), counts.c_str());
    return report(o, outcome, watch, target, counts, term);
}

}  // namespace qevcli
