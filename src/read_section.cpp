// Read sections' slots, the shared counters of threads without one, and the
// writers' side of a grace period (see read_section.hpp for the scheme and
// its argument).
#include "read_section.hpp"

#include <linux/membarrier.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "err.hpp"

namespace qev {

namespace {

constexpr auto kGracePoll = std::chrono::microseconds(50);

ReaderSlot g_slots[kReaderSlots];
// One past the highest slot ever claimed.  Each claim raises it (seq_cst)
// before the claiming thread's first section; writers load it (seq_cst)
// when a grace period begins.
std::atomic<uint32_t> g_slots_used{0};
// Slots owned now, so that a thread finding them all taken (it tries again
// at each section) does not read every slot's line each time.  Relaxed: a
// hint; the owned flags decide.
std::atomic<uint32_t> g_slots_owned{0};

// The shared counters: a section increments shared[parity] on entry and
// decrements the same counter on exit; a grace period flips the parity so
// that a counter in use drains.
struct alignas(64) SharedCounter {
    std::atomic<uint64_t> n{0};
};
SharedCounter g_shared[2];
std::atomic<uint64_t> g_shared_parity{0};

long membarrier(int cmd) noexcept { return syscall(SYS_membarrier, cmd, 0u, 0); }

// Whether the process-wide barrier is registered for this process; decided
// once (a static's initialization, which happens before every later call
// returns in any thread), so that readers and writers agree.
bool process_barrier() noexcept {
    static const bool on = [] {
        const long cmds = membarrier(MEMBARRIER_CMD_QUERY);
        if (cmds < 0 || (cmds & MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0) return false;
        return membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0;
    }();
    return on;
}

// The writer's barrier, where readers rely on it.  False when it failed
// (grace periods then do not begin: nothing is freed).
bool writer_barrier() noexcept {
    if (!process_barrier() || membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0) return true;
    // A child of fork() is not registered: its memory is new.
    const int e = errno;
    if (membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0 && membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0)
        return true;
    errno = e;
    QEV_ERR("membarrier: %s; what readers may hold is kept\n", strerror(e));
    return false;
}

// Gives the slot back when its thread ends (the destructor of a thread-
// specific value, which, unlike a thread_local's, registers without
// allocating).
void release_slot(void *p) noexcept {
    auto *s = static_cast<ReaderSlot *>(p);
    t_reader_slot = nullptr;
    // A thread that ends inside a section (pthread_exit from a host's
    // callback) keeps its slot: the section never ends.
    if (s->nest != 0) return;
    // Release: the owner's last stores to nest and light happen before the
    // next owner's claim.
    s->owned.store(false, std::memory_order_release);
    g_slots_owned.fetch_sub(1, std::memory_order_relaxed);
}

// The key whose value at thread end releases the slot; made when the
// library is loaded and deleted when it is unloaded, so that no thread
// ending later calls into unmapped code.  A thread that finds none (before
// or after, or when none could be made) counts on the shared counters.
struct SlotKey {
    pthread_key_t key{};
    std::atomic<bool> made{false};  // relaxed: the key is set before any query runs
    SlotKey() noexcept { made.store(pthread_key_create(&key, release_slot) == 0, std::memory_order_relaxed); }
    ~SlotKey() {
        if (made.exchange(false, std::memory_order_relaxed)) pthread_key_delete(key);
    }
    SlotKey(const SlotKey &) = delete;
    SlotKey &operator=(const SlotKey &) = delete;
};
SlotKey g_slot_key;

}  // namespace

void prepare_read_sections() noexcept { (void)process_barrier(); }

thread_local constinit ReaderSlot *t_reader_slot = nullptr;
std::atomic<uint64_t> g_grace_number{2};

ReaderSlot *claim_reader_slot() noexcept {
    if (!g_slot_key.made.load(std::memory_order_relaxed)) return nullptr;
    if (g_slots_owned.load(std::memory_order_relaxed) >= kReaderSlots) return nullptr;
    const pthread_key_t key = g_slot_key.key;
    const bool light = process_barrier();
    for (uint32_t i = 0; i < kReaderSlots; i++) {
        ReaderSlot &s = g_slots[i];
        bool was = false;
        if (s.owned.load(std::memory_order_relaxed) ||
            !s.owned.compare_exchange_strong(was, true, std::memory_order_acquire, std::memory_order_relaxed))
            continue;
        if (pthread_setspecific(key, &s) != 0) {
            s.owned.store(false, std::memory_order_release);
            return nullptr;
        }
        g_slots_owned.fetch_add(1, std::memory_order_relaxed);
        // Always a read-modify-write, seq_cst, before the first section's
        // store: a writer's later load of the count sees this one or a
        // later one (see the header).
        uint32_t used = g_slots_used.load(std::memory_order_relaxed);
        while (!g_slots_used.compare_exchange_weak(used, std::max(used, i + 1), std::memory_order_seq_cst)) {}
        s.nest = 0;
        s.light = light;
        t_reader_slot = &s;
        return &s;
    }
    return nullptr;
}

unsigned enter_shared_section() noexcept {
    // seq_cst: the increment lies in S before the section's loads.
    const auto p = static_cast<unsigned>(g_shared_parity.load(std::memory_order_seq_cst) & 1);
    g_shared[p].n.fetch_add(1, std::memory_order_seq_cst);
    return p;
}

void leave_shared_section(unsigned counter) noexcept {
    // Release: the section's reads happen before the writer's acquire load
    // that sees the counter drained.
    g_shared[counter].n.fetch_sub(1, std::memory_order_release);
}

bool grace_step(GracePeriod &g, const void *object) noexcept {
    if (g.number == 0) {
        // After the change: the increment (seq_cst, also a release) is what
        // a reader's acquire load of the number synchronizes with.
        const uint64_t number = g_grace_number.fetch_add(2, std::memory_order_seq_cst) + 2;
        if (!writer_barrier()) return false;
        g.number = number;
        g.next = 0;
        g.end = g_slots_used.load(std::memory_order_seq_cst);
    }
    for (; g.next < g.end; g.next++) {
        const ReaderSlot &s = g_slots[g.next];
        // seq_cst: after the increment in S (see the header); an acquire
        // that pairs with the owner's release stores.
        const uint64_t w = s.word.load(std::memory_order_seq_cst);
        if (w == 0 || (w & ~uint64_t{1}) >= g.number) continue;
        const void *o = s.object.load(std::memory_order_seq_cst);
        if (o != object && o != kAnyObject) continue;
        return false;  // a section that may have seen the old world is open
    }
    for (unsigned p = 0; p < 2; p++) {
        if (g.shared_seen[p]) continue;
        // seq_cst: after the change in S; an acquire that pairs with the
        // readers' release decrement.
        if (g_shared[p].n.load(std::memory_order_seq_cst) == 0) {
            g.shared_seen[p] = true;
        } else if ((g_shared_parity.load(std::memory_order_seq_cst) & 1) == p) {
            g_shared_parity.fetch_add(1, std::memory_order_seq_cst);  // new sections count on the other one
        }
    }
    return g.shared_seen[0] && g.shared_seen[1];
}

void wait_grace(const void *object) noexcept {
    GracePeriod g;
    while (!grace_step(g, object)) std::this_thread::sleep_for(kGracePoll);
}

}  // namespace qev
