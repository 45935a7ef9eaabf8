// SPDX-License-Identifier: Apache-2.0
#include "patcher/ReleaseRecord.h"

#include <algorithm>
#include <charconv>
#include <string_view>

#include "errors/Error.h"
#include "platform/FileSystem.h"

namespace pkv {

// Reads, writes and queries the text file of accepted release numbers. The reader is strict: one
// bad line rejects the whole record with a throw, so damage is not mistaken for a missing file,
// which gives no value. highestFor starts from everyKey, which counts whatever keys are asked for:
// with everyKey 45 and 40 stored for a key, that key's answer is 45.
std::optional<std::uint64_t> ReleaseRecord::highestFor(const std::vector<std::string>& keys) const {
    std::optional<std::uint64_t> highest = everyKey;
    for (const auto& key : keys) {
        if (auto it = byKey.find(key); it != byKey.end()) highest = std::max(highest.value_or(0), it->second);
    }
    return highest;
}

std::optional<ReleaseRecord> readReleaseRecord(const std::string& path) {
    switch (fileSystem().entryKind(path)) {
        case EntryKind::None: return std::nullopt;
        case EntryKind::Regular: break;
        case EntryKind::Link: throw FileSystemError("is a link, which is not followed", path);
        case EntryKind::Directory:
        case EntryKind::Other: throw FileSystemError("is not a regular file", path);
    }
    auto bytes = readRegularFile(path);
    // The entry may have changed since its kind was looked up, so the result of the read is
    // checked as well.
    if (!bytes) throw FileSystemError("is not a regular file", path);
    // Lines "42 KEY\n", or an older launcher's "42\n".
    ReleaseRecord record;
    std::string_view rest = *bytes;
    if (rest.empty()) throw FileSystemError("holds no release number", path);
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        // A last line without its newline is refused, so a file cut short after "42" of "420 KEY"
        // does not pass as release 42.
        if (end == std::string_view::npos) throw FileSystemError("holds no release number", path);
        const std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end + 1);
        std::uint64_t release = 0;
        auto [last, error] = std::from_chars(line.data(), line.data() + line.size(), release);
        const std::string_view key = line.substr(static_cast<std::size_t>(last - line.data()));
        if (error != std::errc() || release == 0) throw FileSystemError("holds no release number", path);
        if (key.empty()) {
            record.everyKey = release;
        } else if (key.size() > 1 && key[0] == ' ' && key.find_first_of(" \r", 1) == std::string_view::npos) {
            record.byKey[std::string(key.substr(1))] = release;
        } else {
            throw FileSystemError("holds no release number", path);
        }
    }
    return record;
}

void writeReleaseRecord(const std::string& path, const ReleaseRecord& record) {
    std::string bytes;
    // A record without any number would give an empty file, which readReleaseRecord refuses.
    for (const auto& [key, release] : record.byKey) bytes += std::to_string(release) + " " + key + "\n";
    if (record.everyKey) bytes += std::to_string(*record.everyKey) + "\n";
    ReplacementFile file(path);
    file.write(bytes.data(), bytes.size());
    file.commit();
}

}  // namespace pkv
