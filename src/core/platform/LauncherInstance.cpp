// SPDX-License-Identifier: Apache-2.0
#include "platform/LauncherInstance.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>
#endif

#include "platform/Platform.h"

namespace pkv {
namespace {

// FNV-1a: the same name in every build and process, without a library.
std::string nameHash(const std::string& text) {
    std::uint64_t hash = 14695981039346656037ULL;
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 1099511628211ULL;
    }
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
    return hex;
}

#ifndef _WIN32
// The longest socket path every POSIX system takes (sun_path holds 104 bytes on macOS, with its NUL).
constexpr std::size_t kLongestSocketPath = 103;

// A directory of this user's alone: owned by them, open to nobody else, not a link.
bool privateDirectory(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return false;
    return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 077) == 0;
}

// Private directories of this user's in the order they are preferred.
std::vector<std::string> privateRuntimeDirectories(const Platform& platform) {
    std::vector<std::string> found;
    // The session's own runtime directory (systemd makes it 0700 for the user).
    if (auto runtime = platform.environment("XDG_RUNTIME_DIR");
        runtime && isAbsolutePath(*runtime) && privateDirectory(*runtime)) {
        found.push_back(*runtime);
    }
    // A directory of ours in the temporary folder; one that someone else made first is not used.
    std::string temp = platform.environment("TMPDIR").value_or("");
    if (!isAbsolutePath(temp)) temp = "/tmp";
    std::string own = joinPath(temp, "pellwick-launcher-" + std::to_string(::geteuid()));
    if ((::mkdir(own.c_str(), 0700) == 0 || errno == EEXIST) && privateDirectory(own)) found.push_back(own);
    return found;
}

std::string canonicalPath(const std::string& path) {
    char resolved[PATH_MAX];
    return ::realpath(path.c_str(), resolved) ? std::string(resolved) : path;
}
#endif

}  // namespace

std::optional<LauncherInstanceAddress> launcherInstanceAddress(const Platform& platform,
                                                               const std::string& installation) {
#ifdef _WIN32
    // Pipe names are one namespace for the whole machine: the user is part of the name, and Qt's
    // server admits this user alone. Paths differ in case only by how they were typed.
    std::string folder = installation;
    for (char& c : folder) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c == '/') c = '\\';
    }
    std::string user =
        platform.environment("USERDOMAIN").value_or("") + "\\" + platform.environment("USERNAME").value_or("");
    std::string name = "pellwick-launcher-" + nameHash(user + '\n' + folder);
    auto local = platform.environment("LOCALAPPDATA");
    if (!local || !isAbsolutePath(*local)) return std::nullopt;
    return LauncherInstanceAddress{joinPath(*local, name + ".lock"), name};
#else
    std::string name =
        "pellwick-launcher-" + nameHash(std::to_string(::geteuid()) + '\n' + canonicalPath(installation));
    for (const auto& directory : privateRuntimeDirectories(platform)) {
        LauncherInstanceAddress address{joinPath(directory, name + ".lock"), joinPath(directory, name + ".socket")};
        if (address.socketName.size() <= kLongestSocketPath) return address;
    }
    return std::nullopt;
#endif
}

}  // namespace pkv
