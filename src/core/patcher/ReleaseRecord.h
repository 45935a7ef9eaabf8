// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace pkv {

// The file in the installation that holds the highest signed release numbers it has accepted, so that a
// server can never take it back to an older signed release.
inline constexpr const char* kReleaseRecordName = ".pkv-release";

// The highest release accepted for each key that signed one (by the key's text), so that releases of
// another key (a staging server's, taken with pellwick-patch --release-key) never raise the number the
// launcher's own keys are held to. The file holds one line per key, "NUMBER KEY", and an older
// launcher's single line "NUMBER", which holds for every key.
struct ReleaseRecord {
    std::map<std::string, std::uint64_t> byKey;
    std::optional<std::uint64_t> everyKey;

    // The number a release signed with any of `keys` must not fall below: the highest of theirs, so
    // that a key rolled over from cannot take the installation back.
    std::optional<std::uint64_t> highestFor(const std::vector<std::string>& keys) const;
};

// The record at `path`, or no value when there is none. Throws FileSystemError when something else is
// there (a link, which is never followed, above all), or a file that cannot be read or holds no record.
std::optional<ReleaseRecord> readReleaseRecord(const std::string& path);
// Writes the record whole to a new file beside `path` and renames it over `path`, durably. Throws
// FileSystemError.
void writeReleaseRecord(const std::string& path, const ReleaseRecord& record);

}  // namespace pkv
