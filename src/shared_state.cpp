// The writer's counters for other processes (state.qev): see shared_state.hpp
// for the layout and the ordering.
#include "shared_state.hpp"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "err.hpp"

namespace qev {
namespace {

constexpr uint64_t kFileSize = 4096;
constexpr char kMagic[8] = {'q', 'e', 'v', 's', 't', 'a', 't', '2'};
constexpr char kMagicUnchecked[8] = {'q', 'e', 'v', 's', 't', 'a', 't', '1'};  // no check word
enum Word { kMagicWord = 0, kSeq = 1, kBlocks = 2, kLogs = 3, kCuts = 4, kCheck = 5 };
// How often a reader looks at a publication in progress before it gives
// up: a publication is a handful of stores, so only a writer killed in the
// middle of one keeps it odd for this long.
constexpr int kSnapshotTries = 1 << 16;
// How often a reader finds the file at rest with a check word that does not
// match before it calls it torn: a writer of an earlier version making the
// file its own mends it within a few stores, a copy never.
constexpr int kTornTries = 64;

std::atomic_ref<uint64_t> word(const SharedState *s, Word w) noexcept { return std::atomic_ref<uint64_t>(s->words[w]); }

uint64_t magic_word(const char (&m)[8]) noexcept {
    uint64_t v = 0;
    std::memcpy(&v, m, 8);
    return v;
}

bool state_path(char *buf, const char *datadir) noexcept {
    const int n = std::snprintf(buf, PATH_MAX, "%s/state.qev", datadir);
    return n > 0 && n < PATH_MAX;
}

}  // namespace

bool state_open_writer(SharedState *state, const char *datadir, uint64_t blocks, uint64_t logs) noexcept {
    char path[PATH_MAX + 1];
    if (!state_path(path, datadir)) {
        QEV_ERR_AT("qev_open", "state file name too long in %s\n", datadir);
        return false;
    }
    const int fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        QEV_OPEN_FAILED_AT("qev_open", path, "open state file");
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || (static_cast<uint64_t>(st.st_size) < kFileSize && ftruncate(fd, kFileSize) != 0)) {
        QEV_PERROR_AT("qev_open", "size state file");
        close(fd);
        return false;
    }
    void *addr = mmap(nullptr, kFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (addr == MAP_FAILED) {
        QEV_PERROR_AT("qev_open", "mmap state file");
        return false;
    }
    state->words = static_cast<uint64_t *>(addr);
    state->writable = true;
    // A file of another kind, or one whose writer died mid-publication, is
    // made whole: nobody else writes it (the writer holds toc.txt's lock).
    // One of an earlier version keeps its seq and cuts (readers may be on
    // it) and is marked checked only after a publication with its check
    // word: a reader that sees the new magic (acquire) sees that word too.
    const uint64_t magic = word(state, kMagicWord).load(std::memory_order_relaxed);
    if (magic != magic_word(kMagic) && magic != magic_word(kMagicUnchecked)) {
        word(state, kSeq).store(0, std::memory_order_relaxed);
        word(state, kCuts).store(0, std::memory_order_relaxed);
        word(state, kMagicWord).store(magic_word(kMagicUnchecked), std::memory_order_release);
    }
    const uint64_t seq = word(state, kSeq).load(std::memory_order_relaxed);
    if (seq & 1) word(state, kSeq).store(seq + 1, std::memory_order_release);
    state_publish(state, blocks, logs, true);
    word(state, kMagicWord).store(magic_word(kMagic), std::memory_order_release);
    return true;
}

uint64_t state_check(uint64_t seq, uint64_t blocks, uint64_t logs, uint64_t cuts) noexcept {
    // Multiply and xor-shift rounds (also written in scripts/replica.sh):
    // each round a bijection of h for a given word, so a copy that differs
    // from a publication in one field never matches.
    uint64_t h = 0x9e3779b97f4a7c15ull;
    for (const uint64_t w : {seq, blocks, logs, cuts}) {
        h = (h ^ w) * 0xff51afd7ed558ccdull;
        h ^= h >> 33;
    }
    return h;
}

void state_publish(SharedState *state, uint64_t blocks, uint64_t logs, bool cut) noexcept {
    if (state->words == nullptr || !state->writable) return;
    const uint64_t seq = word(state, kSeq).load(std::memory_order_relaxed);
    // The fields' release stores keep the odd seq before them: a reader
    // that loads (acquire) any of them from this publication sees seq odd
    // or newer at its second load.
    word(state, kSeq).store(seq + 1, std::memory_order_relaxed);
    word(state, kBlocks).store(blocks, std::memory_order_release);
    word(state, kLogs).store(logs, std::memory_order_release);
    const uint64_t cuts = word(state, kCuts).load(std::memory_order_relaxed) + (cut ? 1 : 0);
    if (cut) word(state, kCuts).store(cuts, std::memory_order_release);
    word(state, kCheck).store(state_check(seq + 2, blocks, logs, cuts), std::memory_order_release);
    word(state, kSeq).store(seq + 2, std::memory_order_release);
}

int state_open_reader(SharedState *state, const char *datadir) noexcept {
    char path[PATH_MAX + 1];
    if (!state_path(path, datadir)) {
        QEV_ERR_AT("qev_open_reader", "state file name too long in %s\n", datadir);
        return -1;
    }
    const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return 0;
        QEV_OPEN_FAILED_AT("qev_open_reader", path, "open state file");
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_size) < kFileSize) {
        QEV_ERR_AT("qev_open_reader", "state file %s is not one (too short)\n", path);
        close(fd);
        return -1;
    }
    void *addr = mmap(nullptr, kFileSize, PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    if (addr == MAP_FAILED) {
        QEV_PERROR_AT("qev_open_reader", "mmap state file");
        return -1;
    }
    state->words = static_cast<uint64_t *>(addr);
    state->writable = false;
    const uint64_t magic = word(state, kMagicWord).load(std::memory_order_acquire);
    if (magic != magic_word(kMagic) && magic != magic_word(kMagicUnchecked)) {
        QEV_ERR_AT("qev_open_reader", "state file %s is not one (no mark)\n", path);
        state_close(state);
        return -1;
    }
    return 1;
}

