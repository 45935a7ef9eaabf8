// SPDX-License-Identifier: Apache-2.0
#include "platform/Platform.h"

#include "platform/FileSystem.h"
#include "platform/Processors.h"

#include <atomic>
#include <bit>
#include <cctype>
#include <cstdlib>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#include <process.h>

#include "platform/WindowsText.h"
#else
#include <sched.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <climits>
#endif
#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

namespace pkv {
namespace {

// Answers the program's questions about the operating system through virtual methods whose
// per-system branches are chosen at compile time. platform() hands out the installed replacement,
// or the one static instance while the shared pointer is null; ScopedPlatform swaps that pointer
// and later puts the old one back. The processor count gathers machine, affinity and quota limits
// and leaves the choice among them to usableProcessors. The path helpers at the end work on text
// alone and touch no file.
const Platform& realPlatform() {
    static const Platform instance;
    return instance;
}

// Borrowed, not owned; null means the real platform. A replacement must outlive its ScopedPlatform
// and the references platform() gave out meanwhile.
std::atomic<const Platform*> currentPlatform{nullptr};

#ifdef __linux__
// The smallest quota on the way from the process's cgroup up to the root: a parent's limit holds for
// every group under it.
std::optional<double> cgroupQuota() {
    auto self = readFileBytes("/proc/self/cgroup");
    if (!self) return std::nullopt;
    auto path = cgroupV2Path(*self);
    if (!path) return std::nullopt;
    std::optional<double> smallest;
    // For "/a/b" this reads the groups "/a/b", "/a" and "", the last being the root of the cgroup
    // mount. The path starts with a slash, so rfind finds one until the loop ends.
    for (std::string group = *path;;) {
        if (auto text = readFileBytes("/sys/fs/cgroup" + group + "/cpu.max")) {
            // A group whose file is absent or says "max" yields no quota and leaves the smallest
            // so far as it is.
            if (auto quota = cgroupCpuQuota(*text); quota && (!smallest || *quota < *smallest)) smallest = quota;
        }
        if (group.empty() || group == "/") break;
        group.erase(group.rfind('/'));
    }
    return smallest;
}
#endif

}  // namespace

std::string Platform::osName() const {
#if defined(_WIN32)
    return "win32";
#elif defined(__APPLE__)
    return "darwin";
#elif defined(__linux__)
    return "linux";
#else
    struct utsname u {};
    if (uname(&u) != 0) return "unknown";
    std::string name = u.sysname;
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name;
#endif
}

std::string Platform::nativeArchitecture() const {
#ifdef _WIN32
    SYSTEM_INFO info;
    // GetSystemInfo would describe the emulated processor to a program running under WOW64; this
    // call reports the machine's own.
    GetNativeSystemInfo(&info);
    switch (info.wProcessorArchitecture) {
        case PROCESSOR_ARCHITECTURE_AMD64: return "AMD64";
        case PROCESSOR_ARCHITECTURE_ARM64: return "ARM64";
        case PROCESSOR_ARCHITECTURE_INTEL: return "x86";
        default: return "unknown";
    }
#else
    struct utsname u {};
    return uname(&u) == 0 ? std::string(u.machine) : std::string();
#endif
}

std::optional<std::string> Platform::environment(const std::string& name) const {
#ifdef _WIN32
    // The narrow environment is in the ANSI code page; ours is UTF-8.
    const wchar_t* wide = _wgetenv(widen(name).c_str());
    if (!wide) return std::nullopt;
    return narrow(wide);
#else
    const char* value = std::getenv(name.c_str());
    if (!value) return std::nullopt;
    return std::string(value);
#endif
}

std::string Platform::executableDirectory() const {
#if defined(_WIN32)
    std::wstring buffer(32768, L'\0');
    DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    buffer.resize(n);
    return parentDirectory(narrow(buffer));
#elif defined(__APPLE__)
    char buffer[PATH_MAX];
    uint32_t size = sizeof buffer;
    if (_NSGetExecutablePath(buffer, &size) != 0) return currentDirectory();
    char resolved[PATH_MAX];
    return parentDirectory(realpath(buffer, resolved) ? resolved : buffer);
#else
    char buffer[PATH_MAX];
    // readlink adds no terminator, so the string below is built from the returned length.
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return currentDirectory();
    return parentDirectory(std::string(buffer, static_cast<size_t>(n)));
#endif
}

std::string Platform::currentDirectory() const {
#ifdef _WIN32
    // With no buffer the call returns the size including the terminator; the second call returns
    // the length without it. If the directory's name grew in between, n is not below size and the
    // result is empty.
    DWORD size = GetCurrentDirectoryW(0, nullptr);
    std::wstring buffer(size, L'\0');
    DWORD n = GetCurrentDirectoryW(size, buffer.data());
    buffer.resize(n < size ? n : 0);
    return narrow(buffer);
#else
    char buffer[PATH_MAX];
    return getcwd(buffer, sizeof buffer) ? std::string(buffer) : std::string(".");
#endif
}

bool Platform::entryExists(const std::string& path) const {
#ifdef _WIN32
    return GetFileAttributesW(widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
#else
    struct stat st {};
    // lstat does not follow a link at the path, so a link whose target is gone still exists here.
    return lstat(path.c_str(), &st) == 0;
#endif
}

long Platform::processId() const {
#ifdef _WIN32
    return static_cast<long>(_getpid());
#else
    return static_cast<long>(getpid());
#endif
}

int Platform::processorCount() const {
    ProcessorLimits limits;
    // hardware_concurrency may return 0, which usableProcessors takes as unknown.
    limits.machine = static_cast<int>(std::thread::hardware_concurrency());
#if defined(_WIN32)
    DWORD_PTR processMask = 0, systemMask = 0;
    // Windows can succeed with zero masks when the process has threads in several processor
    // groups; the affinity then stays unset rather than becoming 0.
    if (GetProcessAffinityMask(GetCurrentProcess(), &processMask, &systemMask) && processMask != 0) {
        limits.affinity = std::popcount(static_cast<unsigned long long>(processMask));
    }
#elif defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) limits.affinity = CPU_COUNT(&set);
    limits.quota = cgroupQuota();
#endif
    return usableProcessors(limits);
}

std::chrono::system_clock::time_point Platform::now() const { return std::chrono::system_clock::now(); }

double Platform::monotonicSeconds() const {
    // The clock's starting point is arbitrary, so only differences between two readings mean
    // anything.
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void Platform::sleepSeconds(double seconds) const {
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

const Platform& platform() {
    // Acquire pairs with the exchange in ScopedPlatform, so a thread that sees the replacement's
    // address also sees the object fully built.
    const Platform* p = currentPlatform.load(std::memory_order_acquire);
    return p ? *p : realPlatform();
}

// Keeping the former pointer lets scopes nest, provided they end in the reverse order of their
// start.
ScopedPlatform::ScopedPlatform(const Platform& replacement) : previous_(currentPlatform.exchange(&replacement)) {}
ScopedPlatform::~ScopedPlatform() { currentPlatform.store(previous_); }

std::string joinPath(const std::string& base, const std::string& name) {
    if (base.empty()) return name;
    char last = base.back();
    if (last == '/' || last == kPathSeparator) return base + name;
    return base + kPathSeparator + name;
}

bool isAbsolutePath(const std::string& path) {
    if (path.empty()) return false;
    if (path[0] == '/' || path[0] == '\\') return true;
    // The cast matters: isalpha is undefined for negative values, which a UTF-8 byte can be where
    // char is signed.
    return path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0]));
}

std::string driveOf(const std::string& path) {
    if (path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0]))) {
        return path.substr(0, 2);
    }
    // UNC: \\server\share
    if (path.size() > 2 && (path[0] == '\\' || path[0] == '/') && (path[1] == '\\' || path[1] == '/')) {
        // In \\srv\share\dir the server ends at index 5 and the share at 11, so the first 11
        // characters, \\srv\share, are returned. With nothing after the share, shareEnd is npos
        // and substr takes the whole path.
        auto serverEnd = path.find_first_of("/\\", 2);
        if (serverEnd == std::string::npos || serverEnd == 2) return "";
        auto shareEnd = path.find_first_of("/\\", serverEnd + 1);
        if (shareEnd == serverEnd + 1) return "";
        return path.substr(0, shareEnd);
    }
    return "";
}

}  // namespace pkv
