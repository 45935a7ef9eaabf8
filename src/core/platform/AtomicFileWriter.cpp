// SPDX-License-Identifier: Apache-2.0
#include "platform/AtomicFileWriter.h"

#include <cerrno>
#include <cstring>

#include "errors/Error.h"
#include "platform/FileSystem.h"

#ifdef _WIN32
#include <windows.h>

#include <algorithm>

#include "platform/WindowsText.h"
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#endif

namespace pkv {
namespace {

#ifdef _WIN32
// Replaces a file as a whole and reads whole files, once for Windows and once for POSIX. The
// constructor creates a uniquely named temporary file beside the target, write() loops until the
// system has taken all bytes, and commit() flushes, closes and renames, in that order. The
// committed_ flag tells the destructor whether the temporary file still has to be deleted, so a
// failure before the rename leaves the target as it was. System errors become FileSystemError with
// the path and the error number.
[[noreturn]] void throwWindows(const std::string& what, const std::string& path) {
    DWORD err = GetLastError();
    throw FileSystemError(what + " " + path + " (Windows error " + std::to_string(err) + ")", path,
                          static_cast<int>(err));
}
#else
[[noreturn]] void throwErrno(const std::string& what, const std::string& path, int err) {
    throw FileSystemError(what + " " + path + ": " + std::strerror(err), path, err);
}

// Writing through a symbolic link keeps the link: the file it points to (which need not exist yet) is
// what gets replaced.
std::string resolveLink(std::string path) {
    // The limit ends a cycle of links; after 40 hops the path reached so far is used as it is.
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        // A path that does not exist also ends the walk: it is where the new file will appear.
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
        std::string target(PATH_MAX, '\0');
        ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
        // readlink neither terminates nor reports a cut target, so a result that fills the buffer
        // may be incomplete and the link's own path is kept.
        if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return path;
        target.resize(static_cast<std::size_t>(n));
        // A relative target counts from the directory holding the link: /a/b pointing to c leads
        // to /a/c.
        path = target.front() == '/' ? target : parentDirectory(path).append("/").append(target);
    }
    return path;
}
#endif

}  // namespace

#ifdef _WIN32

AtomicFileWriter::AtomicFileWriter(const std::string& target) : target_(target) {
    for (int attempt = 0; attempt < 100 && !open_; ++attempt) {
        temp_ = target_ + ".tmp" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(GetTickCount64()) +
                "-" + std::to_string(attempt);
        // CREATE_NEW fails when the name is taken, so no existing file is overwritten; the next
        // attempt then changes the last number of the name.
        HANDLE h =
            CreateFileW(widen(temp_).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            handle_ = reinterpret_cast<std::intptr_t>(h);
            open_ = true;
        } else if (GetLastError() != ERROR_FILE_EXISTS) {
            throwWindows("Cannot create temporary file", temp_);
        }
    }
    if (!open_) throwWindows("Cannot create temporary file", temp_);
}

void AtomicFileWriter::closeHandle() {
    if (open_) CloseHandle(reinterpret_cast<HANDLE>(handle_));
    open_ = false;
}

AtomicFileWriter::~AtomicFileWriter() {
    // The file was opened without sharing, so it can be deleted only after the handle is closed.
    closeHandle();
    if (!committed_) DeleteFileW(widen(temp_).c_str());
}

void AtomicFileWriter::write(std::string_view bytes) {
    while (!bytes.empty()) {
        // WriteFile takes a 32-bit count, so large input goes in pieces of at most 1 GiB: 2.5 GiB
        // takes at least three calls.
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        DWORD written = 0;
        if (!WriteFile(reinterpret_cast<HANDLE>(handle_), bytes.data(), chunk, &written, nullptr)) {
            throwWindows("Cannot write", temp_);
        }
        bytes.remove_prefix(written);
    }
}

void AtomicFileWriter::commit() {
    if (!FlushFileBuffers(reinterpret_cast<HANDLE>(handle_))) throwWindows("Cannot flush", temp_);
    // The unshared handle would make the move below fail, so it has to be closed first.
    closeHandle();
    if (!MoveFileExW(widen(temp_).c_str(), widen(target_).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        throwWindows("Cannot replace", target_);
    }
    committed_ = true;
}

std::optional<std::string> readFileBytes(const std::string& path) {
    // Sharing everything lets other processes write, rename or delete the file while it is being
    // read.
    HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD err = GetLastError();
        if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return std::nullopt;
        throwWindows("Cannot open", path);
    }
    std::string out;
    char buffer[65536];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(h, buffer, sizeof buffer, &got, nullptr)) {
            CloseHandle(h);
            throwWindows("Cannot read", path);
        }
        if (got == 0) break;
        out.append(buffer, got);
    }
    CloseHandle(h);
    return out;
}

#else

AtomicFileWriter::AtomicFileWriter(const std::string& target) : target_(resolveLink(target)) {
    // The temporary file stays beside the target because rename cannot cross file systems.
    // mkostemp replaces the six X in place, so pattern then holds the real name.
    std::string pattern = target_ + ".XXXXXX";
    // mkostemp creates the file with mode 0600 whatever the umask.
    int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) throwErrno("Cannot create a temporary file beside", target_, errno);
    temp_ = pattern;
    handle_ = fd;
    open_ = true;
    if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0) {
        // A constructor that throws gets no destructor call, so the file is closed and removed
        // here; errno is saved first because both calls may change it.
        int err = errno;
        closeHandle();
        ::unlink(temp_.c_str());
        throwErrno("Cannot set the permissions of", temp_, err);
    }
}

void AtomicFileWriter::closeHandle() {
    if (open_) ::close(static_cast<int>(handle_));
    open_ = false;
}

AtomicFileWriter::~AtomicFileWriter() {
    closeHandle();
    if (!committed_) ::unlink(temp_.c_str());
}

void AtomicFileWriter::write(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(static_cast<int>(handle_), bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throwErrno("Cannot write", temp_, errno);
        }
        // write may take fewer bytes than offered; the rest goes into the next round.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void AtomicFileWriter::commit() {
    // The content must be on disk before the rename, or a crash could leave the target's name on
    // incomplete data.
    if (::fsync(static_cast<int>(handle_)) != 0) throwErrno("Cannot flush", temp_, errno);
    int fd = static_cast<int>(handle_);
    // Cleared before close, so that the destructor does not close the same number again after a
    // failure; another thread may have been given it by then.
    open_ = false;
    if (::close(fd) != 0) throwErrno("Cannot close", temp_, errno);
    if (::rename(temp_.c_str(), target_.c_str()) != 0) throwErrno("Cannot replace", target_, errno);
    // From here on the temporary name no longer belongs to this object, and the destructor must
    // not unlink it.
    committed_ = true;
    // Makes the rename itself durable; the new content is in place either way, so a failure here is
    // not reported.
    int dir = ::open(parentDirectory(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

std::optional<std::string> readFileBytes(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        // ENOTDIR means that a parent in the path is a file, as in a.txt/b, so nothing can exist
        // there either.
        if (err == ENOENT || err == ENOTDIR) return std::nullopt;
        throwErrno("Cannot open", path, err);
    }
    std::string out;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            throwErrno("Cannot read", path, err);
        }
        if (n == 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

#endif

}  // namespace pkv
