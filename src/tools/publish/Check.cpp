// SPDX-License-Identifier: Apache-2.0
#include "Check.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <numeric>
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
#include "patcher/SizeSurvey.h"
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
    void sizes(const std::vector<std::string>& names,
               const std::function<void(std::size_t, const FileSize&)>& take) override {
        for (std::size_t i = 0; i < names.size(); ++i) {
            fs::path path = fs::path(dir_) / fs::path(names[i]);
            std::error_code ec;
            FileSize size;
            if (!fs::is_regular_file(path, ec)) {
                size.failure = "missing";
            } else if (std::uintmax_t n = fs::file_size(path, ec); ec) {
                size.failure = "cannot be read: " + ec.message();
            } else {
                size.bytes = n;
            }
            take(i, size);
        }
    }
    const std::string& where() const override { return dir_; }

private:
    std::string dir_;
};

// Why a mirror's answer with an error status is no file.
std::string statusFailure(long status, const std::string& url) {
    return status == 404 ? "missing (HTTP 404 at " + url + ")"
                         : "answered HTTP " + std::to_string(status) + " at " + url;
}

class MirrorTree : public PublishedTree {
public:
    MirrorTree(std::string base, const std::string& extraCaFile) : base_(std::move(base)) {
        http::ClientOptions options;
        options.tls.extraCaFile = extraCaFile;
        options.userAgent = "pellwick-publish";
        // One client serves all reads of this tree and is closed by the destructor.
        client_ = http::makeClient(options);
    }
    ~MirrorTree() override { client_->close(); }

    std::optional<std::string> read(const std::string& name, const ByteSink& sink) override {
        std::string url = downloadUrl(base_, name);
        try {
            client_->get(url, sink);
            return std::nullopt;
        } catch (const HttpStatusError& e) {
            return statusFailure(e.status(), url);
        } catch (const Error& e) {
            return std::string("cannot be fetched: ") + e.what();
        }
    }
    void sizes(const std::vector<std::string>& names,
               const std::function<void(std::size_t, const FileSize&)>& take) override {
        auto batch = client_->headBatch();
        std::vector<std::string> urls;
        urls.reserve(names.size());
        for (const auto& name : names) batch->add(urls.emplace_back(downloadUrl(base_, name)));  // numbered in order
        while (auto done = batch->next()) {
            const auto& [id, outcome] = *done;
            take(id, sizeOf(outcome, urls[id]));
        }
    }
    const std::string& where() const override { return base_; }

private:
    static FileSize sizeOf(const http::HeadOutcome& outcome, const std::string& url) {
        FileSize size;
        if (outcome.head) {
            // The launcher's reading of the length; a server that tells none usable still serves the file.
            try {
                size.bytes = static_cast<std::uint64_t>(contentLength(*outcome.head, url));
            } catch (const MirrorAnswerError& e) {
                size.failure = e.what();  // larger than any file
            } catch (const Error&) {
                size.unsized = "answered HEAD without a Content-Length";
            }
            return size;
        }
        try {
            std::rethrow_exception(outcome.failure);
        } catch (const HttpStatusError& e) {
            // A server that takes no HEAD still serves the file: it is read instead.
            if (e.status() == 405 || e.status() == 501) {
                size.unsized = "answered HEAD with HTTP " + std::to_string(e.status());
            } else {
                size.failure = statusFailure(e.status(), url);
            }
        } catch (const Error& e) {
            size.failure = std::string("cannot be fetched: ") + e.what();
        }
        return size;
    }

    std::string base_;
    std::unique_ptr<http::Client> client_;
};

// Accepts exactly 40 lowercase hex characters, the length of a SHA-1 written as text. Slashes and
// dots cannot pass, so an accepted string is a single path component.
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

// Why a patch record is not read at all, as said after "NAME: patch from OLD "; no value when it is read.
std::optional<std::string> unreadablePatch(const PublishedPatch& record) {
    if (record.fault)
        return "needs the texts \"filename\", \"patchHash\" and \"compPatchHash\" (" + *record.fault + ")";
    if (auto reason = refusedNameReason(record.filename, false)) return record.filename + ": " + *reason;
    // The key names the old version's download in the tree, so it must be a digest and nothing else.
    if (!isDigest(record.oldHash)) return std::string("is keyed by no SHA-1 digest");
    return std::nullopt;
}

