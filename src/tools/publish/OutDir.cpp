// SPDX-License-Identifier: Apache-2.0
#include "OutDir.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>

#include "PublishOptions.h"
#include "errors/Error.h"
#include "patcher/Manifest.h"
#include "platform/FileSystem.h"

namespace pkv::publish {

namespace {

namespace fs = std::filesystem;

// Replaces files of a release directory whole, keeps numbered copies of past manifests there, and
// finds what stopped publishes left behind. New bytes go through OutputFile: partName() gives the
// hidden temporary name, write() fills that file and commit() moves it onto the target.
// isPartFile() recognises the same names by the marker below, which is how removeLeftovers() tells
// them from published files, so marker, maker and recogniser must change together. These functions
// do not take OutDirLock themselves: the caller holds it while manifests are numbered or leftovers
// removed.
constexpr const char* kPartMarker = ".pkv-part-";

// ".NAME.pkv-part-PID-N", as OutputFile names its temporary files.
bool isPartFile(const std::string& name) {
    // The last marker counts, so a target whose own name contains the marker still parses. In
    // ".a.txt.pkv-part-412-7" it is found at 6, which leaves "412-7", digits on both sides of the
    // dash; "412-7-1" fails because "7-1" is not all digits.
    auto at = name.rfind(kPartMarker);
    if (name.empty() || name[0] != '.' || at == std::string::npos || at == 0) return false;
    std::string rest = name.substr(at + std::string(kPartMarker).size());
    auto dash = rest.find('-');
    auto digits = [](const std::string& s) {
        return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    return dash != std::string::npos && digits(rest.substr(0, dash)) && digits(rest.substr(dash + 1));
}

// "000012-20250102T030405Z.txt" for release 12, live since that time (UTC).
std::optional<unsigned long> keptNumber(const std::string& name) {
    // The length is tested first, so the substr() calls and the index list below stay inside the
    // name: 6 digits, a dash, 8 digits, T, 6 digits and the 5 characters of "Z.txt" make 27.
    if (name.size() != 27 || name.substr(6, 1) != "-" || name.substr(15, 1) != "T" || name.substr(22) != "Z.txt")
        return std::nullopt;
    for (std::size_t i : {0, 1, 2, 3, 4, 5, 7, 8, 9, 10, 11, 12, 13, 14, 16, 17, 18, 19, 20, 21}) {
        if (name[i] < '0' || name[i] > '9') return std::nullopt;
    }
    return std::stoul(name.substr(0, 6));
}

// A new name for a temporary file beside `target`, one removeLeftovers() recognises.
std::string partName(std::string_view target) {
    // The process id keeps two processes apart and the counter two files of one process, also when
    // threads ask at once, since the increment is atomic.
    static std::atomic<unsigned> counter{0};
    return "." + std::string(target) + kPartMarker + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

std::string keptName(unsigned long number, std::chrono::system_clock::time_point when) {
    std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm utc{};
    ::gmtime_r(&t, &utc);
    char text[96];
    std::snprintf(text, sizeof text, "%06lu-%04d%02d%02dT%02d%02d%02dZ.txt", number % 1000000, utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    return text;
}

}  // namespace

OutputFile::OutputFile(const fs::path& target) : target_(target) {
    fs::create_directories(target_.parent_path());
    ReplaceOptions options;
    options.newName = partName;
    try {
        file_.emplace(target_.string(), std::move(options));
    } catch (const FileSystemError& e) {
        throw PublishError("cannot create " + e.path());
    }
    temp_ = file_->path();
}

void OutputFile::write(std::string_view bytes) {
    try {
        file_->write(bytes);
    } catch (const FileSystemError&) {
        throw PublishError("cannot write " + temp_.string() + " (is the disk full?)");
    }
}

void OutputFile::commit() {
    try {
        file_->commit();
    } catch (const FileSystemError& e) {
        throw PublishError("cannot move " + temp_.string() + " to " + target_.string() + ": " +
                           std::error_code(e.errorNumber(), std::generic_category()).message());
    }
}

OutDirLock::OutDirLock(const fs::path& outDir, const std::function<void()>& waiting) {
    try {
        lock_.emplace(outDir.string());
        // Tried without blocking first, so that `waiting` runs just when another holder is in the
        // way, and before the call that blocks.
        if (!lock_->tryLock()) {
            if (waiting) waiting();
            lock_->lock();
        }
    } catch (const FileSystemError& e) {
        throw PublishError(e.what());
    }
}

void putLiveRelease(const fs::path& outDir, const std::string& manifest,
                    const std::optional<std::string>& signedRelease) {
    OutputFile manifestFile(outDir / kManifestFileName);
    manifestFile.write(manifest);
    if (!signedRelease) {
        manifestFile.commit();
        return;
    }
    // Both files are written under temporary names before either is moved, so a full disk shows up
    // while the previous pair is still untouched.
    OutputFile documentFile(outDir / kSignedReleaseFileName);
    documentFile.write(*signedRelease);
    const fs::path document = outDir / kSignedReleaseFileName;
    // The live document stays reachable under a second name (a link: no new space), to be put back.
    std::optional<fs::path> previous;
    std::error_code ec;
    if (fs::exists(fs::symlink_status(document, ec))) {
        previous = outDir / partName(kSignedReleaseFileName);
        fs::create_hard_link(document, *previous, ec);
        if (ec)
            throw PublishError("cannot keep " + document.string() + " to put it back on a failure: " + ec.message());
    }
    // The first switch. No live file has changed up to here, so the failures above need no
    // undoing; from here until the manifest's commit the document may belong to another manifest
    // than the live one.
    documentFile.commit();
    try {
        manifestFile.commit();
    } catch (const PublishError& e) {
        // The rename puts the old document over the new one in a single step. With no previous
        // document the new one is removed, since the live manifest had none beside it.
        std::error_code back = previous ? fileSystem().renameEntry(previous->string(), document.string())
                                        : fileSystem().removeFile(document.string());
        if (back) {
            throw LiveReleaseBrokenError(std::string(e.what()) + "\nThe live release is broken: " + document.string() +
                                         " is the new release's, but " + kManifestFileName +
                                         " is still the previous one, so launchers that "
                                         "check signatures refuse it (and " +
                                         (previous ? "putting the previous document back"
                                                   : "removing the "
                                                     "new document") +
                                         " failed: " + back.message() +
                                         "). Publish again, or sign the live manifest anew "
                                         "with --sign KEY_FILE OUT_DIR." +
                                         (previous ? " The previous document is " + previous->string() + "." : ""));
        }
        throw PublishError(std::string(e.what()) + "\n" +
                           (previous ? "The previous " + std::string(kSignedReleaseFileName) + " was put back"
                                     : "The new " + std::string(kSignedReleaseFileName) + " was removed") +
                           ": the previous release is live as it was.");
    }
    // Both switches are done, so an error in dropping the spare name is ignored. The name came
    // from partName(), so removeLeftovers() can find it later.
    if (previous) fs::remove(*previous, ec);
}

std::vector<KeptManifest> keptManifests(const fs::path& outDir) {
    std::vector<KeptManifest> kept;
    std::error_code ec;
    fs::path dir = outDir / kKeptManifestsDir;
    if (!fs::exists(dir, ec)) return kept;
    // Names that keptNumber() does not accept, such as a temporary file, are passed over. A
    // failing increment() ends the loop with ec set and is thrown below, so a partly read folder
    // does not pass for the full list.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (auto number = keptNumber(it->path().filename().string())) kept.push_back({it->path(), *number});
    }
    if (ec) throw PublishError(dir.string() + ": cannot read this folder (" + ec.message() + ")");
    std::sort(kept.begin(), kept.end(), [](const KeptManifest& a, const KeptManifest& b) {
        return a.number != b.number ? a.number < b.number : a.path < b.path;
    });
    return kept;
}

void keepManifest(const fs::path& outDir, const std::string& text, std::chrono::system_clock::time_point when) {
    auto kept = keptManifests(outDir);
    // Just the newest copy is compared: the same text twice in a row adds nothing, while going
    // back to an older release's text is kept again under a new number.
    if (!kept.empty() && readIfPresent(kept.back().path) == text) return;
    // One above the newest number rather than the count, so pruning the oldest copies causes no
    // reuse: with 4 and 5 left, the next is 6.
    unsigned long number = kept.empty() ? 1 : kept.back().number + 1;
    OutputFile out(outDir / kKeptManifestsDir / keptName(number, when));
    out.write(text);
    out.commit();
}

std::set<std::string> namedOutputs(const std::string& manifestText, const std::string& what) {
    std::vector<PublishedFile> files;
    try {
        files = readPublishedManifest(manifestText);
    } catch (const Error& e) {
        throw PublishError(what + " is not a manifest (" + e.what() + ")");
    }
    std::set<std::string> names;
    auto add = [&](const std::string& name) {
        // An absolute URL or path is served from elsewhere, not from OUT_DIR.
        if (name.empty() || name[0] == '/' || name.find("://") != std::string::npos) return;
        // Normalised so that pruneRelease() can compare it with the paths it finds on disk:
        // "files/./a/x.bz2" becomes "files/a/x.bz2". Without this the file would look unnamed and
        // be listed for removal.
        names.insert(fs::path(name).lexically_normal().generic_string());
    };
    for (const auto& f : files) {
        if (!f.dl.empty()) add(f.dl);
        for (const auto& p : f.patches) add(p.filename);
    }
    return names;
}

std::optional<std::string> readIfPresent(const fs::path& path) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(path, ec))) return std::nullopt;
    try {
        return readWholeFile(path.string());
    } catch (const std::exception& e) {
        throw PublishError(e.what());
    }
}

