// SPDX-License-Identifier: Apache-2.0
#include "patcher/Patcher.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <limits>
#include <map>
#include <set>
#include <stop_token>
#include <thread>

#include "messages/Texts.h"
#include "patcher/ManagedFile.h"
#include "patcher/Manifest.h"
#include "patcher/ManifestName.h"
#include "patcher/MirrorUrl.h"
#include "patcher/OrderedPool.h"
#include "patcher/PartialDownload.h"
#include "patcher/PatchDocuments.h"
#include "patcher/PatcherErrors.h"
#include "patcher/ReleaseRecord.h"
#include "patcher/SizeSurvey.h"
#include "patcher/UpdateSpace.h"
#include "platform/FileStamp.h"
#include "platform/FileSystem.h"
#include "platform/GameProcess.h"
#include "platform/InstallationLock.h"
#include "platform/Platform.h"
#include "platform/ThreadName.h"
#include "releasesig/SignedRelease.h"

namespace pkv {
namespace {

constexpr double kRateReportInterval = 0.5;
// A signed release document is a few hundred bytes; the reader refuses a long one by name.
constexpr std::size_t kMaxSignedReleaseFetch = 64u << 10;
// Each document (mirror list, manifest, signed release) arrives whole within this, or its fetch fails
// as a broken transfer: the minimum rate alone lets a 64 MiB body take most of a day.
constexpr double kDocumentDeadlineSeconds = 120;

// Each thread that decodes holds libbz2's state (3.7 MB at level 9) besides its share of the blocks in
// flight: at most this many decode at once, so that a run's memory stays the same on every machine.
constexpr int kMaxDecodingThreads = 6;

http::ClientOptions clientOptions(const PatcherConfig& config) {
    http::ClientOptions options;
    options.tls.extraCaFile = config.extraCaFile;
    options.userAgent = config.userAgent;
    options.connectTimeoutSeconds = 30;
    options.stallTimeoutSeconds = 15;
    options.minimumRate = http::MinimumRate{};
    return options;
}

// A whole document (mirror list, manifest, signed release), compressed on the way where the server
// offers it. The cap and the deadline hold for the decoded bytes: an endless body, or a small one that
// inflates without end, is cut off at the cap as a broken transfer, like any other body the client
// cannot read to its end; the deadline is looked at while bytes that decode to nothing arrive, too.
std::string fetchBody(http::Client& client, const std::string& url, std::size_t cap = kMaxPatchDocumentBytes) {
    std::string body;
    const double deadline = platform().monotonicSeconds() + kDocumentDeadlineSeconds;
    http::DocumentGet request;
    request.onProgress = [&] {
        if (platform().monotonicSeconds() > deadline) {
            throw TransportError("body not received whole within " +
                                     std::to_string(static_cast<int>(kDocumentDeadlineSeconds)) + " seconds",
                                 url);
        }
    };
    request.onChunk = [&](const char* data, std::size_t size) {
        if (size > cap - body.size()) {
            throw TransportError("body longer than " + std::to_string(cap) + " bytes", url);
        }
        body.append(data, size);
    };
    client.getDocument(url, request);
    return body;
}

// An exception_ptr does not show its type, so it is thrown again here and sorted by the catch
// clauses; types derived from NetworkError count too.
bool isNetworkFailure(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const NetworkError&) {
        return true;
    } catch (...) {
        return false;
    }
}

// Reports the progress while a run goes on, whether or not bytes arrive: a stalled transfer reports
// nothing itself.
class ProgressTicker {
public:
    explicit ProgressTicker(Patcher& patcher)
        : thread_([this, &patcher](const std::stop_token& stop) {
              setCurrentThreadName("Patcher-ticks");
              std::mutex mutex;
              std::unique_lock lock(mutex);
              const auto interval = std::chrono::duration<double>(kRateReportInterval);
              for (;;) {
                  // Wakes early only when the run ends (the stop request).
                  (void)wake_.wait_for(lock, stop, interval, [] { return false; });
                  if (stop.stop_requested()) return;
                  try {
                      patcher.tickProgress();
                  } catch (...) {
                      // A report that cannot be made now is made at the next tick or chunk.
                  }
              }
          }) {}

private:
    std::condition_variable_any wake_;  // constructed before the thread, destroyed after it has ended
    std::jthread thread_;
};

}  // namespace

