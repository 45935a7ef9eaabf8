// SPDX-License-Identifier: Apache-2.0
// The mirror list as fetchMirrors reads it, and every mirror's base URL resolved against the download
// names a manifest gives.
#include <string>

#include "FuzzTarget.h"
#include "json/JsonText.h"
#include "patcher/MirrorUrl.h"
#include "patcher/PatchDocuments.h"
#include "patcher/PatcherErrors.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> mirrors;
    try {
        mirrors = pkv::readMirrorList(std::string_view(reinterpret_cast<const char*>(data), size),
                                      "https://web.test/api/mirrors");
    } catch (const pkv::json::JsonError&) {
        return 0;
    } catch (const pkv::ManifestError&) {
        return 0;
    }
    for (const auto& mirror : mirrors) {
        for (const char* name : {"data/file.bin", "patches/engine.bin.1a2b3c4d.patch.bz2", "../../etc/passwd",
                                 "https://other.test/a?b#c", "//cdn.test/x", "", "?q"}) {
            (void)pkv::downloadUrl(mirror, name);
        }
    }
    return 0;
}
