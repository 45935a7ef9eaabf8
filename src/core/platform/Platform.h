// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace pkv {

// Everything the launcher asks the operating system about its identity, environment and time.
// The process uses the real one; tests install their own to play Windows or macOS on Linux.
class Platform {
public:
    virtual ~Platform() = default;

    // "win32" on every Windows, "linux", "darwin", or the system's own name elsewhere.
    virtual std::string osName() const;
    bool isWindows() const { return osName() == "win32"; }
    // The machine's native processor architecture as the OS reports it (not the process's), e.g. "AMD64".
    virtual std::string nativeArchitecture() const;
    virtual std::optional<std::string> environment(const std::string& name) const;
    // Directory holding the launcher's own executable: absolute, no trailing separator.
    virtual std::string executableDirectory() const;
    virtual std::string currentDirectory() const;
    // Whether any file-system entry exists at the path; an error counts as absent.
    virtual bool entryExists(const std::string& path) const;
    virtual long processId() const;
    // Logical processors this process may use: the machine's, bounded by its affinity mask and, on
    // Linux, its cgroup's CPU quota (usableProcessors).
    virtual int processorCount() const;

    virtual std::chrono::system_clock::time_point now() const;
    // Seconds of a monotonic clock.
    virtual double monotonicSeconds() const;
    virtual void sleepSeconds(double seconds) const;
};

// The process-wide platform. Tests replace it with ScopedPlatform before starting threads.
const Platform& platform();

class ScopedPlatform {
public:
    explicit ScopedPlatform(const Platform& replacement);
    ~ScopedPlatform();
    ScopedPlatform(const ScopedPlatform&) = delete;
    ScopedPlatform& operator=(const ScopedPlatform&) = delete;

private:
    const Platform* previous_;
};

// Path helpers that follow the Windows rules whatever the build runs on, so both can be tested here.
inline constexpr char kPathSeparator =
#ifdef _WIN32
    '\\';
#else
    '/';
#endif

// Ends each line of the text files the launcher writes, as the system's own editors expect.
inline constexpr const char* kLineEnd =
#ifdef _WIN32
    "\r\n";
#else
    "\n";
#endif

// base + separator + name, with no separator added when base is empty or already ends in one.
std::string joinPath(const std::string& base, const std::string& name);
bool isAbsolutePath(const std::string& path);
// The drive of a Windows path as written ("C:", "\\\\server\\share"), or "" for none.
std::string driveOf(const std::string& path);

}  // namespace pkv
