// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <string>
#include <string_view>

namespace pkv {

enum class LogLevel { Debug = 10, Info = 20, Warning = 30, Error = 40, Critical = 50 };

const char* levelName(LogLevel level);

// One line of the run log: local time with the UTC offset, milliseconds without leading zeros,
// the logger's name, the level and the message, e.g. "2024-01-31T15:45:02+0100,57 root INFO Starting v1.5.9".
std::string formatLogLine(std::chrono::system_clock::time_point when, std::string_view logger, LogLevel level,
                          std::string_view message);

// Text that may come from outside (a server's answer, a manifest's names, a failure's description) as
// it is written to a terminal and the run log: every control character but the tab (C0, DEL and the C1
// range, which terminals obey as escape codes) becomes "\xNN" or "\u00NN", so that it can neither
// move the cursor, retitle the window nor start a line of its own.
std::string escapeControlCharacters(std::string_view text);

// A named logger of the tree under the root. Children carry their own full name only ("Patcher",
// "ManagedFile.data/a.bin"); the root is written as "root". Cheap to copy; safe from any thread.
class Logger {
public:
    explicit Logger(std::string name);
    static Logger root();

    const std::string& name() const { return name_; }

    void log(LogLevel level, std::string_view message) const;
    // The record is followed by the failure's description and stack trace on the next lines.
    void log(LogLevel level, std::string_view message, std::exception_ptr failure) const;

    void info(std::string_view message) const { log(LogLevel::Info, message); }
    void warning(std::string_view message) const { log(LogLevel::Warning, message); }
    void error(std::string_view message) const { log(LogLevel::Error, message); }
    void error(std::string_view message, std::exception_ptr failure) const { log(LogLevel::Error, message, failure); }

private:
    std::string name_;
};

// The run log's destination. Records below the threshold are dropped; each record is written whole.
class LogSink {
public:
    // Opens the file for appending (close-on-exec); throws FileSystemError when it cannot.
    static void openFile(const std::string& path);
    static void setThreshold(LogLevel level);
    static void flush();
    static void close();

    // Receives every record that passes the threshold, already formatted (lines without line endings).
    using Observer = std::function<void(const std::string& logger, LogLevel level, const std::string& message,
                                        const std::string& formattedRecord)>;
    static int addObserver(Observer observer);
    static void removeObserver(int id);
};

}  // namespace pkv
