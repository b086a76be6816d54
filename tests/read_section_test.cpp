// Read sections against a writer that frees what it unpublished after a
// grace period: no reader may see freed memory (the freed object is first
// overwritten, which also makes a late read a data race the thread sanitizer
// reports), grace periods wait only for sections on their own object, and
// slots go back when their threads end.
#include "read_section.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "wait_until.hpp"

namespace {

using namespace std::chrono_literals;

constexpr uint64_t kPoison = 0xdeaddeaddeaddeadull;

// Every word holds the box's serial until the writer poisons it.
struct Box {
    explicit Box(uint64_t serial) {
        for (uint64_t &x : v) x = serial;
    }
    uint64_t v[8];
};

// Threads that wait until released, each holding a slot (or trying to).
class Parked {
public:
    explicit Parked(unsigned n) {
        for (unsigned i = 0; i < n; i++)
            threads_.emplace_back([this] {
                { const qev::ReadSection s(this); }
                std::unique_lock<std::mutex> lk(mu_);
                ready_++;
                cv_.notify_all();
                cv_.wait(lk, [this] { return go_; });
            });
        std::unique_lock<std::mutex> lk(mu_);
        cv_.wait(lk, [&] { return ready_ == n; });
    }
    ~Parked() { release(); }
    void release() {
        {
            const std::lock_guard<std::mutex> lk(mu_);
            go_ = true;
        }
        cv_.notify_all();
        for (std::thread &t : threads_)
            if (t.joinable()) t.join();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    unsigned ready_ = 0;
    bool go_ = false;
    std::vector<std::thread> threads_;
};

struct FreeCase {
    const char *name;
    bool nested;  // readers hold a section on another object around the one on the box
    bool shared;  // every slot is taken: readers count on the shared counters
    bool polled;  // the writer polls grace_step instead of waiting
};

class ReadSectionFrees : public ::testing::TestWithParam<FreeCase> {};

TEST_P(ReadSectionFrees, NoReaderSeesWhatTheWriterFreed) {
    const FreeCase &c = GetParam();
    static const char object = 0, other = 0;
    std::unique_ptr<Parked> parked;
    if (c.shared) parked = std::make_unique<Parked>(qev::kReaderSlots);

    std::atomic<Box *> current{new Box(1)};
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> reads{0}, bad{0}, slotless{0};
    constexpr unsigned kReaders = 3;
    std::vector<std::thread> readers;
    for (unsigned r = 0; r < kReaders; r++)
        readers.emplace_back([&] {
            uint64_t n = 0;
            while (!stop.load(std::memory_order_relaxed)) {
                const qev::ReadSection outer(c.nested ? static_cast<const void *>(&other) : &object);
                const qev::ReadSection inner(&object);
                const Box *b = current.load(std::memory_order_acquire);
                const uint64_t first = b->v[0];
                bool ok = first != kPoison;
                for (const uint64_t x : b->v) ok = ok && x == first;
                if (!ok) bad.fetch_add(1, std::memory_order_relaxed);
                if (++n % 64 == 0) reads.fetch_add(64, std::memory_order_relaxed);
            }
            if (qev::t_reader_slot == nullptr) slotless.fetch_add(1, std::memory_order_relaxed);
        });

    ASSERT_TRUE(qevtest::wait_until([&] { return reads.load() >= 64 * kReaders; }, 60s));
    constexpr uint64_t kSwaps = 300;
    for (uint64_t serial = 2; serial < 2 + kSwaps; serial++) {
        Box *old = current.exchange(new Box(serial), std::memory_order_acq_rel);
        if (c.polled) {
            qev::GracePeriod g;
            while (!qev::grace_step(g, &object)) std::this_thread::yield();
        } else {
            qev::wait_grace(&object);
        }
        for (uint64_t &x : old->v) x = kPoison;
        delete old;
        // Let the readers go on between swaps on a machine of two cores.
        if (serial % 16 == 0) {
            const uint64_t seen = reads.load();
            ASSERT_TRUE(qevtest::wait_until([&] { return reads.load() > seen; }, 60s, 100us));
        }
    }
    stop = true;
    for (std::thread &t : readers) t.join();
    delete current.load();
    EXPECT_EQ(bad.load(), 0u);
    EXPECT_EQ(slotless.load(), c.shared ? kReaders : 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadSectionFrees,
                         ::testing::Values(FreeCase{"Slots", false, false, false},
                                           FreeCase{"SlotsPolled", false, false, true},
                                           FreeCase{"NestedOnTwoObjects", true, false, false},
                                           FreeCase{"SharedCounters", false, true, false},
                                           FreeCase{"SharedCountersPolled", false, true, true}),
                         [](const auto &info) { return std::string(info.param.name); });

// A thread holding sections (outer, then inner when set) until told to end.
class Holder {
public:
    Holder(const void *outer, const void *inner) {
        thread_ = std::thread([=, this] {
            const qev::ReadSection a(outer);
            std::unique_ptr<qev::ReadSection> b;
            if (inner != nullptr) b = std::make_unique<qev::ReadSection>(inner);
            std::unique_lock<std::mutex> lk(mu_);
            holding_ = true;
            cv_.notify_all();
            cv_.wait(lk, [this] { return done_; });
        });
        std::unique_lock<std::mutex> lk(mu_);
        cv_.wait(lk, [this] { return holding_; });
    }
    ~Holder() { end(); }
    void end() {
        {
            const std::lock_guard<std::mutex> lk(mu_);
            done_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool holding_ = false, done_ = false;
    std::thread thread_;
};

TEST(ReadSection, GracePeriodsWaitOnlyForSectionsOnTheirObject) {
    static const char a = 0, b = 0;
    struct Case {
        const void *outer, *inner, *waited;
        bool waits;
    };
    const Case cases[] = {
        {&a, nullptr, &a, true}, {&b, nullptr, &a, false}, {&b, &a, &a, true},
        {&b, &b, &a, false},     {&a, &b, &a, true},       {&a, &b, &b, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "outer " << (c.outer == &a ? "a" : "b") << ", inner "
                                        << (c.inner == nullptr ? "-"
                                            : c.inner == &a    ? "a"
                                                               : "b")
                                        << ", waited " << (c.waited == &a ? "a" : "b"));
        Holder h(c.outer, c.inner);
        qev::GracePeriod g;
        if (c.waits) {
            for (int i = 0; i < 20; i++) {
                ASSERT_FALSE(qev::grace_step(g, c.waited));
                std::this_thread::sleep_for(1ms);
            }
            h.end();
        }
        EXPECT_TRUE(qevtest::wait_until([&] { return qev::grace_step(g, c.waited); }, 30s, 100us));
    }
}

TEST(ReadSection, SlotsGoBackWhenTheirThreadsEnd) {
    static const char object = 0;
    unsigned slotless = 0;
    for (uint32_t i = 0; i < 2 * qev::kReaderSlots + 8; i++) {
        bool had = false;
        std::thread([&] {
            { const qev::ReadSection s(&object); }
            had = qev::t_reader_slot != nullptr;
        }).join();
        slotless += had ? 0 : 1;
    }
    EXPECT_EQ(slotless, 0u);
    qev::GracePeriod g;
    EXPECT_TRUE(qevtest::wait_until([&] { return qev::grace_step(g, &object); }, 30s, 100us));
}

// A child of fork() is a new process: its grace periods still end.
TEST(ReadSection, AForkedChildsGracePeriodsEnd) {
    static const char object = 0;
    { const qev::ReadSection s(&object); }
    qev::wait_grace(&object);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        { const qev::ReadSection s(&object); }
        qev::GracePeriod g;
        for (int i = 0; i < 2000; i++) {
            if (qev::grace_step(g, &object)) _exit(0);
            usleep(1000);
        }
        _exit(1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
