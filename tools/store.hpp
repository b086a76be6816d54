// A command's store: opening and closing it, and the census of a data
// directory's files.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include "library_output.hpp"
#include "logsvandrel.h"

namespace qevcli {

// How a command opens a store (see Store::open).
enum class StoreAccess { kWrite, kRead };

// An open store; closes it (qev_free) when it goes away.
class Store {
public:
    Store() = default;
    ~Store() { close(); }
    Store(const Store &) = delete;
    Store &operator=(const Store &) = delete;

    // Opens DATADIR.  With `create`, a missing directory is made and a new
    // store is created in it; without, DATADIR must already hold a store.
    // kRead (never with `create`) opens it for counting only
    // (qev_open_reader), beside a writer in another process or on a disk or
    // directory the user may not write; its counts use the index files the
    // writer made.
    // On failure *why holds one line for the user (no "qev:" prefix).
    bool open(const std::string &datadir, bool create, LibraryOutput &lib, std::string *why,
              StoreAccess access = StoreAccess::kWrite);
    void close();
    // A new store's first block to fetch (--from): the fetcher starts at
    // `from` when the store holds no block yet; a store that holds blocks
    // resumes after them, and one that holds `from` already just resumes.
    // The block the fetcher starts at in *start.  False, with a line for the
    // user in *why, when the store holds blocks below `from` or the library
    // refuses it.
    bool start_at(std::optional<uint64_t> from, uint64_t *start, std::string *why);
    qev_t *get() const { return store_; }
    uint64_t blocks() const;
    uint64_t logs() const;

private:
    qev_t *store_ = nullptr;
};

// Makes DATADIR and its parents where missing; on failure writes
// "qev COMMAND: cannot create DATADIR: why" to stderr.
bool make_datadir(const char *command, const std::string &datadir);

// The start of every command that uses a store: starts `lib` (its log file
// and line handler as LibraryOutput::start takes them) and opens DATADIR
// into *store as `access` says.  On failure writes "qev COMMAND: why" to stderr.
bool open_store(const char *command, const std::string &datadir, bool create, LibraryOutput &lib, Store *store,
                FILE *log = nullptr, LibraryOutput::Handler handler = {}, StoreAccess access = StoreAccess::kWrite);

// Files of a data directory that belong to the store.
struct StoreFiles {
    uint64_t blocks_pages = 0;   // NN.b.qev
    uint64_t address_pages = 0;  // NN.a.qev
    uint64_t topic_pages = 0;    // NN.t.qev
    uint64_t index_files = 0;    // NN.v.qev, the value index of sealed blocks pages
    uint64_t allocated = 0;      // bytes allocated on disk by these, the index's run files toc.txt and state.qev
};
bool scan_store_files(const std::string &datadir, StoreFiles *files, std::string *why);

// The value index's coverage in one line: "P of S sealed pages have index
// files, R logs in runs, U logs not indexed".
std::string index_coverage_text(const qev_index_state_t &state);
// Waits until the store's index is complete (qev_index_wait), calling
// show(state, false) about once a second from the first second on, and
// show(state, true) at the end when it showed any; false when stop() says
// so first (it is asked between the waits).
bool finish_index(qev_t *store, const std::function<void(const qev_index_state_t &, bool done)> &show,
                  const std::function<bool()> &stop);

}  // namespace qevcli
