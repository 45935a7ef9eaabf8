// SPDX-License-Identifier: Apache-2.0
#include "Check.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "OutDir.h"
#include "PublishOptions.h"
#include "Sign.h"
#include "errors/Error.h"
#include "http/Http.h"
#include "json/JsonText.h"
#include "patcher/Bsdiff40.h"
#include "patcher/Bsdiff40Format.h"
#include "patcher/Bzip2BlockPool.h"
#include "patcher/Bzip2Parallel.h"
#include "patcher/Manifest.h"
#include "patcher/ManifestName.h"
#include "patcher/MirrorUrl.h"
#include "patcher/PatchDocuments.h"
#include "patcher/PatcherErrors.h"
#include "patcher/ReleaseLayout.h"
#include "patcher/Sha1.h"
#include "platform/ProcessorBudget.h"
#include "platform/RawFile.h"
#include "releasesig/SignedRelease.h"

namespace pkv::publish {

namespace {

namespace fs = std::filesystem;

class DirectoryTree : public PublishedTree {
public:
    explicit DirectoryTree(std::string dir) : dir_(std::move(dir)) {}

    std::optional<std::string> read(const std::string& name, const ByteSink& sink) override {
        fs::path path = fs::path(dir_) / fs::path(name);
        std::error_code ec;
        if (!fs::is_regular_file(path, ec)) return "missing";
        try {
            RawFile file = RawFile::openRead(path.string());
            std::vector<char> buffer(1u << 20);
            for (;;) {
                std::size_t n = file.read(buffer.data(), buffer.size());
                if (n == 0) return std::nullopt;
                sink(buffer.data(), n);
            }
        } catch (const FileSystemError& e) {
            return std::string("cannot be read: ") + e.what();
        }
    }
    const std::string& where() const override { return dir_; }

private:
    std::string dir_;
};

class MirrorTree : public PublishedTree {
public:
    MirrorTree(std::string base, const std::string& extraCaFile) : base_(std::move(base)) {
        http::ClientOptions options;
        options.tls.extraCaFile = extraCaFile;
        options.userAgent = "pellwick-publish";
        client_ = http::makeClient(options);
    }
    ~MirrorTree() override { client_->close(); }

