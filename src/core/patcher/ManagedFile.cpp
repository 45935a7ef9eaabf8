// SPDX-License-Identifier: Apache-2.0
#include "patcher/ManagedFile.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>

#include "errors/Error.h"
#include "patcher/Bsdiff40.h"
#include "patcher/Bsdiff40Format.h"
#include "patcher/Bzip2Parallel.h"
#include "patcher/FileContext.h"
#include "patcher/Manifest.h"
#include "patcher/ManifestName.h"
#include "patcher/MirrorUrl.h"
#include "patcher/PartialDownload.h"
#include "patcher/PatcherErrors.h"
#include "patcher/Sha1.h"
#include "patcher/SizeSurvey.h"
#include "platform/FileStamp.h"
#include "platform/FileSystem.h"
#include "platform/Platform.h"

namespace pkv {
namespace {

constexpr std::size_t kPatchWriteBytes = 1 << 20;
constexpr std::uint64_t kMiB = 1 << 20;
// A download's decompressed size is known only at its end: past its first estimate, the free space is
// checked again before each further step of this size.
constexpr std::uint64_t kSpaceCheckStep = 16 * kMiB;
// A download's content can outgrow its compressed bytes a thousandfold only when it is nearly all one
// byte: when such content, of a file whose size the manifest does not give, runs out of disk space,
// the mirror sent a decompression bomb, and the next one is asked.
constexpr std::uint64_t kPlausibleRatio = 1000;

// Fails, before anything is written, when the file system of `directory` lacks `need` bytes.
void requireFreeSpace(const std::string& directory, std::uint64_t need) {
    auto available = fileSystem().freeBytes(directory);
    if (!available || *available >= need) return;
    throw NotEnoughSpaceError(directory, (need + kMiB - 1) / kMiB, *available / kMiB);
}

// The size of the regular file at `path` itself, never that of what a link there names.
std::uint64_t existingFileSize(const std::string& path) {
    auto stamp = regularFileStamp(path);
    return stamp ? stamp->size : 0;
}

std::string failureText(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "";
    }
}

}  // namespace

ManagedFile::ManagedFile(FileContext& context, std::string name, std::optional<std::string> installBase,
                         const json::Json& hash, const json::Json& compHash, const json::Json& dl, json::Json patches,
                         const json::Json& size, const json::Json& compSize, SizeRequest sizeRequest)
    : context_(context), name_(std::move(name)), log_("ManagedFile." + name_), installBase_(std::move(installBase)) {
    if (installBase_) {
        auto reason = refusedNameReason(name_, platform().isWindows());
        if (!reason) reason = ownFileNameReason(name_, platform().isWindows());
        if (reason) {
            throw ManifestError("Refused manifest file name \"" + name_ + "\": " + *reason);
        }
        loc_ = joinPath(*installBase_, name_);
        ensureDirectoriesExist();
    }
    hash_ = manifestText(hash, manifest_keys::kHash, name_, formFault_);
    compHash_ = manifestText(compHash, manifest_keys::kCompHash, name_, formFault_);
    dl_ = manifestDownloadName(dl, name_);
    patches_ = std::move(patches);
    size_ = 0;
    downloaded_ = 0;
    cachedHash_.reset();
    fileSize_ = manifestSize(size, manifest_keys::kSize, name_, formFault_);
    if (auto known = manifestSize(compSize, manifest_keys::kCompSize, name_, formFault_)) {
        size_ = *known;
        sizeFromManifest_ = sizeKnown_ = true;
    }
    // What the records know needs no request: a stat call tells whether they still hold.
    if (loc_ && hash_ && !hash_->empty()) {
        knownUpToDate_ = context_.recordedDigest(name_, *loc_) == *hash_;
        copyExpected_ = !knownUpToDate_ && !context_.installedWithDigest(*hash_, name_).empty();
    }
    if (sizeRequest == SizeRequest::AtConstruction && needsSizeRequest()) preloadHeaders();
}

