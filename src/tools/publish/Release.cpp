// SPDX-License-Identifier: Apache-2.0
#include "Release.h"

#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <unordered_map>

#include "Sign.h"
#include "patcher/Bsdiff40.h"
#include "patcher/Bzip2.h"
#include "patcher/Bzip2BlockPool.h"
#include "patcher/Bzip2Parallel.h"
#include "patcher/DigestRecords.h"
#include "patcher/Manifest.h"
#include "patcher/ManifestName.h"
#include "patcher/ReleaseLayout.h"
#include "patcher/Sha1.h"
#include "patchmaker/Bsdiff40Writer.h"
#include "patchmaker/Bzip2BlockEncoder.h"
#include "patchmaker/Bzip2Encoder.h"
#include "platform/FileStamp.h"
#include "platform/FileSystem.h"
#include "platform/ProcessorBudget.h"
#include "platform/RawFile.h"
#include "releasesig/SignedRelease.h"

namespace pkv::publish {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kReadPiece = 1u << 20;

struct PatchOutput {
    std::string oldHash;
    fs::path oldPath;
    std::uint64_t oldSize = 0;
    std::string filename, patchHash, compPatchHash;
    std::uint64_t patchSize = 0;  // decompressed
    std::uint64_t compSize = 0;
    bool published = true;  // false: skipped for memory, or no smaller than the download
    bool skipped = false;   // skipped for memory (a warning named it then)
};

struct SourceFile {
    std::string name;  // manifest name
    fs::path path;     // where its content is read (a link's target inside NEW_DIR)
    std::uint64_t size = 0;
    std::vector<std::string> platforms;
    bool ownName = false;
    std::string hash, dl, compHash;
    std::uint64_t compSize = 0;        // of the download
    std::vector<PatchOutput> patches;  // in the order of the --from directories
};

// A download of more pieces than this is compressed on every thread, and its blocks are recorded.
constexpr std::size_t kMappedPieces = 8;
constexpr const char* kBlockMapsDir = "blocks";
const std::string kBlocksKeyPrefix = "blocks ";  // marks a download's block map as kept
constexpr std::string_view kBlockMapMagic = "PKV bzip2 blocks 1\n";

// Where each block of a download lies and the SHA-1 of the piece of the file it holds, so that the
// download of a later version takes the blocks of every piece it has unchanged instead of compressing it.
// It names the download by its SHA-1: a map is used only for the download it was made with, and what
// comes of it is verified, so a map needs no other trust.
struct BlockMap {
    fs::path download;
    std::string downloadDigest;
    std::vector<Bzip2Block> blocks;
    std::unordered_map<std::string, std::size_t> byPiece;  // digest of the input: index in blocks

    const Bzip2Block* find(const std::string& piece) const {
        auto it = byPiece.find(piece);
        return it == byPiece.end() ? nullptr : &blocks[it->second];
    }

