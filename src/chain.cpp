// The chain guard (see chain.hpp): the store's identity file, the kept
// hashes of the newest blocks, the steps the fetcher runs block by block
// over them, and the rollback that follows a reorganisation.
#include "chain.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "err.hpp"
#include "hex.hpp"
#include "transfer.hpp"

namespace qev {
namespace {

// hashes.qev: "QEVHASH1", the first block, the number of hashes, the hashes
// (32 bytes each, consecutive blocks from the first), and murmur64A of all
// the bytes before it; integers little-endian, as the page files.
constexpr char kHashesMagic[8] = {'Q', 'E', 'V', 'H', 'A', 'S', 'H', '1'};
constexpr size_t kHashesHead = 24;

// Bytes of a hashes file of `count` hashes.
constexpr size_t hashes_file_size(uint64_t count) noexcept { return kHashesHead + count * 32 + 8; }

bool path_of(char *buf, const char *datadir, const char *name) noexcept {
    const int n = std::snprintf(buf, PATH_MAX + 1, "%s/%s", datadir, name);
    return n > 0 && n < PATH_MAX;
}

// Reads a whole small file, refusing a link; -1 with errno when it cannot.
ssize_t read_small_file(const char *path, char *buf, size_t cap) noexcept {
    const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    size_t got = 0;
    while (got < cap) {
        const ssize_t r = read(fd, buf + got, cap - got);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            const int e = errno;
            close(fd);
            errno = e;
            return -1;
        }
        if (r == 0) break;
        got += static_cast<size_t>(r);
    }
    close(fd);
    return static_cast<ssize_t>(got);
}

// Replaces `name` by a file holding `len` bytes: written whole under another
// name, then renamed over it, so that a reader (or a reopening after a
// crash) finds the old file or the new one, never a mix.  `durable` syncs the
// file first, for what is written once and never again.
bool replace_file(const char *datadir, const char *name, const void *data, size_t len, bool durable) noexcept {
    char path[PATH_MAX + 1], tmp[PATH_MAX + 1];
    char tmpname[64];
    std::snprintf(tmpname, sizeof tmpname, "%s.new", name);
    if (!path_of(path, datadir, name) || !path_of(tmp, datadir, tmpname)) {
        QEV_ERR_AT("qev_chain", "path of %s too long in %s\n", name, datadir);
        return false;
    }
    const int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        QEV_OPEN_FAILED_AT("qev_chain", tmp, "open chain file");
        return false;
    }
    const char *p = static_cast<const char *>(data);
    for (size_t done = 0; done < len;) {
        const ssize_t w = write(fd, p + done, len - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            if (w == 0) errno = EIO;
            QEV_PERROR_AT("qev_chain", "write chain file");
            close(fd);
            unlink(tmp);
            return false;
        }
        done += static_cast<size_t>(w);
    }
    if (durable && fsync(fd) != 0) {
        QEV_PERROR_AT("qev_chain", "fsync chain file");
        close(fd);
        unlink(tmp);
        return false;
    }
    close(fd);
    if (rename(tmp, path) != 0) {
        QEV_PERROR_AT("qev_chain", "rename chain file");
        unlink(tmp);
        return false;
    }
    return true;
}

void put64(uint8_t *p, uint64_t v) noexcept { std::memcpy(p, &v, 8); }
uint64_t get64(const uint8_t *p) noexcept {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

}  // namespace

ChainGuard::ChainGuard(const ChainStore &store, const char *datadir, const std::atomic<bool> *stop) noexcept
    : store_(store), datadir_(datadir), call_("qev_chain", stop) {}