void ManagedFile::ensureDirectoriesExist() {
    if (!installBase_) return;
    std::string path = *installBase_;
    std::size_t start = 0;
    for (std::size_t slash; (slash = name_.find('/', start)) != std::string::npos; start = slash + 1) {
        path = joinPath(path, name_.substr(start, slash - start));
        if (!isDirectory(path)) makeDirectories(path);
    }
}

void ManagedFile::preloadHeaders() {
    log_.info("Requesting HEAD...");
    fromAnyMirror([&](const std::string& mirror) {
        std::string url = downloadUrl(mirror, dl_);
        takeSize(contentLength(context_.client().head(url), url));
    });
}

void ManagedFile::fromAnyMirror(const std::function<void(const std::string& mirror)>& attempt) {
    for (const auto& mirror : context_.mirrorsCopy()) {
        try {
            attempt(mirror);
            return;
        } catch (const NetworkError&) {
            log_.error("Mirror " + mirror + " failed integrity checks, removing...", std::current_exception());
            context_.removeMirror(mirror);
        }
    }
    throw NoMirrorsException();
}

void ManagedFile::update(int retry) {
    for (;; --retry) {
        requireLocationAndHash();
        if (formFault_) throw ManifestError(*formFault_);
        downloaded_ = 0;
        try {
            updateOnce();
            return;
        } catch (const NetworkError&) {
            if (!retryAfterNetworkFailure(retry)) throw;
        }
    }
}

bool ManagedFile::retryAfterNetworkFailure(int retry) {
    if (retry > 0 && !context_.mirrorsEmpty()) {
        log_.error("HTTP/SSL error encountered, retrying " + std::to_string(retry) + " more time(s)",
                   std::current_exception());
        return true;
    }
    log_.error("HTTP/SSL error encountered, not retrying", std::current_exception());
    return false;
}

void ManagedFile::updateOnce() {
    const std::string& loc = *loc_;
    if (!platform().entryExists(loc)) {
        if (copyFromInstalled() || patchFromInstalled()) return;
        log_.info(loc + " did not exist, downloading fresh...");
        obtainFresh();
        log_.info("Downloaded " + loc + " fresh.");
        return;
    }
    const std::optional<std::string> digest = currentDigest();
    if (!digest) {
        // A link (followed, it would let the installation read a file elsewhere), a device, a fifo:
        // replaced by the download, a link removed and what it names left as it is.
        if (fileSystem().entryKind(loc) == EntryKind::Directory) {
            throw FileSystemError("Cannot replace the directory " + loc, loc, EISDIR);
        }
        log_.info(loc + " is not a regular file, downloading fresh...");
        obtainFresh();
        log_.info("Downloaded " + loc + " fresh.");
        return;
    }
    if (*hash_ == *digest) {
        log_.info("File is up to date.");
        downloaded_ = size_;
        return;
    }
    // Cheaper than any transfer.
    if (copyFromInstalled()) return;
    auto record = getPatch();
    if (!record && patchFromInstalled()) return;
    if (!record) {
        log_.info("No patch found for " + loc + "! Downloading fresh...");
        obtainFresh();
        log_.info("Downloaded " + loc + " fresh.");
        return;
    }
    log_.info("Patch located! Patching...");
    bool patched = false;
    try {
        doPatch(*record);
        patched = true;
    } catch (const HashMismatchException&) {
        log_.info("Patching failed! Downloading fresh...");
    }
    if (patched) {
        log_.info("Patched file.");
        downloaded_ = size_;
        return;
    }
    obtainFresh();
}

