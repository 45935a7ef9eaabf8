// SPDX-License-Identifier: Apache-2.0
#include "support/FakePlatform.h"

namespace pkv::test {

// Answers from values set by the test first, then from the real platform where the flags allow it.
// With fakeClock set, sleeping returns at once and moves the clock that now and monotonicSeconds
// read; mutex_ guards that clock and the total slept.
std::optional<std::string> FakePlatform::environment(const std::string& name) const {
    if (auto it = env.find(name); it != env.end()) return it->second;
    return useRealEnvironment ? Platform::environment(name) : std::nullopt;
}

bool FakePlatform::entryExists(const std::string& path) const {
    if (existingEntries.count(path)) return true;
    return useRealFileSystem && Platform::entryExists(path);
}

std::chrono::system_clock::time_point FakePlatform::now() const {
    // A set wallClock wins even over the fake clock, so wall time can stand still while
    // monotonicSeconds moves on.
    if (wallClock) return *wallClock;
    if (!fakeClock) return Platform::now();
    std::lock_guard lock(mutex_);
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(clock_)));
}

double FakePlatform::monotonicSeconds() const {
    if (!fakeClock) return Platform::monotonicSeconds();
    std::lock_guard lock(mutex_);
    return clock_;
}

void FakePlatform::sleepSeconds(double seconds) const {
    ++sleeps_;
    if (!fakeClock) {
        Platform::sleepSeconds(seconds);
        std::lock_guard lock(mutex_);
        slept_ += seconds;
        return;
    }
    // advance locks mutex_ itself, so the lock for slept_ is taken only after it returns.
    advance(seconds);
    std::lock_guard lock(mutex_);
    slept_ += seconds;
}

double FakePlatform::sleptSeconds() const {
    std::lock_guard lock(mutex_);
    return slept_;
}

void FakePlatform::advance(double seconds) const {
    std::lock_guard lock(mutex_);
    clock_ += seconds;
}

}  // namespace pkv::test
