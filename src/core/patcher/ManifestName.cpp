// SPDX-License-Identifier: Apache-2.0
#include "patcher/ManifestName.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <vector>
#include <QString>

#include "logging/LogDirectory.h"
#include "patcher/DigestRecords.h"
#include "patcher/Patcher.h"
#include "patcher/ReleaseRecord.h"
#include "platform/FileSystem.h"
#include "platform/Platform.h"
#include "settings/Settings.h"

namespace pkv {

// Judges the file names of a release manifest and answers with a reason in words, or with no value
// for a name that passes. Three checks walk a name segment by segment: does it leave the
// installation, does it hit an entry the launcher keeps for itself, can Windows hold it.
// releaseNameProblem chains them in that order and stops at the first reason, so the later checks
// see only names that stay inside. sameNameProblems instead compares the names of a whole release
// with each other, through keys folded as each system folds them.
std::optional<std::string> refusedNameReason(const std::string& name, bool windows) {
    if (name.find('\0') != std::string::npos) return "it holds a NUL byte";
    // A leading "/" is absolute everywhere; "\" and "C:" only mean something to Windows.
    if (!name.empty() && name[0] == '/') return "it is absolute";
    if (windows) {
        if (isAbsolutePath(name)) return "it is absolute";
        if (!driveOf(name).empty()) return "it names a drive";
    }
    // For Windows "a\..\b" splits into "a", ".." and "b" and is refused; elsewhere it is one
    // segment with an ordinary, if odd, name.
    const char* separators = windows ? "/\\" : "/";
    std::size_t start = 0;
    for (;;) {
        std::size_t end = name.find_first_of(separators, start);
        // Without a further separator `end` is npos and the segment runs to the end of the name.
        // `start` is at most name.size(), as for "a/", whose last segment is empty, so substr
        // cannot throw.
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
        // The stream part goes before the trailing dots and spaces, because cutting it can expose
        // more of them: ".users. :x" becomes ".users. " and then ".users". Without a colon, find
        // gives npos and the segment stays whole.
        out = out.substr(0, out.find(':'));
        while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
    }
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

// Each segment is compared with the prefix, but the list of entries counts only at the top:
// "data/.users" passes, "data/.pkv-x" does not. The comparison uses lower-cased segments, so a
// listed entry or prefix with a capital letter would never match.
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
        // rfind with position 0 looks at the start of the segment only, which makes it a prefix
        // test.
        if (segment.rfind(kOwnPrefix, 0) == 0 ||
            (top && (std::find(kOwnEntries.begin(), kOwnEntries.end(), segment) != kOwnEntries.end() ||
                     segment.rfind(storeNewFiles, 0) == 0))) {
            return "it names \"" + segment + "\", which is the launcher's own, not the game's";
        }
        // Updated after the check, so that the first real segment is itself still judged as
        // top-level. On Windows "." arrives here already stripped to "", elsewhere as ".". Once
        // false, `top` stays false for the rest of the name.
        top = top && (segment.empty() || segment == ".");
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return std::nullopt;
}

// Splits at "/" alone, so a "\" stays inside its segment and is caught as a forbidden character.
// Empty segments pass, while "." and ".." fail for their final dot.
std::optional<std::string> windowsFileNameReason(const std::string& name) {
    static const std::string kForbidden = "<>:\"|?*\\";
    // Entries must be in upper case, since the stem is upper-cased before it is looked up.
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
            // The cast matters where char is signed: the bytes of a non-ASCII letter would be
            // negative there and count as control characters.
            if (static_cast<unsigned char>(c) < 0x20) return "it holds a control character";
            if (kForbidden.find(c) != std::string::npos) return std::string("it holds \"") + c + "\"";
        }
        if (!segment.empty() && (segment.back() == '.' || segment.back() == ' '))
            return "\"" + segment + "\" ends in \"" + segment.back() + "\", which Windows drops";
        // The device names count with any extension and letter case, and with spaces before the dot.
        std::string stem = segment.substr(0, segment.find('.'));
        while (!stem.empty() && stem.back() == ' ') stem.pop_back();
        // "nul .tar.gz" is cut at its first dot to "nul ", trimmed to "nul" and matches as "NUL".
        // The whole stem must match, so "null.txt" is fine.
        for (char& c : stem) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (std::find(kDevices.begin(), kDevices.end(), stem) != kDevices.end())
            return "\"" + segment + "\" is a device name on Windows";
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return std::nullopt;
}

