#pragma once

#include <string>

namespace pkv {

// Windows' hidden flag, the value the launcher sets alone on a directory it makes for its temporary files.
inline constexpr unsigned long kHiddenFileAttribute = 2;

#ifdef _WIN32
// The system's temporary directory as Windows reports it, without the trailing separator.
std::string windowsTempDirectory();
// Sets the entry's flags to hidden alone; the result is not examined.
void setHiddenAttribute(const std::string& path);
// Deletes a file; returns 0 or the Windows error code (a file in use or read-only cannot be deleted).
unsigned long deleteFileWindows(const std::string& path);
// Moves the file at `path` to a new name that is unique in `directory` ("pkv-" + 8 random characters)
// and returns that path. Windows lets a file in use (a running program, a loaded library) be moved
// although it cannot be deleted. Throws FileSystemError when the move fails.
std::string moveAsideInto(const std::string& path, const std::string& directory);
#endif

}  // namespace pkv
