// Read sections and grace periods: readers that never wait (query threads)
// and writers that must not free or overwrite what a reader may still hold
// (the indexer, a rollback's writer) until every section that could have
// seen it has ended.
//
// Each reading thread has a slot of its own, a cache line only it writes.
// Entering a section stores the grace-period number it loads and the object
// it reads (a value index) into the slot; leaving stores zero.  No line is
// shared between readers.  The slot's store must come before the section's
// loads, which a processor may otherwise move ahead of a store.  Where the
// kernel has a process-wide barrier (membarrier), the reader only keeps the
// compiler from moving them, and each grace period begins with that
// barrier, which is, to every thread running at that moment, a seq_cst
// fence at the point it has reached; elsewhere the reader's store is a
// seq_cst exchange.  A thread finding no free slot (kReaderSlots owned by
// live threads) counts its sections on two shared counters instead.
// Sections nest, on one object or several.
//
// The argument, where the barrier is used (B_r is where it meets the reader,
// in the single order S of seq_cst operations and fences):
//   reader: slot.word = number | 1 (release)   writer: change X (unpublish)
//           B_r                                        number += 2 (seq_cst)
//           load X ...                                 barrier; load slot.word
// A reader that loaded X before the change has its load coherence-ordered
// before the change, so B_r precedes the barrier; then the writer's load of
// the word sees the reader's store or a later one.  That store's number is
// older than the writer's (a reader that loaded the new number, acquire from
// the writer's increment, which comes after the change, loads the new X),
// so the writer waits until the word changes: to zero, or to a later
// section's number, both stored (release) after the section's reads, which
// therefore happen before the writer's free (the load is an acquire).
// Without the barrier, every step is seq_cst: the reader's exchange comes
// before its load of X in S, which comes before the change, the increment
// and the writer's load of the word, which therefore reads the exchange or a
// later store.  A slot claimed after the writer loaded the number of slots
// in use cannot belong to such a reader (the claim comes before B_r, or is a
// seq_cst compare-exchange before the exchange).  The shared counters are
// seq_cst read-modify-writes: a counter seen at zero after the change was
// seen after the decrement of every section counted on it before.
#pragma once

#include <atomic>
#include <cstdint>

namespace qev {

// Threads that may hold a slot at once; a thread beyond them counts its
// sections on the shared counters.  16 KiB of slots.
inline constexpr uint32_t kReaderSlots = 256;

// One thread's slot.  word and object are written only by the owner;
// writers load them.  nest and light are the owner's alone.
struct ReaderSlot {
    // 0: no section open; otherwise the grace-period number (even) the
    // outermost open section loaded at entry, | 1.  Stored with release,
    // loaded with acquire by writers.
    std::atomic<uint64_t> word{0};
    // What the open sections read: one object, or kAnyObject.  Relaxed: the
    // word's release store, after it, publishes it.
    std::atomic<const void *> object{nullptr};
    uint32_t nest = 0;   // sections open on this thread
    bool light = false;  // writers' grace periods begin with the process-wide barrier
    // Claimed by a thread (compare-exchange) until it ends (release).
    std::atomic<bool> owned{false};
    char pad[64 - 2 * sizeof(uint64_t) - sizeof(uint32_t) - 2 * sizeof(bool)];
};
static_assert(sizeof(ReaderSlot) == 64);

// The object of nested sections on more than one object: every writer
// waits for them.
inline constexpr char kAnyTag = 0;
inline constexpr const void *kAnyObject = &kAnyTag;

// The calling thread's slot; null until its first section claims one.
extern thread_local constinit ReaderSlot *t_reader_slot;
// Grace periods begun, times two (even; starts at 2).  Incremented (seq_cst)
// by every grace period after the change it protects; loaded with acquire
// by readers at entry.
extern std::atomic<uint64_t> g_grace_number;

// Claims a slot for the calling thread (and sets t_reader_slot); null when
// none is free.
ReaderSlot *claim_reader_slot() noexcept;
// A section counted on the shared counters; returns the counter to release.
unsigned enter_shared_section() noexcept;
void leave_shared_section(unsigned counter) noexcept;

// A read section over `object`: everything that `object`'s writers change
// and then protect with a grace period stays as the section found it until
// the section ends.  Begins at construction.  Never blocks; one store to the
// thread's slot and a compiler barrier, or an exchange where the
// process-wide barrier is missing.  Sections end in the reverse order of their beginning (scoped).
class ReadSection {
public:
    explicit ReadSection(const void *object) noexcept {
        ReaderSlot *s = t_reader_slot;
        if (s == nullptr) s = claim_reader_slot();
        slot_ = s;
        if (s == nullptr) {
            shared_ = enter_shared_section();
            return;
        }
        if (s->nest++ == 0) {
            s->object.store(object, std::memory_order_relaxed);
            const uint64_t w = g_grace_number.load(std::memory_order_acquire) | 1;
            if (s->light) {
                s->word.store(w, std::memory_order_release);
                std::atomic_signal_fence(std::memory_order_seq_cst);
            } else {
                s->word.exchange(w, std::memory_order_seq_cst);
            }
        } else if (s->object.load(std::memory_order_relaxed) != object) {
            if (s->light) {
                s->object.store(kAnyObject, std::memory_order_relaxed);
                std::atomic_signal_fence(std::memory_order_seq_cst);
            } else {
                s->object.exchange(kAnyObject, std::memory_order_seq_cst);
            }
        }  // else the outer section covers it
    }
    ~ReadSection() {
        if (slot_ == nullptr) {
            leave_shared_section(shared_);
            return;
        }
        if (--slot_->nest == 0) slot_->word.store(0, std::memory_order_release);
    }
    ReadSection(const ReadSection &) = delete;
    ReadSection &operator=(const ReadSection &) = delete;

private:
    ReaderSlot *slot_;
    unsigned shared_ = 0;
};

// What one grace period has seen so far.  Value-initialized: not begun.
struct GracePeriod {
    uint64_t number = 0;  // the period's number; 0: not begun
    uint32_t next = 0;    // slots [next, end) are still to be seen ended
    uint32_t end = 0;
    bool shared_seen[2] = {false, false};
};

// One step of a grace period over the sections on `object`; the first step
// begins it and must come after the change it protects (in the thread that
// made it, or one that synchronized with it).  True once every section on
// `object` that may have seen the world before the change has ended.  Never
// blocks.
bool grace_step(GracePeriod &g, const void *object) noexcept;
// Waits for a whole grace period over the sections on `object`, polling.
void wait_grace(const void *object) noexcept;
// Registers the process-wide barrier now, if it is to be used: a store's
// opening calls it before it starts a thread of its own.  Registering in a
// process of one thread costs microseconds; with threads running the kernel
// waits for an RCU grace period (25 ms measured, in a one-shot count's first
// query after qev_open had started the indexer's thread).
void prepare_read_sections() noexcept;

}  // namespace qev
