// SPDX-License-Identifier: Apache-2.0
#include "platform/ProcessorBudget.h"

#include "platform/Platform.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace pkv {
namespace {

// Works out how many processors and how much memory the process may use. The processor count goes
// through platform(), so an installed replacement changes it, while the memory is asked of the
// system directly. On Linux usableMemory finds the cgroup folder with cgroupDir, takes the limit
// file's firstLine and lets bytesOfLimit judge the text.
std::optional<std::uint64_t> number(std::string_view text) {
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end == text.data()) return std::nullopt;
    return value;
}

// A file that cannot be opened gives an empty line, which number() turns into no value.
std::string firstLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

#ifndef _WIN32
// The process's own cgroup folders: v2's unified one, and v1's for a controller.
std::string cgroupDir(const std::string& controller) {
    std::ifstream in("/proc/self/cgroup");
    std::string line, v2;
    while (std::getline(in, line)) {
        // "ID:CONTROLLERS:PATH"
        auto first = line.find(':'), second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;
        std::string controllers = line.substr(first + 1, second - first - 1), path = line.substr(second + 1);
        // Only remembered, not returned: where v1 and v2 are both mounted, a later v1 line naming
        // the controller still wins. "4:memory:/x" gives /sys/fs/cgroup/memory/x, "0::/x" gives
        // /sys/fs/cgroup/x.
        if (controllers.empty()) v2 = "/sys/fs/cgroup" + path;
        std::stringstream list(controllers);
        for (std::string c; std::getline(list, c, ',');) {
            if (c == controller) return std::string("/sys/fs/cgroup/").append(controller).append(path);
        }
    }
    return v2;
}
#endif

}  // namespace

unsigned usableProcessors() { return static_cast<unsigned>(std::max(1, platform().processorCount())); }

std::optional<std::uint64_t> bytesOfLimit(const std::string& memoryMax) {
    auto bytes = number(memoryMax);
    // v1 writes "no limit" as a number near 2^63.
    if (!bytes || *bytes >= (1ull << 62)) return std::nullopt;
    return bytes;
}

#ifdef _WIN32

std::optional<std::uint64_t> usableMemory() {
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof status;
    if (!GlobalMemoryStatusEx(&status)) return std::nullopt;
    return status.ullTotalPhys;
}

#else

std::optional<std::uint64_t> usableMemory() {
    long pages = ::sysconf(_SC_PHYS_PAGES), pageSize = ::sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || pageSize <= 0) return std::nullopt;
    // Both factors are widened first, since long may have 32 bits and the product would overflow.
    std::uint64_t physical = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
#ifdef __linux__
    const std::string dir = cgroupDir("memory");
    std::optional<std::uint64_t> limit = bytesOfLimit(firstLine(dir + "/memory.max"));
    // Reached when memory.max is absent or says "max"; the v1 name is tried then.
    if (!limit) limit = bytesOfLimit(firstLine(dir + "/memory.limit_in_bytes"));
    if (limit) physical = std::min(physical, *limit);
#endif
    return physical;
}

#endif

}  // namespace pkv
