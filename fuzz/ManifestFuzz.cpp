// SPDX-License-Identifier: Apache-2.0
// The patch manifest as a patcher of each platform reads it: the entries it would manage, their names
// (which must never lead outside the installation), their download and patch URLs at two mirrors
// (which must stay at the mirror's host).
#include <string>

#include "FuzzTarget.h"
#include "json/JsonText.h"
#include "patcher/Manifest.h"
#include "patcher/ManifestName.h"
#include "patcher/MirrorUrl.h"
#include "patcher/PatcherErrors.h"

namespace {

// Parses the input as JSON once, then walks its entries for four platform names, checking entry
// names and download addresses. forEachManifestEntry calls readEntry, which hands the download
// name and the patches' file names to resolveAtMirrors to be joined with both bases here. Input
// that is not JSON, or that the walk refuses with ManifestError, is no finding; a broken property
// aborts in check.
const char* const kMirrors[] = {"https://m1.test/patches/", "https://m2.test/files"};

void resolveAtMirrors(const pkv::json::Json& name) {
    if (!name.is_string()) return;
    for (const char* mirror : kMirrors) {
        std::string url = pkv::downloadUrl(mirror, name.get<std::string>());
        // The slash after the host belongs to the prefix: without it, a host such as m1.test.other
        // would pass as m1.test.
        pkv::fuzz::check(url.starts_with("https://m1.test/") || url.starts_with("https://m2.test/"),
                         "a download name never leaves its mirror's host");
        pkv::fuzz::check(url.find_first_of(" ?#") == std::string::npos,
                         "a download URL has neither query nor fragment nor space");
    }
}

void readEntry(const pkv::ManifestEntry& entry) {
    for (bool windows : {false, true}) {
        auto refused = pkv::refusedNameReason(entry.name, windows);
        if (!refused) {
            pkv::fuzz::check(entry.name.empty() || entry.name[0] != '/', "an absolute name is refused");
            // Only a whole segment counts, in its four positions: "..", "a/../b", "../a" and
            // "a/..". A name like "a..b" may be accepted.
            pkv::fuzz::check(entry.name != ".." && entry.name.find("/../") == std::string::npos &&
                                 !entry.name.starts_with("../") && !entry.name.ends_with("/.."),
                             "a \"..\" segment is refused");
        }
    }
    // An entry with a null dl is downloaded under its own name. Refused names are resolved too.
    resolveAtMirrors(entry.dl.is_null() ? pkv::json::Json(entry.name) : entry.dl);
    if (!entry.patches.is_object()) return;
    for (const auto& [digest, record] : entry.patches.items()) {
        if (record.is_object() && record.contains(pkv::manifest_keys::kFilename))
            resolveAtMirrors(record.at(pkv::manifest_keys::kFilename));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    pkv::json::Json manifest;
    try {
        manifest = pkv::json::parseJsonBytes(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const pkv::json::JsonError&) {
        return 0;
    }
    for (const char* platform : {"win32", "win64", "linux", "darwin"}) {
        // Caught per platform, so a refusal for one still lets the others run.
        try {
            pkv::forEachManifestEntry(manifest, platform, readEntry);
        } catch (const pkv::ManifestError&) {
        }
    }
    return 0;
}
