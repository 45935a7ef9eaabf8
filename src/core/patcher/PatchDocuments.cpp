// SPDX-License-Identifier: Apache-2.0
#include "patcher/PatchDocuments.h"

#include "patcher/PatcherErrors.h"

namespace pkv {

std::vector<std::string> readMirrorList(std::string_view body, const std::string& source) {
    json::Json list = json::parseJsonBytes(body);
    if (!list.is_array()) throw ManifestError("The mirror list from " + source + " is not an array");
    std::vector<std::string> mirrors;
    for (const auto& m : list) {
        if (!m.is_string()) throw ManifestError("The mirror list from " + source + " holds a value that is not a text");
        mirrors.push_back(m.get<std::string>());
    }
    return mirrors;
}

void forEachManifestEntry(const json::Json& manifest, const std::string& platform,
                          const std::function<void(const ManifestEntry&)>& take) {
    if (!manifest.is_object()) throw ManifestError("The patch manifest is not a JSON object");
    for (const auto& [name, entry] : manifest.items()) {
        if (!entry.is_object()) throw ManifestError("Manifest entry " + name + " is not an object");
        auto only = entry.find("only");
        if (only == entry.end()) throw ManifestError("Manifest entry " + name + " has no \"only\"");
        if (!only->is_array()) throw ManifestError("\"only\" of manifest entry " + name + " is not an array");
        bool ours = false;
        for (const auto& p : *only) ours = ours || (p.is_string() && p.get<std::string>() == platform);
        if (!ours) continue;
        for (const char* field : {"hash", "dl", "compHash", "patches"}) {
            if (!entry.contains(field)) {
                throw ManifestError("Manifest entry " + name + " has no \"" + field + "\"");
            }
        }
        take(ManifestEntry{name, entry.at("hash"), entry.at("dl"), entry.at("compHash"), entry.at("patches")});
    }
}

std::vector<ManifestEntry> manifestEntriesFor(const json::Json& manifest, const std::string& platform) {
    std::vector<ManifestEntry> entries;
    forEachManifestEntry(manifest, platform, [&](const ManifestEntry& e) { entries.push_back(e); });
    return entries;
}

}  // namespace pkv