bool ManagedFile::copyFromInstalled() {
    const std::string tempDirectory = context_.tempdir().value_or("");
    for (const auto& source : context_.installedWithDigest(*hash_, name_)) {
        try {
            std::optional<RawFile> in = fileSystem().openRegularFile(source);
            if (!in) continue;
            requireFreeSpace(parentDirectory(*loc_), in->length());
            log_.info(*loc_ + " is installed as " + source + ", copying...");
            ReplaceOptions gameFile;
            gameFile.durableRename = false;  // the patcher syncs the folder after the run
            ReplacementFile copy(*loc_, gameFile);
            Sha1 sha;
            std::vector<char> buffer(kPatchWriteBytes);
            for (std::size_t n; (n = in->read(buffer.data(), buffer.size())) > 0;) {
                sha.update(buffer.data(), n);
                copy.write(buffer.data(), n);
            }
            if (sha.hexDigest() != *hash_) {
                log_.warning("Hash mismatch, expected " + *hash_ + ", got " + sha.hexDigest() + " from " + source);
                continue;
            }
            copy.commit(tempDirectory);
        } catch (const NotEnoughSpaceError&) {
            throw;
        } catch (const FileSystemError&) {
            // The source went, or cannot be read: another is tried, or the file is fetched.
            log_.log(LogLevel::Warning, "Could not copy " + source, std::current_exception());
            continue;
        }
        rememberVerifiedContent();
        log_.info("Copied " + *loc_ + " from " + source + ".");
        downloaded_ = size_;
        return true;
    }
    return false;
}

bool ManagedFile::patchFromInstalled() {
    const json::Json& patches = patchTable(patches_, name_);
    for (const auto& [oldDigest, record] : patches.items()) {
        auto sources = context_.installedWithDigest(oldDigest, name_);
        if (sources.empty()) continue;
        log_.info("Patch located for " + sources.front() + "! Patching from it...");
        try {
            doPatch(record, sources.front());
        } catch (const HashMismatchException&) {
            log_.info("Patching failed! Downloading fresh...");
            return false;
        }
        log_.info("Patched file.");
        downloaded_ = size_;
        return true;
    }
    return false;
}

namespace {

// A body that broke off is resumed at the same mirror this many times while each attempt brings bytes.
constexpr int kResumesPerMirror = 5;
// Full downloads of at least this many bytes keep them on disk as they arrive.
constexpr std::int64_t kKeptFromBytes = 1 << 20;
// Bytes kept by an earlier run are read back in pieces of this size.
constexpr std::size_t kKeptReadBytes = 1 << 20;

// The answer to a resumed request continues a body of another validator: it comes again whole.
struct StartAfresh {};

// The first byte a 206 answer's "Content-Range: bytes FIRST-LAST/LENGTH" holds.
std::optional<std::int64_t> rangeStart(const http::ResponseHead& head) {
    auto range = head.header("content-range");
    if (!range || !range->starts_with("bytes ")) return std::nullopt;
    std::int64_t first = 0;
    auto text = std::string_view(*range).substr(6);
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), first);
    if (ec != std::errc() || end == text.data() + text.size() || *end != '-') return std::nullopt;
    return first;
}

// What names this version of a body: its ETag, else its Last-Modified. A weak ETag ("W/...") never
// matches an If-Range, so it is passed over.
std::string validatorOf(const http::ResponseHead& head) {
    if (auto etag = head.header("etag"); etag && !etag->starts_with("W/")) return *etag;
    return head.header("last-modified").value_or("");
}

}  // namespace

// One body being fetched: its decoder, digest and the bytes held so far, which carry over from attempt
// to attempt and from mirror to mirror.
class ManagedFile::Body {
public:
    Body(ManagedFile& file, const ExpectedLengths& expected, const ContentSink& sink, PartialDownload* keep)
        : file_(file),
          expected_(expected),
          sink_(sink),
          keep_(keep),
          token_(file.context_.startDownload()),
          startTime_(platform().monotonicSeconds()) {
        sha_.emplace();
        makeDecoder();
    }

