// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace pkv {

// What the file system says of a file without reading it. Writing the file changes its modification
// time at least (see the digest records for the one case where that is not enough).
struct FileStamp {
    std::uint64_t size = 0;
    std::int64_t modifiedNs = 0;  // since the Unix epoch
    std::int64_t changedNs = 0;   // the inode's change time; 0 on Windows, which has none
    std::uint64_t fileId = 0;     // the inode; the file index on Windows
    std::uint64_t volume = 0;     // the device; the volume serial number on Windows

    bool operator==(const FileStamp&) const = default;
};

// The stamp of the regular file at `path`, read without following a link. No value for a link, a
// directory or any other kind of entry, nor when there is nothing there or it cannot be read.
std::optional<FileStamp> regularFileStamp(const std::string& path);

// The resolution of the modification times that the file system holding `path` keeps: two seconds on
// FAT and exFAT, else 1 ns (finer file systems store what the kernel's clock gives).
std::int64_t timestampGranularityNs(const std::string& path);

}  // namespace pkv
