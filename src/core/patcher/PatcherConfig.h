// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>
#include <vector>

namespace pkv {

// What a patch run is told: the installation, the platform whose game files it holds, and where and how
// the mirror list and the manifest are fetched. The launcher makes it from its settings; pellwick-patch
// from its command line.
struct PatcherConfig {
    std::string baseDir;   // the installation
    std::string platform;  // the manifest's platform name of its game files ("linux", "win32", ...)
    std::vector<std::string> mirrorListSources;  // tried in order
    std::string manifestUrl;
    // The keys the manifest's signed release must be signed with; none: the signed release is not fetched.
    std::vector<std::string> releaseKeys;
    std::string extraCaFile;  // PEM file trusted besides the system roots; empty for none
    std::string userAgent;
};

}  // namespace pkv