    // The download's SHA-1 on a line, then one line a block: "FROM TO CRC DIGEST", the bits in decimal,
    // the CRC in hexadecimal.
    static std::string text(const std::string& downloadDigest, const std::vector<Bzip2Block>& blocks,
                            const std::vector<std::string>& pieces) {
        std::ostringstream out;
        out << kBlockMapMagic << downloadDigest << '\n';
        for (std::size_t i = 0; i < blocks.size(); ++i)
            out << blocks[i].fromBit << ' ' << blocks[i].toBit << ' ' << std::hex << blocks[i].crc << std::dec << ' '
                << pieces[i] << '\n';
        return out.str();
    }
    static std::optional<BlockMap> parse(const std::string& text) {
        if (!text.starts_with(kBlockMapMagic)) return std::nullopt;
        std::istringstream in(text.substr(kBlockMapMagic.size()));
        BlockMap map;
        if (!(in >> map.downloadDigest)) return std::nullopt;
        Bzip2Block block;
        std::string piece;
        while (in >> block.fromBit >> block.toBit >> std::hex >> block.crc >> std::dec >> piece) {
            if (block.toBit <= block.fromBit) return std::nullopt;
            map.byPiece.emplace(piece, map.blocks.size());
            map.blocks.push_back(block);
        }
        if (!in.eof()) return std::nullopt;
        return map;
    }
};

// Reads until `size` bytes or the end of the file.
std::size_t readUpTo(RawFile& file, char* data, std::size_t size) {
    std::size_t got = 0;
    for (std::size_t n; got < size && (n = file.read(data + got, size - got)) > 0;) got += n;
    return got;
}

bool validUtf8(const std::string& s) {
    for (std::size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        std::size_t more = c < 0x80                ? 0
                           : c >= 0xc2 && c < 0xe0 ? 1
                           : c >= 0xe0 && c < 0xf0 ? 2
                           : c >= 0xf0 && c < 0xf5 ? 3
                                                   : 4;
        if (more == 4 || i + more >= s.size() + (more == 0)) return false;
        for (std::size_t k = 1; k <= more; ++k) {
            if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return false;
        }
        i += more + 1;
    }
    return true;
}

bool isInside(const fs::path& inner, const fs::path& outer) {
    auto rel = inner.lexically_relative(outer);
    return !rel.empty() && *rel.begin() != "..";
}

// The SHA-1 of what one bzip2 stream in the file decompresses to, or no value when the file is no
// complete bzip2 stream. With a pool, its blocks are decoded on the pool's threads.
std::optional<std::string> decompressedDigest(const fs::path& path, std::string* content = nullptr,
                                              Bzip2BlockPool* pool = nullptr, std::uint64_t* size = nullptr) {
    try {
        RawFile file = RawFile::openRead(path.string());
        Sha1 digest;
        auto sink = [&](const char* data, std::size_t n) {
            digest.update(data, n);
            if (content) content->append(data, n);
            if (size) *size += n;
        };
        std::vector<char> buffer(kReadPiece);
        if (pool) {
            Bzip2ParallelDecoder decoder(pool);
            for (std::size_t n; (n = file.read(buffer.data(), buffer.size())) > 0;)
                decoder.feed(buffer.data(), n, sink);
            decoder.finish(sink);
            if (!decoder.finished()) return std::nullopt;
            return digest.hexDigest();
        }
        Bzip2StreamDecoder decoder;
        for (std::size_t n; (n = file.read(buffer.data(), buffer.size())) > 0;) decoder.feed(buffer.data(), n, sink);
        if (!decoder.finished()) return std::nullopt;
        return digest.hexDigest();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string fileDigest(const fs::path& path) {
    try {
        return hashFile(path.string());
    } catch (const std::exception& e) {
        throw PublishError(e.what());
    }
}

// Memory the jobs running at once share: a job takes its part before it starts and waits while other
// jobs hold too much. A part larger than the whole is taken as the whole (the job then runs alone).
class MemoryBudget {
public:
    explicit MemoryBudget(std::uint64_t bytes) : free_(bytes), total_(bytes) {}
    std::uint64_t total() const { return total_; }

    // Held bytes, given back when it goes.
    class Reservation {
    public:
        Reservation(MemoryBudget& budget, std::uint64_t bytes) : budget_(budget), bytes_(bytes) {}
        ~Reservation() { release(); }
        // Gives the bytes back before the reservation goes.
        void release() { budget_.release(std::exchange(bytes_, 0)); }
        Reservation(const Reservation&) = delete;
        Reservation& operator=(const Reservation&) = delete;

    private:
        MemoryBudget& budget_;
        std::uint64_t bytes_;
    };

    // Waits until the bytes (at most the whole budget) are free and holds them.
    [[nodiscard]] Reservation reserve(std::uint64_t bytes) {
        bytes = std::min(bytes, total_);
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return free_ >= bytes; });
        free_ -= bytes;
        return Reservation(*this, bytes);
    }

private:
    void release(std::uint64_t bytes) {
        std::lock_guard lock(mutex_);
        free_ += bytes;
        changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t free_, total_;
};

// What making one patch holds at its peak, from the two sizes: at the end of the diff, the old file and
// its suffix arrays (4 bytes a byte, 8 from 2 GiB on), the new file, the compressed blocks and the patch
// made of them (each no larger than the new file but for a little); and a fixed part for the bzip2
// encoders, their queues of chunks and the search tables. Measured: 293 MiB at the most for two
// unrelated 32 MiB files (estimated 304), 803 MiB for a small change to a 128 MiB one (1072).
std::uint64_t patchMemory(std::uint64_t oldSize, std::uint64_t newSize) {
    std::uint64_t suffixBytes = oldSize < 0x7fffffffull ? 4 : 8;
    return oldSize * (1 + suffixBytes) + newSize * 3 + (48ull << 20);
}

// Runs the tasks on `threads` threads, in order of taking; after the first failure no task starts, and
// that failure is thrown once the running ones have ended. A task taken is run, so a task may wait for
// one taken before it.
void runAll(const std::vector<std::function<void()>>& tasks, unsigned threads) {
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::exception_ptr failure;
    std::mutex failureMutex;
    auto work = [&] {
        for (;;) {
            if (failed) return;
            std::size_t i = next++;
            if (i >= tasks.size()) return;
            try {
                tasks[i]();
            } catch (...) {
                std::lock_guard lock(failureMutex);
                if (!failure) failure = std::current_exception();
                failed = true;
            }
        }
    };
    std::vector<std::thread> pool;
    for (unsigned t = 1; t < std::min<std::size_t>(threads, tasks.size()); ++t) pool.emplace_back(work);
    work();
    for (auto& t : pool) t.join();
    if (failure) std::rethrow_exception(failure);
}

class Publisher {
public:
    Publisher(const PublishOptions& options, const std::function<void(const PublishProgress&)>& progress,
              const std::function<void(const std::string&)>& notice)
        : options_(options),
          progress_(progress),
          notice_(notice),
          threads_(options.jobs ? options.jobs : usableProcessors()),
          budget_(options.maxMemory ? options.maxMemory : usableMemory().value_or(4ull << 30) / 2) {}

    PublishSummary run() {
        checkDirectories();
        // Read first, so that a publish that waits on the lock can tell what went live meanwhile.
        live_ = readIfPresent(out_ / kManifestFileName);
        // The key and the number are refused before any work, and before anything is written.
        if (!options_.signKey.empty()) signer_.emplace(options_, out_);
        listNewFiles();
        applyRules();
        checkOlderTrees();
        loadCache();
        try {
            hashEverything();
            checkLivePlayers();
            lockOutDir();
            planOutputs();
            writeOutputs();
            if (!options_.dryRun) writeManifest();
        } catch (...) {
            saveCache();  // what was verified stays verified
            throw;
        }
        saveCache();
        PublishSummary summary;
        summary.files = files_.size();
        for (const auto& f : files_) summary.patches += f.patches.size();
        summary.skipped = skipped_;
        summary.reused = reused_;
        if (options_.dryRun) listPlayerDownloads(summary);
        listDropped(summary);
        if (signer_) {
            summary.signedRelease = options_.dryRun ? signer_->nextNumber() : signer_->signedNumber();
            summary.signedExpiry = signer_->signedExpiry();
        }
        return summary;
    }

private:
    void checkDirectories() {
        std::error_code ec;
        if (!fs::is_directory(options_.newDir, ec))
            throw PublishError(options_.newDir + ": NEW_DIR is not a directory");
        root_ = fs::canonical(options_.newDir);
        for (const auto& from : options_.fromDirs) {
            if (!fs::is_directory(from, ec)) throw PublishError(from + ": OLD_DIR is not a directory");
        }
        // Where OUT_DIR is, or would be, is judged before anything is made there.
        fs::path out = fs::weakly_canonical(fs::absolute(options_.outDir), ec);
        if (ec) throw PublishError(options_.outDir + ": " + ec.message());
        if (out == root_ || isInside(out, root_)) throw PublishError("OUT_DIR must not lie inside NEW_DIR");
        if (fs::exists(out, ec) && !fs::is_directory(out, ec))
            throw PublishError(options_.outDir + ": OUT_DIR is not a directory");
        out_ = out;
    }

    // An older tree that gives no patch is most likely not what the operator meant to give.
    void checkOlderTrees() {
        std::vector<std::string> fromDirs;
        for (const auto& from : options_.fromDirs) {
            std::error_code ec;
            if (fs::weakly_canonical(fs::absolute(from), ec) == out_) {
                notice("warning: --from " + from +
                       " is OUT_DIR, which holds the downloads of releases, not a version of the game; no patch "
                       "comes from it");
                continue;
            }
            fromDirs.push_back(from);
            bool matches = std::any_of(files_.begin(), files_.end(), [&](const SourceFile& f) {
                return fs::is_regular_file(fs::path(from) / fs::path(f.name), ec);
            });
            if (!matches) {
                notice("warning: --from " + from + " has no file under any name that NEW_DIR " + options_.newDir +
                       " has, so no patch comes from it (is it an older version of this game?)");
            }
        }
        fromDirs_ = std::move(fromDirs);
    }

    // Every folder is read to its end: a folder or entry that cannot be read is a problem named by its
    // path, never a part of the game left out of the release.
    void walk(const fs::path& dir, std::vector<std::string>& problems) {
        std::error_code ec;
        fs::directory_iterator it(dir, ec), end;
        if (ec) {
            problems.push_back(shownPath(dir) + ": cannot read this folder (" + ec.message() + ")");
            return;
        }
        while (it != end) {
            fs::path path = it->path();
            fs::file_status status = it->symlink_status(ec);
            // A played installation holds the launcher's own files (the players' logins among them): they
            // are never the game's, and a launcher would refuse a release naming them.
            auto own = ownFileNameReason(path.lexically_relative(root_).generic_string(), true);
            if (own) {
                notice("left out " + shownPath(path) + ": " + *own);
            } else if (ec) {
                problems.push_back(shownPath(path) + ": cannot read what this is (" + ec.message() + ")");
            } else if (fs::is_directory(status)) {
                walk(path, problems);
            } else {
                addFile(path, status, problems);
            }
            it.increment(ec);
            if (ec) {
                problems.push_back(shownPath(dir) + ": cannot read this folder to its end (" + ec.message() + ")");
                return;
            }
        }
    }

    // NEW_DIR as given, then the path inside it: what the operator typed, not where links lead.
    std::string shownPath(const fs::path& path) const {
        std::string inside = path.lexically_relative(root_).generic_string();
        return inside == "." ? options_.newDir : (fs::path(options_.newDir) / inside).generic_string();
    }

    void addFile(const fs::path& path, fs::file_status status, std::vector<std::string>& problems) {
        std::string name = path.lexically_relative(root_).generic_string();
        fs::path content = path;
        if (fs::is_symlink(status)) {
            std::error_code linkError;
            fs::path target = fs::canonical(path, linkError);
            if (linkError) {
                problems.push_back(name + ": a link to nothing");
                return;
            }
            if (!isInside(target, root_)) {
                problems.push_back(name + ": a link leading out of NEW_DIR (to " + target.string() + ")");
                return;
            }
            if (!fs::is_regular_file(target)) {
                problems.push_back(name + ": a link to a directory or special file; publish its target instead");
                return;
            }
            content = target;
        } else if (!fs::is_regular_file(status)) {
            problems.push_back(name + ": not a regular file");
            return;
        }
        if (!validUtf8(name)) {
            problems.push_back(name + ": the name is not UTF-8, which the manifest cannot carry");
            return;
        }
        std::error_code ec;
        std::uintmax_t size = fs::file_size(content, ec);
        if (ec) {
            problems.push_back(shownPath(path) + ": cannot read its size (" + ec.message() + ")");
            return;
        }
        SourceFile file;
        file.name = name;
        file.path = content;
        file.size = size;
        files_.push_back(std::move(file));
    }

    // One publish at a time in OUT_DIR, from its first look at what OUT_DIR holds to the manifest: two at
    // once would each write a manifest, and the one finishing last, not the one started last, would
    // stay live. The lock goes with the process, however it ends.
    void lockOutDir() {
        std::error_code ec;
        if (options_.dryRun) {
            // Nothing is made, so nothing needs the lock; a live release is still judged.
            if (fs::is_directory(out_, ec)) {
                out_ = fs::canonical(out_);
                checkLiveRelease();
            }
            return;
        }
        fs::create_directories(out_, ec);
        if (!fs::is_directory(out_, ec))
            throw PublishError(options_.outDir + ": OUT_DIR cannot be made (" + ec.message() + ")");
        out_ = fs::canonical(out_);
        lock_.emplace(out_,
                      [this] { notice("waiting for another publish into " + options_.outDir + " to finish..."); });
        if (auto now = readIfPresent(out_ / kManifestFileName); now != live_) {
            live_ = std::move(now);
            notice(live_ ? "the live release changed while this publish waited: release " + liveReleaseName() +
                               " is live now"
                         : "the live release was removed while this publish waited");
            checkLivePlayers();
        }
        checkLiveRelease();
        // With the lock held, every part file is one that a stopped publish left behind.
        RemovedFiles leftovers = removeLeftovers(out_);
        if (leftovers.files) {
            notice("removed " + std::to_string(leftovers.files) + " unfinished file(s) (" + mebibytes(leftovers.bytes) +
                   ") that a publish stopped part-way left in " + options_.outDir);
        }
    }

    // A live release that the new one keeps fewer than half the file names of is most likely another
    // game's, published into this OUT_DIR by mistake: replaced only when the operator says so.
    void checkLiveRelease() {
        if (!live_ || options_.replace) return;
        std::string why;
        auto manifest = liveManifest(&why);
        if (!manifest) {
            throw PublishError(options_.outDir + "/" + kManifestFileName + " is not a manifest (" + why +
                               "); give --replace to publish over it");
        }
        std::set<std::string> names;
        for (const auto& f : files_) names.insert(f.name);
        std::size_t kept = 0;
        for (const auto& entry : *manifest) kept += names.count(entry.name);
        if (kept * 2 < manifest->size()) {
            throw PublishError(
                "OUT_DIR " + options_.outDir + " holds a release of " + std::to_string(manifest->size()) +
                " file(s), of which NEW_DIR " + options_.newDir + " has " + std::to_string(kept) +
                ": is it another game's? Give --replace to publish over it (its manifest is then kept in " +
                options_.outDir + "/" + kKeptManifestsDir + "/)");
        }
    }

    void notice(const std::string& text) {
        if (notice_) notice_(text);
    }

    // The live manifest as the launchers read it; no value, and why, when they refuse it.
    std::optional<std::vector<PublishedFile>> liveManifest(std::string* why = nullptr) const {
        try {
            return readPublishedManifest(*live_);
        } catch (const Error& e) {
            if (why) *why = e.what();
            return std::nullopt;
        }
    }

    // The live release as the operator knows it: its signed number when its signed document is the live
    // manifest's, else its number among the kept manifests (the one it gets when it is kept).
    std::string liveReleaseName() const {
        try {
            if (auto document = readIfPresent(out_ / kSignedReleaseFileName)) {
                SignedRelease release = readSignedRelease(*document);
                if (release.manifestSha256 == sha256Hex(*live_)) return std::to_string(release.release);
            }
        } catch (const SignedReleaseError&) {
        }
        auto kept = keptManifests(out_);
        for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
            if (readIfPresent(it->path) == live_) return std::to_string(it->number);
        }
        return std::to_string(kept.empty() ? 1 : kept.back().number + 1);
    }

    // The players of the live release have every file as it names it. A file they have that changes
    // and that no --from tree holds as they do reaches them whole: refused unless the operator accepts it,
    // since nothing else would ever tell.
    void checkLivePlayers() {
        if (!live_ || options_.replace) return;
        checkLiveRelease();  // another game's is refused as that
        auto live = liveManifest();
        if (!live) return;  // checkLiveRelease refuses it
        std::map<std::string, std::size_t> index;
        for (std::size_t i = 0; i < files_.size(); ++i) index.emplace(files_[i].name, i);
        std::vector<std::string> names;
        std::uint64_t bytes = 0;
        for (const auto& entry : *live) {
            auto file = index.find(entry.name);
            if (file == index.end() || entry.hash.empty()) continue;
            const SourceFile& f = files_[file->second];
            if (entry.hash == f.hash) continue;
            bool patched = std::any_of(olds_.begin(), olds_.end(), [&](const OldFile& o) {
                return o.file == file->second && o.hash == entry.hash;
            });
            if (patched) continue;
            names.push_back(entry.name);
            bytes += f.size;
        }
        if (names.empty()) return;
        std::string text = "players of the live release " + liveReleaseName() +
                           " have no patch: " + std::to_string(names.size()) + " files, " + megabytes(bytes) + " whole";
        constexpr std::size_t kShown = 5;
        for (std::size_t i = 0; i < std::min(names.size(), kShown); ++i) text += "\n  " + names[i];
        if (names.size() > kShown) text += "\n  and " + std::to_string(names.size() - kShown) + " more";
        if (options_.allowWholeDownloads || options_.dryRun) {
            notice("warning: " + text +
                   (options_.allowWholeDownloads ? "" : "\nThe publish is refused without --allow-whole-downloads"));
            return;
        }
        throw PublishError(text +
                           "\nGive --from with the tree that release was published from, or --allow-whole-downloads "
                           "to publish anyway");
    }

    void listNewFiles() {
        std::vector<std::string> problems;
        walk(root_, problems);
        std::sort(files_.begin(), files_.end(),
                  [](const SourceFile& a, const SourceFile& b) { return a.name < b.name; });
        std::vector<ReleaseName> names;
        for (auto& f : files_) {
            f.platforms = platformsOf(options_, f.name);
            // One manifest serves every platform: a name must pass the launcher's check where it runs.
            if (auto problem = releaseNameProblem(f.name, f.platforms)) problems.push_back(*problem);
            names.push_back({f.name, f.platforms});
        }
        for (auto& same : sameNameProblems(names)) problems.push_back(std::move(same.problem));
        if (!problems.empty()) {
            std::string text = "NEW_DIR " + options_.newDir + " cannot be published:";
            for (const auto& p : problems) text += "\n  " + p;
            throw PublishError(text);
        }
        if (files_.empty()) throw PublishError("NEW_DIR " + options_.newDir + " holds no file");
    }

    void applyRules() {
        auto matches = [&](const std::string& path) {
            return std::any_of(files_.begin(), files_.end(),
                               [&](const SourceFile& f) { return f.name == path || f.name.starts_with(path + "/"); });
        };
        for (const auto& rule : options_.platformRules) {
            if (!matches(rule.path)) throw PublishError("--only-for " + rule.path + ": no file of NEW_DIR lies there");
        }
        for (const auto& own : options_.ownNameFiles) {
            auto f = std::find_if(files_.begin(), files_.end(), [&](const SourceFile& s) { return s.name == own; });
            if (f == files_.end()) throw PublishError("--own-name " + own + ": no such file in NEW_DIR");
            if (own == kManifestFileName) throw PublishError("--own-name " + own + ": that name is the manifest's");
            f->ownName = true;
        }
    }

    void hashEverything() {
        // An older tree is read as NEW_DIR is: a link in it must stay inside it, else the patch would be
        // made from whatever it leads to.
        std::vector<std::string> problems;
        for (std::size_t d = 0; d < fromDirs_.size(); ++d) {
            const fs::path from = fs::canonical(fromDirs_[d]);
            for (std::size_t i = 0; i < files_.size(); ++i) {
                fs::path old = fs::path(fromDirs_[d]) / fs::path(files_[i].name);
                std::error_code ec;
                if (!fs::exists(fs::symlink_status(old, ec))) continue;
                fs::path target = fs::canonical(old, ec);
                if (ec) continue;  // a link to nothing: the players of that version have no such file either
                if (!isInside(target, from)) {
                    problems.push_back((fs::path(fromDirs_[d]) / files_[i].name).generic_string() +
                                       ": a link leading out of OLD_DIR (to " + target.string() + ")");
                } else if (fs::is_regular_file(target, ec)) {
                    olds_.push_back({i, d, old, target, fs::file_size(target), std::string()});
                }
            }
        }
        if (!problems.empty()) {
            std::string text = "--from trees that cannot be published from:";
            for (const auto& p : problems) text += "\n  " + p;
            throw PublishError(text);
        }
        startPhase("hashing");
        std::vector<std::function<void()>> tasks;
        auto hashLater = [&](std::string& hash, const fs::path& path, std::uint64_t size) {
            state_.totalBytes += size;
            ++state_.totalItems;
            tasks.push_back([this, &hash, &path, size] {
                hash = treeDigest(path);
                countDone(size);
            });
        };
        for (auto& f : files_) hashLater(f.hash, f.path, f.size);
        for (auto& o : olds_) hashLater(o.hash, o.content, o.size);
        runAll(tasks, threads_);
        for (const auto& o : olds_) {
            SourceFile& f = files_[o.file];
            if (o.hash == f.hash) continue;
            bool known = std::any_of(f.patches.begin(), f.patches.end(),
                                     [&](const PatchOutput& p) { return p.oldHash == o.hash; });
            if (known) continue;
            PatchOutput patch;
            patch.oldHash = o.hash;
            patch.oldPath = o.path;
            patch.oldSize = o.size;
            f.patches.push_back(std::move(patch));
        }
    }

    // What earlier publishes verified: each tree file's digest, and each output kept in OUT_DIR, with the
    // file's stamp then (the players' digest records, with their rule for changes within the time
    // resolution). A file whose stamp is the same is not read again.
    void loadCache() {
        if (options_.cacheDir.empty()) return;
        cachePath_ = (fs::path(options_.cacheDir) / "digests").string();
        std::int64_t granule = timestampGranularityNs(root_.string());
        for (const auto& from : fromDirs_) granule = std::max(granule, timestampGranularityNs(from));
        std::error_code ec;
        if (fs::is_directory(out_, ec)) granule = std::max(granule, timestampGranularityNs(out_.string()));
        cache_.load(cachePath_, granule);
    }

    void saveCache() {
        if (cachePath_.empty()) return;
        try {
            fs::create_directories(options_.cacheDir);
            std::lock_guard lock(usedMutex_);
            cache_.save(cachePath_, std::vector<std::string>(used_.begin(), used_.end()));
            removeUnusedBlockMaps();
        } catch (const std::exception& e) {
            notice("warning: the cache " + cachePath_ + " cannot be written (" + e.what() +
                   "); the next publish reads every file again");
        }
    }

    // The block maps of downloads this publish neither made nor looked up go with their records.
    void removeUnusedBlockMaps() {
        std::set<std::string> kept;
        for (const auto& key : used_) {
            if (key.starts_with(kBlocksKeyPrefix)) kept.insert(key.substr(kBlocksKeyPrefix.size()));
        }
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(fs::path(options_.cacheDir) / kBlockMapsDir, ec)) {
            if (!kept.count(entry.path().filename().string())) fs::remove(entry.path(), ec);
        }
    }

