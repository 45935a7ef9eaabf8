// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "errors/Error.h"

namespace pkv {

// The console's interrupt key (Ctrl-C), raised on the GUI thread as a failure of its own kind so that
// the window's failure hook can tell it from a crash.
class KeyboardInterrupt : public Error {
public:
    KeyboardInterrupt() : Error("KeyboardInterrupt") {}
};

// From now on the console's interrupt no longer ends the process at once: it is remembered until the
// GUI thread asks for it, so the window decides how the process ends.
void watchConsoleInterrupt();

// Whether an interrupt came since the last call; clears it.
bool takeConsoleInterrupt();

}  // namespace pkv
