// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/FileStamp.h"

namespace pkv {

// The file in the installation that holds the digest records.
inline constexpr const char* kDigestRecordsName = ".pkv-digests";

// The SHA-1 digests that runs computed from the game files' content or verified after writing them,
// each with the file's stamp at that moment, so that a later run need not read a file that has not
// changed since. A record counts only while every field of the stamp matches the file as it is now and
// the record is not racy: a file modified within the timestamp granule in which the records were written
// could have changed after its stamp was taken without changing the stamp, so its record is not
// trusted. A lost or damaged records file costs one full reading of the files, never a wrong digest.
// Safe to use from several threads.
class DigestRecords {
public:
    // Replaces the records by those of the file at `path` (written by save()): none when there is no
    // regular file there, or it cannot be read, is damaged or of another version. `granularityNs`: the
    // resolution of the modification times of the file system that holds the game files.
    void load(const std::string& path, std::int64_t granularityNs);

    // The recorded digest of the file `name`, found at `location`, when its record still holds.
    std::optional<std::string> digest(const std::string& name, const std::string& location) const;
    // The names recorded with `digest`, whether or not their records still hold.
    std::vector<std::string> namesWithDigest(const std::string& digest) const;
    // Records the digest of `name` with the file's stamp.
    void remember(const std::string& name, const FileStamp& stamp, const std::string& digest);
    void forget(const std::string& name);

    // Writes the records of the files `names` whole to `path` and renames the file into place, when
    // they differ from those loaded. Must run while no other run can write the installation.
    void save(const std::string& path, const std::vector<std::string>& names);

    // The file's bytes, and reading them back (no value for bytes that are not a records file of this
    // version, or whose check digest does not match).
    struct Record {
        FileStamp stamp;
        std::string digest;
        bool operator==(const Record&) const = default;
    };
    using Records = std::map<std::string, Record>;
    static std::string encode(const Records& records);
    static std::optional<Records> decode(std::string_view bytes);

private:
    mutable std::mutex mutex_;
    Records records_;
    bool changed_ = false;
};

}  // namespace pkv
