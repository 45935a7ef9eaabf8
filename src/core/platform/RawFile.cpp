// SPDX-License-Identifier: Apache-2.0
#include "platform/RawFile.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "errors/Error.h"

#ifdef _WIN32
#include <windows.h>
#include <io.h>

#include "platform/ReparsePoint.h"
#include "platform/WindowsText.h"
// Opens, reads, writes and closes files directly on descriptors, with macros covering the names
// that differ between the Windows C runtime and POSIX. The static openers return a RawFile that
// owns its descriptor; a move hands it over and leaves -1 behind, which marks an object with
// nothing to close. Interrupted opens, reads and writes are repeated. The destructor drops a
// closing error, so a caller that must know of it calls close() itself.
#define PKV_OPEN(path, flags, mode) ::_wopen(widen(path).c_str(), flags, mode)
#define PKV_READ ::_read
#define PKV_WRITE ::_write
#define PKV_CLOSE ::_close
#define PKV_SEEK(fd, offset) ::_lseeki64(fd, static_cast<__int64>(offset), SEEK_SET)
using IoCount = unsigned int;
// Without _O_BINARY the runtime would translate line ends and corrupt binary data.
constexpr int kCommonFlags = _O_BINARY | _O_NOINHERIT;
constexpr int kOwnerOnly = _S_IREAD | _S_IWRITE;
constexpr int kDefaultMode = _S_IREAD | _S_IWRITE;
#else
#include <sys/file.h>
#include <unistd.h>
#define PKV_OPEN(path, flags, mode) ::open((path).c_str(), flags, mode)
#define PKV_READ ::read
#define PKV_WRITE ::write
#define PKV_CLOSE ::close
#define PKV_SEEK(fd, offset) ::lseek(fd, static_cast<off_t>(offset), SEEK_SET)
using IoCount = std::size_t;
constexpr int kCommonFlags = O_CLOEXEC;
constexpr int kOwnerOnly = 0600;
// The process's umask still takes bits away: with 022 a new file gets 0644.
constexpr int kDefaultMode = 0666;
#endif

namespace pkv {
namespace {

// The error code comes in as an argument, so building the message cannot change it by touching
// errno.
[[noreturn]] void fail(const std::string& what, const std::string& path, int err) {
    throw FileSystemError(what + " " + path + ": " + std::strerror(err), path, err);
}

int openOrThrow(const std::string& path, int flags, int mode, const char* what) {
    int fd;
    do {
        fd = PKV_OPEN(path, flags | kCommonFlags, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) fail(what, path, errno);
    return fd;
}

// The Windows calls take an unsigned int count and return an int, so a larger request could not be
// reported back. Writing 3 GiB takes at least three calls.
constexpr std::size_t kMaxIo = 1u << 30;

}  // namespace

RawFile RawFile::openRead(const std::string& path) {
    return RawFile(openOrThrow(path, O_RDONLY, 0, "Cannot open"), path);
}

RawFile RawFile::openReadWrite(const std::string& path) {
    return RawFile(openOrThrow(path, O_RDWR, 0, "Cannot open for writing"), path);
}

#ifdef _WIN32

std::optional<RawFile> RawFile::openRegular(const std::string& path, Access access) {
    const bool write = access == Access::ReadWrite;
    const std::wstring wide = widen(path);
    // The reparse point itself is opened, never what it names; the share mode is the one _wopen uses, so
    // a file in use is refused for writing as before.
    auto open = [&](DWORD flags) {
        return CreateFileW(wide.c_str(), GENERIC_READ | (write ? GENERIC_WRITE : 0), FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | flags, nullptr);
    };
    HANDLE handle = open(FILE_FLAG_OPEN_REPARSE_POINT);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD err = GetLastError();
        if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return std::nullopt;
        // Refusals become EACCES and other failures EIO, so a caller can tell them apart by the
        // code without knowing Windows errors.
        const bool refused =
            err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION;
        // A directory cannot be opened without FILE_FLAG_BACKUP_SEMANTICS: refused like a file in use,
        // but it is no regular file.
        const DWORD attributes = GetFileAttributesW(wide.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) return std::nullopt;
        throw FileSystemError(
            (write ? "Cannot open for writing " : "Cannot open ") + path + ": " + windowsErrorText(err), path,
            refused ? EACCES : EIO);
    }
    BY_HANDLE_FILE_INFORMATION info;
    constexpr DWORD notRegular = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE;
    // The checks look at the open handle, not the path, so a change of the name after opening
    // cannot affect them. The file type test rules out pipes and consoles.
    if (GetFileType(handle) != FILE_TYPE_DISK || !GetFileInformationByHandle(handle, &info) ||
        (info.dwFileAttributes & notRegular) || reparsePointIsLink(handle)) {
        CloseHandle(handle);
        return std::nullopt;
    }
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        // A placeholder or deduplicated file: its data comes through the file system's filter, which an
        // open of the reparse point itself bypasses. Opened again normally, it must be the same file
        // (a link put there in between would name another).
        HANDLE data = open(0);
        BY_HANDLE_FILE_INFORMATION dataInfo;
        // Volume serial number and file index together identify a file. The first handle stays
        // open until they are compared, so that file cannot vanish and have its index reused
        // meanwhile.
        const bool same = data != INVALID_HANDLE_VALUE && GetFileInformationByHandle(data, &dataInfo) &&
                          dataInfo.dwVolumeSerialNumber == info.dwVolumeSerialNumber &&
                          dataInfo.nFileIndexHigh == info.nFileIndexHigh &&
                          dataInfo.nFileIndexLow == info.nFileIndexLow;
        CloseHandle(handle);
        if (!same) {
            if (data != INVALID_HANDLE_VALUE) CloseHandle(data);
            return std::nullopt;
        }
        handle = data;
    }
    // Not inherited: the handle was made without an inheritable security descriptor.
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), (write ? _O_RDWR : _O_RDONLY) | _O_BINARY);
    // On success the descriptor owns the handle, and closing it closes both; on failure the handle
    // is still ours to close.
    if (fd < 0) {
        CloseHandle(handle);
        fail("Cannot open", path, errno);
    }
    return RawFile(fd, path);
}

