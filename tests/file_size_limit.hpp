// A full disk on demand: a limit on the size of the files the process writes.
#pragma once

#include <signal.h>
#include <sys/resource.h>

namespace qevtest {

// A limit on the size of the files this process writes, for its lifetime or
// until lift(): writes past it fail with EFBIG, the way a full disk makes
// them fail with ENOSPC.  SIGXFSZ, which such a write raises, is ignored
// meanwhile.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        struct sigaction ignore = {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGXFSZ, &ignore, &old_action_);
        getrlimit(RLIMIT_FSIZE, &saved_);
        struct rlimit small = saved_;
        small.rlim_cur = bytes;
        ok_ = setrlimit(RLIMIT_FSIZE, &small) == 0;
    }
    ~FileSizeLimit() { lift(); }
    FileSizeLimit(const FileSizeLimit &) = delete;
    FileSizeLimit &operator=(const FileSizeLimit &) = delete;
    bool ok() const { return ok_; }
    void lift() {
        if (lifted_) return;
        lifted_ = true;
        setrlimit(RLIMIT_FSIZE, &saved_);
        sigaction(SIGXFSZ, &old_action_, nullptr);
    }

private:
    struct sigaction old_action_ = {};
    struct rlimit saved_ = {};
    bool ok_ = false, lifted_ = false;
};

}  // namespace qevtest
