/*
 * Wraps Windows' wide file calls for UTF-8 paths, converting with widen on the way in and narrow
 * on the way out. The functions report failure differently: an empty string, nothing, an error
 * code or an exception.
 */
#include "platform/WindowsFiles.h"

#ifdef _WIN32
#include <windows.h>

#include <random>

#include "errors/Error.h"
#include "platform/Platform.h"
#include "platform/WindowsText.h"

namespace pkv {
namespace {

std::string randomName() {
    static constexpr char kCharacters[] = "abcdefghijklmnopqrstuvwxyz0123456789_";
    thread_local std::mt19937 engine{std::random_device{}()};
    // sizeof counts the terminating null too: 37 characters make 38 bytes, so the last index to
    // draw is 36.
    std::uniform_int_distribution<std::size_t> pick(0, sizeof kCharacters - 2);
    std::string name = "pkv-";
    for (int i = 0; i < 8; ++i) name += kCharacters[pick(engine)];
    return name;
}

}  // namespace

std::string windowsTempDirectory() {
    wchar_t buffer[MAX_PATH + 2];
    DWORD n = GetTempPathW(MAX_PATH + 2, buffer);
    // For a buffer that is too small GetTempPathW returns the size it needs, so a result above
    // MAX_PATH + 1 gives an empty string, as a failure does.
    std::string path = n > 0 && n <= MAX_PATH + 1 ? narrow(std::wstring(buffer, n)) : std::string();
    // Keep the separator of a bare drive root ("C:\").
    while (path.size() > 3 && (path.back() == '\\' || path.back() == '/')) path.pop_back();
    return path;
}

void setHiddenAttribute(const std::string& path) {
    SetFileAttributesW(widen(path).c_str(), FILE_ATTRIBUTE_HIDDEN);
}

unsigned long deleteFileWindows(const std::string& path) {
    return DeleteFileW(widen(path).c_str()) ? 0 : GetLastError();
}

std::string moveAsideInto(const std::string& path, const std::string& directory) {
    DWORD error = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string target = joinPath(directory, randomName());
        // No replacing: an existing name is taken, try another. A copy across drives works for a file
        // that is merely read-only.
        if (MoveFileExW(widen(path).c_str(), widen(target).c_str(), MOVEFILE_COPY_ALLOWED)) return target;
        error = GetLastError();
        // Only a taken name is worth another draw; any other error would come back, so it is
        // thrown at once.
        if (error != ERROR_ALREADY_EXISTS && error != ERROR_FILE_EXISTS) break;
    }
    throw FileSystemError("Cannot move " + path + " aside into " + directory + ": " + windowsErrorText(error), path,
                          static_cast<int>(error));
}

}  // namespace pkv
#endif