    std::optional<std::string> read(const std::string& name, const ByteSink& sink) override {
        std::string url = downloadUrl(base_, name);
        try {
            client_->get(url, sink);
            return std::nullopt;
        } catch (const HttpStatusError& e) {
            return e.status() == 404 ? std::string("missing (HTTP 404 at " + url + ")")
                                     : "answered HTTP " + std::to_string(e.status()) + " at " + url;
        } catch (const Error& e) {
            return std::string("cannot be fetched: ") + e.what();
        }
    }
    const std::string& where() const override { return base_; }

private:
    std::string base_;
    std::unique_ptr<http::Client> client_;
};

bool isDigest(const std::string& s) {
    return s.size() == 40 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// A compressed file of the tree as read: the digests of its bytes and of what they decompress to.
struct Fetched {
    std::optional<std::string> failure;  // not read whole: missing, or why
    std::string digest;                  // of the bytes as served
    std::string contentDigest;           // of the decompressed content
    std::uint64_t bytes = 0;             // served
    std::uint64_t contentSize = 0;
    bool bzip2 = true;          // false: the bytes are no bzip2 stream
    bool complete = false;      // the stream's end was read
    bool tooLong = false;       // the content passed its bound, and decompression stopped there
    bool pastManifest = false;  // that bound was the manifest's length
};

// What the manifest says a file's lengths are; no value where it does not.
struct Lengths {
    std::optional<std::uint64_t> bytes, content;
};

// Reads `name`, decompressing it as it comes; with `content`, the content is kept there. Decompression
// stops once the content passes `lengths.content`, or, for a patch (`patch`), the bound its compressed
// bytes set: a bomb costs neither time nor memory.
Fetched fetch(PublishedTree& tree, const std::string& name, std::string* content = nullptr, const Lengths& lengths = {},
              bool patch = false, Bzip2BlockPool* pool = nullptr) {
    Fetched f;
    Sha1 served, decompressed;
    // With a pool, the blocks are decoded on its threads, as the launcher decodes a download.
    Bzip2StreamDecoder decoder;
    std::optional<Bzip2ParallelDecoder> parallel;
    if (pool) parallel.emplace(pool);
    std::uint64_t bound = lengths.content.value_or(UINT64_MAX);
    struct PastBound {};
    const ByteSink sink = [&](const char* out, std::size_t n) {
        if (n > bound - f.contentSize) {
            f.pastManifest = lengths.content && bound == *lengths.content;
            throw PastBound{};
        }
        decompressed.update(out, n);
        f.contentSize += n;
        if (content) content->append(out, n);
    };
    auto decode = [&](const std::function<void()>& step) {
        try {
            step();
        } catch (const PastBound&) {
            f.tooLong = true;
        } catch (const Bzip2Error&) {
            f.bzip2 = false;
        }
    };
    f.failure = tree.read(name, [&](const char* data, std::size_t size) {
        served.update(data, size);
        f.bytes += size;
        if (!f.bzip2 || f.tooLong) return;
        if (patch) bound = std::min(bound, patchContentBound(f.bytes));
        decode([&] {
            if (parallel) {
                parallel->feed(data, size, sink);
            } else {
                decoder.feed(data, size, sink);
            }
        });
    });
    if (parallel && f.bzip2 && !f.tooLong) decode([&] { parallel->finish(sink); });
    f.digest = served.hexDigest();
    f.contentDigest = decompressed.hexDigest();
    f.complete = f.bzip2 && !f.tooLong && (parallel ? parallel->finished() : decoder.finished());
    return f;
}

// What is wrong with a compressed file that should decompress to `contentDigest` and have the digest
// `digest` (and the manifest's lengths), or no value when nothing is.
std::optional<std::string> fault(const Fetched& f, const std::string& contentDigest, const std::string& digest,
                                 const char* digestField, const Lengths& lengths = {}) {
    if (f.failure) return *f.failure;
    if (!f.bzip2) return "not a bzip2 stream (wrong file)";
    if (f.tooLong) {
        return f.pastManifest ? "decompresses to more than the manifest's " + std::to_string(*lengths.content) +
                                    " bytes (wrong file)"
                              : "decompresses to more than a patch of " + std::to_string(f.bytes) +
                                    " bytes can hold (a decompression bomb)";
    }
    if (!f.complete) return "truncated: its bzip2 stream ends early";
    if (f.contentDigest != contentDigest)
        return "decompresses to SHA-1 " + f.contentDigest + ", not " + contentDigest + " (wrong file)";
    if (!digest.empty() && f.digest != digest)
        return "has SHA-1 " + f.digest + ", not the " + digestField + " " + digest;
    if (lengths.bytes && f.bytes != *lengths.bytes)
        return "has " + std::to_string(f.bytes) + " bytes, the manifest says " + std::to_string(*lengths.bytes);
    if (lengths.content && f.contentSize != *lengths.content)
        return "decompresses to " + std::to_string(f.contentSize) + " bytes, the manifest says " +
               std::to_string(*lengths.content);
    return std::nullopt;
}

class Checker {
public:
    Checker(PublishedTree& tree, CheckReport& report, Bzip2BlockPool* pool)
        : tree_(tree), report_(report), pool_(pool) {}

    void checkEntry(const PublishedFile& entry) {
        const std::string& name = entry.name;
        auto problem = [&](const std::string& what) { report_.problems.push_back(name + ": " + what); };
        if (entry.fault) {
            problem(*entry.fault);
            return;
        }
        ++report_.downloads;
        std::optional<std::uint64_t> size;
        if (auto reason = refusedNameReason(entry.dl, false)) {
            problem("download " + entry.dl + ": " + *reason);
        } else {
            const Lengths lengths{entry.compSize, entry.size};
            Fetched download = fetch(tree_, entry.dl, nullptr, lengths, false, pool_);
            if (auto wrong = fault(download, entry.hash, entry.compHash, "compHash", lengths)) {
                problem("download " + entry.dl + ": " + *wrong);
            } else {
                size = download.contentSize;
            }
        }
        for (const auto& record : entry.patches) {
            ++report_.patches;
            checkPatch(name, entry.hash, size, record);
        }
    }

private:
    void checkPatch(const std::string& name, const std::string& hash, std::optional<std::uint64_t> size,
                    const PublishedPatch& record) {
        const std::string& oldHash = record.oldHash;
        auto problem = [&](const std::string& what) {
            report_.problems.push_back(name + ": patch from " + oldHash + " " + what);
        };
        if (record.fault) {
            problem("needs the texts \"filename\", \"patchHash\" and \"compPatchHash\" (" + *record.fault + ")");
            return;
        }
        const std::string* filename = &record.filename;
        const std::string* patchHash = &record.patchHash;
        const std::string* compPatchHash = &record.compPatchHash;
        if (auto reason = refusedNameReason(*filename, false)) {
            problem(*filename + ": " + *reason);
            return;
        }
        // The key names the old version's download in the tree, so it must be a digest and nothing else.
        if (!isDigest(oldHash)) {
            problem("is keyed by no SHA-1 digest");
            return;
        }
        std::string patch;
        const Lengths lengths{record.compPatchSize, record.patchSize};
        Fetched fetched = fetch(tree_, *filename, &patch, lengths, true);
        if (auto wrong = fault(fetched, *patchHash, *compPatchHash, "compPatchHash", lengths)) {
            problem(*filename + ": " + *wrong);
            return;
        }
        Bsdiff40Header header;
        try {
            header = readBsdiff40Header(patch);
        } catch (const CorruptPatchError& e) {
            problem(*filename + ": not a BSDIFF40 patch (" + e.what() + ")");
            return;
        }
        if (size && static_cast<std::uint64_t>(header.newLength) != *size) {
            problem(*filename + ": makes " + std::to_string(header.newLength) + " bytes, the file has " +
                    std::to_string(*size));
            return;
        }
        auto old = oldContent(name, oldHash);
        if (!old) {
            ++report_.oldNotAtHand;
            return;
        }
        Sha1 made;
        try {
            applyBsdiff40(patch, *old, [&](const char* data, std::size_t n) { made.update(data, n); });
        } catch (const CorruptPatchError& e) {
            problem(*filename + ": does not apply to the old version (" + e.what() + ")");
            return;
        }
        if (std::string digest = made.hexDigest(); digest != hash) {
            problem(*filename + ": applied to the old version makes SHA-1 " + digest + ", not " + hash);
            return;
        }
        ++report_.patchesApplied;
    }

    // The old version's content when its download, from an earlier release, is still in the tree (under
    // either name a publish gives it).
    std::optional<std::string> oldContent(const std::string& name, const std::string& oldHash) {
        for (const std::string& dl : downloadPaths(oldHash, name)) {
            std::string content;
            Fetched f = fetch(tree_, dl, &content, {}, false, pool_);
            if (!f.failure && f.complete && f.contentDigest == oldHash) return content;
        }
        return std::nullopt;
    }

    PublishedTree& tree_;
    CheckReport& report_;
    Bzip2BlockPool* pool_;  // decodes downloads' blocks; none: on the checking thread
};

}  // namespace

std::unique_ptr<PublishedTree> directoryTree(const std::string& dir) { return std::make_unique<DirectoryTree>(dir); }

std::unique_ptr<PublishedTree> mirrorTree(const std::string& baseUrl, const std::string& extraCaFile) {
    return std::make_unique<MirrorTree>(baseUrl, extraCaFile);
}

bool isUrl(const std::string& target) { return target.starts_with("https://") || target.starts_with("http://"); }

CheckReport checkTree(PublishedTree& tree, const std::string& manifestText, unsigned threads) {
    CheckReport report;
    std::vector<PublishedFile> entries;
    try {
        entries = readPublishedManifest(manifestText);
    } catch (const Error& e) {
        report.problems.push_back(std::string(kManifestFileName) + ": " + e.what());
        return report;
    }
    // Each entry is held to what the launchers of its platforms take, named as a publish names it.
    std::vector<ReleaseName> names;
    names.reserve(entries.size());
    for (const auto& entry : entries) names.push_back({entry.name, entry.platforms});
    std::map<std::string, std::vector<std::string>> sameNames;
    for (auto& same : sameNameProblems(names)) sameNames[same.name].push_back(std::move(same.problem));
    // A large download's blocks are decoded on a pool of their own, so one archive does not hold the check
    // on one core.
    std::unique_ptr<Bzip2BlockPool> pool;
    if (threads > 1) pool = std::make_unique<Bzip2BlockPool>(static_cast<int>(threads));
    // Each entry on its own report, on the pool, joined in the manifest's order.
    std::vector<CheckReport> parts(entries.size());
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t i; (i = next++) < entries.size();) {
            const PublishedFile& entry = entries[i];
            CheckReport& part = parts[i];
            bool refused = false;
            if (auto problem = releaseNameProblem(entry.name, entry.platforms)) {
                part.problems.push_back(*problem);
                refused = true;
            }
            if (auto same = sameNames.find(entry.name); same != sameNames.end()) {
                for (const auto& problem : same->second) part.problems.push_back(problem);
            }
            if (!refused) Checker(tree, part, pool.get()).checkEntry(entry);
        }
    };
    std::vector<std::thread> workers;
    for (unsigned t = 1; t < std::min<std::size_t>(std::max(1u, threads), entries.size()); ++t)
        workers.emplace_back(work);
    work();
    for (auto& t : workers) t.join();
    for (auto& part : parts) {
        report.problems.insert(report.problems.end(), part.problems.begin(), part.problems.end());
        report.downloads += part.downloads;
        report.patches += part.patches;
        report.patchesApplied += part.patchesApplied;
        report.oldNotAtHand += part.oldNotAtHand;
    }
    return report;
}

