// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <memory>
#include <string>

#include "platform/GameProcess.h"

namespace pkv {

// The program as the command line Windows parses: one argument, quoted when it holds a space, a tab
// or a quote, with the quoting rules of the C runtime.
std::string windowsCommandLine(const std::string& program);

// The entries as Windows wants an environment block: names compared without letter case, the last
// of equal names kept, sorted by upper-cased name; one "name=value" per entry. Entries whose name is
// empty or holds "=" (other than Windows' own "=C:" drive entries) cannot be expressed and are dropped.
Environment windowsEnvironmentOrder(const Environment& entries);

#ifdef _WIN32
// The launcher's own environment, as entries.
Environment windowsCurrentEnvironment();
// Starts the game with CreateProcessW: the executable run as the whole command line (Windows resolves
// a relative name such as "./PKVEngine64" against the current directory and adds ".exe"), the
// environment passed as UTF-16, the game's creation flags, no standard stream redirected and no
// handle inherited. Throws FileSystemError.
std::unique_ptr<GameProcess> startWindowsGame(const GameStart& game);
#endif

}  // namespace pkv
