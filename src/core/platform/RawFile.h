// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace pkv {

// An open file with no buffering of our own (every read and write is one system call) that child
// processes do not inherit. Closed when destroyed. Failures throw FileSystemError.
class RawFile {
public:
    static RawFile openRead(const std::string& path);
    // An existing file opened for reading and writing (Windows refuses this for a read-only file or
    // one in use, which the patcher's callers rely on).
    static RawFile openReadWrite(const std::string& path);
    enum class Access { Read, ReadWrite };
    // The regular file at `path`, opened without following a link there (on Windows, without following
    // any reparse point): no value when what the name holds is anything else, or nothing. The opening
    // never waits (a fifo without a writer) and what was opened is checked to be a regular file, so an
    // entry swapped in after the caller looked is refused too. Other failures throw.
    static std::optional<RawFile> openRegular(const std::string& path, Access access);
    // Created or truncated, for writing.
    static RawFile createTruncate(const std::string& path);
    // Created for writing, only when no entry of that name exists; readable by the owner alone.
    // The FileSystemError of an existing name carries EEXIST.
    static RawFile createNew(const std::string& path);

    RawFile(RawFile&& other) noexcept;
    RawFile& operator=(RawFile&& other) noexcept;
    RawFile(const RawFile&) = delete;
    RawFile& operator=(const RawFile&) = delete;
    ~RawFile();

    // Up to `size` bytes; 0 at the end of the file.
    std::size_t read(char* dst, std::size_t size);
    void writeAll(const char* data, std::size_t size);
    // The next read or write starts `offset` bytes from the file's start.
    void seek(std::uint64_t offset);
    // The file's current length in bytes.
    std::uint64_t length() const;
    // Waits until what was written is on the disk.
    void sync();
    // Sets the permission bits (POSIX; nothing on Windows, where files carry no such mode).
    void setMode(unsigned int mode);
    void close();
    // Takes the file's advisory lock (flock) without waiting, for as long as it stays open: false when
    // another open file holds it. Always true on Windows, where an open file cannot be removed anyway.
    bool tryLockExclusive();
    const std::string& path() const { return path_; }

private:
    RawFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    int fd_ = -1;
    std::string path_;
};

}  // namespace pkv