void ChainGuard::load() noexcept {
    char path[PATH_MAX + 1];
    char text[256];
    if (path_of(path, datadir_, "chain.txt")) {
        const ssize_t n = read_small_file(path, text, sizeof text - 1);
        if (n >= 0) {
            text[n] = '\0';
            unsigned long long id = 0;
            char hex[80] = {};
            int used = 0;
            Hash32 g{};
            const bool ok = std::sscanf(text, "chain %llu genesis %79s%n", &id, hex, &used) == 2 &&
                            text[used] == '\n' && text[used + 1] == '\0' && hash_from_text(hex, std::strlen(hex), g.b);
            std::lock_guard<std::mutex> lock(mu_);
            if (ok) {
                has_identity_ = true;
                chain_id_ = id;
                genesis_ = g;
            } else {
                QEV_ERR_AT("qev_open", "%s is damaged: no chain is let in\n", path);
                identity_damaged_ = true;
            }
            active_.store(true);
        } else if (errno != ENOENT) {
            QEV_OPEN_FAILED_AT("qev_open", path, "open chain.txt");
            std::lock_guard<std::mutex> lock(mu_);
            identity_damaged_ = true;
            active_.store(true);
        }
    }
    // One byte more than the largest file, to tell a longer one.
    const size_t cap = hashes_file_size(store_.window) + 1;
    const std::unique_ptr<uint8_t[]> bytes(new (std::nothrow) uint8_t[cap]);
    if (bytes == nullptr) {
        QEV_ALLOC_FAILED_AT("qev_open", "alloc hashes.qev");
        return;
    }
    uint8_t *buf = bytes.get();
    if (path_of(path, datadir_, "hashes.qev")) {
        const ssize_t n = read_small_file(path, reinterpret_cast<char *>(buf), cap);
        if (n < 0) {
            if (errno != ENOENT) QEV_OPEN_FAILED_AT("qev_open", path, "open hashes.qev");
            return;
        }
        const uint64_t count = n >= static_cast<ssize_t>(kHashesHead) ? get64(buf + 16) : 0;
        const bool ok = n >= static_cast<ssize_t>(kHashesHead + 8) && std::memcmp(buf, kHashesMagic, 8) == 0 &&
                        count >= 1 && count <= store_.window && static_cast<uint64_t>(n) == hashes_file_size(count) &&
                        get64(buf + n - 8) == murmur64A(buf, static_cast<uint64_t>(n) - 8, QEV_HASH_SEED) &&
                        get64(buf + 8) <= UINT64_MAX - count;
        if (!ok) {
            QEV_INFO_AT("qev_open", "%s is damaged: the recent hashes are fetched again\n", path);
            return;
        }
        first_ = get64(buf + 8);
        hashes_.resize(count);
        std::memcpy(hashes_.data(), buf + kHashesHead, count * 32);
        publish_figures();
    }
}

qev_status_t ChainGuard::write_hashes() noexcept {
    char path[PATH_MAX + 1];
    unsaved_ = false;
    if (hashes_.empty()) {
        if (path_of(path, datadir_, "hashes.qev") && unlink(path) != 0 && errno != ENOENT) {
            QEV_PERROR_AT("qev_chain", "unlink hashes.qev");
            return QEV_ERR_IO;
        }
        publish_figures();
        return QEV_OK;
    }
    const size_t n = hashes_file_size(hashes_.size());
    const std::unique_ptr<uint8_t[]> bytes(new (std::nothrow) uint8_t[n]);
    if (bytes == nullptr) return QEV_ALLOC_FAILED_AT("qev_chain", "alloc hashes.qev");
    uint8_t *buf = bytes.get();
    std::memcpy(buf, kHashesMagic, 8);
    put64(buf + 8, first_);
    put64(buf + 16, hashes_.size());
    std::memcpy(buf + kHashesHead, hashes_.data(), hashes_.size() * 32);
    put64(buf + n - 8, murmur64A(buf, n - 8, QEV_HASH_SEED));
    if (!replace_file(datadir_, "hashes.qev", buf, n, false)) return QEV_ERR_IO;
    publish_figures();
    return QEV_OK;
}

void ChainGuard::publish_figures() noexcept {
    std::lock_guard<std::mutex> lock(mu_);
    shown_hashes_ = hashes_.size();
    shown_newest_ = hashes_.empty() ? 0 : newest();
}

