/*
 * Creates, opens and removes files by UTF-8 path: on Windows the path is widened for the
 * wide-character calls, elsewhere its bytes go to the system unchanged.
 */
#include "platform/FileOps.h"

#include <cerrno>
#include <cstring>

#include "errors/Error.h"

#ifdef _WIN32
#include <windows.h>

#include "platform/WindowsText.h"
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace pkv {

void makeDirectory(const std::string& path) {
#ifdef _WIN32
    if (!CreateDirectoryW(widen(path).c_str(), nullptr)) {
        // Read before the message is built, since other calls could overwrite the last error.
        DWORD err = GetLastError();
        throw FileSystemError("Cannot create directory " + path + ": " + windowsErrorText(err), path,
                              static_cast<int>(err));
    }
#else
    if (::mkdir(path.c_str(), 0777) != 0) {
        int err = errno;
        throw FileSystemError("Cannot create directory " + path + ": " + std::strerror(err), path, err);
    }
#endif
}

std::FILE* openFile(const std::string& path, const char* mode) {
#ifdef _WIN32
    // N keeps the handle from child processes, as e does on the other systems: "rb" becomes "rbN"
    // here and "rbe" there.
    return _wfopen(widen(path).c_str(), widen(std::string(mode) + "N").c_str());
#else
    return std::fopen(path.c_str(), (std::string(mode) + "e").c_str());
#endif
}

std::filesystem::path pathFromUtf8(const std::string& utf8) {
    // From char8_t the path constructor takes the bytes as UTF-8, not in the ANSI code page.
    return std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

std::string utf8FromPath(const std::filesystem::path& path) {
    std::u8string text = path.u8string();
    return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

bool removeFileOnly(const std::string& path) {
#ifdef _WIN32
    return DeleteFileW(widen(path).c_str()) != 0;
#else
    return ::unlink(path.c_str()) == 0;
#endif
}

}  // namespace pkv
