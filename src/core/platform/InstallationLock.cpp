// SPDX-License-Identifier: Apache-2.0
#include "platform/InstallationLock.h"

#include <cerrno>
#include <cstring>

#include "errors/Error.h"

#ifdef _WIN32
#include <windows.h>

#include "platform/WindowsText.h"
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace pkv {

#ifdef _WIN32

namespace {

// Holds an exclusive lock through an open file, so that cooperating launchers exclude each other.
// The constructor only opens the file and stores its handle; tryLock() and lock() then act on that
// handle, and the destructor closes it, which gives up the lock. Windows locks a byte range, while
// POSIX uses flock on the whole file. The file itself is left on disk.
HANDLE asHandle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

// Locks the single byte at offset 0, given by the zeroed OVERLAPPED. Holders conflict only because
// they all name this same range. Without LOCKFILE_FAIL_IMMEDIATELY in flags the call waits.
bool lockFile(std::intptr_t handle, DWORD flags) {
    OVERLAPPED at{};
    return LockFileEx(asHandle(handle), LOCKFILE_EXCLUSIVE_LOCK | flags, 0, 1, 0, &at) != 0;
}

}  // namespace

InstallationLock::InstallationLock(std::string path) : path_(std::move(path)) {
    // Sharing is wide open so that a second launcher can open the file too and meet the lock, not
    // a sharing error.
    HANDLE h = CreateFileW(widen(path_).c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        // Read before the message is built, since later calls may overwrite the last error.
        DWORD err = GetLastError();
        throw FileSystemError("Cannot open the lock file " + path_ + ": " + windowsErrorText(err), path_,
                              static_cast<int>(err));
    }
    handle_ = reinterpret_cast<std::intptr_t>(h);
}

InstallationLock::~InstallationLock() { CloseHandle(asHandle(handle_)); }

bool InstallationLock::tryLock() {
    if (lockFile(handle_, LOCKFILE_FAIL_IMMEDIATELY)) return true;
    DWORD err = GetLastError();
    if (err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING) return false;
    throw FileSystemError("Cannot lock " + path_ + ": " + windowsErrorText(err), path_, static_cast<int>(err));
}

void InstallationLock::lock() {
    if (!lockFile(handle_, 0)) {
        DWORD err = GetLastError();
        throw FileSystemError("Cannot lock " + path_ + ": " + windowsErrorText(err), path_, static_cast<int>(err));
    }
}

#else

InstallationLock::InstallationLock(std::string path) : path_(std::move(path)) {
    // Whoever can open the file can take its lock and hold every update back: it is the owner's alone.
    // A link there is not followed, and a fifo planted there is not waited on.
    int fd;
    do {
        // O_CLOEXEC matters for the lock: flock belongs to the open file description, so a child
        // program that inherited the descriptor could keep the lock after the launcher has gone.
        fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        int err = errno;
        throw FileSystemError("Cannot open the lock file " + path_ + ": " + std::strerror(err), path_, err);
    }
    handle_ = fd;
    struct stat st {};
    // Checked on the open descriptor, so the answer concerns the very file that will be locked.
    // The destructor does not run when a constructor throws, so the descriptor is closed by hand.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        throw FileSystemError("The lock file " + path_ + " is not a regular file", path_, EINVAL);
    }
    // One left by an older launcher, readable by all.
    if ((st.st_mode & 077) != 0 && st.st_uid == ::geteuid()) (void)::fchmod(fd, 0600);
}

InstallationLock::~InstallationLock() { ::close(static_cast<int>(handle_)); }

// EWOULDBLOCK means another holder and gives false; a call interrupted by a signal is repeated,
// and any other error throws.
bool InstallationLock::tryLock() {
    for (;;) {
        if (::flock(static_cast<int>(handle_), LOCK_EX | LOCK_NB) == 0) return true;
        if (errno == EWOULDBLOCK) return false;
        if (errno != EINTR) {
            int err = errno;
            throw FileSystemError("Cannot lock " + path_ + ": " + std::strerror(err), path_, err);
        }
    }
}

void InstallationLock::lock() {
    while (::flock(static_cast<int>(handle_), LOCK_EX) != 0) {
        if (errno != EINTR) {
            int err = errno;
            throw FileSystemError("Cannot lock " + path_ + ": " + std::strerror(err), path_, err);
        }
    }
}

#endif

}  // namespace pkv