Snapshot state_snapshot(const SharedState *state, StateSnapshot *out) noexcept {
    int torn = 0;
    for (int i = 0; i < kSnapshotTries; i++) {
        // Acquire: a file marked checked holds a check word from here on.
        const bool checked = word(state, kMagicWord).load(std::memory_order_acquire) == magic_word(kMagic);
        const uint64_t s1 = word(state, kSeq).load(std::memory_order_acquire);
        if ((s1 & 1) == 0) {
            StateSnapshot s;
            // Acquire: the second load of seq stays after them.
            s.blocks = word(state, kBlocks).load(std::memory_order_acquire);
            s.logs = word(state, kLogs).load(std::memory_order_acquire);
            s.cuts = word(state, kCuts).load(std::memory_order_acquire);
            const uint64_t check = word(state, kCheck).load(std::memory_order_acquire);
            if (word(state, kSeq).load(std::memory_order_relaxed) == s1) {
                if (!checked || check == state_check(s1, s.blocks, s.logs, s.cuts)) {
                    *out = s;
                    return Snapshot::kOk;
                }
                if (++torn >= kTornTries) return Snapshot::kTorn;
            }
        }
        if (i % 64 == 63) sched_yield();
    }
    return Snapshot::kBusy;
}

uint64_t state_cuts_now(const SharedState *state) noexcept {
    // The fence keeps the load after every read of the count before it.
    // ThreadSanitizer does not take fences; it sees no other process either,
    // so its builds load seq_cst instead.
#if defined(__SANITIZE_THREAD__)
    return word(state, kCuts).load(std::memory_order_seq_cst);
#else
    std::atomic_thread_fence(std::memory_order_acquire);
    return word(state, kCuts).load(std::memory_order_relaxed);
#endif
}

void state_close(SharedState *state) noexcept {
    if (state->words != nullptr) munmap(state->words, kFileSize);
    state->words = nullptr;
}

}  // namespace qev