    std::optional<std::string> cached(const std::string& key, const fs::path& path) {
        {
            std::lock_guard lock(usedMutex_);
            used_.insert(key);
        }
        return cachePath_.empty() ? std::nullopt : cache_.digest(key, path.string());
    }

    void remember(const std::string& key, const fs::path& path, const std::string& digest) {
        if (cachePath_.empty()) return;
        if (auto stamp = regularFileStamp(path.string())) {
            std::lock_guard lock(usedMutex_);
            used_.insert(key);
            cache_.remember(key, *stamp, digest);
        }
    }

    // A file's digest, read only when its stamp changed since an earlier publish read it.
    std::string treeDigest(const fs::path& path) {
        const std::string key = "tree " + path.string();
        if (auto digest = cached(key, path)) return *digest;
        auto before = regularFileStamp(path.string());
        std::string digest = fileDigest(path);
        // Kept only when the file did not change while it was read.
        if (before && regularFileStamp(path.string()) == before) remember(key, path, digest);
        return digest;
    }

    void startPhase(const char* phase) {
        std::lock_guard lock(progressMutex_);
        state_ = PublishProgress{};
        state_.phase = phase;
    }

    void planOutputs() {
        startPhase("compressing and diffing");
        for (auto& f : files_) {
            // A download's folder is its content's digest, so a publish never writes other content under a
            // name that a live manifest uses; an own-name download keeps the file's name as its last segment.
            f.dl = downloadPath(f.hash, f.name, f.ownName);
            state_.totalBytes += f.size;
            ++state_.totalItems;
            for (auto& p : f.patches) {
                p.filename = patchPath(p.oldHash, f.hash, f.name);
                state_.totalBytes += f.size;
                ++state_.totalItems;
            }
        }
    }