class Checker {
public:
    Checker(PublishedTree& tree, CheckReport& report, Bzip2BlockPool* pool)
        : tree_(tree), report_(report), pool_(pool) {}

    // The entry's download and, with `withPatches`, its patches after it (held to the size the download has).
    void checkEntry(const PublishedFile& entry, bool withPatches) {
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
        if (!withPatches) return;
        for (const auto& record : entry.patches) {
            ++report_.patches;
            checkPatch(name, entry.hash, size, record);
        }
    }

    // One patch of an entry whose manifest states its size, on its own.
    void checkEntryPatch(const PublishedFile& entry, const PublishedPatch& record) {
        ++report_.patches;
        checkPatch(entry.name, entry.hash, entry.size, record);
    }

private:
    void checkPatch(const std::string& name, const std::string& hash, std::optional<std::uint64_t> size,
                    const PublishedPatch& record) {
        const std::string& oldHash = record.oldHash;
        auto problem = [&](const std::string& what) {
            report_.problems.push_back(name + ": patch from " + oldHash + " " + what);
        };
        if (auto unread = unreadablePatch(record)) {
            problem(*unread);
            return;
        }
        const std::string* filename = &record.filename;
        const std::string* patchHash = &record.patchHash;
        const std::string* compPatchHash = &record.compPatchHash;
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

// Both schemes count, so an http target also goes to the mirror reader and is not looked up as a
// folder. The comparison is case-sensitive.
bool isUrl(const std::string& target) { return target.starts_with("https://") || target.starts_with("http://"); }

namespace {

// A manifest's entries, each with a report of its own that holds its name's problems: what the launchers
// of its platforms refuse, named as a publish names it. No value when the manifest cannot be read; that is
// then the one problem of `report`.
struct NamedEntries {
    std::vector<PublishedFile> entries;
    std::vector<CheckReport> parts;
    std::vector<bool> refused;  // the entry's name is refused, so none of its files is read
};

std::optional<NamedEntries> namedEntries(const std::string& manifestText, CheckReport& report) {
    NamedEntries named;
    try {
        named.entries = readPublishedManifest(manifestText);
    } catch (const Error& e) {
        report.problems.push_back(std::string(kManifestFileName) + ": " + e.what());
        return std::nullopt;
    }
    std::vector<ReleaseName> names;
    names.reserve(named.entries.size());
    for (const auto& entry : named.entries) names.push_back({entry.name, entry.platforms});
    std::map<std::string, std::vector<std::string>> sameNames;
    for (auto& same : sameNameProblems(names)) sameNames[same.name].push_back(std::move(same.problem));
    named.parts.resize(named.entries.size());
    named.refused.resize(named.entries.size());
    for (std::size_t i = 0; i < named.entries.size(); ++i) {
        const PublishedFile& entry = named.entries[i];
        if (auto problem = releaseNameProblem(entry.name, entry.platforms)) {
            named.parts[i].problems.push_back(*problem);
            named.refused[i] = true;
        }
        if (auto same = sameNames.find(entry.name); same != sameNames.end()) {
            for (const auto& problem : same->second) named.parts[i].problems.push_back(problem);
        }
    }
    return named;
}

// Joins the entries' reports in the manifest's order.
void join(const std::vector<CheckReport>& parts, CheckReport& report) {
    for (const auto& part : parts) {
        report.problems.insert(report.problems.end(), part.problems.begin(), part.problems.end());
        report.downloads += part.downloads;
        report.patches += part.patches;
        report.patchesApplied += part.patchesApplied;
        report.oldNotAtHand += part.oldNotAtHand;
    }
}

// Runs work(i) for each i below `count` on `threads` threads, the calling one among them.
void onThreads(std::size_t count, unsigned threads, const std::function<void(std::size_t)>& work) {
    std::atomic<std::size_t> next{0};
    auto loop = [&] {
        for (std::size_t i; (i = next++) < count;) work(i);
    };
    std::vector<std::thread> workers;
    for (unsigned t = 1; t < std::min<std::size_t>(std::max(1u, threads), count); ++t) workers.emplace_back(loop);
    loop();
    for (auto& t : workers) t.join();
}

}  // namespace

CheckReport checkTree(PublishedTree& tree, const std::string& manifestText, unsigned threads) {
    CheckReport report;
    auto named = namedEntries(manifestText, report);
    if (!named) return report;
    // Where the manifest states a file's size, its download and each of its patches are tasks of their own
    // (a patch costs its old version's decoding, and its application about a sixth of that), and the
    // largest go first, so that the check does not end on one core with a large archive's download and
    // then its patch.
    struct Task {
        std::size_t entry;
        std::size_t slot;  // 0: the download (with the patches unless split), k: patch k - 1
        std::uint64_t weight;
        bool pooled = false;
    };
    std::vector<Task> tasks;
    std::vector<std::vector<CheckReport>> slots(named->entries.size());
    for (std::size_t i = 0; i < named->entries.size(); ++i) {
        if (named->refused[i]) continue;
        const PublishedFile& entry = named->entries[i];
        const bool split = entry.size && !entry.fault;
        slots[i].resize(split ? 1 + entry.patches.size() : 1);
        tasks.push_back({i, 0, entry.size.value_or(0)});
        for (std::size_t k = 1; k < slots[i].size(); ++k) tasks.push_back({i, k, *entry.size + *entry.size / 6});
    }
    std::stable_sort(tasks.begin(), tasks.end(), [](const Task& a, const Task& b) { return a.weight > b.weight; });
    // A large file's blocks are decoded on a pool, so one archive does not hold the check on one core. That
    // costs a third more processor time than decoding on one thread, while the other files keep the threads
    // busy anyway: only a task larger than an even share of the work, which would outlast the rest, is
    // decoded there (and a file of unknown size).
    const std::uint64_t share = std::accumulate(tasks.begin(), tasks.end(), std::uint64_t{0},
                                                [](std::uint64_t sum, const Task& t) { return sum + t.weight; }) /
                                std::max(1u, threads);
    std::unique_ptr<Bzip2BlockPool> pool;
    for (Task& task : tasks) {
        task.pooled = threads > 1 && (!named->entries[task.entry].size || task.weight > share);
        if (task.pooled && !pool) pool = std::make_unique<Bzip2BlockPool>(static_cast<int>(threads));
    }
    onThreads(tasks.size(), threads, [&](std::size_t n) {
        const Task& task = tasks[n];
        const PublishedFile& entry = named->entries[task.entry];
        Checker checker(tree, slots[task.entry][task.slot], task.pooled ? pool.get() : nullptr);
        if (task.slot == 0) {
            checker.checkEntry(entry, slots[task.entry].size() == 1);
        } else {
            checker.checkEntryPatch(entry, entry.patches[task.slot - 1]);
        }
    });
    for (std::size_t i = 0; i < named->entries.size(); ++i) join(slots[i], named->parts[i]);
    join(named->parts, report);
    return report;
}

CheckReport quickCheckTree(PublishedTree& tree, const std::string& manifestText, const std::string& localDir,
                           unsigned threads) {
    CheckReport report;
    auto named = namedEntries(manifestText, report);
    if (!named) return report;
    // Each file to size, and how checkTree would check it when it has to be read after all.
    struct Item {
        std::size_t entry;
        std::string what;  // "download NAME", "patch from OLD NAME"
        std::string path;
        std::string contentDigest, digest;
        const char* digestField;
        Lengths lengths;
        bool patch;
        std::optional<std::string> fault;
    };
    std::vector<Item> items;
    for (std::size_t i = 0; i < named->entries.size(); ++i) {
        const PublishedFile& entry = named->entries[i];
        CheckReport& part = named->parts[i];
        if (named->refused[i]) continue;
        if (entry.fault) {
            part.problems.push_back(entry.name + ": " + *entry.fault);
            continue;
        }
        // A file's problems stay in the order a full check lists them: those of names at once, the rest
        // once its size is known.
        auto refuse = [&](const std::string& line) {  // a whole line, and no file to ask for
            items.push_back({i, "", "", "", "", nullptr, {}, false, line});
        };
        ++part.downloads;
        if (auto reason = refusedNameReason(entry.dl, false)) {
            refuse(entry.name + ": download " + entry.dl + ": " + *reason);
        } else {
            items.push_back({i, "download " + entry.dl, entry.dl, entry.hash, entry.compHash, "compHash",
                             Lengths{entry.compSize, entry.size}, false, std::nullopt});
        }
        for (const auto& record : entry.patches) {
            ++part.patches;
            if (auto unread = unreadablePatch(record)) {
                refuse(entry.name + ": patch from " + record.oldHash + " " + *unread);
            } else {
                items.push_back({i, "patch from " + record.oldHash + " " + record.filename, record.filename,
                                 record.patchHash, record.compPatchHash, "compPatchHash",
                                 Lengths{record.compPatchSize, record.patchSize}, true, std::nullopt});
            }
        }
    }

    std::vector<std::string> names;
    std::vector<std::size_t> asked;  // the item of each name
    for (std::size_t k = 0; k < items.size(); ++k) {
        if (items[k].path.empty()) continue;
        names.push_back(items[k].path);
        asked.push_back(k);
    }
    std::vector<std::size_t> unsized;
    tree.sizes(names, [&](std::size_t n, const FileSize& size) {
        Item& item = items[asked[n]];
        if (size.failure) {
            item.fault = *size.failure;
        } else if (size.unsized) {
            if (unsized.empty()) report.readWholeWhy = *size.unsized;
            unsized.push_back(asked[n]);
        } else if (item.lengths.bytes) {
            if (*size.bytes != *item.lengths.bytes)
                item.fault = "has " + std::to_string(*size.bytes) + " bytes, the manifest says " +
                             std::to_string(*item.lengths.bytes);
        } else {
            // A manifest without sizes: the copy the operator published is the measure, where there is one.
            std::error_code ec;
            const fs::path local = fs::path(localDir) / fs::path(item.path);
            const std::uintmax_t localSize = localDir.empty() ? 0 : fs::file_size(local, ec);
            if (localDir.empty() || ec) {
                ++report.presenceOnly;
            } else if (*size.bytes != localSize) {
                item.fault = "has " + std::to_string(*size.bytes) + " bytes, " + local.string() + " has " +
                             std::to_string(localSize);
            }
        }
    });
    // A server that tells no size is read as the full check reads it.
    onThreads(unsized.size(), threads, [&](std::size_t n) {
        Item& item = items[unsized[n]];
        Fetched fetched = fetch(tree, item.path, nullptr, item.lengths, item.patch);
        item.fault = fault(fetched, item.contentDigest, item.digest, item.digestField, item.lengths);
    });
    report.readWhole = unsized.size();

    for (const Item& item : items) {
        if (!item.fault) continue;
        const std::string& name = named->entries[item.entry].name;
        named->parts[item.entry].problems.push_back(item.path.empty() ? *item.fault
                                                                      : name + ": " + item.what + ": " + *item.fault);
    }
    join(named->parts, report);
    return report;
}

namespace {

// A document named by a path or an https URL, read whole.
std::string readDocument(const std::string& source, const std::string& extraCaFile, const std::string& what) {
    if (!isUrl(source)) {
        // readIfPresent gives no value only for a missing file and throws for one it cannot read,
        // so this message covers just the first case.
        auto bytes = readIfPresent(source);
        if (!bytes) throw PublishError(what + " " + source + ": no such file");
        return *bytes;
    }
    http::FetchOptions options;
    options.tls.extraCaFile = extraCaFile;
    // With redirects off, a 3xx answer is not followed and fails the status test below like
    // anything else that is not 200.
    options.followRedirects = false;
    options.maxBodyBytes = kMaxPatchDocumentBytes;
    try {
        http::FetchResult result = http::fetch(source, options);
        if (result.status != 200)
            throw PublishError(what + " " + source + ": answered HTTP " + std::to_string(result.status));
        // A status of 200 does not prove that the body arrived whole, so it is returned only when
        // there is no body error either.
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
        // The size is tested before appending, which bounds memory to the limit plus one chunk.
        // With a limit of 100 and chunks of 60 the text grows to 120 and then stops. An oversized
        // document thus stays longer than the limit and is not cut down to a length that would
        // fit.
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
            // `accepted.key` counts from zero and the message from one, so index 0 of two keys
            // reads "1 of 2".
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
    // A wrong manifest and a past expiry are independent, so both can be reported. The summary
    // line is returned in either case, because the document itself was readable.
    if (release.manifestSha256 != sha256Hex(*manifestText))
        report.problems.push_back(name + ": signs another manifest (SHA-256 " + release.manifestSha256 + ")");
    // The expiry second itself counts as expired: with `expires` at 1000 the release is good at
    // 999 and expired at 1000.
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
    // Where a manifest states no sizes, a quick check compares with the files published beside --manifest.
    std::string localDir;
    if (given && !isUrl(options.manifest)) {
        localDir = fs::path(options.manifest).parent_path().string();
        if (localDir.empty()) localDir = ".";
    }
    const char* sizesOnly = options.quick ? " (sizes only: contents not read)" : "";
    bool allGood = true;
    for (const auto& target : targets) {
        const unsigned threads = isUrl(target) ? std::min(jobs, kConnectionsPerMirror) : jobs;
        auto tree = isUrl(target) ? mirrorTree(target, options.extraCaFile) : directoryTree(target);
        std::string own;
        auto ownFailure = tree->read(kManifestFileName, [&](const char* d, std::size_t n) { own.append(d, n); });
        auto checkFiles = [&](const std::string& manifestText) {
            return options.quick ? quickCheckTree(*tree, manifestText, localDir, threads)
                                 : checkTree(*tree, manifestText, threads);
        };
        CheckReport report;
        if (given && !ownFailure && own != *given) {
            // A mirror that still serves another manifest has not synced: said at once, and not read further.
            report.problems.push_back(std::string(kManifestFileName) + ": not the manifest checked against " +
                                      options.manifest + " (an older release: not synced yet?)");
        } else if (given) {
            CheckReport files = checkFiles(*given);
            report.problems.insert(report.problems.end(), files.problems.begin(), files.problems.end());
            files.problems = std::move(report.problems);
            report = std::move(files);
        } else if (ownFailure) {
            report.problems.push_back(std::string(kManifestFileName) + ": " + *ownFailure);
        } else {
            report = checkFiles(own);
        }
        std::optional<std::string> checked = given;
        if (!checked && !ownFailure) checked = own;
        std::string signedNote = checkSignedReleaseOf(*tree, checked, keys, report);
        std::string counted =
            std::to_string(report.downloads) + " download(s) and " + std::to_string(report.patches) + " patch(es)";
        if (report.problems.empty() && options.quick) {
            out << target << ": all " << counted << " present with the sizes stated" << sizesOnly;
            if (report.presenceOnly)
                out << "; " << report.presenceOnly << " by their presence alone (no size stated, no local copy)";
            if (report.readWhole)
                out << "; " << report.readWhole << " read whole and found correct (" << report.readWholeWhy << ")";
            out << ".\n";
        } else if (report.problems.empty()) {
            out << target << ": all " << counted << " present and correct; " << report.patchesApplied
                << " patch(es) applied to their old version";
            if (report.oldNotAtHand)
                out << ", " << report.oldNotAtHand << " checked by their digests alone (old version not at hand)";
            out << ".\n";
        } else {
            allGood = false;
            out << target << ": " << report.problems.size() << " problem(s) in " << counted << sizesOnly << ":\n";
            for (const auto& problem : report.problems) out << "  " << problem << "\n";
            if (report.readWhole)
                out << "  " << report.readWhole << " file(s) read whole (" << report.readWholeWhy << ")\n";
        }
        if (!signedNote.empty()) out << "  " << signedNote << "\n";
    }
    return allGood;
}

}  // namespace pkv::publish
