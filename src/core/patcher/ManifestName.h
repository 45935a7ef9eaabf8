// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace pkv {

// Why a manifest file name would lead outside the installation (absolute, a drive on Windows, a ".."
// segment, a NUL byte that would cut the path short), or no value for a name that stays inside.
// "\" counts as a separator on Windows, where the OS treats it as one.
std::optional<std::string> refusedNameReason(const std::string& name, bool windows);

// Why a manifest file name would name a file of the launcher's own in the installation, which a release
// must never replace: the saved-login store and its new files, the release and digest records, the
// installation's lock, the run logs, the temporary folder, the 32-bit marker, the details of a fatal
// failure (crash.txt), and in any folder a name
// of the launcher's own prefix ".pkv-" (a new file not yet renamed into place, for instance). Letter case
// is ignored, as Windows and macOS ignore it; on Windows also what it drops or reads as a stream (trailing
// dots and spaces, ":..."). No value for a game file's name.
std::optional<std::string> ownFileNameReason(const std::string& name, bool windows);

// Why Windows cannot create a file under this name, which stays inside the installation: a device name
// ("CON", "nul.txt", "COM1"), a character Windows file names cannot hold ("<>:\"|?*\" and control
// characters), or a segment ending in "." or " ", which Windows drops. No value for a name it can hold.
std::optional<std::string> windowsFileNameReason(const std::string& name);

// Why a release cannot name a file `name` for the platforms `platforms`, as pellwick-publish words
// it: the launchers there refuse it (refusedNameReason, with Windows' separators and drives where it
// is published for Windows, and ownFileNameReason), or Windows, where it is published for it, cannot create such a file
// (windowsFileNameReason). No value when every one of its platforms takes it.
std::optional<std::string> releaseNameProblem(const std::string& name, const std::vector<std::string>& platforms);

// A file of a release and the platforms it is published for.
struct ReleaseName {
    std::string name;
    std::vector<std::string> platforms;
};

// The names that Windows (letter case) or macOS (letter case and Unicode composition, on its usual file
// system) take for one among files published for it: two files, or a file and a folder, that would
// overwrite each other there. One a pair: the later of the two, and a text naming both and the system.
struct SameName {
    std::string name;
    std::string problem;
};
std::vector<SameName> sameNameProblems(const std::vector<ReleaseName>& files);

}  // namespace pkv
