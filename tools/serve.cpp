// `qev serve`: follow the chain like qev sync --follow and answer counts over
// HTTP to any number of clients.
//
// Threads: the main thread owns the store, takes SIGINT and SIGTERM (blocked
// everywhere else) and samples the indexing rate once a second; a poller
// hands the fetcher the node's height; the library's fetcher inserts; the
// HTTP layer (serve_http) serves the requests on threads of its own, and
// the Service (serve_service) answers them.
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstring>
#include <deque>
#include <memory>

#include "commands.hpp"
#include "exit_status.hpp"
#include "follow.hpp"
#include "library_output.hpp"
#include "poller.hpp"
#include "replica_reader.hpp"
#include "serve_http.hpp"
#include "serve_service.hpp"
#include "stop_signals.hpp"
#include "store.hpp"
#include "values.hpp"

namespace qevcli {
namespace {

using Clock = std::chrono::steady_clock;

std::string now_text() { return local_time("%Y-%m-%dT%H:%M:%S%z"); }

bool parse_listen(const std::string &text, std::string *host, int *port) {
    const size_t colon = text.rfind(':');
    // A colon in first place would leave the host empty, so :8547 is refused.
    if (colon == std::string::npos || colon == 0) return false;
    std::optional<uint64_t> p = parse_block(text.substr(colon + 1));
    // The port is parsed with the block number helper, so its range is checked here, and a port
    // with a 0x prefix is refused whatever that helper makes of it. Port 0 passes and lets the
    // system choose one.
    if (!p || *p > 65535 || text.compare(colon + 1, 2, "0x") == 0) return false;
    *host = text.substr(0, colon);
    *port = static_cast<int>(*p);
    return true;
}

using FilePtr = std::unique_ptr<FILE, int (*)(FILE *)>;

// The access log: none, stderr ("-"), or a file appended to.
bool open_access_log(const std::string &path, FILE **access, FilePtr *owner) {
    *access = nullptr;
    if (path.empty()) return true;
    if (path == "-") {
        *access = stderr;
        return true;
    }
    *access = std::fopen(path.c_str(), "a");
    if (*access == nullptr) {
        std::fprintf(stderr, "qev serve: cannot open the access log %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    owner->reset(*access);
    return true;
}

// Until SIGINT or SIGTERM: tells once of a fetcher that stopped, and keeps
// the indexing rate of the last ten seconds.  The signal taken.
int watch(const sigset_t &signals, Follow &follow, Service &service) {
    std::deque<std::pair<Clock::time_point, uint64_t>> samples;
    bool halt_told = false;
    for (;;) {
        timespec wait{1, 0};
        const int sig = sigtimedwait(&signals, nullptr, &wait);
        if (sig == SIGINT || sig == SIGTERM) return sig;
        qev_t *store = follow.store().get();
        if (qev_chain_state_t chain; !halt_told && qev_chain_state(store, &chain) == QEV_OK && chain.halted) {
            qev_fetcher_state_t state;
            qev_fetcher_state(store, &state);
            follow.say(std::string("the fetcher stopped: ") + state.last_failure +
                       "; counts are served as the store stands");
            halt_told = true;
        }
        samples.emplace_back(Clock::now(), follow.store().logs());
        while (samples.size() > 11) samples.pop_front();
        const double dt = std::chrono::duration<double>(samples.back().first - samples.front().first).count();
        service.set_rate(dt > 0 ? static_cast<double>(samples.back().second - samples.front().second) / dt : 0);
    }
}

// --read-only: the store opened for reading only (qev_open_reader), beside
// the process that writes it or on a copy; no node, no fetcher, no log file,
// nothing written.  The counts follow what the writer publishes, and on a
// replica (scripts/replica.sh) the newest copy: DATADIR is looked at four
// times a second and opened again when it names other files.  Until SIGINT
// or SIGTERM.
int serve_read_only(const ServeOptions &o, const sigset_t &signals, const std::string &host, int port) {
    LibraryOutput lib;
    std::string why;
    ReplicaReader replica;
    if (!lib.start(
            nullptr,
            [&](const LibraryLine &line) {
                if (o.verbose) std::fprintf(stderr, "%s\n", line.raw.c_str());
            },
            &why) ||
        !replica.open(o.datadir, lib, &why)) {
        std::fprintf(stderr, "qev serve: %s\n", why.c_str());
        return kExitFailure;
    }
    qev_chain_state_t chain{};
    qev_chain_state(replica.get().get(), &chain);
    // A poller that is never started: no node height, no failures, and no
    // store (the replica's moves on).
    HeightPoller poller(PollerOptions{}, nullptr, [](uint64_t, const std::string &) {});
    Service service(o, replica, poller, chain.has_identity ? chain.chain_id : 0);
    FILE *access = nullptr;
    FilePtr access_owner(nullptr, std::fclose);
    if (!open_access_log(o.access_log, &access, &access_owner)) return kExitFailure;
    HttpServer http(service, access);
    const int bound = http.bind(host, port);
    if (bound < 0) {
        std::fprintf(stderr, "qev serve: cannot listen on %s: %s\n", o.listen.c_str(), std::strerror(errno));
        return kExitFailure;
    }
    http.start();
    uint64_t blocks = 0;
    qev_blocks_count(replica.get().get(), &blocks);
    std::fprintf(stderr, "qev serve: %s: serving on http://%s:%d/, read-only, %" PRIu64 " blocks\n", o.datadir.c_str(),
                 host.c_str(), bound, blocks);
    int sig = 0;
    std::string refused;  // the last refusal told, told once
    while (sig != SIGINT && sig != SIGTERM) {
        timespec wait{0, 250'000'000};
        sig = sigtimedwait(&signals, nullptr, &wait);
        const int moved = replica.refresh(lib, &why);
        if (moved < 0 && why != refused) {
            std::fprintf(stderr, "qev serve: still serving the copy opened before: %s\n", why.c_str());
            refused = why;
        } else if (moved > 0) {
            refused.clear();
            if (o.verbose) {
                qev_blocks_count(replica.get().get(), &blocks);
                std::fprintf(stderr, "qev serve: %s: a newer copy, %" PRIu64 " blocks\n", o.datadir.c_str(), blocks);
            }
        }
    }
    std::fprintf(stderr, "qev serve: stopping...\n");
    http.stop();
    replica.close();
    lib.finish();
    std::fprintf(stderr, "qev serve: stopped (%s): %" PRIu64 " requests, %" PRIu64 " counts\n", strsignal(sig),
                 service.metrics().requests(), service.metrics().queries());
    return kExitOk;
}

}  // namespace

int run_serve(const ServeOptions &o) {
    const sigset_t signals = block_stop_signals();
    std::string host;
    int port = 0;
    if (!o.read_only && !http_url_option("serve", "--rpc", o.rpc)) return kExitUsage;
    if (!parse_listen(o.listen, &host, &port)) {
        std::fprintf(stderr, "qev serve: --listen: '%s' is not HOST:PORT (for example 127.0.0.1:8547)\n",
                     o.listen.c_str());
        return kExitUsage;
    }
    if (o.read_only) return serve_read_only(o, signals, host, port);
    Follow follow(FollowOptions::of("serve", o));
    if (!follow.open_log()) return kExitFailure;
    FILE *access = nullptr;
    FilePtr access_owner(nullptr, std::fclose);
    if (!open_access_log(o.access_log, &access, &access_owner) || !follow.read_node(true)) return kExitFailure;
    std::fprintf(follow.log(), "# qev serve %s: node %s\n", now_text().c_str(), follow.shown_url().c_str());
    std::fflush(follow.log());

    const Follow::CloseAtEnd closes{follow};
    if (!follow.open_store([&](const LibraryLine &line) {
            if (o.verbose) std::fprintf(stderr, "%s\n", line.raw.c_str());
        }))
        return kExitFailure;
    HeightPoller poller(follow.polling(std::nullopt, true), follow.store().get(),
                        [&](uint64_t n, const std::string &failure) {
                            std::fprintf(stderr, "qev serve: cannot read the height of %s: %s (%" PRIu64 " in a row)\n",
                                         follow.shown_url().c_str(), failure.c_str(), n);
                        });
    Service service(o, follow.store().get(), poller, follow.chain_id());
    HttpServer http(service, access);
    const int bound = http.bind(host, port);
    if (bound < 0) {
        std::fprintf(stderr, "qev serve: cannot listen on %s: %s\n", o.listen.c_str(), std::strerror(errno));
        return kExitFailure;
    }
    if (!follow.start(poller)) return kExitFailure;
    http.start();
    std::fprintf(stderr,
                 "qev serve: %s: serving on http://%s:%d/, following %s from block %" PRIu64 " (library log: %s)\n",
                 o.datadir.c_str(), host.c_str(), bound, follow.shown_url().c_str(), follow.store().blocks(),
                 follow.log_path().c_str());

    const int signal_seen = watch(signals, follow, service);
    std::fprintf(stderr, "qev serve: stopping...\n");
    http.stop();
    poller.stop();
    follow.close();  // stops the fetcher; the manifest is current
    std::fprintf(follow.log(), "# qev serve %s: stopped\n", now_text().c_str());
    std::fprintf(stderr, "qev serve: stopped (%s): %" PRIu64 " requests, %" PRIu64 " counts\n", strsignal(signal_seen),
                 service.metrics().requests(), service.metrics().queries());
    return kExitOk;
}

}  // namespace qevcli
