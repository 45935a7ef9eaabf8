// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <string>

namespace pkv {

// An exclusive advisory lock on a lock file, held while the object lives. The operating system
// releases it when the process ends however it ends, so a killed holder never blocks anyone for
// longer than its own life. Two objects conflict even within one process.
class InstallationLock {
public:
    // Opens the lock file, creating it readable and writable by the owner alone (an older one of the
    // owner's is made so); does not lock yet. Anything but a regular file there (a link, a fifo) throws
    // FileSystemError, as does any other failure.
    explicit InstallationLock(std::string path);
    ~InstallationLock();
    InstallationLock(const InstallationLock&) = delete;
    InstallationLock& operator=(const InstallationLock&) = delete;

    // Takes the lock if nobody holds it; false when another holder has it.
    bool tryLock();
    // Waits until the lock is free and takes it. Throws FileSystemError.
    void lock();
    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::intptr_t handle_ = -1;  // a descriptor on POSIX, a HANDLE on Windows
};

}  // namespace pkv
