// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>
#include <vector>

#include "releasesig/SignedRelease.h"

namespace pkv {

// A published release as pellwick-publish lays it out in its OUT_DIR, which is served as a download
// mirror's base and whose manifest the CDN serves: the one place that knows these names.
inline constexpr const char* kManifestFileName = "patchmanifest.txt";
// The signed release document beside it (a launcher asks for the manifest's address + ".sig").
inline const std::string kSignedReleaseFileName = std::string(kManifestFileName) + kSignedReleaseSuffix;
// Every release's manifest, kept for rolling back and for pruning; names a launcher never asks for.
inline constexpr const char* kKeptManifestsDir = "manifests";
// The folders of the downloads and the patches.
inline constexpr const char* kDownloadsDir = "files";
inline constexpr const char* kPatchesDir = "patches";

// The download of the file `name` whose content has the SHA-1 `hash`: "files/<hash>/<name>.bz2", or
// without ".bz2" for a download served under the file's own name. Named by content, so a publish never
// writes other content under a name that a live manifest uses.
std::string downloadPath(const std::string& hash, const std::string& name, bool ownName);
// Both names downloadPath can give, the usual one first.
std::vector<std::string> downloadPaths(const std::string& hash, const std::string& name);
// The patch from the version `oldHash` of `name` to `newHash`: "patches/<old>-<new>/<name>.bsdiff.bz2".
std::string patchPath(const std::string& oldHash, const std::string& newHash, const std::string& name);

}  // namespace pkv