    // The rest of the body from `mirror`. A NetworkError leaves only when an attempt brought no byte, or
    // after kResumesPerMirror resumes that each brought some: the mirror is then at fault.
    void fetchFrom(const std::string& mirror, const std::string& url) {
        if (poisoned_) startAfresh();
        url_ = url;
        for (int resumes = 0;; ++resumes) {
            std::int64_t brought = 0;
            bool contentFailed = false;
            http::StreamedGet request;
            if (received_ > 0) {
                request.from = received_;
                if (validatorMirror_ == mirror) request.ifRange = validator_;
                file_.log_.info("Resuming " + url + " at byte " + std::to_string(received_) +
                                (keptUnsaid_ ? ", kept by an earlier run" : ""));
                keptUnsaid_ = false;
            }
            bool headSeen = false;
            request.onHead = [&](const http::ResponseHead& head) {
                headSeen = true;
                answered(mirror, request, head);
            };
            request.onChunk = [&](const char* data, std::size_t size) {
                try {
                    consume(data, size);
                } catch (...) {
                    contentFailed = true;
                    poisoned_ = true;
                    throw;
                }
                brought += static_cast<std::int64_t>(size);
            };
            try {
                http::ResponseHead head = file_.context_.client().stream(url, request);
                if (!headSeen) answered(mirror, request, head);  // an empty body
                return;
            } catch (const StartAfresh&) {
                startAfresh();
            } catch (const NetworkError&) {
                if (contentFailed || brought == 0 || resumes >= kResumesPerMirror) throw;
            }
        }
    }

    // The body has ended: the last of its content goes to the sink. Returns the content's SHA-1. A body or
    // content of another length than the manifest's fails the mirror (MirrorAnswerError), and the next
    // one starts afresh.
    std::string finish() {
        try {
            begin();
            if (blockwise_) file_.context_.onProcessor([&] { blockwise_->finish(content_); });
            file_.context_.removeSpeed(file_);
            if (expected_.body && received_ != *expected_.body)
                throw contradicted("a body", received_, *expected_.body);
            if (expected_.content && produced_ != *expected_.content) {
                throw contradicted("content", produced_, *expected_.content);
            }
        } catch (...) {
            poisoned_ = true;
            throw;
        }
        return sha_->hexDigest();
    }

    bool pieced() const { return spansMirrors_ || fromEarlierRun_; }

    // Goes on from the bytes an earlier run kept; kept bytes that are no bzip2 are dropped.
    void continueFrom(const PartialDownload::Leftover& leftover) {
        std::vector<char> piece(kKeptReadBytes);
        try {
            while (std::size_t n = keep_->readKept(piece.data(), piece.size())) consume(piece.data(), n, true);
        } catch (const Bzip2Error&) {
            file_.log_.info("The partial download of " + file_.dl_ +
                            " kept by an earlier run is damaged; it is "
                            "downloaded afresh");
            keep_->remove();
            startAfresh();
            return;
        }
        validator_ = leftover.identity.validator;
        validatorMirror_ = firstMirror_ = leftover.identity.mirror;
        fromEarlierRun_ = keptUnsaid_ = true;
    }

private:
    void makeDecoder() {
        // Decoding block by block costs more CPU than libbz2 alone, which pays only with a thread to
        // spare: while as many downloads run as the pool has threads, each is decoded whole.
        blockwise_.reset();
        whole_.reset();
        if (token_.running() < file_.context_.blockPool().threads()) {
            blockwise_.emplace(&file_.context_.blockPool());
        } else {
            whole_.emplace();
        }
    }

    void begin() {
        if (begun_) return;
        begun_ = true;
        sink_.begin();
    }

