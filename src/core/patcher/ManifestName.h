// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <optional>
#include <string>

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

}  // namespace pkv
