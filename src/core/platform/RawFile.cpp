#include "platform/RawFile.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "errors/Error.h"

#ifdef _WIN32
#include <io.h>

#include "platform/WindowsText.h"
#define PKV_OPEN(path, flags, mode) ::_wopen(widen(path).c_str(), flags, mode)
#define PKV_READ ::_read
#define PKV_WRITE ::_write
#define PKV_CLOSE ::_close
using IoCount = unsigned int;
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
using IoCount = std::size_t;
constexpr int kCommonFlags = O_CLOEXEC;
constexpr int kOwnerOnly = 0600;
constexpr int kDefaultMode = 0666;
#endif

namespace pkv {
namespace {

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

constexpr std::size_t kMaxIo = 1u << 30;

}  // namespace

RawFile RawFile::openRead(const std::string& path) {
    return RawFile(openOrThrow(path, O_RDONLY, 0, "Cannot open"), path);
}

RawFile RawFile::openReadWrite(const std::string& path) {
    return RawFile(openOrThrow(path, O_RDWR, 0, "Cannot open for writing"), path);
}

RawFile RawFile::createTruncate(const std::string& path) {
    return RawFile(openOrThrow(path, O_WRONLY | O_CREAT | O_TRUNC, kDefaultMode, "Cannot create"), path);
}

RawFile RawFile::createNew(const std::string& path) {
    return RawFile(openOrThrow(path, O_WRONLY | O_CREAT | O_EXCL, kOwnerOnly, "Cannot create"), path);
}

RawFile::RawFile(RawFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

RawFile& RawFile::operator=(RawFile&& other) noexcept {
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
        auto n = PKV_READ(fd_, dst, static_cast<IoCount>(std::min(size, kMaxIo)));
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) fail("Cannot read", path_, errno);
    }
}

void RawFile::writeAll(const char* data, std::size_t size) {
    while (size > 0) {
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
    if (::fchmod(fd_, static_cast<mode_t>(mode)) != 0) fail("Cannot set the permissions of", path_, errno);
#endif
}

bool RawFile::tryLockExclusive() {
#ifdef _WIN32
    return true;  // Windows refuses to remove a file that a process holds open
#else
    return ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
#endif
}

void RawFile::close() {
    if (fd_ < 0) return;
    int fd = std::exchange(fd_, -1);
    if (PKV_CLOSE(fd) != 0 && errno != EINTR) fail("Cannot close", path_, errno);
}

}  // namespace pkv
