// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/RawFile.h"

namespace pkv {

// What a name in the file system holds, the entry itself: a link is never followed.
enum class EntryKind {
    None,       // nothing
    Regular,    // a regular file
    Directory,  // a directory that is no link
    Link,       // a symbolic link, dangling or not; on Windows a junction or mount point too
    Other,      // a device, a fifo, a socket
};

// The file operations whose outcome decides the patcher's Windows branches (a file in use cannot be
// removed or opened for writing; another drive means a copy). The process uses the real one; tests
// install their own to make an operation fail, with ScopedPlatform playing Windows.
class FileSystem {
public:
    virtual ~FileSystem() = default;

    // The system's directory for temporary files (TMPDIR or /tmp; GetTempPath on Windows).
    virtual std::string systemTempDirectory() const;
    // Removes a file or a link (never a directory, nor what a link names).
    virtual std::error_code removeFile(const std::string& path) const;
    // Renames, replacing an existing file; across file systems the error is errc::cross_device_link.
    virtual std::error_code renameEntry(const std::string& from, const std::string& to) const;
    // What `path` holds. Failures other than there being nothing throw FileSystemError.
    virtual EntryKind entryKind(const std::string& path) const;
    // Game files are read only through these two, never through a link or any other kind of entry
    // (entryKind, then RawFile::openRegular). For reading: no value when no regular file is there.
    virtual std::optional<RawFile> openRegularFile(const std::string& path) const;
    // For reading and writing (RawFile::openReadWrite's refusals); NotRegularFileError when no regular
    // file is there.
    virtual RawFile openForUpdate(const std::string& path) const;
    // Windows: sets the file's flags to hidden (2) alone, result not examined. Elsewhere nothing.
    virtual void setHidden(const std::string& path) const;
    // Every write of new game-file content goes through here (RawFile::writeAll).
    virtual void writeBytes(RawFile& file, const char* data, std::size_t size) const;
    // Bytes an unprivileged user may still write in the directory's file system; no value when unknown.
    virtual std::optional<std::uint64_t> freeBytes(const std::string& directory) const;
    // Makes the renames in `directory` durable (syncDirectory).
    virtual void syncDirectory(const std::string& directory) const;
    // The disk that holds the directory, as the player knows it: the mount point of its file system
    // ("/", "/home"), on Windows its volume ("D:\\"). The directory itself when that cannot be told.
    virtual std::string diskOf(const std::string& directory) const;
};

const FileSystem& fileSystem();

class ScopedFileSystem {
public:
    explicit ScopedFileSystem(const FileSystem& replacement);
    ~ScopedFileSystem();
    ScopedFileSystem(const ScopedFileSystem&) = delete;
    ScopedFileSystem& operator=(const ScopedFileSystem&) = delete;

private:
    const FileSystem* previous_;
};

// fopen for a UTF-8 path (Windows reads narrow paths in its ANSI code page). The file is never
// inherited by a process the launcher starts. nullptr with errno set when it cannot be opened.
std::FILE* openFile(const std::string& path, const char* mode);
// The file at `path` opened for appending, created when absent, never through a link at that name nor
// from anything but a regular file (a fifo would block): nullptr with errno ELOOP for a link there, and
// EINVAL for another kind of entry.
std::FILE* openForAppending(const std::string& path);
// std::filesystem paths from and to the launcher's UTF-8 strings, for the same reason.
std::filesystem::path pathFromUtf8(const std::string& utf8);
std::string utf8FromPath(const std::filesystem::path& path);

bool isDirectory(const std::string& path);
// The directory a path lies in ("." for a bare name); "\\" separates too on Windows.
std::string parentDirectory(const std::string& path);
// Creates the directory and any missing parent. An entry of another kind in the way throws FileSystemError.
void makeDirectories(const std::string& path);
// Creates one directory (its parent is not created). False when an entry of that name exists already;
// any other failure throws FileSystemError.
bool makeDirectory(const std::string& path);
// Removes the directory with everything in it, ignoring every error. A link inside (on Windows also a
// junction or mount point) is removed itself; what it names is never touched.
void removeTreeQuietly(const std::string& path);
// Removes the directory when it holds nothing, ignoring every error.
void removeDirectoryIfEmpty(const std::string& path);

inline constexpr const char* kPatcherTempDirectoryName = ".temp";
// The patcher's own temporary directory, where downloads are staged and replaced files put aside:
// ".temp" in the installation, on every system. On the installation's own disk, a finished download is
// renamed into place (never copied) and one disk holds everything an update writes; and no other user
// reaches it through a directory shared by all, as the system's temporary directory is.
std::string patcherTempDirectory(const std::string& installBase);
// Makes `path` a directory of the process's own user alone (0700 on POSIX): an entry of another kind
// there (a link, a file) is removed first, and one of ours is given that mode. True when it was newly
// made. A directory of another user there throws FileSystemError (EACCES), as does any other failure.
bool makePrivateDirectory(const std::string& path);

// `count` random characters of [a-z0-9_], for the names of new files.
std::string randomNameCharacters(int count);
// "pkv-" and eight random name characters.
std::string randomTempName();

// A new file "pkv-XXXXXXXX" in `directory` (the system's temporary directory when it is empty),
// created exclusively for unbuffered writing, close-on-exec, kept when closed; its advisory lock is held
// while it is open.
RawFile createTempFile(const std::string& directory);

// Whether a directory entry's name is one createTempFile gives.
bool isTempFileName(std::string_view name);
// Removes the files createTempFile made in `directory` (the system's temporary directory when empty)
// that a stopped run left: those whose lock no open file holds and that are more than a minute old.
// Only entries with such a name, directly in `directory`, are looked at, and without following a link or
// waiting on what is opened: a link, a fifo, a device, a directory or a file of another user stays, as
// does anything swapped in while it is examined. Errors are ignored.
void removeStaleTemporaries(const std::string& directory);

// Where a file's new content goes. Nothing is visible at the target until commit() succeeds.
class FileWriter {
public:
    virtual ~FileWriter() = default;
    // Throws FileSystemError.
    virtual void write(std::string_view bytes) = 0;
    // Makes the written bytes the file's content. Throws FileSystemError.
    virtual void commit() = 0;
};

// How a file is replaced, where the files the launcher writes differ.
struct ReplaceOptions {
    // A symbolic link at the target. Replace: the link goes and what it names is never written (game
    // files, whose names come from a server). Refuse: anything but a regular file at the target (a
    // link above all: another user could make it name any file of the player's) fails the commit and
    // stays as it is (the saved-login store); the rename is then made durable too, and a target the OS
    // will not replace fails the commit instead of being moved aside. What a link names is never written.
    enum class Link { Replace, Refuse } link = Link::Replace;
    // The new file's permission bits. OfTarget: those of the regular file it replaces, or for a new
    // file those the umask allows. OwnerOnly: readable and writable by the owner alone, whatever the
    // file it replaces had (for secrets).
    enum class Mode { OfTarget, OwnerOnly } mode = Mode::OfTarget;
    // The new file's name, made from the target's file name, for callers whose leftovers are told
    // apart by a name of their own (another is tried while one exists). None: ".pkv-new-" and eight
    // random name characters, which removeReplacementLeftovers recognises.
    std::function<std::string(std::string_view targetName)> newName;
    // The rename is made durable at once: the folder is synced, so that a power loss cannot take the
    // name back to the old file. False where the caller syncs a folder once after many renames (the
    // patcher, after a run's game files).
    bool durableRename = true;
};

// The one way a file is replaced as a whole: the new content goes to a new file beside the target
// (named as ReplaceOptions::newName says), created exclusively (so never through a link planted at
// that name) and readable by the owner alone. commit() flushes it, gives it its mode and
// renames it over the target (see ReplaceOptions), so a crash, a full disk or a failed write leaves the
// old file or the new one, never a truncated one. Destroyed uncommitted, the new file is removed.
class ReplacementFile : public FileWriter {
public:
    explicit ReplacementFile(std::string target, ReplaceOptions options = {});
    ~ReplacementFile() override;
    ReplacementFile(const ReplacementFile&) = delete;
    ReplacementFile& operator=(const ReplacementFile&) = delete;

