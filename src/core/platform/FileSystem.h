#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/RawFile.h"

namespace pkv {

// The file operations whose outcome decides the patcher's Windows branches (a file in use cannot be
// removed or opened for writing; another drive means a copy). The process uses the real one; tests
// install their own to make an operation fail, with ScopedPlatform playing Windows.
class FileSystem {
public:
    virtual ~FileSystem() = default;

    // The system's directory for temporary files (TMPDIR or /tmp; GetTempPath on Windows).
    virtual std::string systemTempDirectory() const;
    // Removes a file (never a directory).
    virtual std::error_code removeFile(const std::string& path) const;
    // Renames, replacing an existing file; across file systems the error is errc::cross_device_link.
    virtual std::error_code renameEntry(const std::string& from, const std::string& to) const;
    // RawFile::openReadWrite.
    virtual RawFile openForUpdate(const std::string& path) const;
    // Windows: sets the file's flags to hidden (2) alone, result not examined. Elsewhere nothing.
    virtual void setHidden(const std::string& path) const;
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

bool isDirectory(const std::string& path);
// Creates the directory and any missing parent. An entry of another kind in the way throws FileSystemError.
void makeDirectories(const std::string& path);
// Creates one directory (its parent is not created). False when an entry of that name exists already.
bool makeDirectoryIfMissing(const std::string& path);
// Removes the directory with everything in it, ignoring every error.
void removeTreeQuietly(const std::string& path);

// The patcher's own temporary directory: on Windows, when the install base and the system's temporary
// directory lie on different drives (compared as written, letter case included; a relative path has
// no drive), the relative ".temp"; otherwise none, meaning the system's temporary directory.
std::optional<std::string> patcherTempDirectory(const std::string& installBase);

// "pkv-" and eight random characters of [a-z0-9_].
std::string randomTempName();

// A new file "pkv-XXXXXXXX" in `directory` (the system's temporary directory when it is empty),
// created exclusively for unbuffered writing, close-on-exec, kept when closed.
RawFile createTempFile(const std::string& directory);

// Moves a file: a rename, or across file systems a copy (to `to` + ".pkv-part", then renamed to `to`)
// followed by the removal of the source.
void moveFile(const std::string& from, const std::string& to);

// Removes the file at `path`. On Windows a file the OS will not remove (in use, for instance) is
// moved to a new name in `asideDirectory` instead and left there. Elsewhere the failure propagates.
void removeOrMoveAside(const std::string& path, const std::string& asideDirectory);

// The whole content of the file at `path`, opened for reading and writing. On Windows, when that
// opening fails (read-only, in use), the file is first moved to a new name in `asideDirectory` and
// read from there, so `path` is free for the new content. Elsewhere the failure propagates.
std::string readForReplacement(const std::string& path, const std::string& asideDirectory);

// Writes the pieces to `path` (created or truncated), unbuffered.
void writeWholeFile(const std::string& path, const std::vector<std::string_view>& pieces);

}  // namespace pkv
