// SPDX-License-Identifier: Apache-2.0
#include "patcher/ReleaseLayout.h"

namespace pkv {

// Builds the relative paths of a release's downloads and patches by joining strings; hashes and
// names go in unchecked.
std::string downloadPath(const std::string& hash, const std::string& name, bool ownName) {
    return std::string(kDownloadsDir) + "/" + hash + "/" + name + (ownName ? "" : ".bz2");
}

std::vector<std::string> downloadPaths(const std::string& hash, const std::string& name) {
    return {downloadPath(hash, name, false), downloadPath(hash, name, true)};
}

// The old hash comes first, so the patch in the opposite direction has its own folder.
std::string patchPath(const std::string& oldHash, const std::string& newHash, const std::string& name) {
    return std::string(kPatchesDir) + "/" + oldHash + "-" + newHash + "/" + name + ".bsdiff.bz2";
}

}  // namespace pkv
