// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace pkv::publish {

struct PrunedFile {
    std::string path;  // relative to OUT_DIR
    std::uint64_t bytes = 0;
};

struct PruneReport {
    std::size_t releasesKept = 0;   // manifests OUT_DIR keeps, before the prune
    std::vector<PrunedFile> files;  // removed, or to be removed when the prune only shows them
    std::uint64_t bytes = 0;
};

// What in OUT_DIR's files/ and patches/ none of the `keep` newest kept manifests nor the live manifest
// names, with the kept manifests older than those: listed, and removed when `remove` is true. Holds
// OUT_DIR's lock meanwhile; `notice` as for publishRelease. Throws PublishError, also when a manifest
// cannot be read (nothing is removed then).
PruneReport pruneRelease(const std::string& outDir, unsigned keep, bool remove,
                         const std::function<void(const std::string&)>& notice = {});

}  // namespace pkv::publish
