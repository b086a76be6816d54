// A read-only store that follows the replacement of its directory's files:
// see replica_reader.hpp.
#include "replica_reader.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

namespace qevcli {

bool ReplicaReader::identity_of(const std::string &datadir, Identity *out) {
    char real[PATH_MAX + 1];
    if (realpath(datadir.c_str(), real) == nullptr) return false;
    out->real = real;
    struct stat st;
    if (::stat((out->real + "/state.qev").c_str(), &st) == 0) {
        out->dev = st.st_dev;
        out->ino = st.st_ino;
    } else {
        out->dev = 0;
        out->ino = 0;
    }
    return true;
}

bool ReplicaReader::open_at(const std::string &datadir, const LibraryOutput &lib, std::shared_ptr<qev_t> *out,
                            std::string *why) {
    qev_t *store = nullptr;
    const qev_status_t status = qev_open_reader(datadir.c_str(), 0, &store);
    if (status == QEV_OK) {
        *out = std::shared_ptr<qev_t>(store, qev_free);
        return true;
    }
    const std::vector<std::string> errors = lib.recent_errors();
    *why = "cannot open the store in " + datadir + ": " + qev_strerror(status) +
           (errors.empty() ? "" : " (" + errors.back() + ")");
    return false;
}

bool ReplicaReader::open(const std::string &datadir, const LibraryOutput &lib, std::string *why) {
    datadir_ = datadir;
    // The identity first: files replaced after it are seen by the next
    // refresh, never missed.
    if (!identity_of(datadir, &identity_)) {
        *why = datadir + ": " + std::strerror(errno);
        return false;
    }
    std::shared_ptr<qev_t> store;
    if (!open_at(identity_.real, lib, &store, why)) return false;
    std::lock_guard<std::mutex> lock(mu_);
    store_ = std::move(store);
    return true;
}

std::shared_ptr<qev_t> ReplicaReader::get() const {
    std::lock_guard<std::mutex> lock(mu_);
    return store_;
}

void ReplicaReader::close() {
    std::shared_ptr<qev_t> old;
    std::lock_guard<std::mutex> lock(mu_);
    old.swap(store_);
}

int ReplicaReader::refresh(const LibraryOutput &lib, std::string *why) {
    Identity now;
    if (!identity_of(datadir_, &now)) {
        *why = datadir_ + ": " + std::strerror(errno);
        return -1;
    }
    if (now == identity_) return 0;
    // The directory the link names now, not the link: a later switch must
    // not move this store's files under it.
    std::shared_ptr<qev_t> store;
    if (!open_at(now.real, lib, &store, why)) return -1;
    identity_ = now;
    std::shared_ptr<qev_t> old;
    {
        std::lock_guard<std::mutex> lock(mu_);
        old = std::exchange(store_, std::move(store));
    }
    return 1;  // `old` closes here or with the last request that holds it
}

}  // namespace qevcli
