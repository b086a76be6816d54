// Waiting for a condition that another thread or process brings about.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace qevtest {

// Waits until `cond` holds, trying every `step`; false on timeout.
inline bool wait_until(const std::function<bool()> &cond, std::chrono::milliseconds timeout,
                       std::chrono::microseconds step = std::chrono::milliseconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(step);
    }
    return true;
}

}  // namespace qevtest
