// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>

#include "json/JsonText.h"
#include "logging/Logger.h"

namespace pkv {

class FileContext;
class PartialDownload;

// One file of the installation as the patch manifest names it: where it lies, the digest its content
// must have, its full download and the patches published for older versions. Constructing it makes
// its directories and measures its download with a HEAD request; `update` brings it to its digest.
class ManagedFile {
public:
    // When the size of the full download is asked: at construction, or by the patcher, which asks for
    // all its files at once and hands each its size (takeSize).
    enum class SizeRequest { AtConstruction, ByPatcher };

    // `hash`, `compHash` and `dl` are the manifest's values (text, or null for none; `dl` null means
    // the file's own name); `patches` maps digests to patch records; `size` and `compSize` the file's and
    // its download's byte counts, or null. With `compSize` no mirror is asked for the size.
    ManagedFile(FileContext& context, std::string name, std::optional<std::string> installBase = std::nullopt,
                const json::Json& hash = nullptr, const json::Json& compHash = nullptr, const json::Json& dl = nullptr,
                json::Json patches = json::Json::object(), const json::Json& size = nullptr,
                const json::Json& compSize = nullptr, SizeRequest sizeRequest = SizeRequest::AtConstruction);
    ManagedFile(const ManagedFile&) = delete;
    ManagedFile& operator=(const ManagedFile&) = delete;

    const std::string& name() const { return name_; }
    const std::optional<std::string>& loc() const { return loc_; }
    const std::optional<std::string>& hash() const { return hash_; }
    const std::string& dl() const { return dl_; }
    std::int64_t size() const { return size_; }
    // The length of the file's content as the manifest gives it; no value when it does not.
    std::optional<std::int64_t> contentSize() const { return fileSize_; }
    // The manifest gives the download's size: no mirror need be asked for it.
    bool sizeFromManifest() const { return sizeFromManifest_; }
    // At construction the digest records showed the file at its manifest digest.
    bool knownUpToDate() const { return knownUpToDate_; }
    // A mirror must be asked for the download's size: the manifest does not give it, and the records
    // show neither this file up to date nor another installed file with its content.
    bool needsSizeRequest() const { return !sizeFromManifest_ && !knownUpToDate_ && !copyExpected_; }
    std::int64_t downloaded() const { return downloaded_.load(std::memory_order_relaxed); }

    const Logger& log() const { return log_; }

    void ensureDirectoriesExist();
    void preloadHeaders();
    void takeSize(std::int64_t size) {
        size_ = size;
        sizeKnown_ = true;
    }
    void update(int retry = 5);
    void obtainFresh();
    static std::string hashFile(const std::string& path);
    std::string currentHash(bool force = false);
    std::optional<json::Json> getPatch();
    void doPatch(const json::Json& patch);
    // The same, applied to the content of the regular file at `oldLocation` (another installed file);
    // HashMismatchException when it does not give the file.
    void doPatch(const json::Json& patch, const std::string& oldLocation);

private:
    // Runs `attempt` with each mirror in turn until one returns: a network failure drops that mirror and
    // the next is tried. Throws NoMirrorsException when none is left.
    void fromAnyMirror(const std::function<void(const std::string& mirror)>& attempt);
    // True when a network failure (the one being handled) may be retried, after logging.
    bool retryAfterNetworkFailure(int retry);
    void updateOnce();
    // Takes the content from another installed file that has it (a copy, verified), or patches it from
    // another installed file whose digest a published patch applies to. False when neither is at hand or
    // both failed: then the file is downloaded.
    bool copyFromInstalled();
    bool patchFromInstalled();
    // obtainFresh's walk of the mirrors; `spaceShortage` is the disk's failure when the last mirror's
    // content filled it from a few bytes.
    void obtainFreshFromMirrors(const std::string& tempDirectory, const std::string& tempFilesDirectory,
                                const std::string& installDirectory, std::exception_ptr& spaceShortage);
    void requireLocationAndHash() const;
    // currentHash, or no value when anything but a regular file is at `loc` (what a link names is never
    // read, and a digest known from before does not speak for it).
    std::optional<std::string> currentDigest(bool force = false);
    // The digest of the file at `loc`, read from its content, and recorded with the file's stamp.
    std::optional<std::string> readDigest();
    // Records the new content that was just verified and put in place.
    void rememberVerifiedContent();
    // The lengths the manifest gives for a transfer's body and content: a mirror whose answer runs past
    // one, or ends short of it, fails with MirrorAnswerError as soon as that shows.
    struct ExpectedLengths {
        std::optional<std::int64_t> body, content;
    };
    class Body;
    // Where a body's content goes. `begin` runs before the first content (or after an empty body);
    // `discard` drops what was written when the body comes again from its start.
    struct ContentSink {
        std::function<void()> begin;
        std::function<void()> discard;
        std::function<void(const char*, std::size_t)> write;
    };
    // Fetches the body named `name` from the mirrors in turn, each resuming where the last left off, and
    // hands its decompressed content to `sink`; with `keep`, its bytes are kept there as they arrive and
    // what an earlier run kept is continued. Returns the SHA-1 of the content; with `pieced`, whether its
    // bytes came from more than one mirror or from an earlier run.
    std::string fetchBody(const std::string& name, const ExpectedLengths& expected, const ContentSink& sink,
                          bool* pieced = nullptr, PartialDownload* keep = nullptr);

    FileContext& context_;  // what the patcher shares
    std::string name_;
    Logger log_;
    std::optional<std::string> installBase_;
    std::optional<std::string> loc_;
    std::optional<std::string> hash_;
    std::optional<std::string> compHash_;
    std::string dl_;
    json::Json patches_;
    std::int64_t size_ = 0;
    bool sizeFromManifest_ = false;
    bool sizeKnown_ = false;  // from the manifest or a mirror
    bool knownUpToDate_ = false;
    bool copyExpected_ = false;             // the records show another file with this content
    std::optional<std::int64_t> fileSize_;  // the content's length, from the manifest
    std::atomic<std::int64_t> downloaded_{0};
    std::optional<std::string> cachedHash_;
    // A manifest value of the wrong form that only matters once the file is updated.
    std::optional<std::string> formFault_;
};

}  // namespace pkv
