#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

namespace pkv {

// Creates one directory (its parent must exist). Throws FileSystemError.
void makeDirectory(const std::string& path);
// Removes the entry as a file (never a directory). False when the OS refuses.
bool removeFileOnly(const std::string& path);
// fopen for a UTF-8 path (Windows reads narrow paths in its ANSI code page). The file is never
// inherited by a process the launcher starts. nullptr with errno set when it cannot be opened.
std::FILE* openFile(const std::string& path, const char* mode);
// std::filesystem paths from and to the launcher's UTF-8 strings, for the same reason.
std::filesystem::path pathFromUtf8(const std::string& utf8);
std::string utf8FromPath(const std::filesystem::path& path);

}  // namespace pkv
