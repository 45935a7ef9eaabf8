// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "logging/Logger.h"

namespace pkv::test {

// Collects the records written to the run log while it lives, as "logger LEVEL message" lines.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const;
    // Whole records, trace lines included, with their time stamps.
    std::vector<std::string> records() const;
    bool contains(const std::string& line) const;
    int count(const std::string& line) const;

private:
    int id_;
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    std::vector<std::string> records_;
};

}  // namespace pkv::test
