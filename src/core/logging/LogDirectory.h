// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <string>

namespace pkv {

inline constexpr const char* kLogDirectoryName = "logs_launcher";
inline constexpr int kLogsKept = 15;

// "%y%m%d_%H%M%S" in local time, "_", the process id, ".log".
std::string runLogFileName(std::chrono::system_clock::time_point startedAt, long processId);

// Creates the log directory (one level: the base must exist) unless an entry of that name exists.
// Throws FileSystemError.
std::string ensureLogDirectory(const std::string& patcherBaseDir);

// Keeps the newest `keep` entries (any kind, ordered by modification time, ties in listing order)
// and deletes the rest as files. The first failure ends the pruning quietly.
void pruneLogDirectory(const std::string& directory, int keep = kLogsKept);

}  // namespace pkv
