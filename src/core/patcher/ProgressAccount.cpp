// SPDX-License-Identifier: Apache-2.0
#include "patcher/ProgressAccount.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace pkv {
namespace {

// Turns the running byte counts of transfers into a recent rate, and that rate with the run's
// totals into a percentage and a line of text. ProgressAccount reduces each cumulative count to
// the bytes that are new and feeds them to its RateWindow, which sums them by arrival time.
// ProgressAccount's public methods take the lock; count and RateWindow take none and rely on it.
// The caller passes the time in, and it must not run backwards, because old entries are dropped
// from the front only.
constexpr double kBytesPerMiB = 1048576.0;
// Arrivals within this time of the newest entry are added to it.
constexpr double kArrivalGrain = 0.1;
constexpr double kShortestSpan = 1.0;
// Amounts are whole MiB from this total on; below it they carry a decimal, and below 1 MiB they are KiB,
// so that a small update does not read "0 of 1 MiB".
constexpr double kWholeMiBFrom = 10.0;

// Wide enough for a byte count times 100.
__extension__ typedef __int128 Wide;

// Needs a denominator above zero. Comparing twice the remainder with the denominator finds exact
// halves without fractions: 100/8 is 12 remainder 4, a half, and stays at the even 12, while 300/8
// is 37 remainder 4 and goes up to 38.
std::int64_t roundHalfEven(Wide numerator, Wide denominator) {
    Wide q = numerator / denominator;
    Wide twice = 2 * (numerator % denominator);
    if (twice > denominator || (twice == denominator && q % 2 != 0)) ++q;
    return static_cast<std::int64_t>(q);
}

std::string timeLeft(double seconds) {
    // Rounded up, so a single second still reads as 1 min. 7170 s are 119.5 min, become 120 and
    // read "about 2 h left".
    const double minutes = std::ceil(seconds / 60.0);
    if (minutes < 120) return "about " + std::to_string(static_cast<long long>(minutes)) + " min left";
    return "about " + std::to_string(static_cast<long long>(std::llround(minutes / 60.0))) + " h left";
}

}  // namespace

void RateWindow::restart(double now) {
    start_ = now;
    arrivals_.clear();
    inWindow_ = 0;
}

void RateWindow::add(std::int64_t bytes, double now) {
    if (bytes <= 0) return;
    // A shared entry keeps the time of its first bytes, so a steady stream opens a new entry about
    // every 0.1 s instead of stretching one for ever.
    if (!arrivals_.empty() && now - arrivals_.back().first < kArrivalGrain) {
        arrivals_.back().second += bytes;
    } else {
        arrivals_.emplace_back(now, bytes);
    }
    inWindow_ += bytes;
}

void RateWindow::forgetBefore(double now) {
    while (!arrivals_.empty() && arrivals_.front().first <= now - seconds_) {
        // An entry leaves whole, and inWindow_ falls with it, so the sum always matches the
        // entries still held.
        inWindow_ -= arrivals_.front().second;
        arrivals_.pop_front();
    }
}

double RateWindow::bytesPerSecond(double now) {
    forgetBefore(now);
    // std::clamp needs its lower bound not above its upper one, so the window must be at least a
    // second long.
    const double span = std::clamp(now - start_, kShortestSpan, seconds_);
    return static_cast<double>(inWindow_) / span;
}

void ProgressAccount::restart(double now) {
    std::lock_guard lock(mutex_);
    counted_.clear();
    window_.restart(now);
}

void ProgressAccount::count(const std::string& file, std::int64_t received, double now) {
    // A file not seen before starts at 0. Counts of 100, 250 and then 40 add 100, 150 and 40.
    auto [it, added] = counted_.try_emplace(file, 0);
    // A count below the one seen is a transfer of the file that started over: all of it is new.
    const std::int64_t fresh = received >= it->second ? received - it->second : received;
    it->second = received;
    window_.add(fresh, now);
}

void ProgressAccount::transferred(const std::string& file, std::int64_t received, double now) {
    std::lock_guard lock(mutex_);
    count(file, received, now);
}

void ProgressAccount::transferEnded(const std::string& file, std::int64_t received, double now) {
    std::lock_guard lock(mutex_);
    // The last bytes must be counted before the entry goes. Without the erase, a next transfer
    // whose first count is 600 after one that ended at 500 would add only 100.
    count(file, received, now);
    counted_.erase(file);
}

double ProgressAccount::bytesPerSecond(double now) {
    std::lock_guard lock(mutex_);
    return window_.bytesPerSecond(now);
}

bool ProgressAccount::transfersOpen() const {
    std::lock_guard lock(mutex_);
    return !counted_.empty();
}

std::int64_t progressPercentage(std::int64_t done, std::int64_t total, int filesDone, std::size_t fileCount) {
    // A negative filesDone is raised to 0 first, since the cast would turn it into a huge number
    // and give 100. A fileCount of 0 also returns here, which keeps it from being a divisor below.
    if (static_cast<std::size_t>(std::max(filesDone, 0)) >= fileCount) return 100;
    const std::int64_t share = total > 0
                                   ? roundHalfEven(static_cast<Wide>(done) * 100, total)
                                   : roundHalfEven(static_cast<Wide>(filesDone) * 100, static_cast<Wide>(fileCount));
    // 999 of 1000 bytes round to 100 but show as 99 while a file is still open.
    return std::clamp<std::int64_t>(share, 0, 99);
}

std::string progressText(int filesDone, std::size_t fileCount, double bytesPerSecond, std::int64_t done,
                         std::int64_t total) {
    // The total is made non-negative first, because it is the upper bound of the next clamp.
    total = std::max<std::int64_t>(total, 0);
    done = std::clamp<std::int64_t>(done, 0, total);
    const double totalMiB = static_cast<double>(total) / kBytesPerMiB;
    const double rateMiB = bytesPerSecond / kBytesPerMiB, doneMiB = static_cast<double>(done) / kBytesPerMiB;
    char text[160];
    if (totalMiB < 1) {
        std::snprintf(text, sizeof text, "%.1f MiB/s, %.0f of %.0f KiB", rateMiB, doneMiB * 1024, totalMiB * 1024);
    } else if (totalMiB < kWholeMiBFrom) {
        std::snprintf(text, sizeof text, "%.1f MiB/s, %.1f of %.1f MiB", rateMiB, doneMiB, totalMiB);
    } else {
        std::snprintf(text, sizeof text, "%.1f MiB/s, %.0f of %.0f MiB", rateMiB, doneMiB, totalMiB);
    }
    std::string details = text;
    // A rate of zero must not reach the division.
    if (bytesPerSecond > 0 && done < total) {
        details += ", " + timeLeft(static_cast<double>(total - done) / bytesPerSecond);
    }
    return "Updated " + std::to_string(filesDone) + " / " + std::to_string(fileCount) + " (" + details + ")";
}

}  // namespace pkv
