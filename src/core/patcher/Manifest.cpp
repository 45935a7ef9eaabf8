// SPDX-License-Identifier: Apache-2.0
#include "patcher/Manifest.h"

#include <algorithm>
#include <set>

#include "errors/Error.h"
#include "patcher/PatcherErrors.h"

namespace pkv {

using namespace manifest_keys;

namespace {

json::Json fieldOrNull(const json::Json& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() ? json::Json() : *it;
}

}  // namespace

void forEachManifestEntry(const json::Json& manifest, const std::string& platform,
                          const std::function<void(const ManifestEntry&)>& take) {
    if (!manifest.is_object()) throw ManifestError("The patch manifest is not a JSON object");
    for (const auto& [name, entry] : manifest.items()) {
        if (!entry.is_object()) throw ManifestError("Manifest entry " + name + " is not an object");
        if (!entry.contains(kOnly)) throw ManifestError("Manifest entry " + name + " has no \"only\"");
        // By reference, not through an iterator: GCC's inlining then sees no null dereference in it.
        const json::Json& only = entry.at(kOnly);
        if (!only.is_array()) throw ManifestError("\"only\" of manifest entry " + name + " is not an array");
        bool ours = false;
        for (const auto& p : only) ours = ours || (p.is_string() && p.get<std::string>() == platform);
        if (!ours) continue;
        for (const char* field : {kHash, kDl, kCompHash, kPatches}) {
            if (!entry.contains(field)) {
                throw ManifestError("Manifest entry " + name + " has no \"" + field + "\"");
            }
        }
        // Keys this reader does not know are left alone: a newer publisher may add more.
        take(ManifestEntry{name, entry.at(kHash), entry.at(kDl), entry.at(kCompHash), entry.at(kPatches),
                           fieldOrNull(entry, kSize), fieldOrNull(entry, kCompSize)});
    }
}

std::vector<ManifestEntry> manifestEntriesFor(const json::Json& manifest, const std::string& platform) {
    std::vector<ManifestEntry> entries;
    forEachManifestEntry(manifest, platform, [&](const ManifestEntry& e) { entries.push_back(e); });
    return entries;
}

std::optional<std::string> manifestText(const json::Json& value, const char* key, const std::string& fileName,
                                        std::optional<std::string>& fault) {
    if (value.is_string()) return value.get<std::string>();
    if (!value.is_null() && !fault)
        fault = "\"" + std::string(key) + "\" of manifest entry " + fileName + " is not a text";
    return std::nullopt;
}

namespace {

std::optional<std::int64_t> byteCount(const json::Json& value) {
    if (!value.is_number_integer()) return std::nullopt;
    if (value.is_number_unsigned()) {
        auto n = value.get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(kLargestFileBytes)) return std::nullopt;
        return static_cast<std::int64_t>(n);
    }
    auto n = value.get<std::int64_t>();
    if (n < 0 || n > kLargestFileBytes) return std::nullopt;
    return n;
}

}  // namespace

std::optional<std::int64_t> manifestSize(const json::Json& value, const char* key, const std::string& fileName,
                                         std::optional<std::string>& fault) {
    if (value.is_null()) return std::nullopt;
    if (auto n = byteCount(value)) return n;
    if (!fault) {
        fault = "\"" + std::string(key) + "\" of manifest entry " + fileName + " is not a byte count up to " +
                std::to_string(kLargestFileBytes);
    }
    return std::nullopt;
}

std::string manifestDownloadName(const json::Json& dl, const std::string& fileName) {
    if (dl.is_null()) return fileName;
    if (dl.is_string()) return dl.get<std::string>();
    throw ManifestError("\"dl\" of manifest entry " + fileName + " is neither a text nor null");
}

const json::Json& patchTable(const json::Json& patches, const std::string& fileName) {
    if (!patches.is_object()) throw ManifestError("\"patches\" of manifest entry " + fileName + " is not an object");
    return patches;
}

