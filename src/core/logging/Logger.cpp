// SPDX-License-Identifier: Apache-2.0
#include "logging/Logger.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>

#include "errors/Error.h"
#include "platform/FileSystem.h"
#include "platform/LocalTime.h"
#include "platform/Platform.h"

namespace pkv {
namespace {

struct SinkState {
    std::mutex mutex;
    std::FILE* file = nullptr;
    LogLevel threshold = LogLevel::Info;
    std::map<int, LogSink::Observer> observers;
    int nextObserver = 1;
};

SinkState& sink() {
    static SinkState* state = new SinkState;  // never destroyed: workers may still log while the process ends
    return *state;
}

void emit(const std::string& name, LogLevel level, std::string_view message, const std::vector<std::string>& extra) {
    SinkState& s = sink();
    std::lock_guard lock(s.mutex);
    if (static_cast<int>(level) < static_cast<int>(s.threshold)) return;
    // Each record's own lines alone start lines: a name or message from outside stays on its line.
    std::string record =
        formatLogLine(platform().now(), escapeControlCharacters(name), level, escapeControlCharacters(message));
    for (const auto& line : extra) {
        record += '\n';
        record += escapeControlCharacters(line);
    }
    if (s.file) {
        std::string out;
        for (char c : record) {
            if (c == '\n') out += kLineEnd;
            else out += c;
        }
        out += kLineEnd;
        std::fwrite(out.data(), 1, out.size(), s.file);
        std::fflush(s.file);
    }
    for (auto& [id, observer] : s.observers) observer(name, level, std::string(message), record);
}

}  // namespace

std::string escapeControlCharacters(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if ((c < 0x20 && c != '\t') || c == 0x7f) {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
        } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
            // U+0080 to U+009F in UTF-8: the C1 controls (CSI is U+009B).
            const auto c1 = static_cast<unsigned char>(text[++i]);
            out += "\\u00";
            out += kHex[c1 >> 4];
            out += kHex[c1 & 0xf];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

const char* levelName(LogLevel level) {
    switch (level) {
        case LogLevel::Debug: return "DEBUG";
        case LogLevel::Info: return "INFO";
        case LogLevel::Warning: return "WARNING";
        case LogLevel::Error: return "ERROR";
        case LogLevel::Critical: return "CRITICAL";
    }
    // Reached only by a value outside the enumerators.
    return "INFO";
}

std::string formatLogLine(std::chrono::system_clock::time_point when, std::string_view logger, LogLevel level,
                          std::string_view message) {
    using namespace std::chrono;
    std::time_t seconds = system_clock::to_time_t(when);
    auto millis = duration_cast<milliseconds>(when.time_since_epoch()).count() % 1000;
    // The remainder takes the sign of the dividend: -250 becomes 750, which keeps the field within
    // 0 to 999.
    if (millis < 0) millis += 1000;
    LocalTime local = localTime(seconds);
    char stamp[64];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local.fields);
    std::string line = stamp;
    line += utcOffsetText(local.utcOffsetMinutes);
    line += ',';
    line += std::to_string(millis);
    line += ' ';
    line += logger;
    line += ' ';
    line += levelName(level);
    line += ' ';
    line += message;
    return line;
}

Logger::Logger(std::string name) : name_(std::move(name)) {}

Logger Logger::root() { return Logger("root"); }

void Logger::log(LogLevel level, std::string_view message) const { emit(name_, level, message, {}); }

void Logger::log(LogLevel level, std::string_view message, std::exception_ptr failure) const {
    // A null failure adds no lines, so the record equals that of the plain overload.
    emit(name_, level, message, failure ? renderFailure(failure) : std::vector<std::string>{});
}

void LogSink::openFile(const std::string& path) {
    std::FILE* f = pkv::openForAppending(path);  // never inherited by the game
    if (!f) {
        int err = errno;
        if (err == ELOOP) {
            throw FileSystemError("The run log " + path + " is a link: the launcher does not follow it", path, err);
        }
        throw FileSystemError("Cannot open the run log " + path + ": " + std::strerror(err), path, err);
    }
    SinkState& s = sink();
    std::lock_guard lock(s.mutex);
    if (s.file) std::fclose(s.file);
    s.file = f;
}

void LogSink::setThreshold(LogLevel level) {
    std::lock_guard lock(sink().mutex);
    sink().threshold = level;
}

void LogSink::flush() {
    std::lock_guard lock(sink().mutex);
    if (sink().file) std::fflush(sink().file);
}

void LogSink::close() {
    std::lock_guard lock(sink().mutex);
    if (sink().file) std::fclose(sink().file);
    // emit, flush and close test for null, so later records skip the file and a second close does
    // nothing.
    sink().file = nullptr;
}

int LogSink::addObserver(Observer observer) {
    std::lock_guard lock(sink().mutex);
    // Ids count up and are not reused, so removing an old id cannot hit a newer observer.
    int id = sink().nextObserver++;
    sink().observers.emplace(id, std::move(observer));
    return id;
}

void LogSink::removeObserver(int id) {
    std::lock_guard lock(sink().mutex);
    sink().observers.erase(id);
}

}  // namespace pkv