namespace {

// A document named by a path or an https URL, read whole.
std::string readDocument(const std::string& source, const std::string& extraCaFile, const std::string& what) {
    if (!isUrl(source)) {
        auto bytes = readIfPresent(source);
        if (!bytes) throw PublishError(what + " " + source + ": no such file");
        return *bytes;
    }
    http::FetchOptions options;
    options.tls.extraCaFile = extraCaFile;
    options.followRedirects = false;
    options.maxBodyBytes = kMaxPatchDocumentBytes;
    try {
        http::FetchResult result = http::fetch(source, options);
        if (result.status != 200)
            throw PublishError(what + " " + source + ": answered HTTP " + std::to_string(result.status));
        if (result.bodyError) throw PublishError(what + " " + source + ": " + *result.bodyError);
        return result.body;
    } catch (const Error& e) {
        throw PublishError(what + " " + source + ": " + e.what());
    }
}

// What the target's signed release document says of the manifest checked: problems go to the report,
// and the line to show when the document is there.
std::string checkSignedReleaseOf(PublishedTree& tree, const std::optional<std::string>& manifestText,
                                 const std::vector<ReleasePublicKey>& keys, CheckReport& report) {
    const std::string name = kSignedReleaseFileName;
    std::string document;
    auto failure = tree.read(name, [&](const char* d, std::size_t n) {
        if (document.size() <= kMaxSignedReleaseBytes) document.append(d, n);
    });
    if (failure) {
        // Without keys an unsigned release is as good as any.
        if (!keys.empty()) report.problems.push_back(name + ": " + *failure);
        return "";
    }
    if (!manifestText) return "";  // the manifest's own problem is reported
    const auto now = std::chrono::system_clock::now();
    if (!keys.empty()) {
        try {
            AcceptedRelease accepted = checkSignedRelease(document, *manifestText, keys, now, std::nullopt);
            return name + ": release " + std::to_string(accepted.document.release) + ", expires " +
                   utcText(accepted.document.expires) + ", signed with --release-key " +
                   std::to_string(accepted.key + 1) + " of " + std::to_string(keys.size());
        } catch (const ReleaseRefusedError& e) {
            report.problems.push_back(name + ": " + e.what());
            return "";
        }
    }
    // Without keys everything but the signature is checked.
    SignedRelease release;
    try {
        release = readSignedRelease(document);
    } catch (const SignedReleaseError& e) {
        report.problems.push_back(name + ": malformed: " + e.what());
        return "";
    }
    if (release.manifestSha256 != sha256Hex(*manifestText))
        report.problems.push_back(name + ": signs another manifest (SHA-256 " + release.manifestSha256 + ")");
    if (epochSeconds(now) >= release.expires)
        report.problems.push_back(name + ": release " + std::to_string(release.release) + " expired at " +
                                  utcText(release.expires));
    return name + ": release " + std::to_string(release.release) + ", expires " + utcText(release.expires) +
           "; its signature is not checked (give --release-key)";
}

}  // namespace

