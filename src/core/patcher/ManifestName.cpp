#include "patcher/ManifestName.h"

#include "platform/Platform.h"

namespace pkv {

std::optional<std::string> refusedNameReason(const std::string& name, bool windows) {
    if (name.find('\0') != std::string::npos) return "it holds a NUL byte";
    // A leading "/" is absolute everywhere; "\" and "C:" only mean something to Windows.
    if (!name.empty() && name[0] == '/') return "it is absolute";
    if (windows) {
        if (isAbsolutePath(name)) return "it is absolute";
        if (!driveOf(name).empty()) return "it names a drive";
    }
    const char* separators = windows ? "/\\" : "/";
    std::size_t start = 0;
    for (;;) {
        std::size_t end = name.find_first_of(separators, start);
        std::string_view segment = std::string_view(name).substr(start, end == std::string::npos ? end : end - start);
        if (segment == "..") return "it has a \"..\" segment";
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return std::nullopt;
}

}  // namespace pkv