qev_status_t ChainGuard::identity_of(NodeCall &call, CURLU *url, uint64_t *id, Hash32 *genesis) noexcept {
    qev_status_t s = call.chain_id(url, id);
    if (s != QEV_OK) return s;
    BlockHeader h;
    if ((s = call.header(url, 0, &h)) != QEV_OK) return s;
    if (!h.found) {
        QEV_ERR_AT("qev_chain", "the node has no block 0\n");
        return QEV_ERR_NODE;
    }
    std::memcpy(genesis->b, h.hash, 32);
    return QEV_OK;
}

qev_status_t ChainGuard::compare_or_record(uint64_t id, const Hash32 &genesis) noexcept {
    std::lock_guard<std::mutex> lock(mu_);
    char node_hash[67], own_hash[67];
    hash_text(genesis.b, node_hash);
    if (identity_damaged_) {
        QEV_ERR_AT("qev_chain", "chain refused: the store's chain.txt cannot be read\n");
        return QEV_ERR_IO;
    }
    if (has_identity_) {
        if (id == chain_id_ && std::memcmp(genesis.b, genesis_.b, 32) == 0) return QEV_OK;
        hash_text(genesis_.b, own_hash);
        QEV_ERR_AT("qev_chain",
                   "chain refused: the node serves chain %" PRIu64 " with block 0 %s; the store holds chain %" PRIu64
                   " with block 0 %s\n",
                   id, node_hash, chain_id_, own_hash);
        return QEV_ERR_NODE;
    }
    char text[128];
    const int n = std::snprintf(text, sizeof text, "chain %" PRIu64 " genesis %s\n", id, node_hash);
    if (!replace_file(datadir_, "chain.txt", text, static_cast<size_t>(n), true)) return QEV_ERR_IO;
    has_identity_ = true;
    chain_id_ = id;
    genesis_ = genesis;
    QEV_INFO_AT("qev_chain", "the store now follows chain %" PRIu64 " with block 0 %s\n", id, node_hash);
    return QEV_OK;
}

qev_status_t ChainGuard::check(const char *url) noexcept {
    CURLU *h = curl_url();
    if (h == nullptr) {
        return QEV_ALLOC_FAILED_AT("qev_check_chain", "alloc url handle");
    }
    const CURLUcode rc = url != nullptr ? set_web_url(h, url) : CURLUE_MALFORMED_INPUT;
    if (rc != CURLUE_OK) {
        curl_url_cleanup(h);
        QEV_ERR_AT("qev_check_chain", "url error: %s\n", curl_url_strerror(rc));
        return QEV_ERR_UPSTREAM;
    }
    NodeCall call("qev_check_chain");
    uint64_t id = 0;
    Hash32 genesis{};
    qev_status_t s = identity_of(call, h, &id, &genesis);
    curl_url_cleanup(h);
    if (s == QEV_OK) s = compare_or_record(id, genesis);
    if (s == QEV_OK) active_.store(true);
    return s;
}

bool ChainGuard::must_prepare(uint64_t generation) const noexcept {
    // Halted, only another URL is looked at again.
    if (halted_.load()) return generation != halted_generation_;
    return !reconciled_ || generation != checked_generation_;
}

void ChainGuard::halt(const NodeUrl &node) noexcept {
    halted_generation_ = node.generation;
    halted_.store(true);
}

// The fetcher's position is past the block of the last ready step when it
// delivered the block's logs: the hash is kept then, dropped otherwise (the
// block is checked again when it is fetched again).
void ChainGuard::settle(uint64_t next) noexcept {
    if (!pending_) return;
    pending_ = false;
    if (next != pending_block_ + 1) return;
    hashes_.push_back(pending_hash_);
    if (hashes_.size() > store_.window) {
        hashes_.erase(hashes_.begin());
        first_++;
    }
    unsaved_ = true;
}