bool checkTargets(const PublishOptions& options, std::ostream& out) {
    std::vector<std::string> targets = options.checkTargets;
    if (!options.mirrorList.empty()) {
        std::string list = readDocument(options.mirrorList, options.extraCaFile, "--mirror-list");
        try {
            for (auto& mirror : readMirrorList(list, options.mirrorList)) targets.push_back(mirror);
        } catch (const Error& e) {
            throw PublishError(std::string("--mirror-list ") + options.mirrorList + ": " + e.what());
        }
    }
    std::optional<std::string> given;
    if (!options.manifest.empty()) given = readDocument(options.manifest, options.extraCaFile, "--manifest");
    std::vector<ReleasePublicKey> keys;
    for (const auto& file : options.releaseKeyFiles) {
        try {
            keys.push_back(ReleasePublicKey::fromPemFile(file));
        } catch (const ReleaseKeyError& e) {
            throw PublishError(e.what());
        }
    }

    // Each target's files are checked on the pool; a mirror gets a handful of connections, not one a core.
    constexpr unsigned kConnectionsPerMirror = 6;
    const unsigned jobs = options.jobs ? options.jobs : usableProcessors();
    bool allGood = true;
    for (const auto& target : targets) {
        const unsigned threads = isUrl(target) ? std::min(jobs, kConnectionsPerMirror) : jobs;
        auto tree = isUrl(target) ? mirrorTree(target, options.extraCaFile) : directoryTree(target);
        std::string own;
        auto ownFailure = tree->read(kManifestFileName, [&](const char* d, std::size_t n) { own.append(d, n); });
        CheckReport report;
        if (given && !ownFailure && own != *given) {
            // A mirror that still serves another manifest has not synced: said at once, and not read further.
            report.problems.push_back(std::string(kManifestFileName) + ": not the manifest checked against " +
                                      options.manifest + " (an older release: not synced yet?)");
        } else if (given) {
            CheckReport files = checkTree(*tree, *given, threads);
            report.problems.insert(report.problems.end(), files.problems.begin(), files.problems.end());
            files.problems = std::move(report.problems);
            report = std::move(files);
        } else if (ownFailure) {
            report.problems.push_back(std::string(kManifestFileName) + ": " + *ownFailure);
        } else {
            report = checkTree(*tree, own, threads);
        }
        std::optional<std::string> checked = given;
        if (!checked && !ownFailure) checked = own;
        std::string signedNote = checkSignedReleaseOf(*tree, checked, keys, report);
        std::string counted =
            std::to_string(report.downloads) + " download(s) and " + std::to_string(report.patches) + " patch(es)";
        if (report.problems.empty()) {
            out << target << ": all " << counted << " present and correct; " << report.patchesApplied
                << " patch(es) applied to their old version";
            if (report.oldNotAtHand)
                out << ", " << report.oldNotAtHand << " checked by their digests alone (old version not at hand)";
            out << ".\n";
        } else {
            allGood = false;
            out << target << ": " << report.problems.size() << " problem(s) in " << counted << ":\n";
            for (const auto& problem : report.problems) out << "  " << problem << "\n";
        }
        if (!signedNote.empty()) out << "  " << signedNote << "\n";
    }
    return allGood;
}

}  // namespace pkv::publish