    // An answer's head: a 206 continues what is held; a 200 is the whole body again.
    void answered(const std::string& mirror, const http::StreamedGet& request, const http::ResponseHead& head) {
        const std::string validator = validatorOf(head);
        if (request.from > 0) {
            if (head.status != 206) {
                file_.log_.info("The whole body came again from " + mirror + "; what was held is dropped");
                startAfresh();
            } else if (rangeStart(head) != request.from) {
                throw TransportError("answered a range that does not start at byte " + std::to_string(request.from),
                                     mirror);
            } else if (!request.ifRange.empty() && validator != request.ifRange) {
                throw StartAfresh{};  // a new version, its range ignoring If-Range
            }
        }
        if (received_ == 0) {
            firstMirror_ = mirror;
            spansMirrors_ = false;
            fromEarlierRun_ = false;
            keeping([&] {
                keep_->restart(
                    PartialIdentity{file_.dl_, file_.size_, file_.compHash_.value_or(""), mirror, validator});
            });
        } else {
            if (mirror != firstMirror_) spansMirrors_ = true;
            keeping([&] { keep_->answeredBy(mirror, validator); });
        }
        validator_ = validator;
        validatorMirror_ = mirror;
    }

    MirrorAnswerError contradicted(const char* what, std::int64_t got, std::int64_t said) const {
        return MirrorAnswerError(std::string(what) + " of " + (got > said ? "more than " : "") + std::to_string(got) +
                                     " bytes, where the manifest says " + std::to_string(said),
                                 url_);
    }

    void consume(const char* data, std::size_t size, bool kept = false) {
        if (expected_.body && received_ + static_cast<std::int64_t>(size) > *expected_.body) {
            throw contradicted("a body", received_ + static_cast<std::int64_t>(size), *expected_.body);
        }
        begin();
        if (!kept) keeping([&] { keep_->append(data, size); });
        received_ += static_cast<std::int64_t>(size);
        file_.downloaded_.store(received_, std::memory_order_relaxed);
        file_.context_.onProcessor([&] {
            if (blockwise_) {
                blockwise_->feed(data, size, content_);
            } else {
                whole_->feed(data, size, content_);
            }
        });
        if (kept) return;  // read from the disk: no part of the transfer's rate
        arrived_ += static_cast<std::int64_t>(size);
        double elapsed = platform().monotonicSeconds() - startTime_;
        file_.context_.reportSpeed(file_, elapsed > 0 ? static_cast<double>(arrived_) / elapsed : 0.0);
    }

    // Keeping the bytes for a later run only saves time: when the disk refuses it, the download goes on
    // without.
    void keeping(const std::function<void()>& step) {
        if (!keep_) return;
        try {
            step();
        } catch (const FileSystemError& e) {
            file_.log_.warning(std::string("The download is not kept for a later run: ") + e.what());
            keep_->remove();
            keep_ = nullptr;
        }
    }

    void startAfresh() {
        if (begun_) sink_.discard();
        begun_ = false;
        poisoned_ = false;
        received_ = 0;
        produced_ = 0;
        file_.downloaded_.store(0, std::memory_order_relaxed);
        sha_.emplace();
        validator_.clear();
        validatorMirror_.clear();
        makeDecoder();
    }

    ManagedFile& file_;
    const ExpectedLengths expected_;
    const ContentSink& sink_;
    PartialDownload* keep_;
    DownloadToken token_;
    double startTime_;
    std::optional<Bzip2ParallelDecoder> blockwise_;
    std::optional<Bzip2StreamDecoder> whole_;
    std::optional<Sha1> sha_;
    ByteSink content_ = [this](const char* data, std::size_t size) {
        produced_ += static_cast<std::int64_t>(size);
        // Stops a decompression bomb at the first byte too many.
        if (expected_.content && produced_ > *expected_.content) {
            throw contradicted("content", produced_, *expected_.content);
        }
        sha_->update(data, size);
        sink_.write(data, size);
    };
    bool begun_ = false;
    bool poisoned_ = false;  // the content was refused: what is held cannot be continued
    std::int64_t received_ = 0;
    std::int64_t produced_ = 0;  // content so far
    std::int64_t arrived_ = 0;   // bytes this body's transfers brought
    std::string url_;            // of the attempt under way
    std::string validator_, validatorMirror_, firstMirror_;
    bool spansMirrors_ = false;
    bool fromEarlierRun_ = false;
    bool keptUnsaid_ = false;  // the next resume's log line says where its bytes came from
};