    // The largest work first, each file's download before its patches (which wait for it only to be
    // measured against it), so that a large file's download and diff run side by side.
    void writeOutputs() {
        std::vector<std::pair<std::uint64_t, SourceFile*>> byWork;
        for (auto& f : files_) {
            std::uint64_t work = f.size;
            for (const auto& p : f.patches) work = std::max(work, p.oldSize + f.size);
            byWork.emplace_back(work, &f);
        }
        std::stable_sort(byWork.begin(), byWork.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
        std::vector<std::function<void()>> tasks;
        for (auto& [work, file] : byWork) {
            SourceFile& f = *file;
            tasks.push_back([this, &f] { makeDownload(f); });
            for (auto& p : f.patches) tasks.push_back([this, &f, &p] { makePatch(f, p); });
        }
        runAll(tasks, threads_);

        std::size_t larger = 0;
        for (auto& f : files_) {
            for (const auto& p : f.patches) {
                if (p.published || p.skipped) continue;
                ++larger;
                notSmaller_.emplace_back(f.name, p.oldPath.string());
            }
            std::erase_if(f.patches, [](const PatchOutput& p) { return !p.published; });
        }
        if (larger) {
            std::string text = std::to_string(larger) +
                               " patch(es) not published: none is smaller than its file's download, which players of "
                               "those versions get instead:";
            for (const auto& [name, from] : notSmaller_)
                text.append("\n  ").append(name).append(" (from ").append(from) += ")";
            notice(text);
        }
    }

    // An item done without an output to name: a file hashed, or an output that will not be made (which
    // counts as done, so the totals shown stay as they were).
    void countDone(std::uint64_t bytes) {
        std::lock_guard lock(progressMutex_);
        state_.doneBytes += bytes;
        ++state_.doneItems;
        state_.finished.clear();
        if (progress_) progress_(state_);
    }

    void advance(std::uint64_t bytes, const std::string& finished = {}) {
        std::lock_guard lock(progressMutex_);
        state_.doneBytes += bytes;
        if (!finished.empty()) ++state_.doneItems;
        state_.finished = finished;
        if (progress_) progress_(state_);
    }

    void makeDownload(SourceFile& f) {
        // The file's patches wait for this, whatever its end.
        struct Done {
            Publisher& publisher;
            const SourceFile& file;
            ~Done() { publisher.downloadDone(file); }
        } done{*this, f};
        fs::path target = out_ / fs::path(f.dl);
        const std::string key = "download " + target.string();
        if (auto compHash = cached(key, target)) {
            keepBlockMap(target);  // for the next version's download
            f.compHash = *compHash;
            f.compSize = fs::file_size(target);
            ++reused_;
            advance(f.size, f.dl);
            return;
        }
        // A large file's blocks are compressed on every thread: a hotfix of one archive waits for no one core.
        const unsigned encoders = f.size > kMappedPieces * Bzip2BlockEncoder::kPieceBytes ? threads_ : 1;
        auto held = budget_.reserve(kReadPiece + 3 * Bzip2BlockEncoder::kPieceBytes * encoders);
        if (decompressedDigest(target, nullptr, encoders > 1 ? &blockPool() : nullptr) == f.hash) {
            f.compHash = fileDigest(target);
            f.compSize = fs::file_size(target);
            remember(key, target, f.compHash);
            ++reused_;
            advance(f.size, f.dl);
            return;
        }
        // The blocks of an older version's download are taken where the file is unchanged; what comes of
        // it is verified as a download compressed anew is, and made anew when it fails.
        if (auto earlier = earlierBlocks(f)) {
            if (compressDownload(f, target, encoders, &*earlier)) return;
            notice("warning: " + f.name + ": the download made with the blocks of " + earlier->download.string() +
                   " does not decompress to the file; it is compressed anew");
        }
        if (!compressDownload(f, target, encoders, nullptr)) {
            throw PublishError(f.name + ": its download does not decompress to the file (" + target.string() + ")");
        }
    }

    // Compresses the file into its download, each piece's block taken from `earlier` when that holds the
    // piece. False when what was written does not decompress to the file.
    bool compressDownload(SourceFile& f, const fs::path& target, unsigned encoders, const BlockMap* earlier) {
        std::optional<OutputFile> out;
        if (!options_.dryRun) out.emplace(target);
        Bzip2BlockEncoder encoder(encoders);
        Sha1 content, compressed;
        RawFile in = RawFile::openRead(f.path.string());
        std::optional<RawFile> from;
        try {
            if (earlier) from = RawFile::openRead(earlier->download.string());
        } catch (const std::exception&) {
            earlier = nullptr;  // gone since it was looked up: every piece is compressed
        }
        const bool mapped = !cachePath_.empty() && encoders > 1;
        std::vector<std::string> pieces;  // the digest of each block's input
        std::vector<char> buffer(Bzip2BlockEncoder::kPieceBytes);
        std::string bits;
        std::uint64_t written = 0, done = 0;
        auto writeOut = [&](const std::string& bytes) {
            written += bytes.size();
            compressed.update(bytes);
            if (out) out->write(bytes);
        };
        for (;;) {
            const std::size_t n = readUpTo(in, buffer.data(), buffer.size());
            if (n == 0) break;
            done += n;
            content.update(buffer.data(), n);
            const std::string piece = mapped || earlier ? sha1Hex(std::string_view(buffer.data(), n)) : std::string();
            const Bzip2Block* block = earlier ? earlier->find(piece) : nullptr;
            if (block && readBlock(*from, *block, bits)) {
                encoder.feedBlock(bits, *block);
            } else {
                encoder.feed(buffer.data(), n);
            }
            if (mapped) pieces.push_back(piece);
            writeOut(encoder.takeOutput());
            advance(n);
            if (n < buffer.size()) break;
        }
        writeOut(encoder.finish());
        if (content.hexDigest() != f.hash) throw PublishError(f.name + ": the file changed while it was published");
        if (!out) {
            f.compHash = compressed.hexDigest();
            f.compSize = written;
            advance(0, f.dl);
            return true;
        }
        if (decompressedDigest(out->temporaryPath(), nullptr, encoders > 1 ? &blockPool() : nullptr) != f.hash) {
            std::lock_guard lock(progressMutex_);
            state_.doneBytes -= std::min(state_.doneBytes, done);  // counted again by the next attempt
            return false;
        }
        f.compHash = compressed.hexDigest();
        f.compSize = written;
        out->commit();
        remember("download " + target.string(), target, f.compHash);
        if (mapped && pieces.size() == encoder.blocks().size())
            saveBlockMap(target, f.compHash, encoder.blocks(), pieces);
        advance(0, f.dl);
        return true;
    }

    // The block map of the download of an older version of the file in OUT_DIR, when the cache holds one
    // made with that download as it is now.
    std::optional<BlockMap> earlierBlocks(const SourceFile& f) {
        if (cachePath_.empty()) return std::nullopt;
        const auto index = static_cast<std::size_t>(&f - files_.data());
        for (const auto& o : olds_) {
            if (o.file != index || o.hash == f.hash) continue;
            for (const auto& path : downloadPaths(o.hash, f.name)) {
                const fs::path download = out_ / fs::path(path);
                std::optional<BlockMap> map;
                try {
                    auto text = readIfPresent(blockMapPath(download));
                    if (text) map = BlockMap::parse(*text);
                    if (!map) continue;
                    keepBlockMap(download);
                    auto digest = cached("download " + download.string(), download);
                    if ((digest ? *digest : fileDigest(download)) != map->downloadDigest) continue;
                } catch (const std::exception&) {
                    continue;  // no download there, or none to read
                }
                map->download = download;
                return map;
            }
        }
        return std::nullopt;
    }

    // The block's bytes as `file` holds them (from its byte fromBit / 8); false when it cannot give them.
    static bool readBlock(RawFile& file, const Bzip2Block& block, std::string& bytes) {
        try {
            bytes.resize(static_cast<std::size_t>((block.toBit + 7) / 8 - block.fromBit / 8));
            file.seek(block.fromBit / 8);
            return readUpTo(file, bytes.data(), bytes.size()) == bytes.size();
        } catch (const std::exception&) {
            return false;
        }
    }

    std::string blockMapName(const fs::path& download) const { return sha1Hex(download.string()); }
    fs::path blockMapPath(const fs::path& download) const {
        return fs::path(options_.cacheDir) / kBlockMapsDir / blockMapName(download);
    }
    void keepBlockMap(const fs::path& download) {
        std::lock_guard lock(usedMutex_);
        used_.insert(kBlocksKeyPrefix + blockMapName(download));
    }

    void saveBlockMap(const fs::path& download, const std::string& downloadDigest,
                      const std::vector<Bzip2Block>& blocks, const std::vector<std::string>& pieces) {
        const std::string text = BlockMap::text(downloadDigest, blocks, pieces);
        try {
            fs::create_directories(fs::path(options_.cacheDir) / kBlockMapsDir);
            ReplacementFile file(blockMapPath(download).string());
            file.write(text.data(), text.size());
            file.commit();
        } catch (const std::exception&) {
            return;  // the next version's download is compressed whole
        }
        keepBlockMap(download);
    }

    void makePatch(SourceFile& f, PatchOutput& p) {
        // A patch an earlier publish verified, unchanged since, is neither read nor applied again.
        fs::path target = out_ / fs::path(p.filename);
        auto compPatchHash = cached("patch " + target.string(), target);
        auto patchHash = cached("patch content " + target.string(), target);
        if (compPatchHash && patchHash) {
            awaitDownload(f);
            std::uint64_t size = fs::file_size(target);
            if (size >= f.compSize) {
                p.published = false;
                countDone(f.size);
                return;
            }
            // Its decompressed size, which the manifest names, is the one thing the records do not hold.
            std::uint64_t patchSize = 0;
            if (decompressedDigest(target, nullptr, nullptr, &patchSize) == *patchHash) {
                p.patchHash = *patchHash;
                p.compPatchHash = *compPatchHash;
                p.patchSize = patchSize;
                p.compSize = size;
                ++reused_;
                advance(f.size, p.filename);
                return;
            }
        }
        std::uint64_t needed = patchMemory(p.oldSize, f.size);
        if (needed > budget_.total()) {
            skipPatch(f, p,
                      "making it takes about " + mebibytes(needed) + ", more than the " + mebibytes(budget_.total()) +
                          " that --max-memory allows");
            return;
        }
        auto held = budget_.reserve(needed);
        try {
            diffWithinBudget(f, p, held);
        } catch (const std::bad_alloc&) {
            skipPatch(f, p, "the memory ran out while it was made");
        }
    }

    // Decodes the blocks of large downloads being verified; made when first needed.
    Bzip2BlockPool& blockPool() {
        std::call_once(blockPoolMade_,
                       [this] { blockPool_ = std::make_unique<Bzip2BlockPool>(static_cast<int>(threads_)); });
        return *blockPool_;
    }

    void rememberPatch(const fs::path& target, const PatchOutput& p) {
        remember("patch " + target.string(), target, p.compPatchHash);
        remember("patch content " + target.string(), target, p.patchHash);
    }

    void skipPatch(SourceFile& f, PatchOutput& p, const std::string& why) {
        notice("warning: no patch for " + f.name + " from " + p.oldPath.string() + ": " + why +
               "; players of that version download the file whole");
        p.published = false;
        p.skipped = true;
        ++skipped_;
        countDone(f.size);
    }

    // Downloads and diffs run side by side; a patch is measured against its file's download once that
    // is made. What the diff held is given back first, so the download never waits on it.
    void downloadDone(const SourceFile& f) {
        std::lock_guard lock(downloadsMutex_);
        downloadsDone_.insert(&f);
        downloadMade_.notify_all();
    }
    void awaitDownload(const SourceFile& f) {
        std::unique_lock lock(downloadsMutex_);
        downloadMade_.wait(lock, [&] { return downloadsDone_.count(&f) > 0; });
    }

    // Whether the patch turns `old` into exactly `next`.
    static bool appliesAs(std::string_view patch, std::string_view old, std::string_view next) {
        std::size_t at = 0;
        try {
            applyBsdiff40(patch, old, [&](const char* data, std::size_t size) {
                if (size > next.size() - at || next.compare(at, size, std::string_view(data, size)) != 0)
                    throw std::runtime_error("the patch makes other bytes");
                at += size;
            });
        } catch (const std::exception&) {
            return false;
        }
        return at == next.size();
    }

    void diffWithinBudget(SourceFile& f, PatchOutput& p, MemoryBudget::Reservation& held) {
        fs::path target = out_ / fs::path(p.filename);

        std::string old = readWholeFile(p.oldPath.string());
        auto oldChanged = [&] {
            return PublishError(p.oldPath.string() + ": the file changed while it was published");
        };
        auto appliesToNew = [&](std::string_view patch) {
            Sha1 result;
            try {
                applyBsdiff40(patch, old, [&](const char* data, std::size_t size) { result.update(data, size); });
            } catch (const std::exception&) {
                return false;
            }
            return result.hexDigest() == f.hash;
        };

        std::string existing;
        auto digest = decompressedDigest(target, &existing);
        if (digest && sha1Hex(old) != p.oldHash) throw oldChanged();
        if (digest && appliesToNew(existing)) {
            old = std::string();
            held.release();
            awaitDownload(f);
            if (fs::file_size(target) >= f.compSize) {
                p.published = false;
                countDone(f.size);
                return;
            }
            p.patchHash = *digest;
            p.patchSize = existing.size();
            p.compPatchHash = fileDigest(target);
            p.compSize = fs::file_size(target);
            rememberPatch(target, p);
            ++reused_;
            advance(f.size, p.filename);
            return;
        }
        existing = std::string();

        std::string next = readWholeFile(f.path.string());
        // Both contents are checked against the digests the players know while the diff runs; the patch
        // is kept only when both were those.
        auto oldSame = std::async(std::launch::async, [&] { return digest || sha1Hex(old) == p.oldHash; });
        auto nextSame = std::async(std::launch::async, [&] { return sha1Hex(next) == f.hash; });
        std::uint64_t reported = 0;
        Bsdiff40Options diffOptions;
        diffOptions.threads = threads_;
        diffOptions.progress = [&](std::uint64_t done) {
            advance(done - reported);
            reported = done;
        };
        std::string patch = makeBsdiff40(old, next, diffOptions);
        if (!oldSame.get()) throw oldChanged();
        if (!nextSame.get()) throw PublishError(f.name + ": the file changed while it was published");
        // Ours to check before anyone downloads it: the patch must turn the old file into the new one, whose
        // bytes were just checked against its digest.
        if (!appliesAs(patch, old, next))
            throw PublishError(f.name + ": the patch from " + p.oldPath.string() + " does not reproduce the file");
        next = std::string();
        p.patchHash = sha1Hex(patch);
        p.patchSize = patch.size();
        std::string compressed = bzip2Compress(patch);
        patch = std::string();
        old = std::string();
        held.release();
        awaitDownload(f);
        if (compressed.size() >= f.compSize) {
            p.published = false;
            countDone(f.size - reported);
            return;
        }
        p.compPatchHash = sha1Hex(compressed);
        p.compSize = compressed.size();
        if (options_.dryRun) {
            advance(f.size - reported, p.filename);
            return;
        }
        OutputFile out(target);
        out.write(compressed);
        if (decompressedDigest(out.temporaryPath()) != p.patchHash) {
            throw PublishError(f.name + ": the compressed patch does not decompress to the patch");
        }
        out.commit();
        rememberPatch(target, p);
        advance(f.size - reported, p.filename);
    }

    void listDropped(PublishSummary& summary) const {
        auto live = live_ ? liveManifest() : std::nullopt;
        if (!live) return;
        std::set<std::string> names;
        for (const auto& f : files_) names.insert(f.name);
        for (const auto& entry : *live) {
            if (names.count(entry.name)) continue;
            summary.dropped.push_back(entry.name);
            std::optional<std::uint64_t> size;
            for (const auto& from : fromDirs_) {
                std::error_code ec;
                auto bytes = fs::file_size(fs::path(from) / fs::path(entry.name), ec);
                if (!ec) {
                    size = bytes;
                    break;
                }
            }
            if (size) {
                summary.droppedBytes += *size;
            } else {
                ++summary.droppedUnsized;
            }
        }
    }

    // For each older version, what its players download: the patch from their file where one is
    // published, the whole file where none is or they lack the file.
    void listPlayerDownloads(PublishSummary& summary) const {
        std::map<std::pair<std::size_t, std::size_t>, const OldFile*> oldOf;  // (file, from directory)
        for (const auto& o : olds_) oldOf[{o.file, o.from}] = &o;
        for (std::size_t d = 0; d < fromDirs_.size(); ++d) {
            VersionDownloads version;
            version.fromDir = fromDirs_[d];
            for (std::size_t i = 0; i < files_.size(); ++i) {
                const SourceFile& f = files_[i];
                auto found = oldOf.find({i, d});
                const OldFile* old = found == oldOf.end() ? nullptr : found->second;
                if (old && old->hash == f.hash) {
                    ++version.upToDate;
                    continue;
                }
                PlayerDownload download{f.name, false, f.compSize};
                if (old) {
                    auto p = std::find_if(f.patches.begin(), f.patches.end(),
                                          [&](const PatchOutput& o) { return o.oldHash == old->hash; });
                    if (p != f.patches.end()) download = {f.name, true, p->compSize};
                }
                version.bytes += download.bytes;
                version.downloads.push_back(std::move(download));
            }
            summary.players.push_back(std::move(version));
        }
    }

    void writeManifest() {
        std::vector<PublishedFile> listed;
        for (const auto& f : files_) {
            PublishedFile& entry = listed.emplace_back();
            entry.name = f.name;
            entry.platforms = f.platforms;
            entry.hash = f.hash;
            entry.dl = f.dl;
            entry.compHash = f.compHash;
            entry.size = f.size;
            entry.compSize = f.compSize;
            for (const auto& p : f.patches) {
                PublishedPatch& record = entry.patches.emplace_back();
                record.oldHash = p.oldHash;
                record.filename = p.filename;
                record.patchHash = p.patchHash;
                record.compPatchHash = p.compPatchHash;
                record.patchSize = p.patchSize;
                record.compPatchSize = p.compSize;
            }
        }
        std::string text = manifestText(listed);
        std::optional<std::string> signedRelease;
        if (signer_) signedRelease = signer_->sign(text, std::chrono::system_clock::now());
        // The live release is kept first when it is not the newest kept one (published before manifests
        // were kept, or rolled back to), then the new one: the operator can roll back to either.
        if (auto live = readIfPresent(out_ / kManifestFileName)) {
            std::error_code ec;
            auto written = fs::last_write_time(out_ / kManifestFileName, ec);
            keepManifest(out_, *live,
                         ec ? std::chrono::system_clock::now() : fs::file_time_type::clock::to_sys(written));
        }
        keepManifest(out_, text, std::chrono::system_clock::now());
        putLiveRelease(out_, text, signedRelease);
    }

    const PublishOptions& options_;
    std::function<void(const PublishProgress&)> progress_;
    std::function<void(const std::string&)> notice_;
    std::optional<OutDirLock> lock_;
    std::optional<std::string> live_;  // the live manifest's bytes, as last read
    std::optional<ReleaseSigner> signer_;
    unsigned threads_;
    MemoryBudget budget_;
    fs::path root_, out_;
    std::vector<std::string> fromDirs_;  // the --from directories that can give patches
    std::vector<SourceFile> files_;
    struct OldFile {
        std::size_t file;
        std::size_t from;  // in fromDirs_
        fs::path path;     // as the --from tree names it
        fs::path content;  // where it is read: a link's target
        std::uint64_t size;
        std::string hash;
    };
    DigestRecords cache_;
    std::string cachePath_;
    std::once_flag blockPoolMade_;
    std::unique_ptr<Bzip2BlockPool> blockPool_;
    std::mutex usedMutex_;
    std::set<std::string> used_;  // the cache's records this publish looked up or made
    std::vector<OldFile> olds_;
    std::vector<std::pair<std::string, std::string>> notSmaller_;  // patches not published: file, old tree
    std::mutex progressMutex_;
    PublishProgress state_;
    std::mutex downloadsMutex_;
    std::condition_variable downloadMade_;
    std::set<const SourceFile*> downloadsDone_;
    std::atomic<std::size_t> reused_{0};
    std::atomic<std::size_t> skipped_{0};  // patches that the memory allowed not
};

}  // namespace

PublishSummary publishRelease(const PublishOptions& options,
                              const std::function<void(const PublishProgress&)>& progress,
                              const std::function<void(const std::string&)>& notice) {
    try {
        return Publisher(options, progress, notice).run();
    } catch (const PublishError&) {
        throw;
    } catch (const fs::filesystem_error& e) {
        throw PublishError(e.what());
    } catch (const std::bad_alloc&) {
        throw PublishError("out of memory");
    } catch (const std::exception& e) {
        throw PublishError(e.what());
    }
}

}  // namespace pkv::publish
