// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace pkv {

// The file in the installation that holds the highest signed release number it has accepted, so that a
// server can never take it back to an older signed release.
inline constexpr const char* kReleaseRecordName = ".pkv-release";

// The number the file at `path` holds, or no value when there is no file there. Throws FileSystemError
// when there is one that cannot be read or holds no number.
std::optional<std::uint64_t> readReleaseRecord(const std::string& path);
// Writes the number whole to a new file beside `path` and renames it over `path`. Throws FileSystemError.
void writeReleaseRecord(const std::string& path, std::uint64_t release);

}  // namespace pkv
