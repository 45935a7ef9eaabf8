// SPDX-License-Identifier: Apache-2.0
#include "patcher/ReleaseRecord.h"

#include <charconv>

#include "errors/Error.h"
#include "platform/FileSystem.h"

namespace pkv {

std::optional<std::uint64_t> readReleaseRecord(const std::string& path) {
    auto bytes = readFileBytes(path);
    if (!bytes) return std::nullopt;
    // One number and a line feed: "42\n".
    std::uint64_t release = 0;
    const char* end = bytes->data() + bytes->size();
    auto [last, error] = std::from_chars(bytes->data(), end, release);
    if (error != std::errc() || last + 1 != end || *last != '\n' || release == 0)
        throw FileSystemError("holds no release number", path);
    return release;
}

void writeReleaseRecord(const std::string& path, std::uint64_t release) {
    const std::string bytes = std::to_string(release) + "\n";
    ReplacementFile file(path);
    file.write(bytes.data(), bytes.size());
    file.commit();
}

}  // namespace pkv