std::vector<fs::path> leftoverFiles(const fs::path& outDir) {
    std::error_code ec;
    std::vector<fs::path> parts;
    for (fs::recursive_directory_iterator it(outDir, ec), end; !ec && it != end; it.increment(ec)) {
        if (isPartFile(it->path().filename().string()) && it->is_regular_file(ec)) parts.push_back(it->path());
    }
    if (ec) throw PublishError(outDir.string() + ": cannot look through OUT_DIR (" + ec.message() + ")");
    return parts;
}

RemovedFiles removeLeftovers(const fs::path& outDir) {
    RemovedFiles removed;
    std::error_code ec;
    std::vector<fs::path> parts = leftoverFiles(outDir);
    for (const auto& part : parts) {
        std::uintmax_t size = fs::file_size(part, ec);
        // remove() gives false without an error for a file already gone. That counts as a failure
        // here, since nobody else should remove files under the lock.
        if (!fs::remove(part, ec) || ec) throw PublishError("cannot remove " + part.string() + ": " + ec.message());
        ++removed.files;
        removed.bytes += size;
    }
    if (!parts.empty()) removeEmptyFolders(outDir);
    return removed;
}

void removeEmptyFolders(const fs::path& outDir) {
    for (const char* top : {kDownloadsDir, kPatchesDir}) {
        std::error_code ec;
        // Folders are collected first and removed afterwards, so the walk does not run through a
        // tree that is shrinking. The two top folders are not in the list and stay.
        std::vector<fs::path> folders;
        for (fs::recursive_directory_iterator it(outDir / top, ec), end; !ec && it != end; it.increment(ec)) {
            if (it->is_directory(ec) && !it->is_symlink(ec)) folders.push_back(it->path());
        }
        // Deepest first, so a folder whose only content was empty folders goes too.
        std::sort(folders.rbegin(), folders.rend());
        // A parent's path sorts before its children's, so in reverse order patches/a/b is removed
        // before patches/a, which may then be empty itself. A folder that cannot be removed stays,
        // without a report.
        for (const auto& folder : folders) {
            if (fs::is_empty(folder, ec)) fs::remove(folder, ec);
        }
    }
}

std::string mebibytes(std::uint64_t bytes) {
    char text[32];
    // Units of 1048576 bytes: 1572864 gives "1.5 MiB" here and "1.6 MB" from megabytes().
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
    return text;
}

std::string megabytes(std::uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
    return text;
}

}  // namespace pkv::publish