PatchRecord readPatchRecord(const json::Json& record, const std::string& fileName) {
    if (!record.is_object()) throw ManifestError("A patch record of manifest entry " + fileName + " is not an object");
    for (const char* field : {kFilename, kPatchHash, kCompPatchHash}) {
        if (!record.contains(field)) throw Error("Patch descriptor is not fully qualified; it has missing parameters");
    }
    if (!record.at(kFilename).is_string() || !record.at(kPatchHash).is_string()) {
        throw ManifestError("A patch record of manifest entry " + fileName + " has a field that is not a text");
    }
    PatchRecord read{record.at(kFilename).get<std::string>(), record.at(kPatchHash).get<std::string>(), {}, {}};
    for (auto [field, size] :
         {std::pair{kPatchSize, &read.patchSize}, std::pair{kCompPatchSize, &read.compPatchSize}}) {
        auto it = record.find(field);
        if (it == record.end() || it->is_null()) continue;
        *size = byteCount(*it);
        if (!*size) {
            throw ManifestError("\"" + std::string(field) + "\" of a patch record of manifest entry " + fileName +
                                " is not a byte count up to " + std::to_string(kLargestFileBytes));
        }
    }
    return read;
}

const std::vector<std::string> kManifestPlatforms = {"win32", "win64", "linux", "darwin"};

std::vector<PublishedFile> readPublishedManifest(std::string_view bytes) {
    const json::Json manifest = json::parseJsonBytes(bytes);
    // What one platform's launcher refuses, every tool refuses: each platform's reader runs over it.
    std::set<std::string> named;
    for (const auto& platform : kManifestPlatforms)
        forEachManifestEntry(manifest, platform, [&](const ManifestEntry& e) { named.insert(e.name); });
    std::vector<PublishedFile> files;
    for (const auto& [name, entry] : manifest.items()) {
        if (!named.count(name)) continue;
        PublishedFile& f = files.emplace_back();
        f.name = name;
        for (const auto& p : entry.at(kOnly)) {
            if (!p.is_string()) continue;
            const std::string& platform = p.get_ref<const std::string&>();
            if (std::find(kManifestPlatforms.begin(), kManifestPlatforms.end(), platform) != kManifestPlatforms.end())
                f.platforms.push_back(platform);
        }
        auto hash = manifestText(entry.at(kHash), kHash, name, f.fault);
        if (!hash && !f.fault) f.fault = "Cannot update a ManagedFile that doesn't know its hash";
        f.hash = hash.value_or("");
        f.compHash = manifestText(entry.at(kCompHash), kCompHash, name, f.fault).value_or("");
        auto unsignedSize = [](std::optional<std::int64_t> n) {
            return n ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(*n)) : std::nullopt;
        };
        for (auto [key, size] : {std::pair{kSize, &f.size}, std::pair{kCompSize, &f.compSize}}) {
            if (const json::Json* value = json::member(entry, key))
                *size = unsignedSize(manifestSize(*value, key, name, f.fault));
        }
        try {
            f.dl = manifestDownloadName(entry.at(kDl), name);
            for (const auto& [old, record] : patchTable(entry.at(kPatches), name).items()) {
                PublishedPatch& p = f.patches.emplace_back();
                p.oldHash = old;
                try {
                    PatchRecord read = readPatchRecord(record, name);
                    p.filename = read.filename;
                    p.patchHash = read.patchHash;
                    p.patchSize = unsignedSize(read.patchSize);
                    p.compPatchSize = unsignedSize(read.compPatchSize);
                    if (!record.at(kCompPatchHash).is_string())
                        throw ManifestError("A patch record of manifest entry " + name +
                                            " has a field that is not a text");
                    p.compPatchHash = record.at(kCompPatchHash).get<std::string>();
                } catch (const Error& e) {
                    p.fault = e.what();
                }
            }
        } catch (const ManifestError& e) {
            if (!f.fault) f.fault = e.what();
        }
    }
    return files;
}

std::string manifestText(const std::vector<PublishedFile>& files) {
    json::Json manifest = json::Json::object();
    for (const auto& f : files) {
        json::Json patches = json::Json::object();
        for (const auto& p : f.patches) {
            json::Json& record = patches[p.oldHash] = {
                {kFilename, p.filename}, {kPatchHash, p.patchHash}, {kCompPatchHash, p.compPatchHash}};
            if (p.patchSize) record[kPatchSize] = *p.patchSize;
            if (p.compPatchSize) record[kCompPatchSize] = *p.compPatchSize;
        }
        json::Json& entry =
            manifest[f.name] = {{kOnly, f.platforms}, {kHash, f.hash}, {kDl, f.dl}, {kCompHash, f.compHash}};
        if (f.size) entry[kSize] = *f.size;
        if (f.compSize) entry[kCompSize] = *f.compSize;
        entry[kPatches] = patches;
    }
    return manifest.dump(1) + "\n";
}

}  // namespace pkv
