// The follow setup of qev sync and qev serve (follow.hpp).
#include "follow.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "rpc.hpp"
#include "values.hpp"

namespace qevcli {

// Sets up a following command in steps: the log file, the node's height, the store, then the
// poller and the library's upstream. A step that fails returns false. open_log has to come before
// open_store, which passes the log stream on, and read_node before start, which gives the poller
// the height read.
Follow::Follow(FollowOptions o) : o_(std::move(o)), shown_url_(redact_url(o_.rpc)) {}

bool Follow::open_log() {
    if (!make_datadir(o_.command, o_.datadir)) return false;
    log_path_ = o_.log.empty() ? o_.datadir + "/qev.log" : o_.log;
    // A symbolic link is refused only at the default path inside the data directory; a log file
    // named by the option may be one.
    const int flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | (o_.log.empty() ? O_NOFOLLOW : 0);
    const int fd = ::open(log_path_.c_str(), flags, 0666);
    FILE *log = fd >= 0 ? fdopen(fd, "a") : nullptr;
    if (log == nullptr) {
        // Saved first, since close may overwrite errno.
        const int e = errno;
        if (fd >= 0) ::close(fd);
        std::fprintf(stderr, "qev %s: cannot open the log file %s: %s\n", o_.command, log_path_.c_str(),
                     std::strerror(e));
        return false;
    }
    log_.reset(log);
    return true;
}

bool Follow::read_node(bool chain_id) {
    std::string why;
    std::optional<uint64_t> height, id;
    {
        RpcClient rpc(o_.rpc);
        height = rpc.height(o_.finalized, &why);
        // Asked only once the height is known, so `why` still holds the height's error if that
        // failed.
        if (height && chain_id) id = rpc.chain_id(&why);
    }
    if (!height || (chain_id && !id)) {
        std::fprintf(stderr, "qev %s: cannot read the %s of %s: %s\n", o_.command, height ? "chain id" : "height",
                     shown_url_.c_str(), why.c_str());
        return false;
    }
    start_height_ = *height;
    // 0 when the caller did not ask for the chain id.
    chain_id_ = id.value_or(0);
    return true;
}

bool Follow::open_store(LibraryOutput::Handler echo) {
    // Qualified because the member of the same name hides the free function.
    if (!qevcli::open_store(o_.command, o_.datadir, true, lib_, &store_, log_.get(), std::move(echo))) return false;
    if (o_.index_threads > 0) qev_set_index_threads(store_.get(), o_.index_threads);
    if (o_.parse_threads > 0) qev_set_parse_threads(store_.get(), o_.parse_threads);
    std::string why;
    if (!store_.start_at(o_.from, &first_block_, &why)) {
        say(why);
        return false;
    }
    if (qev_check_chain(store_.get(), o_.rpc.c_str()) != QEV_OK) {
        // The newest library error says more than the status; the fixed text covers an empty list.
        const std::vector<std::string> errors = lib_.recent_errors();
        say(errors.empty() ? std::string("the node's chain cannot be checked") : errors.back());
        return false;
    }
    return true;
}

PollerOptions Follow::polling(std::optional<uint64_t> cap, bool read_tags) const {
    return PollerOptions{o_.rpc, o_.finalized, o_.confirmations, o_.interval, cap, read_tags};
}

bool Follow::start(HeightPoller &poller) {
    poller.start(start_height_);
    const qev_status_t status = qev_set_upstream(store_.get(), o_.rpc.c_str());
    if (status == QEV_OK) return true;
    // The poller is already running here, so a refused URL must stop it before returning.
    poller.stop();
    say(std::string("the library refused the node URL: ") + qev_strerror(status));
    return false;
}

void Follow::close() {
    store_.close();
    lib_.finish();
}

void Follow::say(const std::string &text) {
    // Keeps the message from mixing with output of other threads that take the same mutex.
    std::lock_guard<std::mutex> lock(lib_.term_mutex());
    std::fprintf(stderr, "qev %s: %s\n", o_.command, text.c_str());
    std::fflush(stderr);
}

}  // namespace qevcli