Patcher::Patcher(PatcherConfig config, PatchReports& reports, const ClientMaker& makeClient, DigestCheck digestCheck)
    : maxThreads_(platform().processorCount()),
      config_(std::move(config)),
      reports_(reports),
      log_("Patcher"),
      blockPool_(std::make_unique<Bzip2BlockPool>(decodingThreads())),
      digestCheck_(digestCheck),
      engineFile_(engineFileName(platform().osName(), config_.platform)) {
    log_.info("Patcher base configured to " + config_.baseDir);
    auto newClient = [&] {
        return makeClient ? makeClient(clientOptions(config_)) : http::makeClient(clientOptions(config_));
    };
    client_ = newClient();
    // The manifest's host is asked while the mirror list is fetched: each exchange on a new connection
    // costs its round trips, and they need not be paid one after the other. It has a client of its own:
    // libcurl's shared TLS sessions are not safe for two threads that make connections at once.
    auto manifestClient = newClient();
    auto manifestBody = std::async(std::launch::async, [&] { return fetchManifestDocuments(*manifestClient); });
    try {
        mirrors_ = fetchMirrors();
    } catch (...) {
        manifestClient->close();  // ends the manifest's exchange at once
        throw;
    }
    manifest_ = fetchManifest(manifestBody);
    manifestClient->close();
    reports_.status(texts::GUI_CheckingForUpdates);
    loadDigestRecords();
    makeFiles();
    filesDone_ = 0;
    totalSize_ = 0;
    // Each size is at most kLargestFileBytes; the sum stops short of overflowing all the same.
    for (const auto& file : files_) {
        if (file->knownUpToDate()) continue;
        totalSize_ = std::min(totalSize_, std::numeric_limits<std::int64_t>::max() - file->size()) + file->size();
    }
    progress_.restart(platform().monotonicSeconds());
    lastSpeedUpdate_ = 0.0;
    lastTick_ = 0.0;
    makeDirectories(config_.baseDir);
    if (makePrivateDirectory(*tempdir())) fileSystem().setHidden(*tempdir());
}

Patcher::~Patcher() = default;

int Patcher::decodingThreads() const { return std::min(maxThreads_, kMaxDecodingThreads); }

void Patcher::makeFiles() {
    // The first entry that cannot become a file ends the list; the files before it are still measured,
    // since one of them may fail first.
    std::exception_ptr refused;
    try {
        forEachManifestEntry(manifest_, config_.platform, [this](const ManifestEntry& entry) {
            files_.push_back(std::make_unique<ManagedFile>(*this, entry.name, config_.baseDir, entry.hash,
                                                           entry.compHash, entry.dl, entry.patches, entry.size,
                                                           entry.compSize, ManagedFile::SizeRequest::ByPatcher));
        });
    } catch (...) {
        refused = std::current_exception();
    }
    measureFiles();
    if (refused) std::rethrow_exception(refused);
}

