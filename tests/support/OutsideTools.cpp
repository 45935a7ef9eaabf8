// SPDX-License-Identifier: Apache-2.0
#include "OutsideTools.h"

#include <unistd.h>

#include <cstdlib>
#include <sstream>

namespace pkv::test {

// Walks the PATH directories and stops at the first holding an executable entry of that name;
// empty entries are skipped, and an unset PATH counts as no directories.
std::optional<std::string> missingTool(const std::string& program, const std::string& package) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return std::nullopt;
    }
    return "needs " + program + " (Debian package " + package + "), which is not installed";
}

}  // namespace pkv::test
