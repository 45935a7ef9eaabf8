// SPDX-License-Identifier: Apache-2.0
#include "support/LogCapture.h"

#include <algorithm>

namespace pkv::test {

// Hooks an observer into the log sink for the object's lifetime and stores every message twice, as
// a short line and as the full record. One mutex guards both lists, and readers get copies.
LogCapture::LogCapture() {
    id_ = LogSink::addObserver(
        [this](const std::string& logger, LogLevel level, const std::string& message, const std::string& record) {
            std::lock_guard lock(mutex_);
            lines_.push_back(logger + " " + levelName(level) + " " + message);
            records_.push_back(record);
        });
}

LogCapture::~LogCapture() { LogSink::removeObserver(id_); }

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

std::vector<std::string> LogCapture::records() const {
    std::lock_guard lock(mutex_);
    return records_;
}

// Takes no lock itself: count() locks the same non-recursive mutex.
bool LogCapture::contains(const std::string& line) const { return count(line) > 0; }

int LogCapture::count(const std::string& line) const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(std::count(lines_.begin(), lines_.end(), line));
}

}  // namespace pkv::test