qev_status_t ChainGuard::prepare(const NodeUrl &node, uint64_t *next) noexcept {
    settle(*next);
    uint64_t id = 0;
    Hash32 genesis{};
    qev_status_t s = identity_of(call_, node.url, &id, &genesis);
    if (s != QEV_OK) return s;
    if ((s = compare_or_record(id, genesis)) != QEV_OK) {
        halt(node);
        return s;
    }
    if ((s = look(node)) != QEV_OK) return s;
    checked_generation_ = node.generation;
    halted_.store(false);  // a new URL, of the store's chain
    if (reconciled_) return QEV_OK;
    // The store and the kept hashes, as a crash may have left them: blocks
    // above the newest kept hash were never checked against it (an insert
    // whose hashes were not written yet, or a rollback cut short), so they go.
    const uint64_t blocks = store_.blocks(store_.ctx);  // the fetcher is the writer now
    if (!hashes_.empty() && blocks > 0 && blocks - 1 > newest()) {
        QEV_INFO_AT("qev_chain", "blocks %" PRIu64 " to %" PRIu64 " were not checked against the chain: cut back\n",
                    newest() + 1, blocks - 1);
        if (store_.rollback(store_.ctx, newest()) != QEV_OK) {
            QEV_INFO_AT("qev_chain", "the kept hashes end below what the store can cut back to: fetched again\n");
            hashes_.clear();
            if ((s = write_hashes()) != QEV_OK) return s;
        }
    }
    if (!hashes_.empty()) *next = newest() + 1;
    reconciled_ = true;
    return QEV_OK;
}

qev_status_t ChainGuard::look(const NodeUrl &node) noexcept { return call_.block_number(node.url, &node_head_); }

qev_status_t ChainGuard::step(const NodeUrl &node, uint64_t k, vector_t *logs, BlockStep *out) noexcept {
    settle(k);
    *out = BlockStep{};
    out->next = k;
    BlockHeader h;
    qev_status_t s = call_.header(node.url, k, &h);
    if (s != QEV_OK) return s;
    if (!h.found) {
        // Not at the node (yet): the node is behind the height, or went
        // back (a reorganisation to a shorter chain) -- then the newest
        // kept block is gone or replaced too.
        return check_newest(node, &out->next);
    }
    if (k == 0) {
        hashes_.clear();
        first_ = 0;
    } else {
        if (hashes_.empty() || newest() != k - 1) {
            // Nothing kept just below (the first block of the window, or
            // after the ring): the node's parent starts the hashes.
            BlockHeader p;
            if ((s = call_.header(node.url, k - 1, &p)) != QEV_OK) return s;
            if (!p.found) {
                QEV_ERR_AT("qev_chain", "block %" PRIu64 " is gone from the node while block %" PRIu64 " is there\n",
                           k - 1, k);
                return QEV_ERR_NODE;
            }
            hashes_.clear();
            first_ = k - 1;
            hashes_.push_back(Hash32{});
            std::memcpy(hashes_.back().b, p.hash, 32);
        }
        if (std::memcmp(h.parent, hashes_.back().b, 32) != 0) return reorganised(node, k - 1, &out->next);
    }
    if ((s = call_.logs(node.url, k, h.hash, logs)) != QEV_OK) return s;
    out->ready = true;
    out->has_time = h.has_time;
    out->time = h.time;
    pending_ = true;
    pending_block_ = k;
    std::memcpy(pending_hash_.b, h.hash, 32);
    return QEV_OK;
}

qev_status_t ChainGuard::save_kept(uint64_t next) noexcept {
    settle(next);
    return unsaved_ ? write_hashes() : QEV_OK;
}

qev_status_t ChainGuard::check_head(const NodeUrl &node, uint64_t *next) noexcept {
    settle(*next);
    if (hashes_.empty() || newest() + 1 != *next) return QEV_OK;
    if (qev_status_t s = look(node); s != QEV_OK) return s;
    return check_newest(node, next);
}

qev_status_t ChainGuard::check_newest(const NodeUrl &node, uint64_t *next) noexcept {
    if (hashes_.empty() || newest() + 1 != *next) return QEV_OK;
    BlockHeader h;
    if (qev_status_t s = call_.header(node.url, newest(), &h); s != QEV_OK) return s;
    if (h.found && std::memcmp(h.hash, hashes_.back().b, 32) == 0) return QEV_OK;
    return reorganised(node, newest(), next);
}

