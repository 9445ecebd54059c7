#pragma once
// Waiting in a test for the event it expects: the condition is looked at every few
// milliseconds; the minute is only there so that a lost event ends the test at all.
#include <chrono>
#include <functional>
#include <thread>

namespace mivtest {

inline bool WaitFor(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace mivtest
