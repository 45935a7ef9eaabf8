// SPDX-License-Identifier: Apache-2.0
#include "launcher/RunLauncher.h"

#include "startup/Startup.h"

namespace pkv {

void run_launcher(InputQueue& guiToLauncher, MessageQueue& launcherToGui) {
    runLauncherWith(guiToLauncher, launcherToGui, LauncherSeams{});
}

void runLauncherWith(InputQueue& guiToLauncher, MessageQueue& launcherToGui, LauncherSeams seams) {
    runWithTopLevelHandler(
        [&] {
            // Made inside the handler so that failures of the constructor are caught as well as
            // those of start(). The seams are moved from, so this body can run only once.
            PKVLauncher launcher(guiToLauncher, launcherToGui, std::move(seams));
            launcher.start();
        },
        launcherToGui);
}

}  // namespace pkv
