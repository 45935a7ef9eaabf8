// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace pkv {

// The bytes that arrived in the last few seconds of a clock, as a rate. A transfer's own average since
// its start says little of the moment (a small file's first chunk is fast, a stalled one stays high), and
// a sum of such averages less still; this one falls to zero when nothing arrives.
class RateWindow {
public:
    static constexpr double kDefaultSeconds = 5.0;

    explicit RateWindow(double seconds = kDefaultSeconds) : seconds_(seconds) {}

    // Forgets everything; the rate is measured from `now` on.
    void restart(double now);
    void add(std::int64_t bytes, double now);
    // Bytes per second over the window, or over the time since the restart while that is shorter (but
    // at least a second, so that the first chunk does not read as an absurd rate).
    double bytesPerSecond(double now);

private:
    void forgetBefore(double now);

    double seconds_;
    double start_ = 0;
    // Arrivals close together share one entry, so the window holds a few dozen entries at any rate.
    std::deque<std::pair<double, std::int64_t>> arrivals_;
    std::int64_t inWindow_ = 0;
};

// The byte counts of a patch run's transfers, as they grow, turned into the rate the progress text
// shows. Every member may be called from several threads at once.
class ProgressAccount {
public:
    void restart(double now);
    // The transfer of `file` has received `received` body bytes so far.
    void transferred(const std::string& file, std::int64_t received, double now);
    // The transfer of `file` has ended after `received` bytes; the file's next transfer counts from zero.
    void transferEnded(const std::string& file, std::int64_t received, double now);
    double bytesPerSecond(double now);
    // Whether a transfer is under way (one that failed counts until the file's next transfer or the
    // next run): while one is, the rate is worth showing even when no byte arrives.
    bool transfersOpen() const;

private:
    void count(const std::string& file, std::int64_t received, double now);

    mutable std::mutex mutex_;
    std::map<std::string, std::int64_t> counted_;
    RateWindow window_;
};

// The percentage shown for `done` bytes of `total`: rounded to the nearest whole number, halves to
// the even one. With a total of zero, the share of completed files (`filesDone` of `fileCount`),
// rounded the same way. 100 only once every file is done: until then at most 99 (a file's bytes are all
// there before it is decoded, checked and put in place), and never below 0.
std::int64_t progressPercentage(std::int64_t done, std::int64_t total, int filesDone, std::size_t fileCount);

// "Updated N / M (x.y MiB/s, D of T MiB, about K min left)" for a rate in bytes per second (1 MiB/s =
// 1,048,576 bytes per second) and `done` of `total` bytes (KiB below 1 MiB, a decimal below 10 MiB). The
// time left is left out while the rate is zero or nothing is left.
std::string progressText(int filesDone, std::size_t fileCount, double bytesPerSecond, std::int64_t done,
                         std::int64_t total);

}  // namespace pkv
