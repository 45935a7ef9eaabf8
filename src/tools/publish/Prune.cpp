// SPDX-License-Identifier: Apache-2.0
#include "Prune.h"

#include <algorithm>
#include <filesystem>
#include <set>

#include "OutDir.h"
#include "PublishOptions.h"

namespace pkv::publish {

namespace {

namespace fs = std::filesystem;

}  // namespace

// Works out which files of a release directory are no longer needed, reports them with their sizes
// and, if asked, deletes them. Under the lock it gathers the names that the live manifest and the
// newest kept ones use, then walks the download and patch folders for entries outside that set.
// Older kept manifests and leftover temporary files join the list. Manifests are parsed and
// folders walked before the first removal, so an error there leaves the directory as it was.
PruneReport pruneRelease(const std::string& outDir, unsigned keep, bool remove,
                         const std::function<void(const std::string&)>& notice) {
    std::error_code ec;
    if (!fs::is_directory(outDir, ec)) throw PublishError(outDir + ": OUT_DIR is not a directory");
    const fs::path out = fs::canonical(outDir);
    const fs::path live = out / kManifestFileName;
    if (!fs::exists(live, ec) && !fs::exists(out / kKeptManifestsDir, ec))
        throw PublishError(outDir + " holds no release (no " + kManifestFileName + ")");
    OutDirLock lock(out, [&] {
        if (notice) notice("waiting for the publish into " + outDir + " to finish...");
    });

    std::vector<KeptManifest> kept = keptManifests(out);
    PruneReport report;
    report.releasesKept = kept.size();
    std::set<std::string> named;
    auto keepNamesOf = [&](const fs::path& manifest) {
        auto text = readIfPresent(manifest);
        if (!text) return;
        auto names = namedOutputs(*text, manifest.string() + " (nothing was removed)");
        named.insert(names.begin(), names.end());
    };
    keepNamesOf(live);
    // With 5 kept manifests and `keep` 2 this is 3: entries 3 and 4 protect their files, 0 to 2
    // are removed themselves. With no more than `keep` of them it is 0.
    std::size_t firstKept = kept.size() > keep ? kept.size() - keep : 0;
    for (std::size_t i = firstKept; i < kept.size(); ++i) keepNamesOf(kept[i].path);

    std::vector<fs::path> doomed;
    for (std::size_t i = 0; i < firstKept; ++i) doomed.push_back(kept[i].path);
    for (const char* top : {kDownloadsDir, kPatchesDir}) {
        for (fs::recursive_directory_iterator it(out / top, ec), end; !ec && it != end; it.increment(ec)) {
            // A link to a directory is not skipped: it is judged by its own name like a file.
            if (it->is_directory(ec) && !it->is_symlink(ec)) continue;
            if (!named.count(it->path().lexically_relative(out).generic_string())) doomed.push_back(it->path());
        }
        if (ec && ec != std::errc::no_such_file_or_directory)
            throw PublishError((out / top).string() + ": cannot read this folder (" + ec.message() + ")");
        ec.clear();
    }
    for (auto& part : leftoverFiles(out)) doomed.push_back(std::move(part));
    // A temporary file under files/ or patches/ is found by both walks; without this its bytes
    // would count twice.
    std::sort(doomed.begin(), doomed.end());
    doomed.erase(std::unique(doomed.begin(), doomed.end()), doomed.end());
    for (const auto& path : doomed) {
        std::uintmax_t size = fs::is_regular_file(fs::symlink_status(path, ec)) ? fs::file_size(path, ec) : 0;
        report.files.push_back({path.lexically_relative(out).generic_string(), size});
        report.bytes += size;
    }
    if (remove) {
        for (const auto& path : doomed) {
            // An entry already gone is no failure.
            if (!fs::remove(path, ec) && ec) throw PublishError("cannot remove " + path.string() + ": " + ec.message());
        }
        removeEmptyFolders(out);
    }
    return report;
}

}  // namespace pkv::publish
