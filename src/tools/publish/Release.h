// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "OutDir.h"
#include "PublishOptions.h"

namespace pkv::publish {

// Where a publish is: its phase ("hashing" the trees, then "compressing and diffing" the outputs),
// and within it bytes and items against totals fixed when the phase starts.
struct PublishProgress {
    std::string phase;
    std::uint64_t doneBytes = 0;  // of the files hashed, or of the inputs compressed or diffed
    std::uint64_t totalBytes = 0;
    std::size_t doneItems = 0;  // files hashed, or downloads and patches finished or left out
    std::size_t totalItems = 0;
    std::string finished;  // the output just finished (relative to OUT_DIR), or empty
};

// What the players of one older version download to reach the new one.
struct PlayerDownload {
    std::string name;    // the file's manifest name
    bool patch = false;  // false: the whole file
    std::uint64_t bytes = 0;
};
struct VersionDownloads {
    std::string fromDir;
    std::vector<PlayerDownload> downloads;  // in the manifest's order
    std::uint64_t bytes = 0;
    std::size_t upToDate = 0;  // files they have as the new version has them
};

struct PublishSummary {
    std::size_t files = 0;
    std::size_t patches = 0;
    std::size_t reused = 0;                 // outputs already in OUT_DIR from an earlier run, verified and kept
    std::size_t skipped = 0;                // patches not made: they need more memory than --max-memory allows
    std::vector<VersionDownloads> players;  // one per --from directory that gives patches
    // The live release's files that this one no longer has, in its manifest's order: they stay on
    // players' disks. Their bytes as the --from trees hold them; `droppedUnsized` are in none of those.
    std::vector<std::string> dropped;
    std::uint64_t droppedBytes = 0;
    std::size_t droppedUnsized = 0;
    std::optional<std::uint64_t> signedRelease;  // with --sign: the number signed (a dry run: it would get)
    std::int64_t signedExpiry = 0;               // seconds since the epoch; not set by a dry run
};

// Lays out the release that `options` describe in its OUT_DIR and writes its patchmanifest.txt last,
// holding OUT_DIR's lock from before it looks at what OUT_DIR holds. `progress` is called from the
// working threads, one call at a time; with the option dryRun, everything is made and measured but
// nothing is written (not even OUT_DIR); `notice` gets what the operator should read while it runs (a
// wait for another publish). Throws PublishError.
PublishSummary publishRelease(const PublishOptions& options,
                              const std::function<void(const PublishProgress&)>& progress,
                              const std::function<void(const std::string&)>& notice = {});

}  // namespace pkv::publish