void Patcher::measureFiles() {
    const std::vector<std::string> mirrors = mirrorsCopy();
    // Only the files that may need a transfer and whose size the manifest does not give are asked for.
    std::vector<ManagedFile*> measured;
    for (const auto& file : files_) {
        if (file->needsSizeRequest()) measured.push_back(file.get());
    }
    SizeSurvey survey(mirrors.size(), measured.size());
    auto batch = client_->headBatch();
    std::map<SizeSurvey::Ask, std::size_t> sent;
    std::map<std::size_t, SizeSurvey::Ask> asked;
    SizeSurvey::Walk walk;
    // Sends what the walk waits for and withdraws what it no longer needs (a mirror that an earlier
    // file found failing, a file after one that failed). False when a URL could not even be made: that
    // is the file's answer from that mirror, and the walk must be replayed.
    auto send = [&] {
        std::set<SizeSurvey::Ask> wanted(walk.asks.begin(), walk.asks.end());
        for (auto it = sent.begin(); it != sent.end();) {
            if (wanted.count(it->first)) {
                ++it;
                continue;
            }
            batch->cancel(it->second);
            asked.erase(it->second);
            it = sent.erase(it);
        }
        bool allSent = true;
        for (const auto& ask : walk.asks) {
            if (sent.count(ask)) continue;
            try {
                std::size_t id = batch->add(downloadUrl(mirrors[ask.mirror], measured[ask.file]->dl()));
                sent.emplace(ask, id);
                asked.emplace(id, ask);
            } catch (...) {
                survey.record(ask.file, ask.mirror, {SizeAnswer::Kind::Failed, 0, std::current_exception()});
                allSent = false;
            }
        }
        return allSent;
    };
    do walk = survey.walk();
    while (!send());
    while (!walk.decided()) {
        auto done = batch->next();
        if (!done) throw Error("A HEAD request of the size survey got lost");
        const SizeSurvey::Ask ask = asked.at(done->first);
        asked.erase(done->first);
        sent.erase(ask);
        auto answer = SizeAnswer::of(done->second, downloadUrl(mirrors[ask.mirror], measured[ask.file]->dl()));
        const bool gaveSize = answer.kind == SizeAnswer::Kind::Size;
        survey.record(ask.file, ask.mirror, std::move(answer));
        // A size is what the walk assumed of a request; a failure may change its course.
        if (!gaveSize || sent.empty()) {
            do walk = survey.walk();
            while (!send());
        }
    }
    // The run log tells each file's walk as it would have gone one file after the other.
    for (std::size_t i = 0; i < walk.reached; ++i) {
        ManagedFile& file = *measured[i];
        file.log().info("Requesting HEAD...");
        for (const auto& [mirror, failure] : walk.removed[i]) {
            file.log().error("Mirror " + mirrors[mirror] + " failed integrity checks, removing...", failure);
            removeMirror(mirrors[mirror]);
        }
        file.takeSize(walk.sizes[i]);
    }
    if (walk.failure) std::rethrow_exception(walk.failure);
}

void Patcher::release() {
    client_->close();
    // Another launcher or pellwick-patch may be staging its downloads there at this moment.
    try {
        InstallationLock lock(joinPath(config_.baseDir, kInstallationLockName));
        if (lock.tryLock()) removeTreeQuietly(*tempdir());
    } catch (const FileSystemError&) {
        // Left for the next run's sweep.
    }
}

void Patcher::loadDigestRecords() {
    const std::string& base = config_.baseDir;
    digests_.load(joinPath(base, kDigestRecordsName), timestampGranularityNs(base));
}

void Patcher::run(std::optional<int> workers, bool retry) {
    auto lock = lockInstallation();
    removeLeftovers();
    loadDigestRecords();
    // The game files' renames are made durable, one folder at a time, before the records that name them.
    try {
        requireSpaceForUpdate(workers.value_or(maxThreads_));
        runLocked(workers, retry);
    } catch (...) {
        for (const auto& directory : gameDirectories()) syncDirectory(directory);
        // Files' threads may keep downloads there at once: the folder goes only once they have ended.
        removeDirectoryIfEmpty(*partialDownloads());
        saveDigestRecords();
        throw;
    }
    for (const auto& directory : gameDirectories()) syncDirectory(directory);
    saveDigestRecords();
}

void Patcher::requireSpaceForUpdate(int parallel) {
    const std::string& base = config_.baseDir;
    std::vector<FileToWrite> writes;
    for (const auto& file : files_) {
        if (!file->loc() || !file->hash() || file->knownUpToDate()) continue;
        const std::string& loc = *file->loc();
        const auto stamp = regularFileStamp(loc);
        if (stamp) {
            // A file whose content is not known yet may well be up to date: nothing is counted for it.
            const auto recorded = recordedDigest(file->name(), loc);
            if (!recorded || *recorded == *file->hash()) continue;
        } else if (fileSystem().entryKind(loc) == EntryKind::Directory) {
            continue;  // its update fails on its own
        }
        // The content's length where the manifest gives it, else that of its download.
        const std::int64_t newBytes = file->contentSize().value_or(file->size());
        writes.push_back({static_cast<std::uint64_t>(std::max<std::int64_t>(newBytes, 0)), stamp ? stamp->size : 0});
    }
    if (writes.empty()) return;
    const std::uint64_t need = updateSpaceNeed(writes, parallel);
    const auto available = fileSystem().freeBytes(base);
    if (!available || *available >= need) return;
    constexpr std::uint64_t kMiB = 1 << 20;
    NotEnoughSpaceForUpdateError failure(base, fileSystem().diskOf(base), need / kMiB + (need % kMiB != 0),
                                         *available / kMiB);
    log_.error(failure.what());
    throw failure;
}

