// Read sections against a writer that frees what it unpublished after a
// grace period: no reader may see freed memory (the freed object is first
// overwritten, which also makes a late read a data race the thread sanitizer
// reports), grace periods wait only for sections on their own object, and
// slots go back when their threads end.
#include "read_section.hpp"

#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "wait_until.hpp"

extern char **environ;

namespace {

using namespace std::chrono_literals;

constexpr unsigned kReaders = 3;  // reading threads of each case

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

// Readers count boxes while the writer replaces and frees them; what the
// readers saw wrong, and how many of them had a slot whose writers begin
// grace periods with the process-wide barrier.
struct Seen {
    uint64_t bad = 0, slotless = 0, light = 0;
};

Seen free_while_reading(const FreeCase &c) {
    static const char object = 0, other = 0;
    std::unique_ptr<Parked> parked;
    if (c.shared) parked = std::make_unique<Parked>(qev::kReaderSlots);

    std::atomic<Box *> current{new Box(1)};
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> reads{0}, bad{0}, slotless{0}, light{0};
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
            if (qev::t_reader_slot == nullptr)
                slotless.fetch_add(1, std::memory_order_relaxed);
            else if (qev::t_reader_slot->light)
                light.fetch_add(1, std::memory_order_relaxed);
        });

    if (!qevtest::wait_until([&] { return reads.load() >= 64 * kReaders; }, 60s)) ADD_FAILURE() << "no reads";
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
            if (!qevtest::wait_until([&] { return reads.load() > seen; }, 60s, 100us)) ADD_FAILURE() << "no reads";
        }
    }
    stop = true;
    for (std::thread &t : readers) t.join();
    delete current.load();
    return {bad.load(), slotless.load(), light.load()};
}

class ReadSectionFrees : public ::testing::TestWithParam<FreeCase> {};

TEST_P(ReadSectionFrees, NoReaderSeesWhatTheWriterFreed) {
    const FreeCase &c = GetParam();
    const Seen seen = free_while_reading(c);
    EXPECT_EQ(seen.bad, 0u);
    EXPECT_EQ(seen.slotless, c.shared ? kReaders : 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadSectionFrees,
                         ::testing::Values(FreeCase{"Slots", false, false, false},
                                           FreeCase{"SlotsPolled", false, false, true},
                                           FreeCase{"NestedOnTwoObjects", true, false, false},
                                           FreeCase{"SharedCounters", false, true, false},
                                           FreeCase{"SharedCountersPolled", false, true, true}),
                         [](const auto &info) { return std::string(info.param.name); });

// Where the kernel refuses membarrier (here a seccomp filter makes it fail
// with ENOSYS, as an old kernel does), readers fence their own stores and
// grace periods still never free what a reader holds.  Run in a fresh
// process of this program, since the choice is made once per process.
constexpr const char *kNoBarrierEnv = "QEV_TEST_READ_SECTION_NO_MEMBARRIER";

bool refuse_membarrier() {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_membarrier, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog prog{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

TEST(ReadSection, WithoutTheProcessBarrierReadersFenceThemselves) {
    if (getenv(kNoBarrierEnv) != nullptr) {
        ASSERT_TRUE(refuse_membarrier());
        for (const FreeCase &c : {FreeCase{"Slots", false, false, false}, FreeCase{"Nested", true, false, true}}) {
            const Seen seen = free_while_reading(c);
            EXPECT_EQ(seen.bad, 0u) << c.name;
            EXPECT_EQ(seen.slotless, 0u) << c.name;
            EXPECT_EQ(seen.light, 0u) << c.name;
        }
        return;
    }
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string env = std::string(kNoBarrierEnv) + "=1";
    std::vector<char *> envp;
    for (char **e = environ; *e != nullptr; e++) envp.push_back(*e);
    envp.push_back(const_cast<char *>(env.c_str()));
    envp.push_back(nullptr);
    const std::string filter = "--gtest_filter=ReadSection.WithoutTheProcessBarrierReadersFenceThemselves";
    char *argv[] = {const_cast<char *>(self.c_str()), const_cast<char *>(filter.c_str()), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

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