#else

std::optional<RawFile> RawFile::openRegular(const std::string& path, Access access) {
    // O_NOFOLLOW concerns the last name of the path only; links among its parent directories are
    // still followed. O_NONBLOCK keeps the open of a fifo from waiting for its other end.
    const int flags = (access == Access::ReadWrite ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | kCommonFlags;
    int fd;
    do {
        fd = ::open(path.c_str(), flags);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        // ELOOP: a link (O_NOFOLLOW); EISDIR: a directory opened for writing; ENXIO: a device or socket
        // with nothing behind it.
        const int err = errno;
        if (err == ELOOP || err == ENOENT || err == ENOTDIR || err == EISDIR || err == ENXIO) return std::nullopt;
        fail(access == Access::ReadWrite ? "Cannot open for writing" : "Cannot open", path, err);
    }
    // Wrapped before the checks, so the throw and the empty return below both close the
    // descriptor.
    RawFile file(fd, path);
    struct stat st {};
    if (::fstat(fd, &st) != 0) fail("Cannot examine", path, errno);
    if (!S_ISREG(st.st_mode)) return std::nullopt;
    // A regular file's reads and writes never wait anyway; the flag goes so that nothing else sees it.
    const int status = ::fcntl(fd, F_GETFL);
    if (status >= 0) (void)::fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
    return file;
}

#endif

// The old contents are gone as soon as this returns, before anything is written.
RawFile RawFile::createTruncate(const std::string& path) {
    return RawFile(openOrThrow(path, O_WRONLY | O_CREAT | O_TRUNC, kDefaultMode, "Cannot create"), path);
}

// O_EXCL makes the test and the creation one step, so of two processes creating the same name only
// one succeeds. A link at that name counts as existing, even one that leads nowhere.
RawFile RawFile::createNew(const std::string& path) {
    return RawFile(openOrThrow(path, O_WRONLY | O_CREAT | O_EXCL, kOwnerOnly, "Cannot create"), path);
}

RawFile::RawFile(RawFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

RawFile& RawFile::operator=(RawFile&& other) noexcept {
    // Without this test, assigning an object to itself would close the descriptor it goes on
    // holding.
    if (this != &other) {
        if (fd_ >= 0) PKV_CLOSE(fd_);
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::move(other.path_);
    }
    return *this;
}

RawFile::~RawFile() {
    if (fd_ >= 0) PKV_CLOSE(fd_);
}

std::size_t RawFile::read(char* dst, std::size_t size) {
    for (;;) {
        // May return fewer bytes than asked for before the end of the file, so a caller wanting an
        // exact amount must loop until it has them or gets 0.
        auto n = PKV_READ(fd_, dst, static_cast<IoCount>(std::min(size, kMaxIo)));
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) fail("Cannot read", path_, errno);
    }
}

void RawFile::seek(std::uint64_t offset) {
    if (PKV_SEEK(fd_, offset) < 0) fail("Cannot seek in", path_, errno);
}

void RawFile::writeAll(const char* data, std::size_t size) {
    while (size > 0) {
        // A call may accept only part of the data; the rest goes out in the next round. When a
        // later round fails, the earlier bytes are already in the file.
        auto n = PKV_WRITE(fd_, data, static_cast<IoCount>(std::min(size, kMaxIo)));
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("Cannot write", path_, errno);
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

std::uint64_t RawFile::length() const {
#ifdef _WIN32
    // The 64-bit variant, so that lengths of 2 GiB and more fit.
    struct _stat64 st {};
    if (::_fstat64(fd_, &st) != 0) fail("Cannot examine", path_, errno);
#else
    struct stat st {};
    if (::fstat(fd_, &st) != 0) fail("Cannot examine", path_, errno);
#endif
    return static_cast<std::uint64_t>(st.st_size);
}

void RawFile::sync() {
#ifdef _WIN32
    if (::_commit(fd_) != 0) fail("Cannot flush", path_, errno);
#else
    if (::fsync(fd_) != 0) fail("Cannot flush", path_, errno);
#endif
}

void RawFile::setMode([[maybe_unused]] unsigned int mode) {
#ifndef _WIN32
    // Unlike the mode given at creation, this one is not narrowed by the umask.
    if (::fchmod(fd_, static_cast<mode_t>(mode)) != 0) fail("Cannot set the permissions of", path_, errno);
#endif
}

bool RawFile::tryLockExclusive() {
#ifdef _WIN32
    return true;  // Windows refuses to remove a file that a process holds open
#else
    // flock ties the lock to this opening of the file, so a second open of the same file conflicts
    // even within one process.
    return ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
#endif
}

void RawFile::close() {
    if (fd_ < 0) return;
    // Cleared before closing: if the close throws, the destructor must not close the number again,
    // as another file may have it by then. A second close() does nothing.
    int fd = std::exchange(fd_, -1);
    // An interrupted close is not repeated, because on Linux the descriptor is already released.
    if (PKV_CLOSE(fd) != 0 && errno != EINTR) fail("Cannot close", path_, errno);
}

}  // namespace pkv
