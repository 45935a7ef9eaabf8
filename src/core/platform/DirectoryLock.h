// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <memory>
#include <string>

namespace pkv {

class InstallationLock;

// An exclusive advisory lock on a directory itself, held while the object lives and released by the
// operating system however the process ends. Unlike a lock file inside it, a copy made with hard links
// (`cp -al`) is another directory and so another lock. Two objects conflict even within one process.
class DirectoryLock {
public:
    // Opens the directory (no link is followed); does not lock yet. Throws FileSystemError.
    explicit DirectoryLock(std::string path);
    ~DirectoryLock();
    DirectoryLock(const DirectoryLock&) = delete;
    DirectoryLock& operator=(const DirectoryLock&) = delete;

    // Takes the lock if nobody holds it; false when another holder has it.
    bool tryLock();
    // Waits until the lock is free and takes it. Throws FileSystemError.
    void lock();
    const std::string& path() const { return path_; }

private:
    std::string path_;
    int fd_ = -1;
    // Windows locks no directory handle: a lock file inside the directory stands for it there.
    std::unique_ptr<InstallationLock> fileLock_;
};

}  // namespace pkv
