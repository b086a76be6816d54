// Locking memory in RAM made to fail, or made possible, and whether it
// really locks.
#pragma once

#include <linux/capability.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace qevtest {

// Makes mlock fail on the calling thread for as long as it lives: the soft
// locked-memory limit goes to 0 and CAP_IPC_LOCK (which lets root lock past
// any limit) leaves the thread's effective set.  Both come back afterwards.
class MlockRefused {
public:
    MlockRefused() {
        getrlimit(RLIMIT_MEMLOCK, &saved_limit_);
        struct rlimit zero = saved_limit_;
        zero.rlim_cur = 0;
        setrlimit(RLIMIT_MEMLOCK, &zero);
        header_.version = _LINUX_CAPABILITY_VERSION_3;
        header_.pid = 0;
        if (syscall(SYS_capget, &header_, saved_caps_) == 0) {
            __user_cap_data_struct caps[2];
            std::memcpy(caps, saved_caps_, sizeof caps);
            caps[CAP_IPC_LOCK / 32].effective &= ~(1u << (CAP_IPC_LOCK % 32));
            have_caps_ = syscall(SYS_capset, &header_, caps) == 0;
        }
    }
    ~MlockRefused() {
        if (have_caps_) syscall(SYS_capset, &header_, saved_caps_);
        setrlimit(RLIMIT_MEMLOCK, &saved_limit_);
    }
    MlockRefused(const MlockRefused &) = delete;
    MlockRefused &operator=(const MlockRefused &) = delete;

    // Whether a one-page lock really fails now.
    static bool effective() {
        void *p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return false;
        bool refused = mlock(p, 4096) != 0;
        munmap(p, 4096);
        return refused;
    }

private:
    struct rlimit saved_limit_;
    __user_cap_header_struct header_;
    __user_cap_data_struct saved_caps_[2];
    bool have_caps_ = false;
};

// Kibibytes locked by the process (VmLck of /proc/self/status).
inline long vmlck_kib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmLck:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

// Whether a lock of `bytes` of fresh memory succeeds and shows in VmLck.
inline bool locks_for_real(size_t bytes) {
    void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return false;
    long before = vmlck_kib();
    bool ok = mlock(p, bytes) == 0 && vmlck_kib() >= before + static_cast<long>(bytes / 1024);
    munlock(p, bytes);
    munmap(p, bytes);
    return ok;
}

// Whether mlock really locks: the sanitizers replace it with a call that
// returns 0 and does nothing.
inline bool mlock_is_real() {
    const size_t n = 16 * 4096;
    if (locks_for_real(n)) return true;
    // A refused lock is real too: only a pretended success is not.
    void *q = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    munmap(q, n);
    return mlock(q, n) != 0;  // an unmapped range fails under a real mlock
}

// Tries to make locking `bytes` possible (raising the limit needs root) and
// tells whether a lock of that size now really succeeds.
inline bool mlock_possible(size_t bytes) {
    if (geteuid() == 0) {
        struct rlimit unlimited = {RLIM_INFINITY, RLIM_INFINITY};
        setrlimit(RLIMIT_MEMLOCK, &unlimited);
    }
    return locks_for_real(bytes);
}

}  // namespace qevtest
