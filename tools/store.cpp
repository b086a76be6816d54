// Opening and closing a store for a command, and the census of a data
// directory's files.
//
// qev_open creates a new store in any directory without a manifest, so the
// commands that open a store without creating one first make sure DATADIR
// holds one: looking at a mistyped path must not leave 67 MB of fresh page
// files there.  count, stats and verify open it for reading only
// (qev_open_reader), so they work while qev sync or qev serve writes it.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include "store.hpp"
#include "values.hpp"

namespace qevcli {
namespace {

// "NN.k.qev" with NN at least two lower-case hex digits; the kind letter.
char page_kind(const char *name) {
    size_t len = std::strlen(name);
    // A run file of the value index: FIRST-END.r.qev, 16 hex digits each.
    if (len == 39 && name[16] == '-' && std::strcmp(name + 33, ".r.qev") == 0) {
        for (size_t i = 0; i < 33; i++)
            if (i != 16 && !((name[i] >= '0' && name[i] <= '9') || (name[i] >= 'a' && name[i] <= 'f'))) return 0;
        return 'r';
    }
    if (len < 8 || std::strcmp(name + len - 4, ".qev") != 0 || name[len - 6] != '.') return 0;
    for (size_t i = 0; i + 6 < len; i++) {
        char c = name[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return 0;
    }
    char kind = name[len - 5];
    return kind == 'b' || kind == 'a' || kind == 't' || kind == 'v' ? kind : 0;
}

}  // namespace

std::string index_coverage_text(const qev_index_state_t &s) {
    return number(s.pages_with_files) + " of " + number(s.sealed_pages) + " sealed pages have index files, " +
           number(s.run_logs) + " logs in runs, " + number(s.unindexed_logs) + " logs not indexed";
}

bool finish_index(qev_t *store, const std::function<void(const qev_index_state_t &, bool done)> &show,
                  const std::function<bool()> &stop) {
    qev_index_state_t state{};
    for (bool shown = false;; shown = true) {
        qev_index_wait(store, 1000, &state);
        if (state.complete) {
            if (shown) show(state, true);
            return true;
        }
        if (stop()) return false;
        // The indexer stopped (its line says why): nothing more will come.
        if (state.threads == 0) return true;
        show(state, false);
    }
}

bool make_datadir(const char *command, const std::string &datadir) {
    std::error_code ec;
    std::filesystem::create_directories(datadir, ec);
    // The error code decides, not the return value, which is also false when the directory already
    // exists.
    if (!ec) return true;
    std::fprintf(stderr, "qev %s: cannot create %s: %s\n", command, datadir.c_str(), ec.message().c_str());
    return false;
}

bool open_store(const char *command, const std::string &datadir, bool create, LibraryOutput &lib, Store *store,
                FILE *log, LibraryOutput::Handler handler, StoreAccess access) {
    std::string why;
    if (lib.start(log, std::move(handler), &why) && store->open(datadir, create, lib, &why, access)) return true;
    std::fprintf(lib.err(), "qev %s: %s\n", command, why.c_str());
    return false;
}

bool Store::start_at(std::optional<uint64_t> from, uint64_t *start, std::string *why) {
    *start = blocks();
    // A start at or below what the store holds changes nothing: with 500 blocks, --from 200 still
    // begins at 500.
    if (!from || *from <= *start) return true;
    if (*start > 0) {
        *why = "--from " + number(*from) + " needs a new store (it holds " + number(*start) + " blocks)";
        return false;
    }
    if (qev_set_start(store_, *from) != QEV_OK) {
        *why = "the library refused --from " + number(*from);
        return false;
    }
    *start = *from;
    return true;
}

bool Store::open(const std::string &datadir, bool create, LibraryOutput &lib, std::string *why, StoreAccess access) {
    close();
    struct stat st;
    if (::stat(datadir.c_str(), &st) != 0) {
        if (errno != ENOENT || !create) {
            *why = datadir + ": " + std::strerror(errno);
            return false;
        }
        std::error_code ec;
        std::filesystem::create_directories(datadir, ec);
        if (ec) {
            *why = "cannot create " + datadir + ": " + ec.message();
            return false;
        }
    } else if (!S_ISDIR(st.st_mode)) {
        *why = datadir + ": not a directory";
        return false;
    }
    if (!create && ::access((datadir + "/toc.txt").c_str(), F_OK) != 0) {
        *why = datadir + ": not a qev store (no toc.txt)";
        return false;
    }
    qev_t *store = nullptr;
    const qev_status_t status = access == StoreAccess::kRead ? qev_open_reader(datadir.c_str(), 0, &store)
                                                             : qev_open(datadir.c_str(), 0, &store);
    if (status == QEV_OK) {
        store_ = store;
        return true;
    }
    // A handle from a failed qev_open is not to be used, not even freed.
    std::vector<std::string> errors = lib.recent_errors();
    std::string detail = errors.empty() ? "" : errors.back();
    if (status == QEV_ERR_BUSY) {
        *why = datadir + " is in use by another store (is a qev sync running on it?)";
    } else {
        *why = "cannot open the store in " + datadir + ": " + qev_strerror(status) +
               (detail.empty() ? "" : " (" + detail + ")");
    }
    return false;
}

void Store::close() {
    if (store_ != nullptr) qev_free(store_);
    // Cleared so that a second close does nothing.
    store_ = nullptr;
}

uint64_t Store::blocks() const {
    uint64_t n = 0;
    qev_blocks_count(store_, &n);
    return n;
}

uint64_t Store::logs() const {
    uint64_t n = 0;
    qev_logs_count(store_, &n);
    return n;
}

bool scan_store_files(const std::string &datadir, StoreFiles *files, std::string *why) {
    *files = StoreFiles{};
    DIR *dir = opendir(datadir.c_str());
    if (dir == nullptr) {
        *why = datadir + ": " + std::strerror(errno);
        return false;
    }
    while (const dirent *entry = readdir(dir)) {
        char kind = page_kind(entry->d_name);
        bool manifest = std::strcmp(entry->d_name, "toc.txt") == 0 || std::strcmp(entry->d_name, "state.qev") == 0;
        if (kind == 0 && !manifest) continue;
        struct stat st;
        if (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        files->allocated += static_cast<uint64_t>(st.st_blocks) * 512;
        if (kind == 'b') files->blocks_pages++;
        if (kind == 'a') files->address_pages++;
        if (kind == 't') files->topic_pages++;
        if (kind == 'v') files->index_files++;
    }
    closedir(dir);
    return true;
}

}  // namespace qevcli
