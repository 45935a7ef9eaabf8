// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>

#include "errors/Error.h"

namespace pkv {

// No mirror is left that could serve a request (every one failed, or the list was empty). No text.
class NoMirrorsException : public Error {
public:
    NoMirrorsException() : Error("") {}
};

// No mirror-list source could be reached at all (no name resolved, nothing took a connection): the
// player's own connection is the likely cause, not the service. Its text and address are the last
// source's.
class NoServerReachedError : public NetworkError {
public:
    using NetworkError::NetworkError;
};

// A SHA-1 digest differs from the one expected. No text: the warning before it names both digests.
class HashMismatchException : public Error {
public:
    HashMismatchException() : Error("") {}
};

// Bytes that are not a valid bzip2 stream (an error page served in place of a download, for instance).
class Bzip2Error : public Error {
public:
    using Error::Error;
};

// The file system of `directory` lacks the space an update must write, found before writing it.
class NotEnoughSpaceError : public FileSystemError {
public:
    NotEnoughSpaceError(const std::string& directory, std::uint64_t needMiB, std::uint64_t freeMiB)
        : FileSystemError("not enough free space in " + directory + ": need " + std::to_string(needMiB) + " MiB, " +
                              std::to_string(freeMiB) + " MiB free",
                          directory, ENOSPC),
          needMiB_(needMiB),
          freeMiB_(freeMiB) {}
    std::uint64_t needMiB() const noexcept { return needMiB_; }
    std::uint64_t freeMiB() const noexcept { return freeMiB_; }

protected:
    NotEnoughSpaceError(const std::string& message, const std::string& directory, std::uint64_t needMiB,
                        std::uint64_t freeMiB)
        : FileSystemError(message, directory, ENOSPC), needMiB_(needMiB), freeMiB_(freeMiB) {}

private:
    std::uint64_t needMiB_;
    std::uint64_t freeMiB_;
};

// The whole update needs more space than the disk that holds the installation has free, found before the
// first transfer. `directory` is the installation, `disk` the disk that holds it (FileSystem::diskOf).
class NotEnoughSpaceForUpdateError : public NotEnoughSpaceError {
public:
    NotEnoughSpaceForUpdateError(const std::string& directory, std::string disk, std::uint64_t needMiB,
                                 std::uint64_t freeMiB)
        : NotEnoughSpaceError("not enough free space for the update of " + directory + " on " + disk + ": need " +
                                  std::to_string(needMiB) + " MiB, " + std::to_string(freeMiB) + " MiB free",
                              directory, needMiB, freeMiB),
          disk_(std::move(disk)) {}
    const std::string& disk() const noexcept { return disk_; }

private:
    std::string disk_;
};

// A BSDIFF40 patch that cannot be applied: bad header, lengths or offsets out of range, blocks cut short.
class CorruptPatchError : public Error {
public:
    using Error::Error;
};

// A mirror's answer that contradicts what the manifest says of it (a download or patch of another size),
// or that no genuine file gives (a size beyond any file's, content that outgrows its file or the disk
// long before its compressed bytes could explain): the mirror failed, as when its transfer breaks, and
// the next one is asked.
class MirrorAnswerError : public NetworkError {
public:
    using NetworkError::NetworkError;
};

// A manifest or mirror list that cannot drive a patch run: a missing field, a value of the wrong
// form, or a file name that would lead outside the installation.
class ManifestError : public Error {
public:
    using Error::Error;
};

}  // namespace pkv
