// SPDX-License-Identifier: Apache-2.0
#include "patcher/ManifestName.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "logging/LogDirectory.h"
#include "patcher/DigestRecords.h"
#include "patcher/Patcher.h"
#include "patcher/ReleaseRecord.h"
#include "platform/FileSystem.h"
#include "platform/Platform.h"
#include "settings/Settings.h"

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

namespace {

// A segment as the file system would look it up, in lower case.
std::string lookedUpAs(std::string_view segment, bool windows) {
    std::string out(segment);
    if (windows) {
        out = out.substr(0, out.find(':'));
        while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
    }
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

std::optional<std::string> ownFileNameReason(const std::string& name, bool windows) {
    // At the top of the installation, the entries that are the launcher's own.
    static const std::vector<std::string> kOwnEntries = {
        kUsernameStoreName, kReleaseRecordName,        kDigestRecordsName,  kInstallationLockName,
        kLogDirectoryName,  kPatcherTempDirectoryName, kUse32BitMarkerName, kCrashFileName};
    // Names beginning so: the store's new files beside it, and the launcher's own prefix anywhere.
    const std::string storeNewFiles = std::string(kUsernameStoreName) + ".";
    constexpr std::string_view kOwnPrefix = ".pkv-";
    const char* separators = windows ? "/\\" : "/";
    std::size_t start = 0;
    // At the top until a segment other than "" and "." ("./.users" is ".users").
    for (bool top = true;;) {
        std::size_t end = name.find_first_of(separators, start);
        const std::string segment =
            lookedUpAs(std::string_view(name).substr(start, end == std::string::npos ? end : end - start), windows);
        if (segment.rfind(kOwnPrefix, 0) == 0 ||
            (top && (std::find(kOwnEntries.begin(), kOwnEntries.end(), segment) != kOwnEntries.end() ||
                     segment.rfind(storeNewFiles, 0) == 0))) {
            return "it names \"" + segment + "\", which is the launcher's own, not the game's";
        }
        top = top && (segment.empty() || segment == ".");
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return std::nullopt;
}

std::optional<std::string> windowsFileNameReason(const std::string& name) {
    static const std::string kForbidden = "<>:\"|?*\\";
    static const std::vector<std::string> kDevices = {
        "CON",         "PRN",         "AUX",         "NUL",  "CONIN$", "CONOUT$",     "COM0",        "COM1",
        "COM2",        "COM3",        "COM4",        "COM5", "COM6",   "COM7",        "COM8",        "COM9",
        "COM\xc2\xb9", "COM\xc2\xb2", "COM\xc2\xb3", "LPT0", "LPT1",   "LPT2",        "LPT3",        "LPT4",
        "LPT5",        "LPT6",        "LPT7",        "LPT8", "LPT9",   "LPT\xc2\xb9", "LPT\xc2\xb2", "LPT\xc2\xb3"};
    std::size_t start = 0;
    for (;;) {
        std::size_t end = name.find('/', start);
        std::string segment = name.substr(start, end == std::string::npos ? end : end - start);
        for (char c : segment) {
            if (static_cast<unsigned char>(c) < 0x20) return "it holds a control character";
            if (kForbidden.find(c) != std::string::npos) return std::string("it holds \"") + c + "\"";
        }
        if (!segment.empty() && (segment.back() == '.' || segment.back() == ' '))
            return "\"" + segment + "\" ends in \"" + segment.back() + "\", which Windows drops";
        // The device names count with any extension and letter case, and with spaces before the dot.
        std::string stem = segment.substr(0, segment.find('.'));
        while (!stem.empty() && stem.back() == ' ') stem.pop_back();
        for (char& c : stem) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (std::find(kDevices.begin(), kDevices.end(), stem) != kDevices.end())
            return "\"" + segment + "\" is a device name on Windows";
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return std::nullopt;
}

}  // namespace pkv
