#pragma once

#include <string>

namespace pkv {

// Creates one directory (its parent must exist). Throws FileSystemError.
void makeDirectory(const std::string& path);
// Removes the entry as a file (never a directory). False when the OS refuses.
bool removeFileOnly(const std::string& path);

}  // namespace pkv