std::string ManagedFile::fetchBody(const std::string& name, const ExpectedLengths& expected, const ContentSink& sink,
                                   bool* pieced, PartialDownload* keep) {
    Body body(*this, expected, sink, keep);
    if (keep) {
        if (auto leftover = keep->takeLeftover(dl_, size_, compHash_.value_or(""))) body.continueFrom(*leftover);
    }
    std::string digest;
    fromAnyMirror([&](const std::string& mirror) {
        body.fetchFrom(mirror, downloadUrl(mirror, name));
        digest = body.finish();
    });
    if (pieced) *pieced = body.pieced();
    return digest;
}

void ManagedFile::requireLocationAndHash() const {
    if (!loc_) throw Error("Cannot update a ManagedFile that has no filesystem location");
    if (!hash_ || hash_->empty()) throw Error("Cannot update a ManagedFile that doesn't know its hash");
}

void ManagedFile::obtainFresh() {
    requireLocationAndHash();
    const std::string tempDirectory = context_.tempdir().value_or("");
    const std::string tempFilesDirectory = tempDirectory.empty() ? fileSystem().systemTempDirectory() : tempDirectory;
    const std::string installDirectory = parentDirectory(*loc_);
    // Content that filled the disk from a few compressed bytes, at the last mirror asked: when no
    // mirror serves the file otherwise, the disk is too small for it after all.
    std::exception_ptr spaceShortage;
    try {
        obtainFreshFromMirrors(tempDirectory, tempFilesDirectory, installDirectory, spaceShortage);
    } catch (const NoMirrorsException&) {
        if (spaceShortage) std::rethrow_exception(spaceShortage);
        throw;
    }
}

void ManagedFile::obtainFreshFromMirrors(const std::string& tempDirectory, const std::string& tempFilesDirectory,
                                         const std::string& installDirectory, std::exception_ptr& spaceShortage) {
    std::optional<RawFile> temp;
    auto removeTemp = [&] {
        if (!temp) return;
        std::string path = temp->path();
        try {
            temp->close();
        } catch (const FileSystemError&) {
        }
        (void)fileSystem().removeFile(path);
        temp.reset();
    };
    bool placed = false;
    // Whatever stops the download, what it began goes with it.
    struct RemoveUnplaced {
        const std::function<void()>& remove;
        bool& placed;
        ~RemoveUnplaced() {
            if (!placed) remove();
        }
    };
    const std::function<void()> removeUnplacedTemp = removeTemp;
    RemoveUnplaced removeUnplaced{removeUnplacedTemp, placed};
    // The first estimate of the new file's size: the manifest's, else its compressed download or the file
    // it replaces.
    const std::uint64_t estimate =
        fileSize_ ? static_cast<std::uint64_t>(*fileSize_)
                  : std::max<std::uint64_t>(static_cast<std::uint64_t>(size_), existingFileSize(*loc_));
    std::uint64_t written = 0, checkedUpTo = estimate;
    const ExpectedLengths expected{sizeFromManifest_ ? std::optional(size_) : std::nullopt, fileSize_};
    const ContentSink sink{[&] {
                               spaceShortage = nullptr;
                               requireFreeSpace(tempFilesDirectory, estimate);
                               if (installDirectory != tempFilesDirectory) requireFreeSpace(installDirectory, estimate);
                               temp = createTempFile(tempDirectory);
                               written = 0;
                               checkedUpTo = estimate;
                           },
                           removeTemp,
                           [&](const char* data, std::size_t size) {
                               if ((written += size) > checkedUpTo) {
                                   try {
                                       requireFreeSpace(tempFilesDirectory, kSpaceCheckStep);
                                   } catch (const NotEnoughSpaceError&) {
                                       const auto compressed = static_cast<std::uint64_t>(downloaded());
                                       if (written / kPlausibleRatio > compressed) {
                                           spaceShortage = std::current_exception();
                                           throw MirrorAnswerError(
                                               "content of " + std::to_string(written) + " bytes from " +
                                                   std::to_string(compressed) +
                                                   " compressed ones fills the disk: a decompression bomb",
                                               dl_);
                                       }
                                       throw;
                                   }
                                   checkedUpTo = written + kSpaceCheckStep;
                               }
                               fileSystem().writeBytes(*temp, data, size);
                           }};
    // Its compressed bytes are kept in the installation until it is in place, for a run that stops; a
    // small download costs less to fetch again than to keep.
    std::optional<PartialDownload> partial;
    if (auto directory = context_.partialDownloads(); directory && size_ >= kKeptFromBytes) {
        partial.emplace(*directory, name_);
    }
    for (bool again = false;; again = true) {
        std::string digest;
        bool pieced = false;
        try {
            digest = fetchBody(dl_, expected, sink, &pieced, partial ? &*partial : nullptr);
        } catch (const NetworkError&) {
            throw;
        } catch (const NoMirrorsException&) {
            throw;
        } catch (...) {
            // Kept only for a download the network stopped: the disk, the bytes themselves were at fault.
            if (partial) partial->remove();
            log_.error(failureText(std::current_exception()), std::current_exception());
            throw;
        }
        try {
            if (digest != *hash_) {
                log_.warning("Hash mismatch, expected " + *hash_ + ", got " + digest);
                if (partial) partial->remove();
                // Resumed at another mirror, or from an earlier run's bytes, which may differ: once, the
                // download comes whole.
                if (pieced && !again) {
                    log_.info(
                        "Its parts came from more than one mirror or an earlier run; downloading it whole "
                        "again...");
                    removeTemp();
                    continue;
                }
                throw HashMismatchException();
            }
            // Private until it is in place; then the mode of the file it replaces, or a new file's.
            putInPlace(*temp, *loc_, ReplaceOptions::Mode::OfTarget, tempDirectory);
            placed = true;
            if (partial) partial->remove();
            rememberVerifiedContent();
        } catch (...) {
            log_.error(failureText(std::current_exception()), std::current_exception());
            throw;
        }
        return;
    }
}