void Patcher::saveDigestRecords() {
    std::vector<std::string> names;
    for (const auto& file : files_) names.push_back(file->name());
    try {
        digests_.save(joinPath(config_.baseDir, kDigestRecordsName), names);
    } catch (const Error&) {
        log_.log(LogLevel::Warning, "Could not save the digest records; the next run reads every file",
                 std::current_exception());
    }
}

std::optional<std::string> Patcher::manifestDigest(const std::string& name) const {
    for (const auto& file : files_) {
        if (file->name() == name) return file->hash();
    }
    return std::nullopt;
}

std::optional<std::string> Patcher::recordedDigest(const std::string& name, const std::string& location) const {
    if (digestCheck_ == DigestCheck::ReadEveryFile || name == engineFile_) return std::nullopt;
    return digests_.digest(name, location);
}

void Patcher::rememberDigest(const std::string& name, const FileStamp& stamp, const std::string& digest) {
    digests_.remember(name, stamp, digest);
}

void Patcher::forgetDigest(const std::string& name) { digests_.forget(name); }

std::vector<std::string> Patcher::installedWithDigest(const std::string& digest, const std::string& name) const {
    std::vector<std::string> locations;
    const std::string& base = config_.baseDir;
    for (const auto& other : digests_.namesWithDigest(digest)) {
        // The records file lies in the installation like the game files: a name in it leads nowhere else.
        if (other == name || refusedNameReason(other, platform().isWindows())) continue;
        std::string location = joinPath(base, other);
        if (digests_.digest(other, location) == digest) locations.push_back(std::move(location));
    }
    return locations;
}

std::unique_ptr<InstallationLock> Patcher::lockInstallation() {
    const std::string& base = config_.baseDir;
    makeDirectories(base);
    auto lock = std::make_unique<InstallationLock>(joinPath(base, kInstallationLockName));
    if (!lock->tryLock()) {
        log_.info("Waiting for another patch run on " + base + " to finish...");
        reports_.status(texts::WaitingForOtherPatchRun);
        lock->lock();
    }
    return lock;
}

std::set<std::string> Patcher::gameDirectories() const {
    std::set<std::string> directories{config_.baseDir};
    for (const auto& file : files_) {
        if (!file->loc()) continue;
        const std::string& name = file->name();
        auto slash = name.rfind('/');
        directories.insert(slash == std::string::npos ? config_.baseDir
                                                      : joinPath(config_.baseDir, name.substr(0, slash)));
    }
    return directories;
}

void Patcher::removeLeftovers() {
    for (const auto& directory : gameDirectories()) removeReplacementLeftovers(directory);
    // Downloads that a stopped run left in the temporary directory; those of runs still going are locked.
    removeStaleTemporaries(*tempdir());
    // Kept downloads of files this manifest no longer names.
    std::set<std::string> keys;
    for (const auto& file : files_) keys.insert(PartialDownload::keyOf(file->name()));
    removeFilesExcept(*partialDownloads(), [&](std::string_view name) {
        return keys.count(std::string(name.substr(0, name.find('.')))) > 0;
    });
}

void Patcher::runLocked(std::optional<int> workers, bool retry) {
    log_.info("Running patcher.");
    filesDone_ = 0;
    progress_.restart(platform().monotonicSeconds());
    lastSpeedUpdate_ = 0.0;
    lastTick_ = 0.0;
    if (mirrorsEmpty()) {
        auto fresh = fetchMirrors();
        std::lock_guard lock(mirrorsMutex_);
        mirrors_ = std::move(fresh);
    }
    // A file's transfer waits for the network, its decoding for a processor: more files are under way at
    // once than there are processors, so that every host's connections stay busy. A run given its number
    // of workers (the single-worker retry) takes them for both.
    const int processors = workers.value_or(decodingThreads());
    processorSlots_.emplace(processors);
    std::exception_ptr failure;
    try {
        ProgressTicker ticker(*this);
        runOrdered(files_.size(), workers.value_or(processors + http::kStreamConnectionsPerHost), "Patcher-_",
                   [this](std::size_t i) { patch(*files_[i]); });
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (!retry || !isNetworkFailure(failure)) std::rethrow_exception(failure);
        log_.warning("Failed to patch, retrying with a single worker");
        runLocked(1, false);
        return;
    }
    // Every file is up to date: no kept download is of use any more.
    removeTreeQuietly(*partialDownloads());
    log_.info("Patching concluded.");
}