// `suspect` is a kept block the node no longer confirms (its hash differs, it
// is gone, or its child names another parent).
qev_status_t ChainGuard::reorganised(const NodeUrl &node, uint64_t suspect, uint64_t *next) noexcept {
    bool differs = false;  // a kept block the node has with another hash
    bool found = false;
    uint64_t fork = 0;
    BlockHeader replaced;  // the node's block just above the fork
    for (uint64_t j = suspect;; j--) {
        BlockHeader h;
        if (qev_status_t s = call_.header(node.url, j, &h); s != QEV_OK) return s;
        if (h.found && std::memcmp(h.hash, hashes_[j - first_].b, 32) == 0) {
            fork = j;
            found = true;
            break;
        }
        differs |= h.found;
        replaced = h;
        if (j == first_) break;
    }
    if (!found) {
        if (!differs) {
            QEV_INFO_AT("qev_chain", "the node has none of blocks %" PRIu64 " to %" PRIu64 ": it is behind the store\n",
                        first_, suspect);
            return QEV_OK;
        }
        QEV_ERR_AT("qev_chain",
                   "reorganisation deeper than the %zu kept hashes: the node has other blocks from block %" PRIu64
                   " down to block %" PRIu64 "; the store is left as it is\n",
                   hashes_.size(), suspect, first_);
        halt(node);
        return QEV_ERR_NODE;
    }
    if (fork == suspect && fork == newest()) return QEV_OK;  // the node's view came back meanwhile
    const uint64_t depth = newest() - fork;
    char old_hash[67], new_hash[67];
    hash_text(hashes_[fork + 1 - first_].b, old_hash);
    if (replaced.found) {
        hash_text(replaced.hash, new_hash);
    } else {
        std::snprintf(new_hash, sizeof new_hash, "none");
    }
    const std::vector<Hash32> before = hashes_;
    hashes_.resize(fork - first_ + 1);
    // The hashes first: should the process end before the store is cut,
    // the reopening finds the store above them and cuts it (prepare()).
    qev_status_t s = write_hashes();
    if (s == QEV_OK) s = store_.rollback(store_.ctx, fork);
    if (s != QEV_OK) {
        if (hashes_.size() != before.size()) reconciled_ = false;  // the next prepare() finishes the cut
        return s;
    }
    *next = fork + 1;
    QEV_INFO_AT("qev_chain", "rollback: depth %" PRIu64 ", fork at block %" PRIu64 ", old hash %s, new hash %s\n",
                depth, fork, old_hash, new_hash);
    std::lock_guard<std::mutex> lock(mu_);
    rollbacks_++;
    last_fork_ = fork;
    last_depth_ = depth;
    return QEV_OK;
}

qev_status_t ChainGuard::cut(uint64_t block) noexcept {
    if (hashes_.empty() || newest() <= block) return QEV_OK;
    if (block < first_) {
        hashes_.clear();
    } else {
        hashes_.resize(block - first_ + 1);
    }
    return write_hashes();
}

void ChainGuard::save(std::vector<Hash32> *hashes, uint64_t *first) const {
    *hashes = hashes_;
    *first = first_;
}

void ChainGuard::restore(std::vector<Hash32> hashes, uint64_t first) noexcept {
    if (hashes == hashes_ && first == first_) return;
    hashes_ = std::move(hashes);
    first_ = first;
    (void)write_hashes();  // its failure wrote its line; a store above its hashes is cut back at the next start
}

void ChainGuard::state(qev_chain_state_t *out) noexcept {
    qev_chain_state_t s{};
    std::lock_guard<std::mutex> lock(mu_);
    s.has_identity = has_identity_;
    s.chain_id = chain_id_;
    std::memcpy(s.genesis_hash, genesis_.b, 32);
    s.hashes = shown_hashes_;
    s.newest = shown_newest_;
    s.rollbacks = rollbacks_;
    s.last_fork = last_fork_;
    s.last_depth = last_depth_;
    s.halted = halted_.load();
    *out = s;
}

}  // namespace qev