std::string ManagedFile::hashFile(const std::string& path) { return pkv::hashFile(path); }

std::string ManagedFile::currentHash(bool force) {
    if (!loc_) throw Error("Cannot read contents of a ManagedFile that has no filesystem location");
    std::optional<std::string> digest = currentDigest(force);
    if (!digest) throw NotRegularFileError(*loc_);
    return *digest;
}

std::optional<std::string> ManagedFile::currentDigest(bool force) {
    if (fileSystem().entryKind(*loc_) != EntryKind::Regular) return std::nullopt;
    if (!cachedHash_ || force) {
        cachedHash_ = force ? std::nullopt : context_.recordedDigest(name_, *loc_);
        if (!cachedHash_) cachedHash_ = readDigest();
    }
    return cachedHash_;
}

std::optional<std::string> ManagedFile::readDigest() {
    // Recorded only when the file did not change while it was read.
    const auto before = regularFileStamp(*loc_);
    std::optional<std::string> digest;
    context_.onProcessor([&] { digest = regularFileDigest(*loc_); });
    const auto after = regularFileStamp(*loc_);
    if (digest && before && after && *before == *after) {
        context_.rememberDigest(name_, *after, *digest);
    } else {
        context_.forgetDigest(name_);
    }
    return digest;
}

void ManagedFile::rememberVerifiedContent() {
    if (auto stamp = regularFileStamp(*loc_)) {
        context_.rememberDigest(name_, *stamp, *hash_);
    } else {
        context_.forgetDigest(name_);
    }
}

std::optional<json::Json> ManagedFile::getPatch() {
    const json::Json& patches = patchTable(patches_, name_);
    auto it = patches.find(currentHash());
    if (it == patches.end()) return std::nullopt;
    return *it;
}

void ManagedFile::doPatch(const json::Json& patch) { doPatch(patch, *loc_); }

