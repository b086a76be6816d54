// SIGINT and SIGTERM for the commands that run until stopped (sync, serve):
// blocked in every thread and taken by the main thread with sigtimedwait.
#pragma once

#include <signal.h>

namespace qevcli {

// Blocks the two signals in the calling thread; every thread started from
// it afterwards inherits the mask, so only its sigtimedwait takes them.
// Returns the set to wait for.
inline sigset_t block_stop_signals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    return signals;
}

}  // namespace qevcli
