// SPDX-License-Identifier: Apache-2.0
#include "patcher/DigestRecords.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "errors/Error.h"
#include "patcher/Sha1.h"
#include "platform/FileSystem.h"

namespace pkv {
namespace {

// Version 1: the magic, then a 4-byte version, a 4-byte count and the records, each a 4-byte name length,
// the name (UTF-8), five 8-byte stamp fields (size, modification and change times in ns, file id,
// volume) and the 40-character digest; last, the SHA-1 of everything before it, as 40 characters.
// Integers are little-endian.
constexpr std::string_view kRecordsMagic = "PKV digest records\n";
constexpr std::uint32_t kVersion = 1;
constexpr std::size_t kDigestLength = 40;
constexpr std::size_t kFixedRecordBytes = 4 + 5 * 8 + kDigestLength;
// A records file larger than this is not one of ours (a million files of long names fit).
constexpr std::uint64_t kMaxFileBytes = 512u << 20;

void putUnsigned(std::string& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

class Reader {
public:
    explicit Reader(std::string_view bytes) : bytes_(bytes) {}
    bool take(std::size_t n, std::string_view& out) {
        if (bytes_.size() - at_ < n) return false;
        out = bytes_.substr(at_, n);
        at_ += n;
        return true;
    }
    bool number(int bytes, std::uint64_t& value) {
        std::string_view raw;
        if (!take(static_cast<std::size_t>(bytes), raw)) return false;
        value = 0;
        for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(raw[i]);
        return true;
    }
    std::size_t left() const { return bytes_.size() - at_; }

private:
    std::string_view bytes_;
    std::size_t at_ = 0;
};

bool isDigest(std::string_view text) {
    return text.size() == kDigestLength && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// Modified in or after the granule in which the records were written.
bool racy(std::int64_t modifiedNs, std::int64_t writtenNs, std::int64_t granularityNs) {
    const std::int64_t granule = std::max<std::int64_t>(granularityNs, 1);
    auto floorDiv = [&](std::int64_t t) { return t / granule - (t % granule < 0 ? 1 : 0); };
    return floorDiv(modifiedNs) >= floorDiv(writtenNs);
}

}  // namespace

std::string DigestRecords::encode(const Records& records) {
    std::string out(kRecordsMagic);
    putUnsigned(out, kVersion, 4);
    putUnsigned(out, records.size(), 4);
    for (const auto& [name, record] : records) {
        putUnsigned(out, name.size(), 4);
        out += name;
        const FileStamp& s = record.stamp;
        for (std::uint64_t field : {s.size, static_cast<std::uint64_t>(s.modifiedNs),
                                    static_cast<std::uint64_t>(s.changedNs), s.fileId, s.volume}) {
            putUnsigned(out, field, 8);
        }
        out += record.digest;
    }
    out += sha1Hex(out);
    return out;
}

std::optional<DigestRecords::Records> DigestRecords::decode(std::string_view bytes) {
    if (bytes.size() < kRecordsMagic.size() + 8 + kDigestLength) return std::nullopt;
    const std::string_view body = bytes.substr(0, bytes.size() - kDigestLength);
    if (body.substr(0, kRecordsMagic.size()) != kRecordsMagic || sha1Hex(body) != bytes.substr(body.size()))
        return std::nullopt;
    Reader in(body.substr(kRecordsMagic.size()));
    std::uint64_t version = 0, count = 0;
    if (!in.number(4, version) || version != kVersion || !in.number(4, count)) return std::nullopt;
    Records records;
    for (std::uint64_t i = 0; i < count; ++i) {
        std::uint64_t nameLength = 0;
        std::string_view name, digest;
        if (!in.number(4, nameLength) || in.left() < nameLength + kFixedRecordBytes - 4 || !in.take(nameLength, name)) {
            return std::nullopt;
        }
        Record record;
        std::uint64_t modified = 0, changed = 0;
        in.number(8, record.stamp.size);
        in.number(8, modified);
        in.number(8, changed);
        in.number(8, record.stamp.fileId);
        in.number(8, record.stamp.volume);
        in.take(kDigestLength, digest);
        if (!isDigest(digest)) return std::nullopt;
        record.stamp.modifiedNs = static_cast<std::int64_t>(modified);
        record.stamp.changedNs = static_cast<std::int64_t>(changed);
        record.digest = digest;
        // In the order they are written, each name once: one set of records has one form.
        if (!records.empty() && records.rbegin()->first >= name) return std::nullopt;
        records.emplace_hint(records.end(), name, std::move(record));
    }
    if (in.left() != 0) return std::nullopt;
    return records;
}

void DigestRecords::load(const std::string& path, std::int64_t granularityNs) {
    std::lock_guard lock(mutex_);
    records_.clear();
    changed_ = false;
    // The file's own modification time is the moment its records were written, on the same clock and at
    // the same resolution as the game files' times.
    auto written = regularFileStamp(path);
    if (!written || written->size > kMaxFileBytes) return;
    std::optional<std::string> bytes;
    try {
        // Read only as the regular file it was a moment ago: never through a link, nor from a fifo.
        bytes = readRegularFile(path);
    } catch (const FileSystemError&) {
        return;
    }
    auto records = bytes ? decode(*bytes) : std::nullopt;
    if (!records) return;
    for (auto& [name, record] : *records) {
        if (racy(record.stamp.modifiedNs, written->modifiedNs, granularityNs)) {
            changed_ = true;
            continue;
        }
        records_.emplace(name, std::move(record));
    }
}

std::optional<std::string> DigestRecords::digest(const std::string& name, const std::string& location) const {
    Record record;
    {
        std::lock_guard lock(mutex_);
        auto it = records_.find(name);
        if (it == records_.end()) return std::nullopt;
        record = it->second;
    }
    auto now = regularFileStamp(location);
    if (!now || *now != record.stamp) return std::nullopt;
    return record.digest;
}

std::vector<std::string> DigestRecords::namesWithDigest(const std::string& digest) const {
    std::vector<std::string> names;
    std::lock_guard lock(mutex_);
    for (const auto& [name, record] : records_) {
        if (record.digest == digest) names.push_back(name);
    }
    return names;
}

void DigestRecords::remember(const std::string& name, const FileStamp& stamp, const std::string& digest) {
    std::lock_guard lock(mutex_);
    Record record{stamp, digest};
    auto [it, inserted] = records_.try_emplace(name, record);
    if (!inserted && it->second == record) return;
    it->second = std::move(record);
    changed_ = true;
}

void DigestRecords::forget(const std::string& name) {
    std::lock_guard lock(mutex_);
    if (records_.erase(name) > 0) changed_ = true;
}

void DigestRecords::save(const std::string& path, const std::vector<std::string>& names) {
    std::lock_guard lock(mutex_);
    const std::set<std::string> managed(names.begin(), names.end());
    Records kept;
    for (const auto& [name, record] : records_) {
        if (managed.count(name)) kept.emplace(name, record);
    }
    if (!changed_ && kept.size() == records_.size() && regularFileStamp(path)) return;
    const std::string bytes = encode(kept);
    ReplacementFile file(path);
    file.write(bytes.data(), bytes.size());
    file.commit();
    records_ = std::move(kept);
    changed_ = false;
}

}  // namespace pkv
