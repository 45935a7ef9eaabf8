// SPDX-License-Identifier: Apache-2.0
#include "patcher/Manifest.h"

#include "errors/Error.h"
#include "patcher/PatcherErrors.h"

namespace pkv {

using namespace manifest_keys;

void forEachManifestEntry(const json::Json& manifest, const std::string& platform,
                          const std::function<void(const ManifestEntry&)>& take) {
    if (!manifest.is_object()) throw ManifestError("The patch manifest is not a JSON object");
    for (const auto& [name, entry] : manifest.items()) {
        if (!entry.is_object()) throw ManifestError("Manifest entry " + name + " is not an object");
        auto only = entry.find(kOnly);
        if (only == entry.end()) throw ManifestError("Manifest entry " + name + " has no \"only\"");
        if (!only->is_array()) throw ManifestError("\"only\" of manifest entry " + name + " is not an array");
        bool ours = false;
        for (const auto& p : *only) ours = ours || (p.is_string() && p.get<std::string>() == platform);
        if (!ours) continue;
        for (const char* field : {kHash, kDl, kCompHash, kPatches}) {
            if (!entry.contains(field)) {
                throw ManifestError("Manifest entry " + name + " has no \"" + field + "\"");
            }
        }
        take(ManifestEntry{name, entry.at(kHash), entry.at(kDl), entry.at(kCompHash), entry.at(kPatches)});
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
    return PatchRecord{record.at(kFilename).get<std::string>(), record.at(kPatchHash).get<std::string>()};
}

std::string manifestText(const std::vector<PublishedFile>& files) {
    json::Json manifest = json::Json::object();
    for (const auto& f : files) {
        json::Json patches = json::Json::object();
        for (const auto& p : f.patches) {
            patches[p.oldHash] = {
                {kFilename, p.filename}, {kPatchHash, p.patchHash}, {kCompPatchHash, p.compPatchHash}};
        }
        manifest[f.name] = {
            {kOnly, f.platforms}, {kHash, f.hash}, {kDl, f.dl}, {kCompHash, f.compHash}, {kPatches, patches}};
    }
    return manifest.dump(1) + "\n";
}

}  // namespace pkv
