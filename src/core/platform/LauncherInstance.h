// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <optional>
#include <string>

namespace pkv {

class Platform;

// Where the one launcher of a user on an installation is found: a lock that launcher holds for its
// whole run, and the local socket it listens on for later starts. Both lie in a place only that user
// can reach, so another user can neither take the place nor answer in the launcher's name.
struct LauncherInstanceAddress {
    std::string lockPath;
    // A socket path on POSIX, a pipe name on Windows (as Qt's local sockets take them).
    std::string socketName;
};

// No value when no such place can be found or made (no private runtime directory, a name too long
// for a socket).
std::optional<LauncherInstanceAddress> launcherInstanceAddress(const Platform& platform,
                                                               const std::string& installation);

}  // namespace pkv
