// The setup that qev sync and qev serve share to follow a node: the library's
// log file, the node's height read before the store is touched, the store
// opened at its first block and bound to the node's chain, then the height
// poller and the fetcher started.  Each step reports its own failure on
// stderr under the command's name and returns false.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "library_output.hpp"
#include "poller.hpp"
#include "store.hpp"

namespace qevcli {

struct FollowOptions {
    const char *command = "";  // "sync" or "serve", for the messages
    std::string datadir;
    std::string rpc;
    std::string log;               // default DATADIR/qev.log
    std::optional<uint64_t> from;  // first block of a new store
    bool finalized = false;
    uint64_t confirmations = 0;
    double interval = 2.0;       // seconds between height polls
    uint64_t index_threads = 0;  // qev_set_index_threads; 0: the library's default
    uint64_t parse_threads = 0;  // qev_set_parse_threads; 0: the library's default

    // The follow options of a command's own (SyncOptions, ServeOptions),
    // which name them alike.
    template <class Options>
    static FollowOptions of(const char *command, const Options &o) {
        FollowOptions f;
        f.command = command;
        f.datadir = o.datadir;
        f.rpc = o.rpc;
        f.log = o.log;
        f.from = o.from;
        f.finalized = o.finalized;
        f.confirmations = o.confirmations;
        f.interval = o.interval;
        f.index_threads = o.index_threads;
        f.parse_threads = o.parse_threads;
        return f;
    }
};

class Follow {
public:
    explicit Follow(FollowOptions o);
    ~Follow() { close(); }
    Follow(const Follow &) = delete;
    Follow &operator=(const Follow &) = delete;

    // Makes DATADIR and opens the log file for appending.  The default log
    // is a file of the data directory: like the store's own files it is
    // never written through a link put in its place.  A path given with
    // --log is the user's to choose.
    bool open_log();
    // Reads the node's height (and with `chain_id` its chain id): a node
    // that cannot be reached ends the command before the store is touched.
    bool read_node(bool chain_id);
    // Starts the library's lines (to the log file and `echo`) and opens the
    // store, at --from when it is new; then the node must serve the store's
    // chain (a new store takes the node's) before anything of it is
    // inserted or served.
    bool open_store(LibraryOutput::Handler echo);
    // Options for a poller of this node.
    PollerOptions polling(std::optional<uint64_t> cap, bool read_tags) const;
    // Starts `poller` at the height read first and hands the fetcher the
    // node's URL.
    bool start(HeightPoller &poller);
    // Closes the store (stopping the fetcher) and gives the library's lines
    // back; the log file stays open for the command's last lines.
    void close();

    // One line on stderr, under the command's name, clear of a progress bar.
    void say(const std::string &text);

    FILE *log() const { return log_.get(); }
    const std::string &log_path() const { return log_path_; }
    const std::string &shown_url() const { return shown_url_; }
    uint64_t start_height() const { return start_height_; }
    uint64_t chain_id() const { return chain_id_; }
    uint64_t first_block() const { return first_block_; }
    LibraryOutput &lib() { return lib_; }
    Store &store() { return store_; }

    // Closes `follow` when it goes away.  Declared after what the line
    // handler uses, it stops the lines before those go, whatever way the
    // function returns.
    struct CloseAtEnd {
        Follow &follow;
        ~CloseAtEnd() { follow.close(); }
    };

private:
    const FollowOptions o_;
    const std::string shown_url_;
    std::string log_path_;
    std::unique_ptr<FILE, int (*)(FILE *)> log_{nullptr, std::fclose};
    uint64_t start_height_ = 0;
    uint64_t chain_id_ = 0;
    uint64_t first_block_ = 0;
    // Declared after the log file: the lines stop before it closes.
    LibraryOutput lib_;
    Store store_;
};

}  // namespace qevcli