std::optional<std::string> Patcher::tempdir() const { return patcherTempDirectory(config_.baseDir); }

std::optional<std::string> Patcher::partialDownloads() const {
    return joinPath(config_.baseDir, kPartialDownloadsName);
}

std::vector<std::string> Patcher::fetchMirrors() {
    log_.info("Obtaining available mirrors...");
    reports_.status(texts::GUI_FetchingMirrors);
    // A source that answered, however badly, says more than one nobody could connect to: the player's
    // connection works.
    std::exception_ptr lastAnswered;
    std::optional<NoServerReachedError> lastUnreached;
    for (const auto& url : config_.mirrorListSources) {
        std::string body;
        try {
            body = fetchBody(*client_, url);
        } catch (const UnreachableError& e) {
            log_.error("Error fetching from " + url, std::current_exception());
            lastUnreached.emplace(e.what(), e.url());
            continue;
        } catch (const NetworkError&) {
            log_.error("Error fetching from " + url, std::current_exception());
            lastAnswered = std::current_exception();
            continue;
        }
        std::vector<std::string> mirrors = readMirrorList(body, url);
        if (mirrors.size() > kMaxMirrors) {
            log_.warning("The mirror list from " + url + " names " + std::to_string(mirrors.size()) +
                         " mirrors; the first " + std::to_string(kMaxMirrors) + " are used");
            mirrors.resize(kMaxMirrors);
        }
        return mirrors;
    }
    log_.warning("Unable to successfully fetch mirrors from any source");
    if (lastAnswered) std::rethrow_exception(lastAnswered);
    if (lastUnreached) throw *lastUnreached;
    throw NoMirrorsException();
}

json::Json Patcher::fetchManifest() {
    // A deferred task runs inside get, on the calling thread, so this path shares the logging and
    // the release check of the overload below.
    auto documents = std::async(std::launch::deferred, [this] { return fetchManifestDocuments(*client_); });
    return fetchManifest(documents);
}

Patcher::ManifestDocuments Patcher::fetchManifestDocuments(http::Client& client) const {
    ManifestDocuments documents;
    documents.manifest = fetchBody(client, config_.manifestUrl);
    if (config_.releaseKeys.empty()) return documents;
    // Beside the manifest, under a name that launchers without release keys never ask for.
    const std::string url = config_.manifestUrl + kSignedReleaseSuffix;
    try {
        documents.signedRelease = fetchBody(client, url, kMaxSignedReleaseFetch);
    } catch (const HttpStatusError& e) {
        documents.signedReleaseProblem =
            (e.status() == 404 ? std::string("missing") : "answered HTTP " + std::to_string(e.status())) + " at " + url;
    } catch (const Error& e) {
        documents.signedReleaseProblem = "cannot be fetched from " + url + ": " + e.what();
    }
    return documents;
}

json::Json Patcher::fetchManifest(std::future<ManifestDocuments>& fetching) {
    log_.info("Fetching patch manifest...");
    reports_.status(texts::GUI_FetchingManifest);
    ManifestDocuments documents;
    try {
        documents = fetching.get();
    } catch (const NetworkError&) {
        log_.error("Error loading patch manifest", std::current_exception());
        throw;
    }
    if (!config_.releaseKeys.empty()) acceptRelease(documents);
    return json::parseJsonBytes(documents.manifest);
}

