// SPDX-License-Identifier: Apache-2.0
#include "logging/LogDirectory.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <vector>

#include "errors/Error.h"
#include "platform/FileSystem.h"
#include "platform/LocalTime.h"
#include "platform/Platform.h"

namespace pkv {

std::string runLogFileName(std::chrono::system_clock::time_point startedAt, long processId) {
    std::time_t seconds = std::chrono::system_clock::to_time_t(startedAt);
    std::tm local = localTime(seconds).fields;
    // The stamp takes 13 characters and its closing null, so 32 is ample.
    char stamp[32];
    // Two-digit year on purpose: the run-log name is "%y%m%d_%H%M%S".
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-y2k"
    std::strftime(stamp, sizeof stamp, "%y%m%d_%H%M%S", &local);
#pragma GCC diagnostic pop
    // The process id keeps apart two launchers started within the same second; 4711 ends the name
    // in "_4711.log".
    return std::string(stamp) + "_" + std::to_string(processId) + ".log";
}

std::string ensureLogDirectory(const std::string& patcherBaseDir) {
    std::string dir = joinPath(patcherBaseDir, kLogDirectoryName);
    makeDirectory(dir);
    // Pruned and written into: through a link, that would be done to whatever folder it names.
    switch (fileSystem().entryKind(dir)) {
        case EntryKind::Directory: return dir;
        case EntryKind::Link:
            throw FileSystemError("The log folder " + dir +
                                      " is a link: the launcher does not follow it. Remove it, and the launcher "
                                      "makes the folder anew",
                                  dir, ELOOP);
        case EntryKind::None:
        case EntryKind::Regular:
        case EntryKind::Other: break;
    }
    // Also reached when nothing is there although the folder was just requested.
    throw FileSystemError(
        "The log folder " + dir + " is not a folder. Remove it, and the launcher makes the folder anew", dir, ENOTDIR);
}

// Keeps the `keep` newest entries and removes the rest; 0 or less removes all. Any error while
// listing ends it before a single removal, since an incomplete list could rank the entries
// wrongly.
void pruneLogDirectory(const std::string& directory, int keep) {
    namespace fs = std::filesystem;
    struct Entry {
        fs::path path;
        fs::file_time_type time;
    };
    std::vector<Entry> entries;
    std::error_code ec;
    fs::directory_iterator it(pathFromUtf8(directory), ec);
    if (ec) return;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return;
        // last_write_time follows links and fails on one whose target is gone, which would stop
        // all pruning. A link therefore gets a fixed time.
        auto time = fs::symlink_status(it->path(), ec).type() == fs::file_type::symlink
                        ? fs::file_time_type{}
                        : fs::last_write_time(it->path(), ec);
        if (ec) return;
        entries.push_back({it->path(), time});
    }
    // A failed increment turns the iterator into the end one, so the loop stops without reaching
    // its own check.
    if (ec) return;
    // Newest first: times 10, 30, 20 become 30, 20, 10, and with keep 2 only the entry of 10 is
    // removed.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.time > b.time; });
    for (std::size_t i = static_cast<std::size_t>(std::max(keep, 0)); i < entries.size(); ++i) {
        if (fileSystem().removeFile(utf8FromPath(entries[i].path))) return;
    }
}

}  // namespace pkv
