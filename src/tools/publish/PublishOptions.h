// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace pkv::publish {

// A command line that cannot be run: its text is shown with the usage, and the exit status is 2.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Publishing (or pruning) failed; a publish that fails leaves the live manifest as it was, since the
// manifest is written only on success.
class PublishError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The platforms of the files at one path (a file's own name, or a directory's with every file under it).
struct PlatformRule {
    std::string path;
    std::vector<std::string> platforms;
};

struct PublishOptions {
    std::string newDir;
    std::string outDir;
    std::vector<std::string> fromDirs;
    std::vector<std::string> platforms;       // every file's "only" unless a rule names it
    std::vector<PlatformRule> platformRules;  // the last rule that names a file wins
    std::vector<std::string> ownNameFiles;    // downloads named as the file, without .bz2
    unsigned jobs = 0;                        // 0: usableProcessors()
    std::uint64_t maxMemory = 0;              // bytes all patch jobs together may hold; 0: half of usableMemory()
    unsigned prune = 0;                       // > 0: prune OUT_DIR to this many releases instead of publishing
    bool yes = false;                         // remove what the prune lists
    bool replace = false;                     // publish over a live release that looks like another game's
    bool dryRun = false;  // make and measure everything, write nothing, and list what players download
    // Publish although players of the live release get no patch for a file they have that changes.
    bool allowWholeDownloads = false;
    bool verbose = false;  // list every name a release drops, not the first few
    // Where the publisher keeps what it verified (defaultCacheDir()); empty: nothing is kept.
    std::string cacheDir;
    std::vector<std::string> checkTargets;       // not empty: check these trees or mirrors instead of publishing
    std::string manifest;                        // --check against this manifest (a file or an https URL)
    std::string mirrorList;                      // --check every mirror of this list too
    std::string extraCaFile;                     // trusted besides the system roots, for the URLs of a check
    std::vector<std::string> releaseKeyFiles;    // --check: PEM public keys the signed release is checked with
    bool quick = false;                          // --check: presence and sizes alone, no file read
    std::string signKey;                         // not empty: sign the release with this PEM private key
    std::optional<std::uint64_t> releaseNumber;  // the signed release's number; default one above the live one
    unsigned expiresInDays = 90;                 // the signed release expires this long after signing
    bool signOnly = false;                       // --sign KEY OUT_DIR: sign the live manifest anew, publish nothing
    bool help = false;
    bool version = false;
};

// One option as --help and the manual page show it.
struct OptionHelp {
    const char* shortName;  // nullptr: none
    const char* longName;
    const char* argument;  // nullptr: takes none
    const char* text;
};
extern const std::vector<OptionHelp> kOptionHelp;

// The text of --help, and the manual page (section 1, man(7)), made from the same parts.
std::string helpText();
std::string manPage(const std::string& version, const std::string& date);

// Every platform a launcher runs on (kManifestPlatforms).
extern const std::vector<std::string>& kAllPlatforms;

// The longest --expires-in: ten years.
inline constexpr unsigned kMaxExpiryDays = 3650;

// A size as --max-memory takes it: bytes, or a number with K, M, G or T (powers of 1024), at least 1M.
// Throws UsageError.
std::uint64_t parseMemorySize(const std::string& option, const std::string& text);

// $XDG_CACHE_HOME/pellwick-publish, else ~/.cache/pellwick-publish; empty without either.
std::string defaultCacheDir();

// Throws UsageError.
PublishOptions parsePublishOptions(const std::vector<std::string>& args);

// The platforms the options give the file `name` (a path with "/" separators).
std::vector<std::string> platformsOf(const PublishOptions& options, const std::string& name);

}  // namespace pkv::publish