void Patcher::acceptRelease(const ManifestDocuments& documents) {
    const std::string& base = config_.baseDir;
    const std::string record = joinPath(base, kReleaseRecordName);
    try {
        if (!documents.signedRelease) throw ReleaseRefusedError(ReleaseCheck::Document, documents.signedReleaseProblem);
        std::vector<ReleasePublicKey> keys;
        for (const auto& text : config_.releaseKeys) keys.push_back(ReleasePublicKey::fromText(text));
        std::vector<std::string> keyTexts;
        keyTexts.reserve(keys.size());
        for (const auto& key : keys) keyTexts.push_back(key.text());
        ReleaseRecord numbers;
        try {
            numbers = readReleaseRecord(record).value_or(ReleaseRecord{});
        } catch (const FileSystemError&) {
            // Whoever can damage it can change the game's files too: it is written anew below.
            log_.log(LogLevel::Warning, "No release number can be read from " + record + "; it is written anew",
                     std::current_exception());
        }
        const std::optional<std::uint64_t> highest = numbers.highestFor(keyTexts);
        AcceptedRelease accepted =
            checkSignedRelease(*documents.signedRelease, documents.manifest, keys, platform().now(), highest);
        const SignedRelease& release = accepted.document;
        log_.info("Signed release " + std::to_string(release.release) + " accepted: manifest SHA-256 " +
                  release.manifestSha256 + ", signed with release key " + std::to_string(accepted.key + 1) + " of " +
                  std::to_string(keys.size()) + ", expires " + utcText(release.expires));
        // Kept for the key that signed it: releases of other keys are held to their own numbers.
        std::uint64_t& signersNumber = numbers.byKey[keyTexts[accepted.key]];
        if (release.release > signersNumber) {
            signersNumber = release.release;
            makeDirectories(base);
            writeReleaseRecord(record, numbers);
        }
    } catch (const ReleaseRefusedError& e) {
        log_.error(e.what());
        throw;
    }
}

bool Patcher::patch(ManagedFile& file) {
    file.update();
    ++filesDone_;
    reports_.fileCompleted();
    updateProgress();
    return true;
}

void Patcher::updateProgress() {
    const double rate = progress_.bytesPerSecond(platform().monotonicSeconds());
    std::int64_t done = 0;
    for (const auto& file : files_) {
        if (!file->knownUpToDate()) done += file->downloaded();
    }
    int completed = filesDone_.load();
    reports_.progress(progressPercentage(done, totalSize_, completed, files_.size()),
                      progressText(completed, files_.size(), rate, done, totalSize_));
}

void Patcher::reportSpeed(const ManagedFile& file, double /*speed*/) {
    double now = platform().monotonicSeconds();
    progress_.transferred(file.name(), file.downloaded(), now);
    if (now - lastSpeedUpdate_.load() >= kRateReportInterval) {
        updateProgress();
        lastSpeedUpdate_.store(now);
    }
}

void Patcher::removeSpeed(const ManagedFile& file) {
    progress_.transferEnded(file.name(), file.downloaded(), platform().monotonicSeconds());
    updateProgress();
}

void Patcher::tickProgress() {
    double now = platform().monotonicSeconds();
    // The ticks keep their own pace: a tick never holds back the report of a chunk that arrives after it.
    if (!progress_.transfersOpen() || now - lastSpeedUpdate_.load() < kRateReportInterval ||
        now - lastTick_.load() < kRateReportInterval) {
        return;
    }
    updateProgress();
    lastTick_.store(now);
}

void Patcher::onProcessor(const std::function<void()>& work) {
    if (!processorSlots_) {
        work();
        return;
    }
    processorSlots_->acquire();
    // Not named "slots": Qt's keyword macro would take it where this file is built together with Qt's headers.
    struct Release {
        std::counting_semaphore<>& held;
        ~Release() { held.release(); }
    } release{*processorSlots_};
    work();
}

// A copy lets the caller go through the mirrors without the lock while other threads remove some.
std::vector<std::string> Patcher::mirrorsCopy() const {
    std::lock_guard lock(mirrorsMutex_);
    return mirrors_;
}

bool Patcher::mirrorsEmpty() const {
    std::lock_guard lock(mirrorsMutex_);
    return mirrors_.empty();
}

// Looks the mirror up by its URL, because positions shift as other threads remove entries. One
// that is already gone is no error, and each call removes one occurrence at most.
void Patcher::removeMirror(const std::string& mirror) {
    std::lock_guard lock(mirrorsMutex_);
    auto it = std::find(mirrors_.begin(), mirrors_.end(), mirror);
    if (it != mirrors_.end()) mirrors_.erase(it);
}

}  // namespace pkv
