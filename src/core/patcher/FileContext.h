// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "http/Http.h"
#include "patcher/Bzip2BlockPool.h"
#include "platform/FileStamp.h"

namespace pkv {

class ManagedFile;

// A download decoding at this moment, counted for as long as the token lives.
class DownloadToken {
public:
    explicit DownloadToken(std::atomic<int>& count) : count_(count), running_(++count) {}
    DownloadToken(const DownloadToken&) = delete;
    DownloadToken& operator=(const DownloadToken&) = delete;
    ~DownloadToken() { --count_; }
    // Downloads decoding when this one started, itself included.
    int running() const { return running_; }

private:
    std::atomic<int>& count_;
    const int running_;
};

// What a managed file uses of what its patcher shares between the pool's threads: the client, the
// shrinking mirror list, the block pool, the rate reports, the temporary directory and the digest
// records. Every member may be called from several threads at once.
class FileContext {
public:
    virtual ~FileContext() = default;

    virtual http::Client& client() = 0;

    virtual std::vector<std::string> mirrorsCopy() const = 0;
    virtual bool mirrorsEmpty() const = 0;
    // Removes the mirror from the shared list; nothing happens when another thread removed it already.
    virtual void removeMirror(const std::string& mirror) = 0;

    // Decodes the blocks of every download and patch of the run.
    virtual Bzip2BlockPool& blockPool() = 0;
    [[nodiscard]] virtual DownloadToken startDownload() = 0;

    // Runs work for the processors (decoding, hashing, applying a patch): no more at once than the run
    // has decoding threads, however many files are being fetched meanwhile.
    virtual void onProcessor(const std::function<void()>& work) { work(); }

    // A transfer's average rate so far, for every chunk received; and its end.
    virtual void reportSpeed(const ManagedFile& file, double speed) = 0;
    virtual void removeSpeed(const ManagedFile& file) = 0;

    // Where full downloads keep their compressed bytes for a later run; no value: they are not kept.
    virtual std::optional<std::string> partialDownloads() const { return std::nullopt; }

    // Where temporary files go: the patcher always gives the installation's ".temp" (no value would mean
    // the system's temporary directory).
    virtual std::optional<std::string> tempdir() const = 0;

    // The digest records of the installation; no value when the run reads every file, or outside a run.
    virtual std::optional<std::string> recordedDigest(const std::string& name, const std::string& location) const = 0;
    virtual void rememberDigest(const std::string& name, const FileStamp& stamp, const std::string& digest) = 0;
    virtual void forgetDigest(const std::string& name) = 0;
    // Where the installation holds files, other than `name`, whose records show `digest` now (one stat
    // call each): files renamed by a release, or measured earlier in the run. What is taken from one is
    // verified all the same.
    virtual std::vector<std::string> installedWithDigest(const std::string& digest, const std::string& name) const = 0;
};

}  // namespace pkv
