// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "platform/Platform.h"

namespace pkv::test {

// A platform whose identity, environment, clock and sleeps are set by the test.
// Anything left unset answers as the real platform does.
class FakePlatform : public Platform {
public:
    std::optional<std::string> os;
    std::optional<std::string> arch;
    std::optional<std::string> exeDir;
    std::optional<std::string> cwd;
    std::map<std::string, std::string> env;
    bool useRealEnvironment = false;
    std::set<std::string> existingEntries;  // extra paths that count as existing
    bool useRealFileSystem = true;
    std::optional<long> pid;
    std::optional<int> processors;

    // A manual clock: sleeps advance it instead of waiting.
    bool fakeClock = false;
    // The time of day now() answers, whatever the clocks above do (an expiry is judged by it).
    std::optional<std::chrono::system_clock::time_point> wallClock;

    std::string osName() const override { return os ? *os : Platform::osName(); }
    std::string nativeArchitecture() const override { return arch ? *arch : Platform::nativeArchitecture(); }
    std::optional<std::string> environment(const std::string& name) const override;
    std::string executableDirectory() const override { return exeDir ? *exeDir : Platform::executableDirectory(); }
    std::string currentDirectory() const override { return cwd ? *cwd : Platform::currentDirectory(); }
    bool entryExists(const std::string& path) const override;
    long processId() const override { return pid ? *pid : Platform::processId(); }
    int processorCount() const override { return processors ? *processors : Platform::processorCount(); }
    std::chrono::system_clock::time_point now() const override;
    double monotonicSeconds() const override;
    void sleepSeconds(double seconds) const override;

    // Total of the sleeps asked for, and how many there were.
    double sleptSeconds() const;
    int sleepCount() const { return sleeps_.load(); }
    void advance(double seconds) const;

private:
    mutable std::mutex mutex_;
    mutable double clock_ = 1000.0;
    mutable double slept_ = 0.0;
    mutable std::atomic<int> sleeps_{0};
};

}  // namespace pkv::test
