// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "PublishOptions.h"
#include "patcher/ReleaseLayout.h"
#include "platform/DirectoryLock.h"
#include "platform/FileSystem.h"

namespace pkv::publish {

// OUT_DIR's layout (the manifest, its signed document, the kept manifests, files/ and patches/) is
// patcher/ReleaseLayout.h's.

// A file of OUT_DIR replaced as a whole (a ReplacementFile), so a mirror being synced never sees half a
// file under a name a manifest uses. Its new file's hidden name (".NAME.pkv-part-PID-N") is one that
// removeLeftovers() recognises after a publish that was stopped. Failures throw PublishError.
class OutputFile {
public:
    // Creates the target's folders too.
    explicit OutputFile(const std::filesystem::path& target);

    void write(std::string_view bytes);
    // What was written so far can be read back from here before commit().
    const std::filesystem::path& temporaryPath() const { return temp_; }
    void commit();

private:
    std::filesystem::path target_, temp_;
    std::optional<ReplacementFile> file_;
};

// OUT_DIR's lock, taken on the directory itself and held while the object lives; `waiting` is called
// once when another holder makes it wait. Throws PublishError.
class OutDirLock {
public:
    OutDirLock(const std::filesystem::path& outDir, const std::function<void()>& waiting);

private:
    std::optional<DirectoryLock> lock_;
};

// The live release could not be switched, nor the previous one be put back: OUT_DIR holds a manifest
// and a signed release document that do not belong together. The text says so and how to mend it.
class LiveReleaseBrokenError : public PublishError {
public:
    using PublishError::PublishError;
};

// Makes the manifest and, when given, its signed release document the live release as one: both are
// written in full first, the document is switched first and the previous one put back when the
// manifest's switch fails, so that a failure leaves the previous pair live. Throws PublishError, and
// LiveReleaseBrokenError when the previous document could not be put back.
void putLiveRelease(const std::filesystem::path& outDir, const std::string& manifest,
                    const std::optional<std::string>& signedRelease);

// A release's manifest in kKeptManifestsDir, numbered in the order the releases went live.
struct KeptManifest {
    std::filesystem::path path;
    unsigned long number = 0;
};

// Oldest first.
std::vector<KeptManifest> keptManifests(const std::filesystem::path& outDir);

// Keeps `text` as the manifest of the release that went live at `when`, unless the newest kept one is
// that text already. Throws PublishError.
void keepManifest(const std::filesystem::path& outDir, const std::string& text,
                  std::chrono::system_clock::time_point when);

// The paths, relative to OUT_DIR, of every download and patch that a manifest names (for every
// platform). Throws PublishError, naming `what`, for a text that is no manifest.
std::set<std::string> namedOutputs(const std::string& manifestText, const std::string& what);

// All of a file's bytes, or no value when there is none. Throws PublishError.
std::optional<std::string> readIfPresent(const std::filesystem::path& path);

struct RemovedFiles {
    std::size_t files = 0;
    std::uint64_t bytes = 0;
};

// The temporary files that publishes stopped part-way left anywhere in OUT_DIR. Only with the lock
// held: then no publish is writing any.
std::vector<std::filesystem::path> leftoverFiles(const std::filesystem::path& outDir);

// Removes leftoverFiles() and the folders under files/ and patches/ that this leaves empty.
RemovedFiles removeLeftovers(const std::filesystem::path& outDir);

// Removes the folders under files/ and patches/ that hold nothing.
void removeEmptyFolders(const std::filesystem::path& outDir);

// "12.3 MiB"
std::string mebibytes(std::uint64_t bytes);
// "12.3 MB" (millions of bytes)
std::string megabytes(std::uint64_t bytes);

}  // namespace pkv::publish
