// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <set>
#include <string>
#include <vector>

#include "http/Http.h"
#include "json/JsonText.h"
#include "logging/Logger.h"
#include "patcher/Bzip2Parallel.h"
#include "patcher/DigestRecords.h"
#include "patcher/FileContext.h"
#include "patcher/PatchReports.h"
#include "patcher/PatchRun.h"
#include "patcher/PatcherConfig.h"
#include "patcher/ProgressAccount.h"
#include "platform/InstallationLock.h"

namespace pkv {

class ManagedFile;

// The lock file in the installation that patch runs take in turn.
inline constexpr const char* kInstallationLockName = ".pkv-patch.lock";

// Brings the game installation in the configuration's base directory to the published patch manifest for
// its platform. Constructing it fetches the mirror list and the manifest and measures every file; `run`
// updates the files on a pool of threads, reporting status and progress to `reports`.
class Patcher : public PatchRun, public FileContext {
public:
    // Makes the shared HTTP client; tests give their own (a fake, or the real one with a short stall limit).
    using ClientMaker = std::function<std::unique_ptr<http::Client>(const http::ClientOptions&)>;

    Patcher(PatcherConfig config, PatchReports& reports, const ClientMaker& makeClient = {},
            DigestCheck digestCheck = DigestCheck::UseRecords);
    ~Patcher() override;
    Patcher(const Patcher&) = delete;
    Patcher& operator=(const Patcher&) = delete;

    // PatchRun: run() is run(no value, true); release() is the patcher's delete.
    void run() override { run(std::nullopt, true); }
    void release() override;
    std::optional<std::string> manifestDigest(const std::string& name) const override;

    // Holds the installation's lock (kInstallationLockName in the base directory) for the whole run.
    void run(std::optional<int> workers, bool retry = true);
    // ".temp" in the installation (patcherTempDirectory), on every system; always a value.
    std::optional<std::string> tempdir() const override;
    // kPartialDownloadsName in the base directory.
    std::optional<std::string> partialDownloads() const override;
    std::vector<std::string> fetchMirrors();
    json::Json fetchManifest();
    // The pool's task for one file.
    bool patch(ManagedFile& file);
    void updateProgress();
    // The rate shown counts the bytes each transfer has received (the file's `downloaded`), over the last
    // few seconds; the average that the transfer reports is not used.
    void reportSpeed(const ManagedFile& file, double speed) override;
    void removeSpeed(const ManagedFile& file) override;
    // Called every half second of a run by a thread of its own: while a transfer is under way and no
    // progress was sent for that long (a stall), sends one, so that the rate shown falls.
    void tickProgress();

    // What the managed files share.
    http::Client& client() override { return *client_; }
    // Decodes the blocks of every download and patch of the run, `decodingThreads` threads at most.
    Bzip2BlockPool& blockPool() override { return *blockPool_; }
    [[nodiscard]] DownloadToken startDownload() override { return DownloadToken{downloads_}; }
    void onProcessor(const std::function<void()>& work) override;
    // The digest records of the installation, read when a run starts and written when it ends.
    // No value when the run reads every file, or outside a run.
    std::optional<std::string> recordedDigest(const std::string& name, const std::string& location) const override;
    void rememberDigest(const std::string& name, const FileStamp& stamp, const std::string& digest) override;
    void forgetDigest(const std::string& name) override;
    std::vector<std::string> installedWithDigest(const std::string& digest, const std::string& name) const override;

    std::vector<std::string> mirrorsCopy() const override;
    bool mirrorsEmpty() const override;
    // Removes the mirror from the shared list; nothing happens when another thread removed it already.
    void removeMirror(const std::string& mirror) override;

    // The processors this process may use (affinity mask, CPU quota).
    int maxThreads() const { return maxThreads_; }
    // Threads that decode, patch and hash: one per processor, up to a fixed number that bounds memory.
    int decodingThreads() const;
    const std::string& platformName() const { return config_.platform; }
    const json::Json& manifest() const { return manifest_; }
    const std::vector<std::unique_ptr<ManagedFile>>& files() const { return files_; }
    // The sizes of the files that need work: those the digest records showed up to date at construction
    // count for nothing in the progress.
    std::int64_t totalSize() const { return totalSize_; }
    int filesDone() const { return filesDone_.load(); }

private:
    // The manifest's bytes and, when the build checks signed releases, the signed release document's
    // bytes or why there are none.
    struct ManifestDocuments {
        std::string manifest;
        std::optional<std::string> signedRelease;
        std::string signedReleaseProblem;
    };
    // Fetches them one after the other over `client`; raises only the manifest's failures.
    ManifestDocuments fetchManifestDocuments(http::Client& client) const;
    // The manifest from documents being fetched.
    json::Json fetchManifest(std::future<ManifestDocuments>& fetching);
    // Refuses, with ReleaseRefusedError and before the manifest is read, a manifest that the build's
    // release keys do not vouch for; records the release number of one they do.
    void acceptRelease(const ManifestDocuments& documents);
    void makeFiles();
    // The installation's digest records, read when the patcher is made (so that the files they show up
    // to date need no request) and again under the lock when a run starts.
    void loadDigestRecords();
    // Every file's size, from HEAD requests to the mirrors sent all at once; decided, logged and the
    // failing mirrors removed as asking one file after the other would.
    void measureFiles();
    // One run per installation at a time: waits, with a status line, while another run holds it.
    std::unique_ptr<InstallationLock> lockInstallation();
    // New files that a stopped run left beside the managed files, and its downloads in the temporary
    // directory.
    void removeLeftovers();
    // The installation's folders that hold managed files.
    std::set<std::string> gameDirectories() const;
    void runLocked(std::optional<int> workers, bool retry);
    // Before the first transfer: the space the files known to need new content take, with `parallel`
    // written at once, against the free space of the installation's disk (where they are staged too).
    // NotEnoughSpaceForUpdateError when it lacks.
    void requireSpaceForUpdate(int parallel);
    // Failing to write them costs the next run a full reading, nothing more: logged, never raised.
    void saveDigestRecords();

    int maxThreads_;
    const PatcherConfig config_;
    PatchReports& reports_;
    Logger log_;
    std::unique_ptr<http::Client> client_;
    mutable std::mutex mirrorsMutex_;
    std::vector<std::string> mirrors_;
    json::Json manifest_;
    std::vector<std::unique_ptr<ManagedFile>> files_;
    std::atomic<int> filesDone_{0};
    std::int64_t totalSize_ = 0;
    ProgressAccount progress_;
    std::atomic<double> lastSpeedUpdate_{0.0};
    std::atomic<double> lastTick_{0.0};
    std::unique_ptr<Bzip2BlockPool> blockPool_;
    std::atomic<int> downloads_{0};
    // The run's decoding threads, as slots that its file tasks take for their work on the processors.
    std::optional<std::counting_semaphore<>> processorSlots_;
    DigestCheck digestCheck_;
    DigestRecords digests_;
    // The game engine's file: the one file that is run, read whole by every run whatever the records say
    // (another user who can write the installation could swap it and forge its record).
    std::string engineFile_;
};

}  // namespace pkv
