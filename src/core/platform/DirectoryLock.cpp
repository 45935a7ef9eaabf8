// SPDX-License-Identifier: Apache-2.0
#include "platform/DirectoryLock.h"

#include <cerrno>
#include <cstring>

#include "errors/Error.h"
#include "platform/InstallationLock.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

namespace pkv {

#ifdef _WIN32

// Locks a directory, on Windows by passing each call to a lock file inside it, elsewhere with
// flock on a descriptor of the directory itself. The POSIX constructor only opens that descriptor;
// tryLock() and lock() take the lock, and closing the descriptor in the destructor releases it.
DirectoryLock::DirectoryLock(std::string path)
    : path_(std::move(path)), fileLock_(std::make_unique<InstallationLock>(path_ + "\\.pkv-directory.lock")) {}

// Defined here because unique_ptr needs the complete InstallationLock to delete it.
DirectoryLock::~DirectoryLock() = default;

bool DirectoryLock::tryLock() { return fileLock_->tryLock(); }

void DirectoryLock::lock() { fileLock_->lock(); }

#else

namespace {

[[noreturn]] void fail(const std::string& what, const std::string& path) {
    int err = errno;
    throw FileSystemError(what + " " + path + ": " + std::strerror(err), path, err);
}

}  // namespace

DirectoryLock::DirectoryLock(std::string path) : path_(std::move(path)) {
    do {
        // With O_NOFOLLOW a link as the last part of the path makes the open fail.
        fd_ = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    } while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) fail("Cannot open the directory", path_);
}

DirectoryLock::~DirectoryLock() { ::close(fd_); }

bool DirectoryLock::tryLock() {
    for (;;) {
        if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno == EWOULDBLOCK) return false;
        // A signal only interrupted the call, so it is tried again.
        if (errno != EINTR) fail("Cannot lock", path_);
    }
}

void DirectoryLock::lock() {
    while (::flock(fd_, LOCK_EX) != 0) {
        if (errno != EINTR) fail("Cannot lock", path_);
    }
}

#endif

}  // namespace pkv