void ManagedFile::doPatch(const json::Json& patch, const std::string& oldLocation) {
    requireLocationAndHash();
    // Named variables, not a structured binding: the lambdas below capture them, which clang 14 refuses.
    const PatchRecord record = readPatchRecord(patch, name_);
    const std::string& filename = record.filename;
    const std::string& patchHash = record.patchHash;
    const std::string tempDirectory = context_.tempdir().value_or("");

    std::string patchBytes;
    // A patch worth publishing is smaller than the file's full download (else that is the cheaper update),
    // so the bound that its compressed bytes set is never above that of the download's size. Held in
    // memory: it may grow only with the bytes that arrived.
    const std::uint64_t ceiling = sizeKnown_ ? patchContentBound(static_cast<std::uint64_t>(size_)) : UINT64_MAX;
    const ContentSink sink{[] {}, [&] { patchBytes.clear(); },
                           [&](const char* data, std::size_t size) {
                               const std::uint64_t bound =
                                   std::min(ceiling, patchContentBound(static_cast<std::uint64_t>(downloaded())));
                               if (patchBytes.size() + size > bound) {
                                   throw MirrorAnswerError("patch longer than " + std::to_string(bound) +
                                                               " bytes (twice its compressed bytes or the full "
                                                               "download, and 1 MiB): not a patch",
                                                           filename);
                               }
                               patchBytes.append(data, size);
                           }};
    {
        std::string digest = fetchBody(filename, {record.compPatchSize, record.patchSize}, sink);
        if (digest != patchHash) {
            log_.warning("Patch hash mismatch, expected " + patchHash + ", got " + digest);
            throw HashMismatchException();
        }
        // The patched content goes to a new file beside the target, which it replaces only once its
        // digest is right: a failure at any point leaves the old file as it was.
        // The header's new length is the patch's claim, not a fact: the free space is checked for it
        // step by step as the content arrives, so a hostile claim fails as the corrupt patch it is.
        const auto newLength = static_cast<std::uint64_t>(readBsdiff40Header(patchBytes).newLength);
        const std::string installDirectory = parentDirectory(*loc_);
        std::uint64_t written = 0, checkedUpTo = std::min(newLength, kSpaceCheckStep);
        requireFreeSpace(installDirectory, checkedUpTo);
        std::optional<ReplacementFile> replacement;
        Sha1 sha;
        {
            std::string old;
            if (oldLocation == *loc_) {
                old = readForReplacement(*loc_, tempDirectory);
            } else if (auto other = readRegularFile(oldLocation)) {
                old = std::move(*other);
            } else {
                throw HashMismatchException();  // the other file went: its content gives nothing now
            }
            ReplaceOptions gameFile;
            gameFile.durableRename = false;  // the patcher syncs the folder after the run
            replacement.emplace(*loc_, gameFile);
            // The applier hands out one piece per control triple, often a few bytes: gathered into
            // larger writes.
            std::string pending;
            auto writePending = [&] {
                if ((written += pending.size()) > checkedUpTo) {
                    const std::uint64_t step = std::min(newLength - std::min(newLength, written), kSpaceCheckStep);
                    requireFreeSpace(installDirectory, step + pending.size());
                    checkedUpTo = written + step;
                }
                replacement->write(pending.data(), pending.size());
                pending.clear();
            };
            context_.onProcessor([&] {
                applyBsdiff40(
                    patchBytes, old,
                    [&](const char* data, std::size_t size) {
                        sha.update(data, size);
                        pending.append(data, size);
                        if (pending.size() >= kPatchWriteBytes) writePending();
                    },
                    &context_.blockPool());
            });
            writePending();
        }
        patchBytes = std::string();
        std::string resultDigest = sha.hexDigest();
        if (resultDigest != *hash_) {
            log_.warning("Hash mismatch, expected " + *hash_ + ", got " + resultDigest);
            throw HashMismatchException();
        }
        replacement->commit(tempDirectory);
        rememberVerifiedContent();
    }
}

}  // namespace pkv