namespace {

// An exact, case-sensitive match of one entry is enough; an empty platform list gives false.
bool publishedFor(const std::vector<std::string>& platforms, std::initializer_list<const char*> any) {
    return std::any_of(platforms.begin(), platforms.end(), [&](const std::string& p) {
        return std::any_of(any.begin(), any.end(), [&](const char* a) { return p == a; });
    });
}

}  // namespace

std::optional<std::string> releaseNameProblem(const std::string& name, const std::vector<std::string>& platforms) {
    const bool windows = publishedFor(platforms, {"win32", "win64"});
    // The rules that hold on every system come first, Windows' own only for a release published
    // there: "a\..\b" is fine for "darwin" alone and refused once "win64" is listed too.
    auto reason = refusedNameReason(name, false);
    if (!reason && windows) reason = refusedNameReason(name, true);
    if (!reason) reason = ownFileNameReason(name, windows);
    if (reason) return name + ": the launcher would refuse this name: " + *reason;
    if (auto held = windows ? windowsFileNameReason(name) : std::nullopt)
        return name + ": Windows, which it is published for, cannot hold this name: " + *held;
    return std::nullopt;
}

// Makes one pass per system, over the files published for it. Names and folders are stored under
// folded keys, and two entries with the same key are a clash. Files published only for platforms
// outside the table are compared with nothing.
std::vector<SameName> sameNameProblems(const std::vector<ReleaseName>& files) {
    struct System {
        const char* name;
        std::initializer_list<const char*> platforms;
        bool composition;
    };
    const System systems[] = {{"Windows", {"win32", "win64"}, false}, {"macOS", {"darwin"}, true}};
    std::vector<SameName> problems;
    for (const auto& system : systems) {
        auto key = [&](const std::string& name) {
            QString text = QString::fromStdString(name);
            // Decomposed before the case is folded, so that an accented letter written as one code
            // point or as two gives the same key.
            if (system.composition) text = text.normalized(QString::NormalizationForm_D);
            return text.toCaseFolded().toStdString();
        };
        std::map<std::string, std::string> names, folders;
        for (const auto& f : files) {
            if (!publishedFor(f.platforms, system.platforms)) continue;
            // emplace keeps the entry already there, so each further file is reported against the
            // first: with "a", "A" and "a" again, the second and the third are problems. An exact
            // repeat of a name counts as well.
            auto [at, added] = names.emplace(key(f.name), f.name);
            if (!added) {
                problems.push_back({f.name, at->second + " and " + f.name + ": one file on " + system.name +
                                                ", which both are published for"});
            }
            // Records every folder above the file: "a/b/c" gives "a" and "a/b".
            for (auto slash = f.name.find('/'); slash != std::string::npos; slash = f.name.find('/', slash + 1))
                folders.emplace(key(f.name.substr(0, slash)), f.name.substr(0, slash));
        }
        // Needs its own loop after all files are in, because the folder may come from a later
        // file: "data" followed by "Data/x" clashes only once the folder "Data" is known.
        for (const auto& [k, name] : names) {
            if (auto folder = folders.find(k); folder != folders.end()) {
                problems.push_back({name, name + " and the folder " + folder->second + "/: one name on " + system.name +
                                              ", which both are published for"});
            }
        }
    }
    return problems;
}

}  // namespace pkv