    void write(const char* data, std::size_t size);
    void write(std::string_view bytes) override { write(bytes.data(), bytes.size()); }
    void commit() override { commit(""); }
    // With Link::Replace, on Windows a target the OS will not replace (in use) is first moved to a new
    // name in `asideDirectory` (see moveFile).
    void commit(const std::string& asideDirectory);
    const std::string& path() const { return file_.path(); }

private:
    std::string target_;
    ReplaceOptions options_;
    RawFile file_;
    bool committed_ = false;
};

// Makes the renames in `directory` durable (fsync of the folder; nothing on Windows, where a rename is
// written through). A failure is not reported: the new content is in place either way.
void syncDirectory(const std::string& directory);

// Puts `file`, finished elsewhere (a download in the temporary directory), at `target` as a
// ReplacementFile with Link::Replace commits: its mode, a flush, a close and moveFile. The rename is
// made durable by the caller (syncDirectory).
void putInPlace(RawFile& file, const std::string& target, ReplaceOptions::Mode mode,
                const std::string& asideDirectory = "");

// Whether a directory entry's name is one a ReplacementFile gives its new file.
bool isReplacementFileName(std::string_view name);
// Removes the new files that runs stopped before their commit left in `directory` (not recursive).
// Only safe while no other run can be writing there (the installation's lock is held).
void removeReplacementLeftovers(const std::string& directory);
// Removes the regular files in `directory` whose names `keep` refuses; errors are ignored.
void removeFilesExcept(const std::string& directory, const std::function<bool(std::string_view name)>& keep);

// The permission bits a file put at `target` gets: those of the regular file it replaces, else those
// the process's umask allows for a new file (0666 masked). 0 on Windows.
unsigned int modeForReplacing(const std::string& target);

// Puts the finished file `from` at `to`, replacing a link there rather than following it: a rename,
// or across file systems a copy into a ReplacementFile beside `to` followed by the removal of `from`.
// On Windows a file at `to` that the OS will not replace (in use, for instance) is first moved to a
// new name in `asideDirectory` (the system's temporary directory when empty) and left there, and a
// link it will not replace (one to a directory) is removed; elsewhere that failure propagates.
void moveFile(const std::string& from, const std::string& to, const std::string& asideDirectory = "");

// The whole content of the file at `path`, opened for reading and writing. On Windows, when that
// opening fails (read-only, in use), the file is first moved to a new name in `asideDirectory` and
// read from there, so `path` is free for the new content. Elsewhere the failure propagates. Anything
// but a regular file at `path` is neither read nor moved: NotRegularFileError.
std::string readForReplacement(const std::string& path, const std::string& asideDirectory);

// The whole content of the regular file at `path` (FileSystem::openRegularFile); no value when no
// regular file is there.
std::optional<std::string> readRegularFile(const std::string& path);

// All bytes of a file, a link there followed: the one way a whole file is read into memory. Throws
// FileSystemError ("Cannot open PATH: REASON", "Cannot read PATH: REASON") when it cannot be, ENOENT
// as its error number when nothing is at the path.
std::string readWholeFile(const std::string& path);
// The same, with no value when there is no file at the path.
std::optional<std::string> readFileBytes(const std::string& path);

}  // namespace pkv
